// Password-derived AES-256-CBC keys. The known answers were computed once
// outside this code: PBKDF2 with Python's hashlib, EVP_BytesToKey written
// out in Python (checked against `openssl enc -md md5 -nosalt -P`), and the
// ciphertexts with `openssl enc -aes-256-cbc -K ... -iv ...`.
#include "keelson/crypto/CryptoKey.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "keelson/crypto/OpenSSL.h"
#include "keelson/crypto/support/LogCapture.h"

namespace {

// Derives AES keys from passwords and checks them from the outside: the ciphertexts they give, the
// lengths they produce, the errors they report and their use from several threads at once. Each
// CryptoKey test builds its own keys, so no key is carried from one test to the next. Literals
// reach the key code through the two small converters, which turn text or hex digits into Data.
// The last two tests turn to the OpenSSL wrapper beneath, whose error queue and context outlive a
// single call and so need care about the order of calls.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Reads two digits at a time, so "73616c74" gives the four bytes of "salt". A last unpaired digit
// is dropped, and a pair that does not begin with a hex digit makes std::stoi throw.
Data unhex(const std::string& s) {
  Data d;
  for (size_t i = 0; i + 1 < s.size(); i += 2) d.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return d;
}

TEST(CryptoKey, KnownAnswers) {
  struct Case {
    bool legacy;
    std::string password;
    // An empty optional means that no salt is passed at all. The legacy rows leave it empty, since
    // the legacy factory takes no salt and the loop would ignore one.
    std::optional<std::string> saltHex;
    std::string plaintext;
    std::string ciphertextHex;
  } cases[] = {
      {false, "correct horse", "73616c7473616c74", "x", "e8467a0bd93fc74719068a366f06b013"},
      {false, "correct horse", "00010203fcfdfeff", "0123456789abcdef",
       "064ce755645b578dcaa14123280a90954ff82a828b7bedb487051c812f4e8c08"},
      {false, "correct horse", std::nullopt, "The quick brown fox jumps over the lazy dog",
       "e9f209f4e45d84a3a62bce184ede6199b408666fb76b0de6b8c7a1b8c2c441a9c676dd200975ef08c2c01f32f930434b"},
      // The stretched key takes the password only up to its first NUL.
      {false, std::string("correct horse\0ignored", 21), "73616c7473616c74", "x",
       "e8467a0bd93fc74719068a366f06b013"},
      {true, "secret", std::nullopt, "0123456789abcdef",
       "4dde5f730cfad14f3f706e2189f9abccd61c1a0a03ceb43362c2037f01a1ba74"},
      {true, "p\xc3\xa4ssw\xc3\xb6rd", std::nullopt, "x", "613d8e5bf85cf027083e9d5de44e9185"},
      // The legacy key takes every byte of the password.
      {true, std::string("pass\0word", 9), std::nullopt, "x", "dfae110d53e5d380442643c88fe0c0a2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + (c.legacy ? " legacy" : " stretched"));
    LogCapture log;  // the absent salt's warning stays out of the test output
    Error error;
    std::shared_ptr<CryptoKey> key =
        c.legacy ? CryptoKey::createLegacyWithPassword(c.password, &error)
                 : CryptoKey::createWithPassword(
                       c.password, c.saltHex ? std::optional<Data>(unhex(*c.saltHex)) : std::nullopt,
                       &error);
    // Fatal, because the key is dereferenced next; a failure here also ends the test before the
    // remaining cases run.
    ASSERT_TRUE(key) << error.description();
    std::optional<Data> ciphertext = key->encrypt(bytes(c.plaintext), &error);
    ASSERT_TRUE(ciphertext) << error.description();
    EXPECT_EQ(*ciphertext, unhex(c.ciphertextHex));
    // The optional result is compared with plain Data, so a failed decryption counts as unequal.
    EXPECT_EQ(key->decrypt(*ciphertext, &error), bytes(c.plaintext));
  }
}

// Padding fills up to the next whole block of 16 and adds a full block when the input already ends
// on one: 15 gives 16, 16 gives 32, and 4096 gives 4096 + 16 = 4112. Empty input is the exception
// and stays empty, without a padding block.
TEST(CryptoKey, OutputLengths) {
  Error error;
  auto key = CryptoKey::createWithPassword("pw", bytes("12345678"), &error);
  ASSERT_TRUE(key);
  struct Case {
    size_t in, out;
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {4096, 4112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Data buffer(99, 0xee);  // any earlier contents are dropped
    ASSERT_TRUE(key->encrypt(Data(c.in, 'a'), buffer, &error));
    EXPECT_EQ(buffer.size(), c.out);
    Data back(7, 0xee);
    ASSERT_TRUE(key->decrypt(buffer, back, &error));
    EXPECT_EQ(back, Data(c.in, 'a'));
  }
}

// Encryption has no random part: the IV, like the key, follows from the password and salt. Equal
// inputs therefore give equal ciphertext, even from two separate key objects, while changing one
// salt byte changes the result.
TEST(CryptoKey, SameInputsSameKey) {
  Error error;
  auto a = CryptoKey::createWithPassword("pw", bytes("saltsalt"), &error);
  auto b = CryptoKey::createWithPassword("pw", bytes("saltsalt"), &error);
  auto c = CryptoKey::createWithPassword("pw", bytes("saltsal2"), &error);
  Data plain = bytes("same plaintext");
  EXPECT_EQ(a->encrypt(plain, &error), a->encrypt(plain, &error));
  EXPECT_EQ(a->encrypt(plain, &error), b->encrypt(plain, &error));
  EXPECT_NE(a->encrypt(plain, &error), c->encrypt(plain, &error));
}

TEST(CryptoKey, CreationFailures) {
  struct Case {
    bool legacy;
    std::string password;
    // A present but empty salt is not the same as an absent one: Data() is refused for its length,
    // while std::nullopt is accepted with a warning. Lengths 7 and 9 sit on both sides of the one
    // length allowed.
    std::optional<Data> salt;
    int64_t code;
    std::string text;
  } cases[] = {
      {false, "", bytes("saltsalt"), -2, "missing encryption password"},
      {true, "", std::nullopt, -2, "missing encryption password"},
      {false, "pw", bytes("1234567"), -1, "salt must be 8 bytes or nil"},
      {false, "pw", bytes("123456789"), -1, "salt must be 8 bytes or nil"},
      {false, "pw", Data(), -1, "salt must be 8 bytes or nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each case, so that a code left by the previous failure cannot satisfy the checks.
    Error error;
    auto key = c.legacy ? CryptoKey::createLegacyWithPassword(c.password, &error)
                        : CryptoKey::createWithPassword(c.password, c.salt, &error);
    EXPECT_FALSE(key);
    EXPECT_EQ(error.domain(), "CryptoKeyErrorDomain");
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.description(), c.text);
  }
}

TEST(CryptoKey, AbsentSaltWarnsOnce) {
  // Has to exist before the key is created, since the warning is written during creation.
  LogCapture log;
  Error error;
  EXPECT_TRUE(CryptoKey::createWithPassword("pw", std::nullopt, &error));
  EXPECT_EQ(log.count("WARN"), 1u);
  EXPECT_EQ(log.count("NULL salt value for CryptoKey"), 1u);
  // The password never reaches the log.
  EXPECT_EQ(log.all().find("pw"), std::string::npos);
}

TEST(CryptoKey, DecryptionFailures) {
  Error error;
  auto key = CryptoKey::createWithPassword("right", bytes("saltsalt"), &error);
  auto other = CryptoKey::createWithPassword("wrong", bytes("saltsalt"), &error);
  // The plaintext is exactly 16 bytes, so the ciphertext has 32 and its second block holds nothing
  // but padding.
  Data ciphertext = *key->encrypt(bytes("some secret data"), &error);

  Data damaged = ciphertext;
  // Changing a byte of the last block garbles that whole block when decrypted, and with it the
  // padding that the final step checks.
  damaged.back() ^= 0x01;
  Data truncated(ciphertext.begin(), ciphertext.end() - 1);
  // Three ways to fail at the final step: another key's ciphertext, a garbled last block, and 31
  // bytes, which is no multiple of 16. A garbled block can end in valid padding by chance, so new
  // inputs here need not fail; these fixed ones give the same result on every run.
  for (const Data& bad : {*other->encrypt(bytes("x"), &error), damaged, truncated}) {
    Error e;
    EXPECT_FALSE(key->decrypt(bad, &e));
    EXPECT_EQ(e.domain(), "CryptoKeyErrorDomain");
    EXPECT_EQ(e.code(), -1);
    // rfind with position 0 tests for a prefix; the OpenSSL reason that follows it is left open.
    EXPECT_EQ(e.description().rfind("EVP_DecryptFinal: ", 0), 0u) << e.description();
  }
  Error e;
  EXPECT_FALSE(other->decrypt(ciphertext, &e));
  EXPECT_EQ(e.description().rfind("EVP_DecryptFinal: ", 0), 0u);

  Data out;
  // Empty input succeeds although it carries no padding block, which mirrors the encryption of
  // empty data to nothing.
  EXPECT_TRUE(key->decrypt(Data(), out, &error));
  EXPECT_TRUE(out.empty());
}

TEST(CryptoKey, OneKeyManyThreads) {
  Error error;
  auto key = CryptoKey::createWithPassword("pw", bytes("saltsalt"), &error);
  Data plain(1000, 'q');
  Data expected = *key->encrypt(plain, &error);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        Error e;
        // A failed call yields an empty optional and so counts as a mismatch too. Each round has
        // its own Error, leaving the key as the object under test that the threads share.
        if (key->encrypt(plain, &e) != expected || key->decrypt(expected, &e) != plain) mismatches++;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the count is read
  // and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(OpenSSL, ErrorMessageDrainsTheQueue) {
  // OpenSSL keeps its error queue per thread, and earlier tests on this thread may have left
  // entries in it.
  ERR_clear_error();
  EXPECT_EQ(OpenSSL::errorMessage(), "(no error)");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_WRONG_FINAL_BLOCK_LENGTH);
  // Entries come out oldest first, joined by "; ", and reading them empties the queue, as the next
  // call shows.
  EXPECT_EQ(OpenSSL::errorMessage(), "bad decrypt; wrong final block length");
  EXPECT_EQ(OpenSSL::errorMessage(), "(no error)");
}

TEST(OpenSSL, InitializesOnce) {
  Error error;
  ASSERT_TRUE(OpenSSL::initializeSSL(&error)) << error.description();
  SSL_CTX* ctx = OpenSSL::context();
  EXPECT_NE(ctx, nullptr);
  // A second call succeeds and keeps the context, so pointers obtained earlier stay good.
  EXPECT_TRUE(OpenSSL::initializeSSL(&error));
  EXPECT_EQ(OpenSSL::context(), ctx);
}

}  // namespace
