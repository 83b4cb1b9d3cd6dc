/*
 * Checks how encryption dat files, which hold the master keys under a password, are read, written
 * and found, and how the salt file beside them is handled. Both kinds live in two places, a cache
 * folder in the user's home and the target, and FolderTargetSetUp supplies both along with helpers
 * that plant files in them. Its counters record how often the target was read or written and can
 * make it fail, so the tests can tell a cached answer from a fetched one. The known files and
 * expected keys come from the crypto fixtures.
 */
#include "repo/EncryptionDatFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "CryptoFixtures.h"
#include "FolderTargetConnection.h"
#include "keelson/crypto/support/LogCapture.h"
#include "repo/KeyFileFormat.h"
#include "repo/KivSalt.h"

namespace {

using cryptofixtures::read;
using cryptofixtures::vectorData;
using cryptofixtures::vectors;

std::string computerUUID() { return vectors()["computerUUID"].get<std::string>(); }
// The known dat files open only with this password; with another one their HMAC does not match.
std::string password() { return vectors()["password"].get<std::string>(); }

class EncryptionDatFileTest : public foldertarget::FolderTargetSetUp {
 protected:
  // Runs the full search, first through the cached versions and then through those at the target,
  // with the right password.
  std::shared_ptr<EncryptionDatFile> lookup(Error* error) {
    return EncryptionDatFile::encryptionDatFileForTarget(target, computerUUID(), password(), nullptr,
                                                         error);
  }
  std::string cachedDat(int version) {
    return cacheFolder(computerUUID()) + stringWithFormat("/encryptionv%d.dat", version);
  }
};

TEST_F(EncryptionDatFileTest, ReadsEachVersionsKnownFile) {
  struct Case {
    int version;
    const char* fixture;
    const char* masterKeys;
  } cases[] = {{3, "encryptionv3.dat", "masterKeysV3"},
               {2, "encryptionv2.dat", "masterKeysV2"},
               {1, "encryptionv1.dat", "masterKeysV1"}};
  for (const Case& c : cases) {
    // The version chooses both the cached file's name and the format it is read as, so the file is
    // planted under the name the reader will look for.
    putCachedFile(computerUUID(), stringWithFormat("encryptionv%d.dat", c.version), read(c.fixture));
    Error error;
    auto file = EncryptionDatFile::createFromLocalCache(password(), target, computerUUID(), c.version,
                                                        &error);
    ASSERT_TRUE(file) << c.fixture << ": " << error.description();
    EXPECT_EQ(file->encryptionVersion(), c.version);
    EXPECT_EQ(file->masterKeys(), vectorData(c.masterKeys));
    // The object keeps the file's bytes as they were read, still encrypted, beside the decrypted
    // keys.
    EXPECT_EQ(file->data(), read(c.fixture));
  }
}

TEST_F(EncryptionDatFileTest, DamagedAndMismatchedFilesFail) {
  Data good = read("encryptionv3.dat");
  Data badHeader = good;
  // Byte 11 lies in the header and byte 100, changed below, in the ciphertext, which starts at
  // byte 68. The two damages therefore meet different checks.
  badHeader[11] = '3';
  Data damaged = good;
  damaged[100] ^= 0x01;
  struct Case {
    const char* name;
    Data bytes;
    int version;
    const char* message;
  } cases[] = {
      {"68 bytes", Data(good.begin(), good.begin() + 68), 3, "not enough bytes in dat file"},
      {"header", badHeader, 3, "invalid header"},
      {"ciphertext bit", damaged, 3, "HMACSHA256 of encryption dat file does not match"},
      {"short master keys", read("encryptionv3_short.dat"), 3,
       "unexpected master keys length 64 (expected 96)"},
      // 96 bytes are more than the 80 a version-2 reader makes room for.
      {"version 3 read as 2", read("encryptionv3.dat"), 2, "decrypt failed"},
      {"version-1 text beyond 80 bytes", read("encryptionv1_long.dat"), 1, "decrypt failed"},
  };
  // The messages show the order of the checks: length, header, HMAC, decryption and last the
  // length of the keys. The short file passes all but the last.
  for (const Case& c : cases) {
    // The name follows the version to be read, not the content, so the version-3 bytes of one case
    // lie under the version-2 name.
    putCachedFile(computerUUID(), stringWithFormat("encryptionv%d.dat", c.version), c.bytes);
    Error error;
    EXPECT_FALSE(EncryptionDatFile::createFromLocalCache(password(), target, computerUUID(), c.version,
                                                         &error))
        << c.name;
    EXPECT_EQ(error.domain(), "EncryptionDatFileErrorDomain") << c.name;
    EXPECT_EQ(error.code(), -1) << c.name;
    EXPECT_EQ(error.description(), c.message) << c.name;
  }
  // A missing cached file is -2.
  Error error;
  unlink(cachedDat(3).c_str());
  EXPECT_FALSE(EncryptionDatFile::createFromLocalCache(password(), target, computerUUID(), 3, &error));
  // A missing file has a code of its own, because the lookup goes on to the next place after -2
  // and stops at the -1 of a damaged file.
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "encryption dat file cache not found");
}

