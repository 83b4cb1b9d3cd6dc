/*
 * These tests check encryption and decryption of stored objects against recorded vectors for key
 * file versions 1, 2 and 3. The version 2 and 3 tests place a password and a cached key file first
 * and then create the encryptor, while the version 1 tests arrange the salt themselves. Fixed IVs
 * and keys make the output comparable byte for byte; with random ones only the round trip can be
 * checked. The offsets used throughout follow one layout: magic at 0 to 3, HMAC at 4 to 35, master
 * IV at 36 to 51, encrypted key block at 52 to 115, and data from 116 on.
 */
#include "repo/ObjectEncryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <set>

#include "CryptoFixtures.h"
#include "FolderTargetConnection.h"
#include "keelson/crypto/AES256CBC.h"
#include "keelson/crypto/CryptoKey.h"
#include "keelson/shared/CompressionType.h"
#include "repo/ObjectFormat.h"
#include "repo/StorageType.h"

namespace {

using cryptofixtures::hexData;
using cryptofixtures::read;
using cryptofixtures::vectorData;
using cryptofixtures::vectors;

// Comes from the same vectors as the expected ids, because version 2 ids depend on it; another
// UUID would make those comparisons fail.
std::string computerUUID() { return vectors()["computerUUID"].get<std::string>(); }
std::string password() { return vectors()["password"].get<std::string>(); }

// Only the stretched flag matters to these tests: it selects which version 1 key decrypts. The
// hash is a filler of valid length, and the result is dereferenced unchecked because these
// arguments are fixed.
BlobKey blobKey(bool stretched) {
  return *BlobKey::createWithSHA1(std::string(40, 'a'), kStorageTypeS3, stretched, kCompressionTypeNone,
                                  nullptr);
}

class ObjectEncryptorTest : public foldertarget::FolderTargetSetUp {
 protected:
  // An encryptor of a computer whose key file of this version lies in the
  // local cache.
  std::shared_ptr<ObjectEncryptor> encryptorWithCachedDatFile(const std::string& fixture, int version) {
    // The password has to be in the keychain before create runs, which fails without one even when
    // the key file is cached.
    setPassword(password(), computerUUID());
    putCachedFile(computerUUID(), stringWithFormat("encryptionv%d.dat", version), read(fixture));
    Error error;
    auto encryptor = ObjectEncryptor::create(target, computerUUID(), nullptr, &error);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns one. The caller therefore has to check the pointer before using it.
    EXPECT_TRUE(encryptor) << error.description();
    return encryptor;
  }

  // Recomputes the HMAC of an object whose body a test has changed, so the
  // later checks are reached.
  static void resign(Data& object) {
    // The second 32 bytes of the master keys are the HMAC key; the first 32 are the encryption key
    // used in replaceKeyBlock. The MAC covers everything from the master IV at 36 to the end and
    // its 32 bytes go to offset 4. The object must hold at least 36 bytes, or the unsigned length
    // would wrap around.
    const Data masterKeys = vectorData("masterKeysV3");
    unsigned int len = 0;
    HMAC(EVP_sha256(), masterKeys.data() + 32, 32, object.data() + 36, object.size() - 36,
         object.data() + 4, &len);
  }
  // Replaces the key block with the encryption of `plain` under the master
  // key and the object's own master IV.
  static void replaceKeyBlock(Data& object, const Data& plain) {
    const Data masterKeys = vectorData("masterKeysV3");
    Data block;
    ASSERT_EQ(AES256CBC::encrypt(masterKeys.data(), object.data() + 36, plain.data(), plain.size(), block),
              AES256CBC::kSuccess);
    // The block must keep its 64 bytes so that the data still starts at 116. Padding fills up to
    // the next multiple of 16, so plain texts of 48 to 63 bytes all fit: 48 gets 16 bytes of
    // padding, 50 gets 14. The new block leaves the MAC outdated, so resign has to follow.
    ASSERT_EQ(block.size(), 64u);
    std::copy(block.begin(), block.end(), object.begin() + 52);
  }
};

TEST_F(ObjectEncryptorTest, Version3KnownAnswers) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv3.dat", 3);
  ASSERT_TRUE(encryptor);
  EXPECT_EQ(encryptor->encryptionVersion(), 3);
  // Passing both values removes the randomness from encryption, which is what allows the whole
  // object to be compared with the stored file.
  const Data masterIV = vectorData("masterIV");
  const Data ivAndKey = vectorData("dataIVAndSymmetricKey");
  for (const auto& [name, v] : vectors()["objects"].items()) {
    SCOPED_TRACE(name);
    const Data plaintext = hexData(v["plaintext"].get<std::string>());
    const Data expected = read("kivo_v3_" + name + ".bin");
    ASSERT_EQ(expected.size(), v["objectLength"].get<size_t>());
    Error error;
    auto object = encryptor->v2EncryptedObjectFromData(plaintext, masterIV, ivAndKey, &error);
    ASSERT_TRUE(object) << error.description();
    EXPECT_EQ(*object, expected);
    auto decrypted = encryptor->decryptedDataForObject(expected, &error);
    ASSERT_TRUE(decrypted) << error.description();
    EXPECT_EQ(*decrypted, plaintext);
    // The blob key plays no part in versions 2 and 3.
    EXPECT_EQ(*encryptor->decryptedDataForObject(expected, blobKey(false), nullptr), plaintext);
    // Decrypted where they lie: the plaintext follows the header in the
    // object's own buffer.
    Data inPlace = expected;
    size_t offset = 0, length = 0;
    ASSERT_TRUE(encryptor->decryptObjectInPlace(inPlace, blobKey(false), &offset, &length, &error))
        << error.description();
    EXPECT_EQ(offset, ObjectFormat::kHeaderLength);
    EXPECT_EQ(Data(inPlace.begin() + offset, inPlace.begin() + offset + length), plaintext);
    EXPECT_EQ(encryptor->sha1HashForV2Data(plaintext), v["idV3"].get<std::string>());
  }
  // Empty plaintext still yields one full block of padding, so the smallest object is 116 bytes of
  // header plus 16, or 132.
  EXPECT_EQ(read("kivo_v3_empty.bin").size(), ObjectFormat::kMinimumObjectLength);
}

