/*
 * Splits the requested output into 20-byte blocks and derives them in parallel. hmacSHA1() starts
 * the threads, and each of them, the calling one included, takes block numbers from a shared
 * atomic counter and runs deriveBlock() into its own slice of one buffer. deriveBlock() drives a
 * KeyedSHA1 of its own, so no digest state is shared. The result is copied out only after all
 * threads have been joined and no block has failed.
 */
#include "keelson/crypto/PBKDF2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "keelson/shared/ThreadStart.h"

namespace {

struct MDContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

constexpr size_t kSHA1BlockSize = 64;

// HMAC-SHA1 under one key, with the inner and outer pad states hashed once:
// each MAC then costs two context copies and two short hashes.
class KeyedSHA1 {
 public:
  // Must succeed before mac() is called. A key over 64 bytes is replaced by its 20-byte SHA-1
  // digest, and a shorter one is used as it is; the zeroed block supplies the padding in both
  // cases.
  bool init(const uint8_t* key, size_t keyLength) {
    inner_.reset(EVP_MD_CTX_new());
    outer_.reset(EVP_MD_CTX_new());
    work_.reset(EVP_MD_CTX_new());
    if (!inner_ || !outer_ || !work_) return false;
    uint8_t block[kSHA1BlockSize] = {};
    if (keyLength > kSHA1BlockSize) {
      unsigned int n = 0;
      if (EVP_Digest(key, keyLength, block, &n, EVP_sha1(), nullptr) != 1) return false;
    } else if (keyLength > 0) {
      memcpy(block, key, keyLength);
    }
    uint8_t pad[kSHA1BlockSize];
    for (size_t i = 0; i < kSHA1BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    bool ok = EVP_DigestInit_ex(inner_.get(), EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(inner_.get(), pad, sizeof pad) == 1;
    for (size_t i = 0; i < kSHA1BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer_.get(), EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(outer_.get(), pad, sizeof pad) == 1;
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    return ok;
  }

  // out = HMAC(key, first || second)
  bool mac(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
           uint8_t out[PBKDF2::kBlockLength]) {
    // Works on copies because finishing a digest uses up its state, while inner_ and outer_ must
    // last for the next call. out may be the same memory as first, since first is fully absorbed
    // before out is written; deriveBlock() relies on this.
    unsigned int n = 0;
    return EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), first, firstLength) == 1 &&
           (secondLength == 0 || EVP_DigestUpdate(work_.get(), second, secondLength) == 1) &&
           EVP_DigestFinal_ex(work_.get(), out, &n) == 1 && EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), out, PBKDF2::kBlockLength) == 1 &&
           EVP_DigestFinal_ex(work_.get(), out, &n) == 1;
  }

 private:
  MDContext inner_, outer_, work_;
};

// Block `index` (from 1): the XOR of U1 = HMAC(P, S || INT(index)) and
// Uj = HMAC(P, Uj-1) for j up to the iteration count.
bool deriveBlock(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                 uint32_t iterations, uint32_t index, uint8_t block[PBKDF2::kBlockLength]) {
  KeyedSHA1 hmac;
  if (!hmac.init(password, passwordLength)) return false;
  // The block number as four big-endian bytes, as the standard requires: 258 becomes 0, 0, 1, 2.
  const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                              static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
  uint8_t u[PBKDF2::kBlockLength];
  bool ok = hmac.mac(salt, saltLength, counter, sizeof counter, u);
  memcpy(block, u, sizeof u);
  // Starts at 1 because U1 is already in block; with one iteration the loop does not run.
  for (uint32_t j = 1; ok && j < iterations; ++j) {
    ok = hmac.mac(u, sizeof u, nullptr, 0, u);
    for (size_t k = 0; k < sizeof u; ++k) block[k] ^= u[k];
  }
  OPENSSL_cleanse(u, sizeof u);
  return ok;
}

}  // namespace

bool PBKDF2::hmacSHA1(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                      uint32_t iterations, uint8_t* out, size_t length) {
  if (iterations == 0) return false;
  if (length == 0) return true;
  // Rounds up: 48 bytes give (48 + 19) / 20 = 3 blocks, so 60 bytes are derived and the last 12
  // dropped.
  const size_t blocks = (length + kBlockLength - 1) / kBlockLength;
  // The block number fed into the HMAC has only 32 bits.
  if (blocks > UINT32_MAX) return false;
  std::vector<uint8_t> derived(blocks * kBlockLength);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic increment hands each block to exactly one thread, and the slices don't overlap,
    // so derived needs no lock.
    for (size_t i = next++; i < blocks; i = next++) {
      if (!deriveBlock(password, passwordLength, salt, saltLength, iterations, static_cast<uint32_t>(i + 1),
                       derived.data() + i * kBlockLength)) {
        failed = true;
      }
    }
  };
  // As many threads as blocks, up to the number of processors, this one
  // among them; a thread that cannot be started leaves its blocks to the
  // others.
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is one of the workers: 3 blocks on 8 processors start
  // 2 threads.
  for (size_t i = 1; i < std::min(blocks, processors); ++i) {
    std::thread thread;
    if (!ThreadStart::start(&thread, "the key derivation", work, nullptr)) break;
    threads.push_back(std::move(thread));
  }
  work();
  // The workers hold references to this function's locals, so they must all finish before it reads
  // derived or returns.
  for (std::thread& t : threads) t.join();
  // On failure out is left untouched.
  if (!failed) memcpy(out, derived.data(), length);
  OPENSSL_cleanse(derived.data(), derived.size());
  return !failed;
}
