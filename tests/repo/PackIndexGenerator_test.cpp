/*
 * Rebuilds pack indexes from the bytes of packs and compares them with recorded indexes or with
 * the records themselves. A test gets an encryptor from version1() or version3(), after the
 * fixture has set the password, and hands it with a pack to rebuild(). The resulting index is
 * compared byte for byte, read through uint32At(), or parsed by PackIndex into entries. Recorded
 * packs cover both encryption versions and both widths of the object count. Packs built in the
 * tests cover record strings, record order and repeated objects, and altered packs cover the
 * errors.
 */
#include "repo/PackIndexGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "CryptoFixtures.h"
#include "FolderTargetConnection.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/crypto/support/LogCapture.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "repo/Depot.h"
#include "repo/ObjectEncryptor.h"
#include "repo/PackFormat.h"
#include "repo/PackIndex.h"

namespace {

using cryptofixtures::read;
using cryptofixtures::vectorData;
using cryptofixtures::vectors;

std::string computerUUID() { return vectors()["computerUUID"].get<std::string>(); }

// Reads a big-endian 32-bit value, so the bytes 00 00 01 02 give 258. The caller must make sure
// that at + 3 is inside the data, because the subscripts are not checked.
uint32_t uint32At(const Data& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

class PackIndexGeneratorTest : public foldertarget::FolderTargetSetUp {
 protected:
  void SetUp() override {
    // This override hides the base version from the test runner, so the base set-up has to be
    // called here explicitly.
    FolderTargetSetUp::SetUp();
    setPassword(vectors()["password"].get<std::string>(), computerUUID());
  }
  std::shared_ptr<ObjectEncryptor> version1() {
    // The salt is put in the target before create() runs, and the expectation below confirms that
    // this set-up leads to encryption version 1.
    putTargetFile(computerUUID(), "salt", vectorData("v1Salt"));
    auto e = ObjectEncryptor::create(target, computerUUID(), nullptr, nullptr);
    EXPECT_TRUE(e && e->encryptionVersion() == 1);
    return e;
  }
  std::shared_ptr<ObjectEncryptor> version3() {
    // For version 3 the key file goes into the cache, not the target, and again has to be there
    // before create() is called.
    putCachedFile(computerUUID(), "encryptionv3.dat", read("encryptionv3.dat"));
    auto e = ObjectEncryptor::create(target, computerUUID(), nullptr, nullptr);
    EXPECT_TRUE(e && e->encryptionVersion() == 3);
    return e;
  }
  // Runs one generator over one pack. The encryptor must not be null, as it is dereferenced here;
  // error may be null when a test needs just the result.
  std::optional<Data> rebuild(const Data& pack, std::shared_ptr<ObjectEncryptor> e, Error* error) {
    return PackIndexGenerator(packId, pack, *e).indexData(error);
  }
  // One id serves every pack in these tests. Its SHA1 is made up and matches none of them, so a
  // rebuild does not depend on it; it does show up in the error text for an index that can't be
  // recreated.
  const PackId packId{vectors()["packSetName"].get<std::string>(), "0123456789abcdef0123456789abcdef01234567"};
};

TEST_F(PackIndexGeneratorTest, RebuildsTheWritersIndexForVersion1) {
  auto encryptor = version1();
  Error error;
  auto index = rebuild(read("pack_v1.pack"), encryptor, &error);
  ASSERT_TRUE(index) << error.description();
  // Equality of the whole file also covers the header, the order of the entries and the trailer,
  // which the checks below do not look at one by one.
  EXPECT_EQ(*index, read("pack_v1.index"));
  // Ids beginning 00, 00, 05, 7., b., da: entry i counts the ids whose
  // first byte is i or lower.
  const auto& ids = vectors()["packV1Ids"];
  EXPECT_EQ(ids[0].get<std::string>().substr(0, 2), "00");
  EXPECT_EQ(ids[1].get<std::string>().substr(0, 2), "00");
  EXPECT_EQ(ids[2].get<std::string>().substr(0, 2), "05");
  // The fan-out table starts at byte 8, after magic and version, with 4 bytes per entry. Two ids
  // begin with 00 and none with 01 to 04, so entries 0 to 4 all hold 2.
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(uint32At(*index, 8 + 4 * i), 2u) << i;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t expected = 0;
    // The comparison binds tighter than the addition, so each id adds 1 if its first byte is at
    // most i and 0 otherwise.
    for (const auto& id : ids) expected += std::stoul(id.get<std::string>().substr(0, 2), nullptr, 16) <= i;
    EXPECT_EQ(uint32At(*index, 8 + 4 * i), expected) << i;
  }
  EXPECT_EQ(uint32At(*index, 8 + 4 * 5), 3u);
  // The last entry counts every id, so it is also the number of objects in the index.
  EXPECT_EQ(uint32At(*index, 8 + 4 * 255), 6u);
  auto entries = PackIndex(packId, *index).packIndexEntries(nullptr);
  ASSERT_TRUE(entries);
  // The entry with the lowest id points right behind the pack header, so that object is the pack's
  // first record.
  EXPECT_EQ((*entries)[0].offset(), PackFormat::kPackHeaderLength);
}

TEST_F(PackIndexGeneratorTest, OlderPacksWithA4ByteCount) {
  auto encryptor = version1();
  LogCapture log;
  Error error;
  auto index = rebuild(read("pack_v1_count4.pack"), encryptor, &error);
  ASSERT_TRUE(index) << error.description();
  EXPECT_EQ(*index, read("pack_v1_count4.index"));
  // Read as 8 bytes, a 4-byte count of 6 takes in the first four bytes of the record behind it.
  // With those at zero it becomes 0x0000000600000000, about 25.8 billion, which no pack of this
  // size could hold.
  EXPECT_EQ(log.count("detected possible 4-byte object count in pack instead of expected 8-byte object count"),
            1u);
  auto entries = PackIndex(packId, *index).packIndexEntries(nullptr);
  ASSERT_TRUE(entries);
  // With the shorter count the records start 4 bytes earlier, and the offsets in the index have to
  // follow.
  EXPECT_EQ((*entries)[0].offset(), PackFormat::kPackHeaderLengthWith4ByteCount);

  // A count that is absurd in both forms.
  Data pack = read("pack_v1_count4.pack");
  // Byte 8 is the top byte of the count, so 6 becomes 0x01000006, which is 16777222. That is too
  // many for this pack even as a 4-byte count, so no reading of the header is left and the rebuild
  // fails.
  pack[8] = 0x01;  // 4-byte count 0x01000006
  EXPECT_FALSE(rebuild(pack, encryptor, &error));
  EXPECT_EQ(error.domain(), "PackIndexGeneratorErrorDomain");
  EXPECT_EQ(error.code(), -33);
  EXPECT_EQ(error.description(), "index not found for " + packId.description() +
                                     " and can't recreate it because of unexpected data in pack file");
  EXPECT_EQ(log.count("4-byte object count is an absurd value: 16777222"), 1u);
}

TEST_F(PackIndexGeneratorTest, RebuildsTheWritersIndexForVersion3) {
  auto encryptor = version3();
  Error error;
  auto index = rebuild(read("pack_v3.pack"), encryptor, &error);
  ASSERT_TRUE(index) << error.description();
  EXPECT_EQ(*index, read("pack_v3.index"));
  // Every id is the salted id of the uncompressed contents.
  auto entries = PackIndex(packId, *index).packIndexEntries(nullptr);
  ASSERT_TRUE(entries);
  std::set<std::string> ids;
  // Entries come in id order while the vectors are keyed by name, so a set is used to compare them
  // without regard to order.
  for (const auto& e : *entries) ids.insert(e.objectSHA1());
  for (const auto& [name, id] : vectors()["packV3"].items()) {
    EXPECT_TRUE(ids.count(id.get<std::string>())) << name;
  }
}

TEST_F(PackIndexGeneratorTest, BadPacksFail) {
  auto encryptor = version1();
  const Data good = read("pack_v1.pack");
  Data badMagic = good;
  badMagic[0] = 'Q';
  Data badVersion = good;
  // The version is big-endian in bytes 4 to 7, so changing the last one turns version 2 into 3.
  badVersion[7] = 3;
  Data longRecord = good;
  // The first record starts at 16 with two one-byte flags for its absent strings. Byte 18 is
  // therefore the top byte of its 8-byte length.
  longRecord[16 + 2] = 0x7f;  // the first record's length: far beyond the pack
  struct Case {
    const char* name;
    Data pack;
    const char* domain;
    int64_t code;
    const char* message;
  } cases[] = {
      {"magic", badMagic, "PackIndexGeneratorErrorDomain", -1, "PACK header doesn't say 'PACK'"},
      {"version", badVersion, "PackIndexGeneratorErrorDomain", -1, "unknown pack version 3"},
      {"empty", Data(), "BufferedInputStreamErrorDomain", -4, nullptr},
      {"long record", longRecord, "BufferedInputStreamErrorDomain", -4, nullptr},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(rebuild(c.pack, encryptor, &error)) << c.name;
    EXPECT_EQ(error.domain(), c.domain) << c.name;
    EXPECT_EQ(error.code(), c.code) << c.name;
    // A null message means that the case fixes just the domain and code of the stream's error.
    if (c.message) {
      EXPECT_EQ(error.description(), c.message) << c.name;
    }
  }
  // Cut anywhere inside the records, the pack fails with the stream's error;
  // without its trailer it still gives the full index.
  const size_t recordsEnd = good.size() - 20;
  for (size_t length = 1; length < recordsEnd; length++) {
    Error error;
    EXPECT_FALSE(rebuild(Data(good.begin(), good.begin() + length), encryptor, &error)) << length;
    EXPECT_EQ(error.code(), -4) << length;
  }
  // The optional is compared with a plain value, so a failed rebuild, being empty, counts as
  // unequal and fails the test.
  EXPECT_EQ(rebuild(Data(good.begin(), good.begin() + recordsEnd), encryptor, nullptr),
            read("pack_v1.index"));
}

TEST_F(PackIndexGeneratorTest, DecryptionErrorsPassThrough) {
  auto encryptor = version3();
  Data pack = read("pack_v3.pack");
  // The sum is the 16-byte pack header, the 10 bytes ahead of the object (two absent strings and
  // the length), and 50 bytes into the object. One flipped bit there must surface as the
  // encryptor's own error, not as one of the generator's.
  pack[16 + 10 + 50] ^= 0x04;  // inside the first object, after its magic
  Error error;
  EXPECT_FALSE(rebuild(pack, encryptor, &error));
  EXPECT_EQ(error.domain(), "ObjectEncryptorErrorDomain");
  EXPECT_EQ(error.code(), -40);
}

TEST_F(PackIndexGeneratorTest, RecordStringsAreReadAndSkipped) {
  // A record with a MIME type and a download name: the object is still
  // found, and the offsets are those of a pack written without them.
  auto encryptor = version1();
  const Data stored = dataFromString("some stored bytes");
  Data pack = dataFromString("PACK");
  // These twelve bytes are version 2 in four bytes and an object count of 1 in eight.
  for (uint8_t b : {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1}) pack.push_back(b);
  for (const char* s : {"text/plain", "name.txt"}) {
    // A present string is a flag byte of 1, an 8-byte big-endian length and the characters. Both
    // lengths are below 256, so seven zeros and one byte are enough.
    pack.push_back(1);
    for (int i = 0; i < 7; i++) pack.push_back(0);
    pack.push_back(static_cast<uint8_t>(strlen(s)));
    pack.insert(pack.end(), s, s + strlen(s));
  }
  for (int i = 0; i < 7; i++) pack.push_back(0);
  pack.push_back(static_cast<uint8_t>(stored.size()));
  pack.insert(pack.end(), stored.begin(), stored.end());
  Error error;
  auto index = rebuild(pack, encryptor, &error);
  ASSERT_TRUE(index) << error.description();
  auto entries = PackIndex(packId, *index).packIndexEntries(nullptr);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].objectSHA1(), SHA1Hash::hashData(stored));
  // The offset is where the record begins, not where its data does. Here the strings take 19 and
  // 17 bytes and the length 8, so the data starts at 60 while the entry says 16.
  EXPECT_EQ((*entries)[0].offset(), 16u);
  EXPECT_EQ((*entries)[0].dataLength(), stored.size());
}

}  // namespace