TEST_F(ObjectEncryptorTest, Version2IdsAreSaltedWithTheComputerUUID) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv2.dat", 2);
  ASSERT_TRUE(encryptor);
  EXPECT_EQ(encryptor->encryptionVersion(), 2);
  for (const auto& [name, v] : vectors()["objects"].items()) {
    const Data plaintext = hexData(v["plaintext"].get<std::string>());
    // The same plaintexts have a different expected id for each version, so this fails if the
    // version 2 encryptor leaves out its salt.
    EXPECT_EQ(encryptor->sha1HashForV2Data(plaintext), v["idV2"].get<std::string>()) << name;
    // With no IVs given the output differs on each call, so the object is checked by decrypting it
    // and not against a file.
    auto object = encryptor->v2EncryptedObjectFromData(plaintext, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(object);
    EXPECT_EQ(encryptor->decryptedDataForObject(*object, nullptr), plaintext) << name;
  }
}

TEST_F(ObjectEncryptorTest, EveryDamagedByteIsRefused) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv3.dat", 3);
  ASSERT_TRUE(encryptor);
  const Data good = read("kivo_v3_long.bin");
  for (size_t offset = 0; offset < good.size(); offset++) {
    // A fresh copy for each offset, so exactly one byte is wrong at a time.
    Data damaged = good;
    // Flips a single bit, and a different one from byte to byte: bit 0 at offset 0, bit 1 at
    // offset 9. XOR with a nonzero mask is certain to change the byte.
    damaged[offset] ^= static_cast<uint8_t>(1u << (offset % 8));
    Error error;
    ASSERT_FALSE(encryptor->decryptedDataForObject(damaged, &error)) << offset;
    EXPECT_EQ(error.domain(), "ObjectEncryptorErrorDomain");
    // The magic is compared before the MAC, so damage in the first four bytes gives its own error
    // although the rest of the object is intact.
    if (offset < 4) {
      EXPECT_EQ(error.code(), -1) << offset;
      EXPECT_EQ(error.description(), "object header not equal to 'KIVO'");
    } else {
      // Stored MAC, master IV, key block and data alike.
      EXPECT_EQ(error.code(), -40) << offset;
      EXPECT_EQ(error.description(), "HMACSHA256 of object does not match");
    }
    Error inPlaceError;
    size_t plainOffset = 0, plainLength = 0;
    // Comes after the const check above because this call may write to the buffer. Both ways of
    // decrypting must refuse the object with the same code.
    EXPECT_FALSE(encryptor->decryptObjectInPlace(damaged, blobKey(false), &plainOffset, &plainLength, &inPlaceError))
        << offset;
    EXPECT_EQ(inPlaceError.code(), error.code()) << offset;
  }
}

