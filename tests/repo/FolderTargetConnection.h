/*
 * Each call that stands for target traffic follows one path: it notes itself in the shared
 * Counters, stops if a failure is set there, and only then touches the disk. The fixture's own
 * connection and those the factory makes hold the same Counters object, so a test also sees the
 * calls of code that opened its own connection. SetUp has to run before code under test asks for a
 * connection, the keychain or HOME, and TearDown undoes those three process-wide settings. The put
 * helpers write straight to disk, so preparing files changes no count.
 */
#pragma once
// A TargetFileConnection over a local folder, for the tests of the key file,
// the salt, the encryptor and the backup-set record: the files lie where a
// target connection places them, under the target endpoint's path. Tests can
// count the reads of each kind and make every target call fail with a given
// error (as a network failure would).
//
// FolderTargetSetUp installs it as the connection factory, points HOME at a
// fresh temporary folder (so the local cache lies inside it) and installs an
// in-memory keychain; everything is put back at the end.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/Streams.h"
#include "keelson/keychain/AppKeychain.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/URL.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/UUIDSyntax.h"

namespace foldertarget {

// Shared by connections that may be used from several threads, so the methods take the mutex
// themselves. It is not recursive: calling one of them while holding the lock would deadlock.
struct Counters {
  std::mutex lock;
  std::map<std::string, int> reads;  // by operation
  std::map<std::string, int> writes;
  std::optional<Error> failure;  // every call fails with it when set
  void countRead(const std::string& op) {
    std::lock_guard<std::mutex> g(lock);
    reads[op]++;
  }
  void countWrite(const std::string& op) {
    std::lock_guard<std::mutex> g(lock);
    writes[op]++;
  }
  // The name must match the one the connection counts under, such as "salt". An operation that was
  // never counted gives 0, because operator[] inserts a zero entry; that insertion is also why
  // this is not const.
  int read(const std::string& op) {
    std::lock_guard<std::mutex> g(lock);
    return reads[op];
  }
  int written(const std::string& op) {
    std::lock_guard<std::mutex> g(lock);
    return writes[op];
  }
  // Answers true when the caller must give up, with the error already filled in. The failure stays
  // set, so later calls fail too until the test resets it.
  bool failed(Error* error) {
    std::lock_guard<std::mutex> g(lock);
    if (!failure) return false;
    setError(error, *failure);
    return true;
  }
};

// A file that cannot be opened for whatever reason is reported as kErrorNotFound. An empty file is
// not an error: it gives empty Data, which callers can tell from nullopt.
inline std::optional<Data> readFile(const std::string& path, Error* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    setError(error, Error::make("TargetConnectionErrorDomain", kErrorNotFound, "%@ not found", path));
    return std::nullopt;
  }
  return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent folders come first, since the paths used here go several levels below the target
// folder. If they cannot be made, && skips the write and the error of that step is what the caller
// gets.
inline bool writeFile(const std::string& path, const Data& data, Error* error) {
  return FileManagerExtra::ensureParentPathExistsForPath(path, getuid(), getgid(), error) &&
         Streams::writeData(data, path, getuid(), getgid(), nullptr, error);
}

class FolderTargetConnection : public TargetFileConnection {
 public:
  FolderTargetConnection(std::shared_ptr<Target> target, std::shared_ptr<Counters> counters)
      : target_(std::move(target)), counters_(std::move(counters)) {}

  // A root path becomes empty because computerPath adds its own slash: "/" would otherwise give
  // "//<uuid>", while "/targets/backups" gives "/targets/backups/<uuid>".
  std::string pathPrefix() const override {
    std::string p = target_->endpoint().path();
    return p == "/" ? "" : p;
  }
  std::string computerPath(const std::string& c) const { return stringWithFormat("%@/%@", pathPrefix(), c); }
  std::string saltPath(const std::string& c) const { return computerPath(c) + "/salt"; }
  std::string datPath(const std::string& c, int32_t v) const {
    return stringWithFormat("%@/encryptionv%d.dat", computerPath(c), v);
  }
  // The deleted flag only selects the sibling folder, so the same bucket UUID can have one record
  // under "buckets" and another under "deletedbuckets".
  std::string plistPath(const std::string& c, const std::string& b, bool deleted) const {
    return stringWithFormat("%@/%@/%@", computerPath(c), deleted ? "deletedbuckets" : "buckets", b);
  }

