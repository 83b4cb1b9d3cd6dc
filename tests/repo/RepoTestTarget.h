#pragma once
// A folder storage target written by the test, for the tests of the read
// path: a temporary home (the local cache lies inside it), an in-memory
// keychain holding the target's secret and the computer's encryption
// password, the key file or salt of the chosen encryption version, and
// helpers that store objects the way the writer side does (encrypted, named
// by their ids), in packs through PackBuilder or standalone through Depot.
//
// Every connection of the process goes through the real TargetConnection
// over the local-folder adapter and its listing cache.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/keychain/AppKeychain.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/URL.h"
#include "keelson/targetconnection/TargetConnection.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"
#include "repo/BlobKey.h"
#include "repo/Bucket.h"
#include "repo/Depot.h"
#include "repo/EncryptionDatFile.h"
#include "repo/ObjectEncryptor.h"
#include "repo/PackBuilder.h"
#include "repo/PackSetActivityListener.h"
#include "repo/RepoActivityListener.h"
#include "repo/StorageType.h"

namespace repotarget {

inline constexpr const char* kTargetUUID = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
inline constexpr const char* kComputerUUID = "C0FFEE00-1111-4222-8333-444455556666";
inline constexpr const char* kBucketUUID = "B0CCE700-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
inline constexpr const char* kPassword = "correct horse battery staple";

inline std::string treesPackSet() { return std::string(kBucketUUID) + "-trees"; }
inline std::string blobsPackSet() { return std::string(kBucketUUID) + "-blobs"; }

inline Data readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Data& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Data fixture(const std::string& name) {
  return readFile(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/repo/" + name);
}

// Sets a file's modification time (seconds since 1970).
inline void setModificationTime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// One object as the writer stores it.
struct StoredObject {
  BlobKey key;
  Data stored;   // encrypted bytes, as at the target
  Data content;  // the plaintext before compression
};

// Records what the repository or a pack set tells; answers abort once
// `abortAfterActivities` status texts have been received.
class RecordingListener : public RepoActivityListener, public PackSetActivityListener {
 public:
  void repoActivity(const std::string& activity) override { record(activity); }
  void repoActivityWarning(const std::string& warning) override {
    std::lock_guard<std::mutex> g(lock);
    warnings.push_back(warning);
  }
  void repoActivityDidFinish() override {
    std::lock_guard<std::mutex> g(lock);
    ++finished;
  }
  bool repoActivityListenerRequestsAbort() override {
    std::lock_guard<std::mutex> g(lock);
    ++abortQueries;
    return abortAfterActivities > 0 && caching >= abortAfterActivities;
  }
  void packSetActivity(const std::string& activity) override { repoActivity(activity); }
  void packSetActivityWarning(const std::string& warning) override { repoActivityWarning(warning); }
  void packSetActivityDidFinish() override { repoActivityDidFinish(); }
  bool packSetActivityListenerRequestsAbort() override { return repoActivityListenerRequestsAbort(); }

  std::vector<std::string> activitiesCopy() {
    std::lock_guard<std::mutex> g(lock);
    return activities;
  }

  std::mutex lock;
  std::vector<std::string> activities;
  std::vector<std::string> warnings;
  int finished = 0;
  int abortQueries = 0;
  int caching = 0;  // "Caching pack index" texts received
  int abortAfterActivities = 0;

 private:
  void record(const std::string& activity) {
    std::lock_guard<std::mutex> g(lock);
    activities.push_back(activity);
    if (activity.rfind("Caching pack index", 0) == 0) ++caching;
  }
};

class RepoTestTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-reporead-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root + "/home";
    targetPath = root + "/targets/backups";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(targetPath);
    const char* oldHome = getenv("HOME");
    savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
    setenv("HOME", home.c_str(), 1);
    keychain = std::make_shared<MemoryKeychain>();
    KeychainFactory::setKeychainForTesting(keychain);
    TargetFileConnection::setFactory(TargetConnection::factory());
    target = Target::create(kTargetUUID, URL::fileURLWithPath(targetPath), TargetSchedule::withDefaults(),
                            false, 0, 0, false, std::nullopt, false, std::nullopt, false, 4);
    ASSERT_TRUE(keychain->createOrUpdateItemWithLabel(Target::kSecretLabel, kTargetUUID,
                                                      dataFromString("unused"), std::nullopt, nullptr));
    const std::string label =
        AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName("backups", kComputerUUID);
    ASSERT_TRUE(keychain->createOrUpdateItemWithLabel(label, kComputerUUID, dataFromString(kPassword),
                                                      std::nullopt, nullptr));
    Error error;
    depot = Depot::create(target, kComputerUUID, nullptr, &error);
    ASSERT_TRUE(depot) << error.fullDescription();
  }

