// Known-answer tests of the digest classes and of the key derivation.
// Expected values were computed once with Python's hashlib/hmac; the HMAC
// cases are those of RFC 4231, the PBKDF2 ones those of RFC 6070.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "keelson/crypto/BinarySHA1.h"
#include "keelson/crypto/HMACSHA256.h"
#include "keelson/crypto/MD5Hash.h"
#include "keelson/crypto/PBKDF2.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/crypto/SHA256Hash.h"
#include "keelson/crypto/SHA256TreeHash.h"
#include "keelson/shared/ThreadStart.h"

namespace {

// Compares digests, HMACs, tree hashes and derived keys with fixed expected values or with
// OpenSSL's own result. Inputs come from small builders for text, repeated bytes and a
// reproducible byte pattern, and raw results are turned into lowercase hex to match the tables.
// The PBKDF2 tests go through one helper that also checks that the call succeeded. The tests are
// independent except for the thread-start failure setting, which lives outside them and has to be
// reset by the test that uses it.
std::string hex(const Data& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }
Data repeated(uint8_t b, size_t n) { return Data(n, b); }

// Deterministic pseudo-random bytes (the same generator produced the
// expected tree hashes).
Data pattern(size_t n) {
  Data d(n);
  uint32_t x = 1;
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps at 32 bits, which the sequence relies on. From x = 1 the first
    // step gives 1103527590, or 0x41c67ea6, whose top byte 0x41 becomes d[0]. Changing the seed, a
    // constant or the shift would invalidate the expected tree hashes.
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<uint8_t>(x >> 24);
  }
  return d;
}

TEST(Digests, KnownAnswers) {
  struct Case {
    std::string input, sha1, md5, md5Base64, sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e",
       "1B2M2Y8AsgTpgAmY7PhCfg==", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72",
       "kAFQmDzST7DWlj99KOF/cg==", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Data d = bytes(c.input);
    // SHA1Hash and MD5Hash return text that can be compared directly, while SHA256Hash returns the
    // raw bytes and needs hex().
    EXPECT_EQ(SHA1Hash::hashData(d), c.sha1);
    EXPECT_EQ(MD5Hash::hashData(d), c.md5);
    EXPECT_EQ(MD5Hash::hashDataBase64Encode(d), c.md5Base64);
    EXPECT_EQ(hex(SHA256Hash::hashData(d)), c.sha256);
    EXPECT_EQ(hex(SHA256Hash::hashBytes(d.data(), d.size())), c.sha256);
  }
}

