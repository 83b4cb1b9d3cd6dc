// PBKDF2-HMAC-SHA1 computed block by block on several threads gives the
// bytes of RFC 6070's vectors and of OpenSSL's own one-thread function.
#include "keelson/crypto/PBKDF2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the key derivation on published vectors, on generated inputs checked against OpenSSL, and
// on the two limits of zero iterations and zero length. The first two kinds go through one helper
// that derives into a prefilled buffer; the limits call the function directly because one of them
// has to fail. The tests share no state, so their order does not matter.
std::string hex(const std::vector<uint8_t>& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> derive(const std::string& password, const std::string& salt, uint32_t iterations,
                            size_t length) {
  // The 0xee filling makes a skipped block or a short last one visible, where zeros could look
  // like output.
  std::vector<uint8_t> out(length, 0xee);
  EXPECT_TRUE(PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                               reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), iterations, out.data(),
                               length));
  return out;
}

TEST(PBKDF2, RFC6070Vectors) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t length;
    const char* expected;
  };
  // Five iteration, length and content variations: 25 bytes need a second block, of which 5 bytes
  // are used, and 16 bytes use part of one block. Explicit string lengths keep the embedded NULs,
  // which count as password and salt bytes.
  const std::vector<Case> cases = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(derive(c.password, c.salt, c.iterations, c.length)), c.expected) << c.password;
  }
}

// Lengths around the block size, keys longer than SHA-1's block (hashed
// first), empty passwords and salts, and the 64 bytes of the key file.
TEST(PBKDF2, MatchesOpenSSLForAnyLengthAndKey) {
  // Seeded with a constant, so a failing case comes back with the same bytes on the next run.
  std::mt19937 random(7);
  auto text = [&](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(random());
    return s;
  };
  struct Case {
    size_t passwordLength, saltLength, length;
    uint32_t iterations;
  };
  // For example {64, 8, 40, 7} fills SHA-1's input block and two output blocks exactly, while {65,
  // 8, 41, 7} goes one byte past both: the password is hashed first and a third block supplies one
  // byte.
  const std::vector<Case> cases = {{0, 0, 20, 3},   {1, 8, 1, 10},    {8, 8, 19, 100}, {8, 8, 21, 100},
                                   {64, 8, 40, 7},  {65, 8, 41, 7},   {200, 0, 64, 50}, {12, 8, 64, 1000},
                                   {12, 8, 200, 5}, {12, 300, 60, 5}, {3, 8, 64, 1}};
  for (const Case& c : cases) {
    const std::string password = text(c.passwordLength), salt = text(c.saltLength);
    std::vector<uint8_t> expected(c.length);
    // Fatal, since without OpenSSL's reference bytes the comparison would mean nothing.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size()), static_cast<int>(c.iterations),
                                     static_cast<int>(c.length), expected.data()),
              1);
    EXPECT_EQ(derive(password, salt, c.iterations, c.length), expected)
        << c.passwordLength << "/" << c.saltLength << "/" << c.length << "/" << c.iterations;
  }
}

TEST(PBKDF2, ZeroIterationsFailAndAnEmptyOutputSucceeds) {
  uint8_t out[20] = {};
  // Zero iterations are refused, whereas the null salt of length 0 is valid, as the successful
  // call after it shows.
  EXPECT_FALSE(PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>("p"), 1, nullptr, 0, 0, out, sizeof out));
  EXPECT_TRUE(PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>("p"), 1, nullptr, 0, 1, out, 0));
}

}  // namespace