  void TearDown() override {
    depot.reset();
    encryptor.reset();
    TargetFileConnection::setFactory(nullptr);
    KeychainFactory::setKeychainForTesting(nullptr);
    if (savedHome) {
      setenv("HOME", savedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Lays out the computer's keys for the version (1: a salt file, the
  // password itself as master key; 2 and 3: a key file) and makes the
  // writer's encryptor.
  void useEncryptionVersion(int32_t version) {
    Error error;
    std::shared_ptr<EncryptionDatFile> dat;
    if (version == 1) {
      writeFile(computerPath() + "/salt", dataFromString("8bytesal"));
    } else if (version == 2) {
      dat = EncryptionDatFile::createWithMasterKeys(dataWithRandomBytesOfLength(64), kPassword, target,
                                                   kComputerUUID, 2, nullptr, &error);
      ASSERT_TRUE(dat) << error.fullDescription();
    } else {
      dat = EncryptionDatFile::createV3WithRandomMasterKeys(kPassword, target, kComputerUUID, nullptr, &error);
      ASSERT_TRUE(dat) << error.fullDescription();
    }
    encryptor = ObjectEncryptor::create(target, kComputerUUID, nullptr, &error);
    ASSERT_TRUE(encryptor) << error.fullDescription();
    ASSERT_EQ(encryptor->encryptionVersion(), version);
  }

  // An object as the writer side stores it: version 1 compresses, encrypts
  // with the stretched key and names the object by the SHA-1 of the stored
  // bytes; versions 2 and 3 name it by the keyed SHA-1 of the content, then
  // compress and encrypt.
  StoredObject makeObject(const Data& content, int32_t compressionType = 0,
                          uint32_t storageType = kStorageTypeS3) {
    std::optional<Data> compressed = compress(content, compressionType, nullptr);
    EXPECT_TRUE(compressed);
    Data stored;
    std::string sha1;
    if (encryptor->encryptionVersion() == 1) {
      stored = *encryptor->encryptV1Data(*compressed, nullptr);
      sha1 = SHA1Hash::hashData(stored);
    } else {
      sha1 = *encryptor->sha1HashForV2Data(content);
      stored = *encryptor->v2EncryptedObjectFromData(*compressed, std::nullopt, std::nullopt, nullptr);
    }
    std::optional<BlobKey> key = BlobKey::createWithSHA1(sha1, storageType, true, compressionType, nullptr);
    return StoredObject{*key, stored, content};
  }

  // Writes a pack of the objects (and its index) through PackBuilder.
  PackId writePack(const std::string& packSetName, const std::vector<StoredObject>& objects,
                   uint32_t storageType = kStorageTypeS3) {
    Data buffer;
    PackBuilder builder(*depot, storageType, packSetName, buffer, false);
    for (const StoredObject& o : objects) builder.addData(o.stored, o.key.sha1());
    Error error;
    std::optional<PackId> packId = builder.commit(&error);
    EXPECT_TRUE(packId) << error.fullDescription();
    return packId ? *packId : PackId(packSetName, "");
  }

  void writeStandalone(const StoredObject& object) {
    Error error;
    ASSERT_TRUE(depot->putData(object.stored, object.key.sha1(), object.key.storageType(), &error))
        << error.fullDescription();
  }

  std::shared_ptr<Bucket> bucket(uint32_t storageType = kStorageTypeS3) {
    return std::make_shared<Bucket>(target, kBucketUUID, "Documents", kComputerUUID, "/Users/me/Documents",
                                    std::nullopt, storageType);
  }

  std::string computerPath() const { return targetPath + "/" + kComputerUUID; }
  std::string packPath(const PackId& packId, const std::string& suffix, bool glacier = false) const {
    return targetPath + (glacier ? "/glacier/" : "/") + kComputerUUID + "/packsets/" + packId.packSetName() +
           "/" + packId.packSHA1() + "." + suffix;
  }
  std::string cachedPackPath(const PackId& packId) const {
    return home + "/Library/Kiv/Cache.noindex/" + kTargetUUID + "/" + kComputerUUID + "/packsets/" +
           packId.packSetName() + "/" + packId.packSHA1().substr(0, 2) + "/" + packId.packSHA1().substr(2) +
           ".pack";
  }
  std::string packSetDBPath(const std::string& packSetName) const {
    return home + "/Library/Kiv/Cache.noindex/" + kTargetUUID + "/" + kComputerUUID + "/packsets/" +
           packSetName + ".db";
  }
  // Forgets every cached listing of the target, as a new process with an
  // empty listing cache would see it.
  void forgetListings() {
    ASSERT_TRUE(depot->targetConnection().clearCachedItemsForDirectory(targetPath, nullptr));
  }

  std::string root, home, targetPath;
  std::optional<std::string> savedHome;
  std::shared_ptr<MemoryKeychain> keychain;
  std::shared_ptr<Target> target;
  std::shared_ptr<Depot> depot;
  std::shared_ptr<ObjectEncryptor> encryptor;
};

}  // namespace repotarget