  std::optional<Data> encryptionDataForComputerUUID(const std::string& c, int32_t v,
                                                    TargetConnectionDelegate*, Error* error) override {
    // Counting comes before the failure check here and in the calls below, so an attempt that is
    // made to fail still shows up in the counts.
    counters_->countRead("encryptionData");
    if (counters_->failed(error)) return std::nullopt;
    return readFile(datPath(c, v), error);
  }
  bool setEncryptionData(const Data& data, const std::string& c, int32_t v, TargetConnectionDelegate*,
                         Error* error) override {
    counters_->countWrite("encryptionData");
    if (counters_->failed(error)) return false;
    return writeFile(datPath(c, v), data, error);
  }
  std::optional<Data> saltDataForComputerUUID(const std::string& c, TargetConnectionDelegate*,
                                              Error* error) override {
    counters_->countRead("salt");
    if (counters_->failed(error)) return std::nullopt;
    return readFile(saltPath(c), error);
  }
  bool setSaltData(const Data& data, const std::string& c, TargetConnectionDelegate*,
                   Error* error) override {
    counters_->countWrite("salt");
    if (counters_->failed(error)) return false;
    return writeFile(saltPath(c), data, error);
  }
  std::optional<std::vector<std::string>> bucketUUIDsForComputerUUID(const std::string& c, bool deleted,
                                                                     TargetConnectionDelegate*,
                                                                     Error* error) override {
    counters_->countRead("bucketUUIDs");
    if (counters_->failed(error)) return std::nullopt;
    std::vector<std::string> out;
    const std::string dir = computerPath(c) + (deleted ? "/deletedbuckets" : "/buckets");
    std::error_code ec;
    // With an error code passed, a folder that does not exist yields an empty range instead of
    // throwing, so a computer without buckets gives an empty list and not an error.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      // Other names in the folder are skipped, so stray files do not appear as buckets. The order
      // is whatever the file system gives; tests must not rely on it.
      if (UUIDSyntax::isValidUUID(name)) out.push_back(name);
    }
    return out;
  }
  std::optional<Data> bucketPlistDataForComputerUUID(const std::string& c, const std::string& b,
                                                     bool deleted, TargetConnectionDelegate*,
                                                     Error* error) override {
    counters_->countRead("bucketPlist");
    if (counters_->failed(error)) return std::nullopt;
    return readFile(plistPath(c, b, deleted), error);
  }
  bool saveBucketPlistData(const Data& data, const std::string& c, const std::string& b, bool deleted,
                           TargetConnectionDelegate*, Error* error) override {
    counters_->countWrite("bucketPlist");
    if (counters_->failed(error)) return false;
    // The record about to be replaced is copied to the history folder first, since afterwards its
    // bytes are gone. A first save finds no previous record and writes no history. Errors of the
    // copy are dropped, so only the final write decides the result. The folder name is the time
    // without decimals, so two saves within the same rounded second share one history path.
    if (auto previous = readFile(plistPath(c, b, deleted), nullptr)) {
      writeFile(stringWithFormat("%@/bucketdata/%@/plist_history/%0.0f/%@", computerPath(c), b,
                                 Date::now().timeIntervalSinceReferenceDate(), b),
                *previous, nullptr);
    }
    return writeFile(plistPath(c, b, deleted), data, error);
  }
  bool deleteBucketPlistDataForComputerUUID(const std::string& c, const std::string& b, bool deleted,
                                            TargetConnectionDelegate* delegate, Error* error) override {
    // Goes through the general removal, so a test finds this call under the write count "remove"
    // and not under a bucket name.
    return removeItemAtPath(plistPath(c, b, deleted), delegate, error);
  }
  bool clearCachedItemsForDirectory(const std::string& path, Error* error) override {
    if (counters_->failed(error)) return false;
    // Taken only after failed() has returned, because failed() locks the same mutex. This lock
    // also guards the static list, and the call itself is not counted.
    std::lock_guard<std::mutex> g(counters_->lock);
    clearedDirectories.push_back(path);
    return true;
  }
  bool removeItemAtPath(const std::string& path, TargetConnectionDelegate*, Error* error) override {
    counters_->countWrite("remove");
    if (counters_->failed(error)) return false;
    std::error_code ec;
    // Removes a file or a whole folder tree. A path that does not exist counts as removed.
    std::filesystem::remove_all(path, ec);
    return true;
  }