TEST_F(ObjectEncryptorTest, AuthenticatedButMalformedObjectsFail) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv3.dat", 3);
  ASSERT_TRUE(encryptor);
  const Data good = read("kivo_v3_long.bin");
  // Each change spoils one later stage. Byte 52 + 63 = 115 is the last of the key block, so its
  // padding no longer decodes. The block made from 50 bytes decrypts well, but 48 are expected.
  // Changing the last data byte breaks the data padding, and removing it leaves a length that is
  // not a multiple of 16.
  struct Case {
    const char* name;
    std::function<void(Data&)> change;
    int64_t code;
    const char* message;
  } cases[] = {
      {"key block with bad padding",
       [](Data& o) { o[52 + 63] ^= 0xff; }, -1, "failed to decrypt session key: decode error"},
      {"key block of 50 bytes", [](Data& o) { replaceKeyBlock(o, Data(50, 7)); }, -40,
       "unexpected length for decrypted iv and key: 50"},
      {"data with bad padding", [](Data& o) { o[o.size() - 1] ^= 0xff; }, -1,
       "failed to decrypt object data: decode error"},
      {"data not whole blocks", [](Data& o) { o.pop_back(); }, -1,
       "failed to decrypt object data: alignment error"},
  };
  for (const Case& c : cases) {
    Data object = good;
    c.change(object);
    // Must come after the change. Without a new MAC each case would end at the HMAC check with
    // code -40 and never reach the stage it is meant for.
    resign(object);
    Error error;
    EXPECT_FALSE(encryptor->decryptedDataForObject(object, &error)) << c.name;
    EXPECT_EQ(error.code(), c.code) << c.name;
    EXPECT_EQ(error.description(), c.message) << c.name;
  }
  // Lengths: 116 bytes is too small whatever they hold.
  Error error;
  EXPECT_FALSE(encryptor->decryptedDataForObject(Data(good.begin(), good.begin() + 116), &error));
  EXPECT_EQ(error.description(), "encrypted object is too small");
  EXPECT_FALSE(encryptor->decryptedDataForObject(Data(), &error));
  EXPECT_EQ(error.description(), "encrypted object is too small");
}

TEST_F(ObjectEncryptorTest, HeaderUnwrapping) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv3.dat", 3);
  ASSERT_TRUE(encryptor);
  const Data object = read("kivo_v3_short.bin");
  // Exactly the header, 36 + 16 + 64 = 116 bytes, with no data behind it: the keys can be
  // unwrapped from the start of an object alone.
  Data header(object.begin(), object.begin() + 116);
  header[0] = 'X';  // neither magic nor MAC is checked here
  Data masterIV, ivAndKey;
  Error error;
  ASSERT_TRUE(encryptor->masterIV(&masterIV, &ivAndKey, header, &error)) << error.description();
  EXPECT_EQ(masterIV, vectorData("masterIV"));
  EXPECT_EQ(ivAndKey, vectorData("dataIVAndSymmetricKey"));
  // Re-encrypting with what the header gives reproduces the stored object.
  EXPECT_EQ(encryptor->v2EncryptedObjectFromData(dataFromString("hello, KIVO"), masterIV, ivAndKey, nullptr),
            object);
  // One byte less, 115, cuts into the key block and is refused by length before any decryption
  // error can arise.
  EXPECT_FALSE(encryptor->masterIV(&masterIV, &ivAndKey, Data(header.begin(), header.end() - 1), &error));
  EXPECT_EQ(error.description(), "encrypted object header is too small");
}

