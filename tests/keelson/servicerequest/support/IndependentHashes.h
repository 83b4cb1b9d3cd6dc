#pragma once
// The content hashes the storage services report, computed the way the
// services publish them and without any of the client's code, for the
// loopback fakes: SHA-1 (hex), Microsoft's QuickXorHash (Base64) and the
// Dropbox content hash (hex). Header-only; OpenSSL's EVP digests.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace independent {

inline std::string hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::vector<unsigned char> digest(const EVP_MD* md, const unsigned char* data, size_t length) {
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data, length, out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

inline std::string sha1Hex(const std::string& data) {
  auto d = digest(EVP_sha1(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex(d.data(), d.size());
}

inline std::string base64(const unsigned char* bytes, size_t length) {
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(static_cast<size_t>(n));
  return out;
}

// QuickXorHash, bit by bit: byte i is XORed into the 160-bit register at
// bit position (11 * i) mod 160 (bit p is bit p % 8 of byte p / 8, wrapping
// from bit 159 to bit 0); then the length, as 8 little-endian bytes, is
// XORed into the register's last 8 bytes.
inline std::string quickXorHashBase64(const std::string& data) {
  unsigned char reg[20] = {};
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    const size_t start = (11 * i) % 160;
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1u << bit)) {
        const size_t p = (start + static_cast<size_t>(bit)) % 160;
        reg[p / 8] ^= static_cast<unsigned char>(1u << (p % 8));
      }
    }
  }
  uint64_t length = data.size();
  for (int k = 0; k < 8; ++k) reg[12 + k] ^= static_cast<unsigned char>(length >> (8 * k));
  return base64(reg, sizeof(reg));
}

// The Dropbox content hash: SHA-256 of each 4 MiB block, then SHA-256 of
// the block digests put together.
inline std::string dropboxContentHash(const std::string& data) {
  const size_t kBlock = 4 * 1024 * 1024;
  std::vector<unsigned char> digests;
  for (size_t offset = 0; offset < data.size(); offset += kBlock) {
    const size_t n = std::min(kBlock, data.size() - offset);
    auto d = digest(EVP_sha256(), reinterpret_cast<const unsigned char*>(data.data()) + offset, n);
    digests.insert(digests.end(), d.begin(), d.end());
  }
  auto d = digest(EVP_sha256(), digests.data(), digests.size());
  return hex(d.data(), d.size());
}

}  // namespace independent
