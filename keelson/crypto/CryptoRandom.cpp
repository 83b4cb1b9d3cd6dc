/*
 * Fills buffers from RAND_bytes; bytes() allocates and delegates to fill(), so both give either
 * the full length or nothing usable.
 */
#include "keelson/crypto/CryptoRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "keelson/crypto/OpenSSL.h"

const char* CryptoRandom::errorDomain() { return "CryptoRandomErrorDomain"; }

bool CryptoRandom::fill(uint8_t* into, size_t length, Error* error) {
  size_t done = 0;
  while (done < length) {
    // RAND_bytes takes its count as an int, so longer requests go in pieces of at most INT_MAX.
    const size_t piece = std::min<size_t>(length - done, INT_MAX);
    if (RAND_bytes(into + done, static_cast<int>(piece)) != 1) {
      // Wipes the whole range, pieces already filled included.
      memset(into, 0, length);
      setError(error, Error::make(errorDomain(), -1, "RAND_bytes failed: %@", OpenSSL::errorMessage()));
      return false;
    }
    done += piece;
  }
  return true;
}

std::optional<Data> CryptoRandom::bytes(size_t length, Error* error) {
  Data out(length);
  if (!fill(out.data(), out.size(), error)) return std::nullopt;
  return out;
}