// The keys of 131 bytes exceed SHA-256's block of 64, so HMAC hashes them before use. The last row
// adds an empty key with empty data.
TEST(HMACSHA256, RFC4231Vectors) {
  struct Case {
    Data key, data;
    std::string mac;
  } cases[] = {
      {repeated(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Data{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
            14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 5 of the RFC publishes only the first 128 bits.
      {repeated(0x0c, 20), bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
      {repeated(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {Data(), Data(), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    Data mac = HMACSHA256::digestForKey(cases[i].key, cases[i].data);
    // A digest of 32 bytes makes 64 hex digits; checking the size first gives a clearer message
    // than two unequal strings.
    ASSERT_EQ(mac.size(), 32u);
    EXPECT_EQ(hex(mac), cases[i].mac);
  }
}

TEST(SHA256TreeHash, KnownAnswers) {
  // The lengths below follow the chunk size while the expected hashes are fixed, so another chunk
  // size would need new hashes.
  const size_t MiB = SHA256TreeHash::kChunkSize;
  // Generated once at the greatest length. The pattern is sequential, so the first n bytes equal
  // pattern(n) and each case can take a prefix.
  Data all = pattern(5 * MiB + 100);
  struct Case {
    size_t length;
    std::string hash;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
      {MiB, "73cda0e476bc2aa22f0f4434af1933b187b60ce8ee94a58b18774ac61e35688e"},
      {MiB + 1, "4916e35b16ca9856a1fd28812389b0ff7997463914ad0e495869554b0e687a23"},
      {3 * MiB, "3364e53d7a819a252a608a10bcc02d449a9a7f461c25b6897e92a9912ddb5dd2"},
      // Six chunks: three digests on the second level, the odd one carried.
      {5 * MiB + 100, "dfdd49d5647b89f7bef6be1a3c57dd810252e03ad762b85c3717f93d33f19549"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Data d(all.begin(), all.begin() + static_cast<ptrdiff_t>(c.length));
    EXPECT_EQ(hex(SHA256TreeHash::treeHashOfData(d)), c.hash);
  }
}

// Rebuilds the tree by hand, so that a wrong pairing shows up without relying on stored values.
// One chunk gives its own digest; three chunks give H(H(h0 h1) h2).
TEST(SHA256TreeHash, ShapeOfTheTree) {
  const size_t MiB = SHA256TreeHash::kChunkSize;
  Data one = pattern(MiB);
  EXPECT_EQ(SHA256TreeHash::treeHashOfData(one), SHA256Hash::hashData(one));

  Data three = pattern(3 * MiB);
  auto chunk = [&](size_t i) { return SHA256Hash::hashBytes(three.data() + i * MiB, MiB); };
  // Starts as the digest of chunk 0 and becomes the 64 bytes of both digests once h1 is appended;
  // the order matters.
  Data h01 = chunk(0);
  Data h1 = chunk(1);
  h01.insert(h01.end(), h1.begin(), h1.end());
  Data top = SHA256Hash::hashData(h01);
  Data h2 = chunk(2);
  // The third digest has no partner on the first level, so it moves up unchanged and is not hashed
  // again by itself.
  top.insert(top.end(), h2.begin(), h2.end());
  EXPECT_EQ(SHA256TreeHash::treeHashOfData(three), SHA256Hash::hashData(top));
}

TEST(BinarySHA1, ComparesBytesUnsigned) {
  uint8_t a[20] = {}, b[20] = {};
  EXPECT_EQ(BinarySHA1::compare(a, b), 0);
  // A difference in the last of the 20 bytes must be noticed. The results are exactly -1, 0 and 1,
  // not just a sign.
  b[19] = 1;
  EXPECT_EQ(BinarySHA1::compare(a, b), -1);
  EXPECT_EQ(BinarySHA1::compare(b, a), 1);
  // 0x80 sorts after 0x7f: bytes are unsigned; the first difference decides.
  a[0] = 0x80;
  b[0] = 0x7f;
  // b is still the greater at index 19 from the step above, yet index 0 decides.
  EXPECT_EQ(BinarySHA1::compare(a, b), 1);
  EXPECT_EQ(BinarySHA1::compare(b, a), -1);
}

// PBKDF2-HMAC-SHA1 computed block by block on several threads gives the
// bytes of RFC 6070's vectors and of OpenSSL's own one-thread function.
Data derive(const std::string& password, const std::string& salt, uint32_t iterations,
                            size_t length) {
  // Filled with 0xee so that bytes the derivation fails to write show up in the comparison.
  Data out(length, 0xee);
  // Not fatal: after a failure the buffer is still returned, and callers go on to their own
  // clean-up.
  EXPECT_TRUE(PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                               reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), iterations, out.data(),
                               length));
  return out;
}

// Blocks whose threads cannot start are computed by the threads that did,
// or by the calling thread alone.
TEST(PBKDF2, ThreadsThatCannotStartLeaveTheirBlocksToTheOthers) {
  const std::string password = "a password", salt = "some salt";
  // Five full blocks and three bytes of a sixth, so there is work to share out and a last block
  // that must be cut short.
  const size_t length = 5 * PBKDF2::kBlockLength + 3;
  Data expected(length);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   300, static_cast<int>(length), expected.data()),
            1);
  // With 1 the failures begin at the first start, leaving the calling thread alone; with 2 one
  // thread gets going before they begin.
  for (uint64_t firstFailing : {1, 2}) {
    SCOPED_TRACE(firstFailing);
    ThreadStart::setFailingStarts(firstFailing, 16);
    Data got = derive(password, salt, 300, length);
    // Reset before the comparison, because the setting would otherwise reach later derivations in
    // this process.
    ThreadStart::setFailingStarts(0, 0);
    EXPECT_EQ(got, expected);
  }
}

TEST(PBKDF2, RFC6070Vectors) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t length;
    const char* expected;
  };
  // The output of 25 bytes takes one whole SHA-1 block of 20 and 5 bytes of a second; the one of
  // 16 cuts the first block short. The last row gives explicit lengths, 9 and 5, because a plain
  // literal would end at its NUL and hide whether the derivation reads on.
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
  // The fixed seed repeats the same passwords and salts on each run, so a failure can be
  // reproduced.
  std::mt19937 random(7);
  auto text = [&](size_t n) {
    std::string s(n, '\0');
    // Keeps the low 8 bits, so NULs and bytes above 0x7f can occur as well.
    for (char& ch : s) ch = static_cast<char>(random());
    return s;
  };
  struct Case {
    size_t passwordLength, saltLength, length;
    uint32_t iterations;
  };
  // Values sit around the limits: outputs of 19 and 21 bytes beside the block of 20, passwords of
  // 64 and 65 bytes at SHA-1's input block. In {65, 8, 41, 7} the password is hashed first and the
  // output takes two blocks plus one byte of a third.
  const std::vector<Case> cases = {{0, 0, 20, 3},   {1, 8, 1, 10},    {8, 8, 19, 100}, {8, 8, 21, 100},
                                   {64, 8, 40, 7},  {65, 8, 41, 7},   {200, 0, 64, 50}, {12, 8, 64, 1000},
                                   {12, 8, 200, 5}, {12, 300, 60, 5}, {3, 8, 64, 1}};
  for (const Case& c : cases) {
    const std::string password = text(c.passwordLength), salt = text(c.saltLength);
    Data expected(c.length);
    // The expected bytes are computed here for each case, so rows can be added or reordered
    // without new constants.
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
  // The null salt is no cause of the failure: the next call passes the same one with length 0 and
  // succeeds. There, asking for no output is a success with nothing to derive.
  EXPECT_FALSE(PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>("p"), 1, nullptr, 0, 0, out, sizeof out));
  EXPECT_TRUE(PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>("p"), 1, nullptr, 0, 1, out, 0));
}

}  // namespace