  // Static, so a test can read what was cleared through a connection the factory made and its user
  // has already destroyed. It outlives a single test, which is why SetUp empties it.
  static inline std::vector<std::string> clearedDirectories;

 private:
  std::shared_ptr<Target> target_;
  std::shared_ptr<Counters> counters_;
};

// Test fixture base: a temporary home (the local cache) and target folder,
// an in-memory keychain and the folder connection.
class FolderTargetSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-crypt-XXXXXX";
    // mkdtemp writes the final name into the array it is given, so tmpl must be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root + "/home";
    targetPath = root + "/targets/backups";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    std::filesystem::create_directories(targetPath);
    const char* oldHome = getenv("HOME");
    // Copied into a string before setenv below, which may invalidate the pointer from getenv. An
    // empty optional records that HOME was not set at all.
    savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
    setenv("HOME", home.c_str(), 1);
    keychain = std::make_shared<MemoryKeychain>();
    KeychainFactory::setKeychainForTesting(keychain);
    counters = std::make_shared<Counters>();
    // The factory captures this shared pointer and not the fixture, so the connections it makes
    // keep the counters alive on their own.
    auto c = counters;
    TargetFileConnection::setFactory([c](const std::shared_ptr<Target>& t, Error*) {
      return std::make_unique<FolderTargetConnection>(t, c);
    });
    target = Target::create(kTargetUUID, URL::fileURLWithPath(targetPath), TargetSchedule::withDefaults(),
                            false, 0, 0, false, std::nullopt, false, std::nullopt, false, 4);
    connection = std::make_unique<FolderTargetConnection>(target, counters);
    FolderTargetConnection::clearedDirectories.clear();
  }
  void TearDown() override {
    TargetFileConnection::setFactory(nullptr);
    KeychainFactory::setKeychainForTesting(nullptr);
    // An unset HOME is restored as unset, since an empty string would be a different environment
    // for the next test.
    if (savedHome) {
      setenv("HOME", savedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The encryption password item that AppKeychain reads for the computer.
  void setPassword(const std::string& password, const std::string& computerUUID) {
    // The label comes from AppKeychain itself, so the item lies where the code under test looks
    // for it. The bucket name must stay the same here and in removePassword, or the removal would
    // miss the item.
    const std::string label =
        AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName("backups", computerUUID);
    ASSERT_TRUE(keychain->createOrUpdateItemWithLabel(label, computerUUID, dataFromString(password),
                                                      std::nullopt, nullptr));
  }
  void removePassword(const std::string& computerUUID) {
    const std::string label =
        AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName("backups", computerUUID);
    keychain->destroyItemForLabel(label, computerUUID, nullptr);
  }
  // Must name the folder in which the code under test keeps its cache. It is built from the
  // fixture's home and the same UUID that SetUp gives the target; changing only one of them makes
  // putCachedFile write where nobody reads.
  std::string cacheFolder(const std::string& computerUUID) const {
    return home + "/Library/Kiv/Cache.noindex/" + kTargetUUID + "/" + computerUUID;
  }
  void putCachedFile(const std::string& computerUUID, const std::string& name, const Data& data) {
    ASSERT_TRUE(writeFile(cacheFolder(computerUUID) + "/" + name, data, nullptr));
  }
  void putTargetFile(const std::string& computerUUID, const std::string& name, const Data& data) {
    ASSERT_TRUE(writeFile(targetPath + "/" + computerUUID + "/" + name, data, nullptr));
  }

  static constexpr const char* kTargetUUID = "7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607";
  std::string root, home, targetPath;
  std::optional<std::string> savedHome;
  std::shared_ptr<MemoryKeychain> keychain;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<Target> target;
  std::unique_ptr<FolderTargetConnection> connection;
};

}  // namespace foldertarget