namespace {

// A version-1 pack of the given records (each: MIME type, download name,
// stored bytes), in the given order, without trailer.
Data packOf(const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>>& records,
            bool fourByteCount) {
  Data pack;
  // The constant is the ASCII codes of the letters PACK, written as one big-endian number.
  IntegerIO::writeUInt32(0x5041434B, pack);
  IntegerIO::writeUInt32(2, pack);
  if (fourByteCount) {
    IntegerIO::writeUInt32(static_cast<uint32_t>(records.size()), pack);
  } else {
    IntegerIO::writeUInt64(records.size(), pack);
  }
  for (const auto& [mime, name, stored] : records) {
    StringIO::write(mime, pack);
    StringIO::write(name, pack);
    IntegerIO::writeUInt64(stored.size(), pack);
    pack.insert(pack.end(), stored.begin(), stored.end());
  }
  return pack;
}

}  // namespace

TEST_F(PackIndexGeneratorTest, EveryEntryLeadsToItsRecord) {
  // Records out of id order, with strings present, a repeated object, and
  // an older pack's 4-byte count: each entry's offset must be where its
  // record is, with the record's length (the last record of a repeated id).
  auto encryptor = version1();
  struct Case {
    const char* name;
    bool fourByteCount;
    std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> records;
  } cases[] = {
      {"out of order", false, {{std::nullopt, std::nullopt, "second record"}, {std::nullopt, std::nullopt, "first"},
                               {std::nullopt, std::nullopt, "five 88"}}},
      {"strings present", false, {{std::string("text/plain"), std::string("a.txt"), "alpha"},
                                  {std::nullopt, std::string("b.txt"), "beta bytes"},
                                  {std::nullopt, std::nullopt, "gamma"}}},
      {"repeated object", false, {{std::nullopt, std::nullopt, "same"}, {std::nullopt, std::nullopt, "other"},
                                  {std::string("x"), std::nullopt, "same"}}},
      {"4-byte count", true, {{std::nullopt, std::nullopt, "zz"}, {std::nullopt, std::nullopt, "aa"}}},
  };
  for (const Case& c : cases) {
    // The layout gives the offsets to expect. With strings present, the first record takes 19 + 14
    // + 8 + 5 = 46 bytes, so the second begins at 16 + 46 = 62.
    const Data pack = packOf(c.records, c.fourByteCount);
    Error error;
    auto index = rebuild(pack, encryptor, &error);
    ASSERT_TRUE(index) << c.name << ": " << error.description();
    auto entries = PackIndex(packId, *index).packIndexEntries(&error);
    ASSERT_TRUE(entries) << c.name;
    std::set<std::string> ids;
    // The set drops repeats: the repeated-object case has three records but two distinct ids, so
    // its index must have two entries.
    for (const auto& [mime, name, stored] : c.records) ids.insert(SHA1Hash::hashData(dataFromString(stored)));
    EXPECT_EQ(entries->size(), ids.size()) << c.name;
    for (const PackIndexEntry& entry : *entries) {
      // The stream covers the pack from the entry's offset to its end, so a wrong offset makes the
      // reader below start in the middle of a record.
      BufferedInputStream record(
          std::make_shared<DataInputStream>(pack, "pack", entry.offset(), pack.size() - entry.offset()));
      auto stored = Depot::packDataFromBufferedInputStream(record, &error);
      ASSERT_TRUE(stored) << c.name << ": " << error.description();
      EXPECT_EQ(stored->size(), entry.dataLength()) << c.name;
      // For these version 1 packs the id is the plain SHA1 of the stored bytes, so hashing what
      // was read proves that the entry led to the right object.
      EXPECT_EQ(SHA1Hash::hashData(*stored), entry.objectSHA1()) << c.name;
    }
  }
}