TEST_F(EncryptionDatFileTest, WrittenFilesReadBack) {
  for (int version : {3, 2, 1}) {
    // Versions 3 and 2 demand exactly 96 and 64 bytes of keys; version 1 takes text of another
    // length, as here.
    const Data keys = version == 3   ? vectorData("masterKeysV3")
                      : version == 2 ? vectorData("masterKeysV2")
                                     : dataFromString("some version-1 text");
    Error error;
    auto a = EncryptionDatFile::generateDataWithMasterKeys(keys, password(), version, &error);
    auto b = EncryptionDatFile::generateDataWithMasterKeys(keys, password(), version, &error);
    ASSERT_TRUE(a && b) << error.description();
    EXPECT_NE(*a, *b);  // fresh salt and IV each time
    // 68 bytes come before the ciphertext, and padding adds a full block of 16 to keys that
    // already fill whole blocks: 68 + 96 + 16 = 180. For version 2 it is 68 + 64 + 16 = 148.
    if (version == 3) { EXPECT_EQ(a->size(), 180u); }
    if (version == 2) { EXPECT_EQ(a->size(), 148u); }
    putCachedFile(computerUUID(), stringWithFormat("encryptionv%d.dat", version), *a);
    auto file = EncryptionDatFile::createFromLocalCache(password(), target, computerUUID(), version, &error);
    ASSERT_TRUE(file) << error.description();
    EXPECT_EQ(file->masterKeys(), keys);
  }
  Error error;
  // One byte short for version 2; the 64 bytes tried next would suit version 2 but not version 3.
  EXPECT_FALSE(EncryptionDatFile::generateDataWithMasterKeys(Data(63), password(), 2, &error));
  EXPECT_EQ(error.description(), "master key data must be 64 bytes");
  EXPECT_FALSE(EncryptionDatFile::generateDataWithMasterKeys(Data(64), password(), 3, &error));
  EXPECT_EQ(error.description(), "master key data must be 96 bytes");
}

TEST_F(EncryptionDatFileTest, LookupTriesSixPlacesAndCachesWhatTheTargetHas) {
  Error error;
  EXPECT_FALSE(lookup(&error));
  EXPECT_EQ(error.domain(), "EncryptionDatFileErrorDomain");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "no encryption dat file found for target " + target->description() +
                                     " computerUUID " + computerUUID());
  // Three target reads, one for each version. The three cache misses before them are not counted.
  EXPECT_EQ(counters->read("encryptionData"), 3);

  putTargetFile(computerUUID(), "encryptionv2.dat", read("encryptionv2.dat"));
  auto file = lookup(&error);
  ASSERT_TRUE(file) << error.description();
  EXPECT_EQ(file->encryptionVersion(), 2);
  // Two more reads than before: version 3 is missing, version 2 is found, and version 1 is no
  // longer asked for.
  EXPECT_EQ(counters->read("encryptionData"), 5);  // versions 3 and 2
  struct stat st;
  ASSERT_EQ(stat(cachedDat(2).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // Version 3 is not in the cache, yet the target is not asked for it: the cached versions are
  // gone through before the first read at the target.
  file = lookup(&error);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->masterKeys(), vectorData("masterKeysV2"));
  EXPECT_EQ(counters->read("encryptionData"), 5);  // served from the cache
}

