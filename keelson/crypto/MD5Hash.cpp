#include "keelson/crypto/MD5Hash.h"

#include <openssl/evp.h>

#include "keelson/shared/Log.h"

namespace {

constexpr size_t kMD5Length = 16;

bool md5(const Data& data, uint8_t out[kMD5Length]) {
  unsigned int mdLength = 0;
  if (EVP_Digest(data.data(), data.size(), out, &mdLength, EVP_md5(), nullptr) != 1 ||
      mdLength != kMD5Length) {
    VTLogError("CC_MD5 failed!");
    return false;
  }
  return true;
}

std::string hexText(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (size_t i = 0; i < length; i++) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return text;
}

std::string base64Text(const uint8_t* bytes, size_t length) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) group |= bytes[i + 2];
    text += alphabet[(group >> 18) & 0x3f];
    text += alphabet[(group >> 12) & 0x3f];
    text += i + 1 < length ? alphabet[(group >> 6) & 0x3f] : '=';
    text += i + 2 < length ? alphabet[group & 0x3f] : '=';
  }
  return text;
}

}  // namespace

std::string MD5Hash::hashData(const Data& data) {
  uint8_t md[kMD5Length];
  if (!md5(data, md)) return std::string();
  return hexText(md, kMD5Length);
}

std::string MD5Hash::hashDataBase64Encode(const Data& data) {
  uint8_t md[kMD5Length];
  if (!md5(data, md)) return std::string();
  return base64Text(md, kMD5Length);
}