TEST_F(ObjectEncryptorTest, RandomIVsAndSessionKeyRotation) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv3.dat", 3);
  ASSERT_TRUE(encryptor);
  const Data data = dataFromString("same data");
  auto a = encryptor->v2EncryptedObjectFromData(data, std::nullopt, std::nullopt, nullptr);
  auto b = encryptor->v2EncryptedObjectFromData(data, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(a && b);
  // Equal plaintexts must not give equal objects, since the IVs are drawn anew for each one.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(encryptor->decryptedDataForObject(*b, nullptr), data);

  // Two objects are made above; 255 more still use the first session key
  // (257 in all), and the next one has a new key.
  Data firstKey;
  // Many objects share one session key, so their data IVs must differ from each other; the set
  // shows a repeat by staying too small.
  std::set<Data> dataIVs;
  // Here n is the number of the object since the encryptor was created, counting a and b as 1 and
  // 2. The loop thus depends on exactly two objects having been made before it; another encryption
  // above would shift the point where the key changes.
  for (int n = 3; n <= 258; n++) {
    auto object = encryptor->v2EncryptedObjectFromData(data, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(object);
    Data masterIV, ivAndKey;
    ASSERT_TRUE(encryptor->masterIV(&masterIV, &ivAndKey, *object, nullptr));
    // The unwrapped 48 bytes are the 16-byte data IV followed by the 32-byte session key.
    dataIVs.insert(Data(ivAndKey.begin(), ivAndKey.begin() + 16));
    Data key(ivAndKey.begin() + 16, ivAndKey.end());
    if (n == 3) {
      Data firstIVAndKey;
      // The reference key is taken from object 1 and not from the current one, so the comparison
      // covers the whole run from the first object. A null pointer is passed for the master IV,
      // which is not needed here.
      ASSERT_TRUE(encryptor->masterIV(nullptr, &firstIVAndKey, *a, nullptr));
      firstKey.assign(firstIVAndKey.begin() + 16, firstIVAndKey.end());
    }
    // Object 257 is the last with the first key and 258 the first with a new one, so both sides of
    // the limit are tested.
    if (n <= 257) {
      EXPECT_EQ(key, firstKey) << n;
    } else {
      EXPECT_NE(key, firstKey) << n;
    }
  }
  // Objects 3 to 258 are 258 - 3 + 1 = 256 objects, so this size means that no data IV occurred
  // twice.
  EXPECT_EQ(dataIVs.size(), 256u);
}

TEST_F(ObjectEncryptorTest, GivenIVsAreChecked) {
  auto encryptor = encryptorWithCachedDatFile("encryptionv3.dat", 3);
  ASSERT_TRUE(encryptor);
  Error error;
  // The master IV must have exactly 16 bytes, so one less and one more are both tried. The key
  // material only has a lower limit of 16 + 32 = 48, so 47 is the largest length that is refused.
  EXPECT_FALSE(encryptor->v2EncryptedObjectFromData(Data(3, 1), Data(15, 0), std::nullopt, &error));
  EXPECT_EQ(error.description(), "invalid masterIV length");
  EXPECT_FALSE(encryptor->v2EncryptedObjectFromData(Data(3, 1), Data(17, 0), std::nullopt, &error));
  EXPECT_FALSE(encryptor->v2EncryptedObjectFromData(Data(3, 1), std::nullopt, Data(47, 0), &error));
  EXPECT_EQ(error.description(), "given dataIVAndSymmetricKey is less than 48 bytes");
  // Longer key material is accepted; only the first 48 bytes count.
  Data longer = vectorData("dataIVAndSymmetricKey");
  // Adds 12 filler bytes to the 48 of the vector. The result still equals the stored object, which
  // shows that the extra bytes have no effect.
  longer.resize(60, 0xee);
  EXPECT_EQ(encryptor->v2EncryptedObjectFromData(dataFromString("hello, KIVO"), vectorData("masterIV"),
                                                 longer, nullptr),
            read("kivo_v3_short.bin"));
  EXPECT_FALSE(encryptor->encryptV1Data(Data(3, 1), &error));
  EXPECT_EQ(error.domain(), "ObjectEncryptorV2ErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "encryptV1Data not supported");
}

TEST_F(ObjectEncryptorTest, CreationFailures) {
  Error error;
  // No password has been set yet, so the message also shows that the empty UUID is noticed before
  // the keychain is asked.
  EXPECT_FALSE(ObjectEncryptor::create(target, "", nullptr, &error));
  EXPECT_EQ(error.domain(), "ObjectEncryptorErrorDomain");
  EXPECT_EQ(error.description(), "no computerUUID given for ObjectEncryptor");

  // No password: fails even though the key file is cached.
  putCachedFile(computerUUID(), "encryptionv3.dat", read("encryptionv3.dat"));
  EXPECT_FALSE(ObjectEncryptor::create(target, computerUUID(), nullptr, &error));
  EXPECT_EQ(error.domain(), "AppKeychainErrorDomain");
  EXPECT_EQ(error.code(), -2);

  // A wrong password is caught by the key file's HMAC.
  setPassword("not the password", computerUUID());
  EXPECT_FALSE(ObjectEncryptor::create(target, computerUUID(), nullptr, &error));
  EXPECT_EQ(error.domain(), "EncryptionDatFileErrorDomain");
  EXPECT_EQ(error.description(), "HMACSHA256 of encryption dat file does not match");
}

TEST_F(ObjectEncryptorTest, Version1WithoutKeyFile) {
  setPassword(password(), computerUUID());
  // Only the salt is provided, and no key file lies in the cache or on the target. The encryptor
  // then works as version 1, with keys made from the password and this salt.
  putTargetFile(computerUUID(), "salt", vectorData("v1Salt"));
  Error error;
  auto encryptor = ObjectEncryptor::create(target, computerUUID(), nullptr, &error);
  ASSERT_TRUE(encryptor) << error.description();
  EXPECT_EQ(encryptor->encryptionVersion(), 1);
  const Data plaintext = vectorData("v1Plaintext");
  EXPECT_EQ(encryptor->decryptedDataForObject(read("v1_stretched.bin"), blobKey(true), nullptr), plaintext);
  EXPECT_EQ(encryptor->decryptedDataForObject(read("v1_legacy.bin"), blobKey(false), nullptr), plaintext);
  // Without a blob key the stretched key is used, which is why only the stretched fixture is read
  // this way.
  EXPECT_EQ(encryptor->decryptedDataForObject(read("v1_stretched.bin"), nullptr), plaintext);
  Data inPlace = read("v1_stretched.bin");
  size_t offset = 0, length = 0;
  ASSERT_TRUE(encryptor->decryptObjectInPlace(inPlace, blobKey(true), &offset, &length, &error));
  EXPECT_EQ(Data(inPlace.begin() + offset, inPlace.begin() + offset + length), plaintext);
  // Version 1 encryption takes nothing random, so the same plaintext gives the stored bytes again.
  // Writing uses the stretched key; the legacy one matters only for reading.
  EXPECT_EQ(encryptor->encryptV1Data(plaintext, nullptr), read("v1_stretched.bin"));
  // The wrong key fails at the padding check.
  EXPECT_FALSE(encryptor->decryptedDataForObject(read("v1_legacy.bin"), blobKey(true), &error));
  EXPECT_EQ(error.domain(), "CryptoKeyErrorDomain");

  // Version 1 has no such ids, so callers must be ready for nullopt here.
  EXPECT_EQ(encryptor->sha1HashForV2Data(plaintext), std::nullopt);
  EXPECT_FALSE(encryptor->v2EncryptedObjectFromData(plaintext, std::nullopt, std::nullopt, &error));
  EXPECT_EQ(error.domain(), "ObjectEncryptorV1");
  EXPECT_EQ(error.description(), "writeV2EncryptedObjectFromData not supported");
  // 200 bytes are more than the 116 of a header, so the refusal comes from the version and not
  // from the length.
  EXPECT_FALSE(encryptor->masterIV(nullptr, nullptr, Data(200, 0), &error));
  EXPECT_EQ(error.description(),
            "masterIV:dataIVAndSymmetricKey:fromEncryptedObjectHeader:error: not supported");
}

TEST_F(ObjectEncryptorTest, Version1WithCustomSaltAndWithKeyFile) {
  setPassword(password(), computerUUID());
  // The custom salt replaces the salt file, which need not exist.
  Error error;
  auto encryptor =
      ObjectEncryptor::create(target, computerUUID(), dataFromString("QvR7mZp2"), nullptr, &error);
  ASSERT_TRUE(encryptor) << error.description();
  EXPECT_EQ(encryptor->decryptedDataForObject(read("v1_bucket_salt.bin"), nullptr),
            vectorData("v1Plaintext"));
  // The count proves that the target was not even asked for the salt, which the successful
  // creation alone would not show.
  EXPECT_EQ(counters->read("salt"), 0);

  // Without it, a missing salt fails with the target's error.
  EXPECT_FALSE(ObjectEncryptor::create(target, computerUUID(), nullptr, &error));
  EXPECT_EQ(error.code(), -2);

  // A version-1 key file's text replaces the password for the keys.
  putTargetFile(computerUUID(), "salt", vectorData("v1Salt"));
  putCachedFile(computerUUID(), "encryptionv1.dat", read("encryptionv1.dat"));
  encryptor = ObjectEncryptor::create(target, computerUUID(), nullptr, &error);
  ASSERT_TRUE(encryptor) << error.description();
  EXPECT_EQ(encryptor->encryptionVersion(), 1);
  const Data masterText = vectorData("masterKeysV1");
  // Derives the key independently, with the key file's text in place of the password. If the
  // encryptor still used the password itself, this key could not decrypt its output below.
  auto key = CryptoKey::createWithPassword(stringFromData(masterText), vectorData("v1Salt"), nullptr);
  auto object = encryptor->encryptV1Data(dataFromString("x"), nullptr);
  ASSERT_TRUE(key && object);
  EXPECT_EQ(key->decrypt(*object, nullptr), dataFromString("x"));
}

}  // namespace