TEST_F(EncryptionDatFileTest, LookupStopsAtTheFirstFailureThatIsNotMissing) {
  putTargetFile(computerUUID(), "encryptionv3.dat", read("encryptionv3.dat"));
  // A damaged cached file is not passed over for the good one at the target.
  Data damaged = read("encryptionv2.dat");
  // A single flipped bit in the ciphertext is enough to break the HMAC.
  damaged[100] ^= 0x80;
  putCachedFile(computerUUID(), "encryptionv2.dat", damaged);
  Error error;
  EXPECT_FALSE(lookup(&error));
  EXPECT_EQ(error.description(), "HMACSHA256 of encryption dat file does not match");
  // The target was not asked at all, although it holds a good version 3.
  EXPECT_EQ(counters->read("encryptionData"), 0);

  // A wrong password stops the lookup at the target too.
  unlink(cachedDat(2).c_str());
  // With the damaged copy removed the cache is empty, so this lookup reaches the target's version
  // 3. The count of 1 below shows that versions 2 and 1 were not tried after the mismatch.
  EXPECT_FALSE(EncryptionDatFile::encryptionDatFileForTarget(target, computerUUID(), "wrong", nullptr,
                                                             &error));
  EXPECT_EQ(error.description(), "HMACSHA256 of encryption dat file does not match");
  EXPECT_EQ(counters->read("encryptionData"), 1);

  // So does a target failure other than "not found".
  counters->failure = Error("NSURLErrorDomain", -1005, "The network connection was lost.");
  EXPECT_FALSE(lookup(&error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  // One more read, which failed and ended the search. It also shows that the file the wrong
  // password could not open was not put in the cache, or this lookup would have been served from
  // there.
  EXPECT_EQ(counters->read("encryptionData"), 2);
}

// The cache lies in the user's home, so anything may be at a cached dat
// file's path. Whatever is not a regular file of at most the longest dat
// file a reader accepts is a damaged cache: the lookup stops at once with a
// clear error, without blocking on it or reading it, and does not pass it
// over for the target's file.
TEST_F(EncryptionDatFileTest, AnythingButASmallRegularFileInTheCacheIsADamagedCache) {
  putTargetFile(computerUUID(), "encryptionv3.dat", read("encryptionv3.dat"));
  // The plants below use bare system calls, which do not create missing parent folders.
  std::filesystem::create_directories(cacheFolder(computerUUID()));
  const std::string path = cachedDat(3);
  const Data good = read("encryptionv3.dat");
  struct Case {
    const char* name;
    // Puts the odd thing at the path. The lambdas capture by reference, so path and good must
    // outlive the table.
    std::function<void()> plant;
    int code;
    std::string description;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, EINVAL, path + " is not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, ELOOP,
       path + " is a symbolic link"},
      {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, EINVAL, path + " is not a regular file"},
      {"4 GiB sparse file",
       [&] {
         // O_EXCL makes the open fail if something is still at the path, so a leftover of the case
         // before cannot be reused unnoticed.
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
         close(fd);
       },
       EFBIG, path + " holds more than the 196 bytes it may have"},
      {"a good file grown beyond the longest one",
       [&] {
         Data longer = good;
         // One byte past the limit, 197 in all. The file still begins with a complete good one, so
         // it is the length that must lead to the refusal.
         longer.resize(KeyFileFormat::kMaxFileLength + 1, 0);
         putCachedFile(computerUUID(), "encryptionv3.dat", longer);
       },
       EFBIG, path + " holds more than the 196 bytes it may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Takes away whatever the last round planted, a folder included. For a symbolic link it
    // removes the link and leaves /dev/zero alone.
    std::filesystem::remove_all(path, ec);
    c.plant();
    Error error;
    EXPECT_FALSE(lookup(&error));
    EXPECT_EQ(error.domain(), "UnixErrorDomain");
    EXPECT_EQ(error.code(), c.code);
    if (!c.description.empty()) {
      EXPECT_EQ(error.description(), c.description);
    }
    // The good file at the target stays unread in each case, which is what stopping at a damaged
    // cache means.
    EXPECT_EQ(counters->read("encryptionData"), 0);
  }
  // The longest version-1 file a reader accepts: text that fills the 80
  // bytes of room, 164 bytes in all (a version-3 file has 180).
  std::error_code ec;
  // The last case left its overlong file at the version-3 path; it would stop the lookup before
  // version 1 is reached.
  std::filesystem::remove_all(path, ec);
  Error error;
  const Data text(80, 'v');
  // 68 bytes before the ciphertext, 80 of text and 16 of padding give the 164 checked below, well
  // under the limit of 196.
  auto longest = EncryptionDatFile::generateDataWithMasterKeys(text, password(), 1, &error);
  ASSERT_TRUE(longest) << error.description();
  EXPECT_EQ(longest->size(), 164u);
  putCachedFile(computerUUID(), "encryptionv1.dat", *longest);
  auto file = lookup(&error);
  ASSERT_TRUE(file) << error.description();
  // Version 1 is returned although the target holds version 3, since a cached file of an older
  // version still comes before the target.
  EXPECT_EQ(file->encryptionVersion(), 1);
  EXPECT_EQ(file->masterKeys(), text);
}

TEST_F(EncryptionDatFileTest, ACacheThatCannotBeWrittenIsOnlyLogged) {
  putTargetFile(computerUUID(), "encryptionv3.dat", read("encryptionv3.dat"));
  // A file where the cache folder should be.
  std::filesystem::create_directories(home + "/Library/Kiv");
  // A regular file under this name keeps the cache folder from being created, so the save fails
  // while the read from the target still works.
  std::ofstream(home + "/Library/Kiv/Cache.noindex") << "in the way";
  // Must exist before the lookup, or the line it logs would be missed.
  LogCapture log;
  Error error;
  auto file = lookup(&error);
  ASSERT_TRUE(file) << error.description();
  EXPECT_EQ(file->encryptionVersion(), 3);
  EXPECT_EQ(log.count("failed to save encryption dat file to local cache: "), 1u);
}

TEST_F(EncryptionDatFileTest, CreatingAndEnsuringAtTheTarget) {
  // The ensure calls further down take no password argument, so the password is set for this
  // computer UUID beforehand.
  setPassword(password(), computerUUID());
  Error error;
  auto created = EncryptionDatFile::createV3WithRandomMasterKeys(password(), target, computerUUID(),
                                                                 nullptr, &error);
  ASSERT_TRUE(created) << error.description();
  EXPECT_EQ(created->masterKeys().size(), 96u);
  // The two reads go to one place each, so equal keys mean that creating the file wrote it both at
  // the target and in the cache.
  auto fromTarget = EncryptionDatFile::createFromTarget(password(), target, computerUUID(), 3, nullptr, &error);
  auto fromCache = EncryptionDatFile::createFromLocalCache(password(), target, computerUUID(), 3, &error);
  ASSERT_TRUE(fromTarget && fromCache);
  EXPECT_EQ(fromTarget->masterKeys(), created->masterKeys());
  EXPECT_EQ(fromCache->masterKeys(), created->masterKeys());

  // Only the cache has version 2: ensuring uploads it.
  putCachedFile(computerUUID(), "encryptionv2.dat", read("encryptionv2.dat"));
  EXPECT_TRUE(EncryptionDatFile::ensureDatFileExistsAtTarget(target, computerUUID(), 2, false, nullptr, &error));
  EXPECT_EQ(foldertarget::readFile(targetPath + "/" + computerUUID() + "/encryptionv2.dat", nullptr),
            read("encryptionv2.dat"));
  // In neither place: success only when that is acceptable (version 1).
  EXPECT_TRUE(EncryptionDatFile::ensureDatFileExistsAtTarget(target, computerUUID(), 1, true, nullptr, &error));
  // The same call as before except for the flag, which alone decides whether a file missing from
  // both places is an error.
  EXPECT_FALSE(EncryptionDatFile::ensureDatFileExistsAtTarget(target, computerUUID(), 1, false, nullptr, &error));
  EXPECT_EQ(error.code(), -2);
  ASSERT_TRUE(created->deleteLocalCache(&error));
  ASSERT_TRUE(created->deleteLocalCache(&error));  // already gone
}

TEST_F(EncryptionDatFileTest, UUIDsAreCheckedBeforeTheyBecomePaths) {
  Error error;
  // The code is -1 and not -2: a malformed UUID must not look like a missing file, or a caller
  // might go on as if nothing had been stored yet.
  EXPECT_FALSE(EncryptionDatFile::createFromLocalCache(password(), target, "../../etc", 3, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_FALSE(EncryptionDatFile::encryptionDatFileForTarget(target, "..", password(), nullptr, &error));
  EXPECT_EQ(error.code(), -1);
  // KivSalt makes the same check when it is created and reports it in its own error domain, so no
  // object with a bad path comes into being.
  EXPECT_FALSE(KivSalt::create(target, "a/b", &error));
  EXPECT_EQ(error.domain(), "KivSaltErrorDomain");
}

class KivSaltTest : public foldertarget::FolderTargetSetUp {};

TEST_F(KivSaltTest, TargetSaltIsReadOnceThenServedFromTheCache) {
  const Data salt = vectorData("v1Salt");
  putTargetFile(computerUUID(), "salt", salt);
  Error error;
  auto kivSalt = KivSalt::create(target, computerUUID(), &error);
  ASSERT_TRUE(kivSalt) << error.description();
  // The names differ between the places: "salt" at the target, "salt.dat" in the cache.
  EXPECT_EQ(kivSalt->localPath(), cacheFolder(computerUUID()) + "/salt.dat");
  EXPECT_EQ(kivSalt->saltData(nullptr, &error), salt);
  EXPECT_EQ(kivSalt->saltData(nullptr, &error), salt);
  // Two calls and one read: the first call stored the salt in the cache and the second took it
  // from there.
  EXPECT_EQ(counters->read("salt"), 1);
  EXPECT_EQ(foldertarget::readFile(kivSalt->localPath(), nullptr), salt);
}

// A cached salt that is not a regular file of at most 8 bytes cannot be
// read: the salt comes from the target again and replaces it.
TEST_F(KivSaltTest, AnythingButASmallRegularFileInTheCacheIsFetchedAgain) {
  const Data salt = vectorData("v1Salt");
  putTargetFile(computerUUID(), "salt", salt);
  Error error;
  auto kivSalt = KivSalt::create(target, computerUUID(), &error);
  ASSERT_TRUE(kivSalt) << error.description();
  const std::string path = kivSalt->localPath();
  std::filesystem::create_directories(cacheFolder(computerUUID()));
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
      {"4 GiB sparse file",
       [&] {
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
         close(fd);
       }},
  };
  // One target read is expected in each round. The same KivSalt object serves all three, so a salt
  // kept in memory would leave the count behind.
  int reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    c.plant();
    EXPECT_EQ(kivSalt->saltData(nullptr, &error), salt) << error.description();
    EXPECT_EQ(counters->read("salt"), ++reads);
    struct stat st {};
    // lstat looks at the path itself. stat would follow a link left in place and report on
    // /dev/zero, not on the link.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(foldertarget::readFile(path, nullptr), salt);
  }
}

TEST_F(KivSaltTest, FailuresAndEnsuring) {
  Error error;
  EXPECT_FALSE(KivSalt::create(target, "", &error));
  // An empty UUID gives -2, the code a salt missing at the target gives as well; the description
  // tells them apart.
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "no computer UUID given for salt file");

  auto kivSalt = KivSalt::create(target, computerUUID(), &error);
  ASSERT_TRUE(kivSalt);
  // Nowhere: the target's not-found error.
  EXPECT_FALSE(kivSalt->saltData(nullptr, &error));
  EXPECT_EQ(error.code(), -2);
  {
    LogCapture log;
    // Now the cache is searched too, and the error is KivSalt's own, naming both places instead of
    // passing on the target's.
    EXPECT_FALSE(kivSalt->ensureSaltExistsAtTarget(nullptr, &error));
    EXPECT_EQ(error.domain(), "KivSaltErrorDomain");
    EXPECT_EQ(error.description(), "salt data not found at target or in cache");
    EXPECT_EQ(log.count("ERROR"), 0u);  // a missing cache file is not an error worth a line
  }
  // Only cached: uploaded.
  auto random = KivSalt::createRandomSalt(&error);
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 8u);
  putCachedFile(computerUUID(), "salt.dat", *random);
  EXPECT_TRUE(kivSalt->ensureSaltExistsAtTarget(nullptr, &error)) << error.description();
  EXPECT_EQ(foldertarget::readFile(targetPath + "/" + computerUUID() + "/salt", nullptr), random);
  // The first call uploaded the cached salt; this one finds it at the target and writes nothing,
  // so the write count stays at 1.
  EXPECT_TRUE(kivSalt->ensureSaltExistsAtTarget(nullptr, &error));
  EXPECT_EQ(counters->written("salt"), 1);
  // A target failure is logged and returned.
  counters->failure = Error("NSURLErrorDomain", -1001, "timed out");
  LogCapture log;
  // A timeout does not say whether the salt is there, so it is not treated as missing: the
  // target's error comes back, although a cached copy exists that could have been uploaded.
  EXPECT_FALSE(kivSalt->ensureSaltExistsAtTarget(nullptr, &error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  EXPECT_EQ(log.count("error getting salt from target: "), 1u);
}

}  // namespace
