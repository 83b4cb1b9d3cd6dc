#pragma once
// Backs up one local folder into a storage target with the repository's
// own writer side: a folder target by default, or any target an endpoint
// URL names (an S3 or S3-compatible bucket, an SFTP server), written through
// TargetConnection and the target type's storage adapter, the way a backup run of the desktop
// application would: every folder becomes a tree, every file is cut by the
// content-defined chunker into data blobs, symbolic links keep their target
// text as data, and modes, owners, times (with nanoseconds), creation times,
// the no-dump flag and extended attributes are recorded. One call makes one
// commit and moves the backup set's head to it; calling again with the same
// UUIDs and target adds a commit whose parent is the current head.
//
// Besides the backup data it writes, into the given home folder, what a
// restore there needs: the keychain file "Library/Kiv/config/keychain.json"
// (mode 0600; the target's secret and the computer's encryption password
// are added to any items already there) and the target file
// "Library/Kiv/config/targets/<UUID>.target"; the backup-set plist goes to
// the target. An SFTP server's host key is pinned there on the first
// connection, as a restore from that home expects. Unless asked to keep it, the local cache the writing left in
// the home folder is removed, so a restore starts as on another computer.
//
// Header-only, so that any test binary and the kiv_fixture_builder program
// can use it without a library of its own.
//
// Process-wide effects: HOME points at the given home folder during the
// call (and is put back afterwards); the target-connection factory of
// TargetFileConnection is set to TargetConnection's and left so; the
// keychain used is KeychainFactory's, which must be the file keychain (no
// test keychain installed). Not for use by two threads at once.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/FileInputStream.h"
#include "keelson/keychain/AppKeychain.h"
#include "keelson/listingcache/ItemsDB.h"
#include "keelson/platform/FileFlags.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/URL.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targetconnection/TargetConnection.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetFactory.h"
#include "keelson/targets/UUIDSyntax.h"
#include "repo/BlobKey.h"
#include "repo/Bucket.h"
#include "repo/Commit.h"
#include "repo/EncryptionDatFile.h"
#include "repo/KivSalt.h"
#include "repo/Node.h"
#include "repo/ObjectEncryptor.h"
#include "repo/Repo.h"
#include "repo/RepoClock.h"
#include "repo/RollingChecksumChunker.h"
#include "repo/StorageType.h"
#include "repo/SynchronousPackSet.h"
#include "repo/Tree.h"
#include "repo/TreeBuilder.h"
#include "restore/lib/XAttrSet.h"

namespace fixturebuilder {

inline constexpr const char* kErrorDomain = "FixtureBuilderErrorDomain";
inline constexpr const char* kProgramVersion = "kiv_fixture_builder 1";

struct Options {
  std::string sourcePath;  // the folder to back up
  std::string targetPath;  // the folder target (created when missing)
  // Instead of a folder target: the target's endpoint URL (for example
  // "sftp://user@127.0.0.1:2222/home/user/backups" or an S3 bucket's URL,
  // whose bucket must exist); targetPath is then not used.
  std::string endpoint;
  // The target's secret ("Kiv Target"): unused by folder targets, the S3
  // secret access key, or the password or key-file path of an SFTP target.
  std::string secret = "unused";
  // Stored as "Kiv Passphrase" when given (an SFTP key's pass phrase).
  std::optional<std::string> passphrase;
  int32_t signatureVersion = 4;
  std::string home;        // receives the keychain file and the target file
  int32_t encryptionVersion = 3;
  // Of data blobs and extended-attribute sets; empty data is never
  // compressed.
  int32_t compressionType = kCompressionTypeLZ4;
  // Of trees: the repository's writer stores them with LZ4; another type
  // makes the backup an earlier or another writer would have made.
  int32_t treeCompressionType = kCompressionTypeLZ4;
  // Serialised extended-attribute sets ("XAttrSetV002") recorded for the
  // entries at these paths (relative to the source folder, "" for the
  // folder itself) in place of what the entries have: sets that the local
  // file system cannot hold, such as macOS resource forks of many MiB.
  std::map<std::string, Data> xattrSetsByPath;
  std::string password = "fixture encryption password";
  // Empty: a new random UUID.
  std::string targetUUID;
  std::string computerUUID;
  std::string bucketUUID;
  std::string bucketName;  // empty: the source folder's name
  uint32_t storageType = kStorageTypeS3;
  bool keepLocalCache = false;
  // When not 0: the pack sets write their packs after this many files, so
  // that a small source makes a pack set of many packs; 0: a pack is
  // written when it is full, as a backup run does.
  uint32_t filesPerPack = 0;
};

// What a restore needs to build its parameter record.
struct Result {
  std::string targetUUID;
  std::string computerUUID;
  std::string bucketUUID;
  std::string bucketName;
  uint32_t storageType = kStorageTypeS3;
  int32_t encryptionVersion = 0;
  std::string endpoint;
  std::string rootItemName;
  std::optional<BlobKey> commitBlobKey;
  std::optional<BlobKey> treeBlobKey;
  int32_t treeVersion = TreeBuilder::kTreeVersion;
  int32_t treeCompressionType = kCompressionTypeLZ4;
  std::shared_ptr<Bucket> bucket;  // carries its Target
};

namespace detail {

inline Error fail(const std::string& text) { return Error(kErrorDomain, -1, text); }

inline Error unixError(int err, const std::string& what, const std::string& path) {
  return Error::make("UnixErrorDomain", err, "%@(%@): %s", what, path, strerror(err));
}

// Sets HOME for the life of the object.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    const char* old = getenv("HOME");
    if (old) saved_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A clock that does not wait: a folder target shows a new head at once.
class NoWaitClock : public RepoClock {
 public:
  void sleep(double) const override {}
};

// Adds or replaces the items in the keychain file, which is (re)written
// with mode 0600 through a new file renamed over it; links are refused.
inline bool writeKeychainItems(const std::string& path,
                               const std::vector<std::array<std::string, 3>>& items, Error* error) {
  nlohmann::json doc = {{"items", nlohmann::json::array()}};
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      setError(error, fail(stringWithFormat("%@ is not a regular file", path)));
      return false;
    }
    std::ifstream in(path);
    try {
      doc = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      setError(error, fail(stringWithFormat("%@ is not a keychain file: %s", path, e.what())));
      return false;
    }
    if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) {
      setError(error, fail(stringWithFormat("%@ is not a keychain file", path)));
      return false;
    }
  }
  for (const auto& item : items) {
    nlohmann::json& list = doc["items"];
    for (auto it = list.begin(); it != list.end();) {
      if (it->value("label", "") == item[0] && it->value("account", "") == item[1]) {
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.push_back({{"label", item[0]}, {"account", item[1]}, {"secret", item[2]}});
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string text = doc.dump(2);
  const std::string temp = path + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    setError(error, unixError(errno, "open", temp));
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(temp.c_str());
    setError(error, unixError(err, "write", path));
    return false;
  }
  return true;
}

// Status of an entry, not following a link, with its creation time where
// the file system keeps one.
struct EntryStatus {
  struct stat st {};
  int64_t birthSec = 0;
  int64_t birthNsec = 0;
};

inline bool statEntry(const std::string& path, EntryStatus* out, Error* error) {
  if (lstat(path.c_str(), &out->st) != 0) {
    setError(error, unixError(errno, "lstat", path));
    return false;
  }
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME)) {
    out->birthSec = sx.stx_btime.tv_sec;
    out->birthNsec = sx.stx_btime.tv_nsec;
  }
  return true;
}

class Backup {
 public:
  Backup(Repo& repo, const Options& options)
      : repo_(repo),
        compressionType_(options.compressionType),
        filesPerPack_(options.filesPerPack),
        treeCompressionType_(options.treeCompressionType),
        sourcePath_(options.sourcePath),
        xattrSetsByPath_(options.xattrSetsByPath) {}

  // Stores the plaintext as one data blob and gives its key. Empty data is
  // stored uncompressed.
  std::optional<BlobKey> storeData(const Data& plaintext, int32_t compressionType, Error* error) {
    // Every empty file's one chunk is the same blob: it is stored once.
    if (plaintext.empty() && emptyKey_) return emptyKey_;
    if (plaintext.empty()) {
      emptyKey_ = storeNewData(plaintext, kCompressionTypeNone, error);
      return emptyKey_;
    }
    return storeNewData(plaintext, compressionType, error);
  }

  // Stores the plaintext as a new data blob with the compression type.
  std::optional<BlobKey> storeNewData(const Data& plaintext, int32_t compressionType, Error* error) {
    std::optional<Data> compressed = compress(plaintext, compressionType, error);
    if (!compressed) return std::nullopt;
    bool uploaded = false;
    if (repo_.objectEncryptorVersion() == 1) {
      std::optional<Data> stored = repo_.encryptV1Data(*compressed, error);
      if (!stored) return std::nullopt;
      std::optional<BlobKey> key = repo_.blobKeyForV1Data(*stored, compressionType, error);
      if (!key || !repo_.putBlobKeyV1CompressedEncryptedData(*key, *stored, &uploaded, nullptr, error)) {
        return std::nullopt;
      }
      return key;
    }
    std::optional<BlobKey> key = repo_.blobKeyForV2Data(plaintext, compressionType, error);
    if (!key || !repo_.putBlobKeyV2CompressedData(*key, *compressed, &uploaded, nullptr, error)) {
      return std::nullopt;
    }
    return key;
  }

  // The entry's extended attributes as one blob, or none when it has none.
  bool storeXAttrs(const std::string& path, std::optional<BlobKey>* key, uint64_t* size, Error* error) {
    key->reset();
    *size = 0;
    Data blob;
    const std::string relative = path == sourcePath_ ? std::string() : path.substr(sourcePath_.size() + 1);
    auto given = xattrSetsByPath_.find(relative);
    if (given != xattrSetsByPath_.end()) {
      blob = given->second;
    } else {
      std::unique_ptr<XAttrSet> set = XAttrSet::createWithPath(path, error);
      if (!set) return false;
      if (set->count() == 0) return true;
      blob = set->toData();
    }
    *key = storeData(blob, compressionType_, error);
    if (!*key) return false;
    *size = blob.size();
    return true;
  }

  // The folder's tree (stored), with the total size of what lies below it.
  std::optional<BlobKey> backUpFolder(const std::string& path, uint64_t* totalSize, Error* error) {
    EntryStatus status;
    if (!statEntry(path, &status, error)) return std::nullopt;
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
      setError(error, unixError(errno, "opendir", path));
      return std::nullopt;
    }
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    TreeBuilder builder;
    uint64_t total = 0;
    for (const std::string& name : names) {
      const std::string child = path + "/" + name;
      EntryStatus childStatus;
      if (!statEntry(child, &childStatus, error)) return std::nullopt;
      const mode_t type = childStatus.st.st_mode & S_IFMT;
      if (type == S_IFDIR) {
        uint64_t subtotal = 0;
        std::optional<BlobKey> treeKey = backUpFolder(child, &subtotal, error);
        if (!treeKey) return std::nullopt;
        builder.addNode(name, std::make_shared<Node>(*treeKey, false, subtotal));
        total += subtotal;
      } else if (type == S_IFREG || type == S_IFLNK) {
        std::shared_ptr<Node> node = backUpFileOrLink(child, childStatus, error);
        if (!node) return std::nullopt;
        total += node->uncompressedDataSize();
        builder.addNode(name, std::move(node));
        if (filesPerPack_ != 0 && ++filesInPack_ == filesPerPack_) {
          filesInPack_ = 0;
          if (!repo_.commitPacksIfNecessary(error)) return std::nullopt;
        }
      }
      // Pipes, sockets and devices have no data to keep; a backup skips them.
    }

    std::optional<BlobKey> xattrsKey;
    uint64_t xattrsSize = 0;
    if (!storeXAttrs(path, &xattrsKey, &xattrsSize, error)) return std::nullopt;
    const struct stat& st = status.st;
    builder.setXattrsBlobKey(xattrsKey, xattrsSize)
        .setOwner(static_cast<int32_t>(st.st_uid), static_cast<int32_t>(st.st_gid))
        .setMode(static_cast<int32_t>(st.st_mode))
        .setModificationTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
        .setStatusChangeTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)
        .setCreationTime(status.birthSec, status.birthNsec)
        .setFlags(static_cast<int64_t>(FileFlags::flagsOfPath(path)))
        .setDeviceAndInode(static_cast<int32_t>(st.st_dev), static_cast<int32_t>(st.st_ino))
        .setLinkCount(static_cast<uint32_t>(st.st_nlink))
        .setRdev(static_cast<int32_t>(st.st_rdev))
        .setBlocks(st.st_blocks, static_cast<uint32_t>(st.st_blksize));
    std::shared_ptr<Tree> tree = builder.build();
    *totalSize = total;
    return storeTree(*tree, error);
  }

 private:
  // The tree in the trees pack set, compressed with the tree compression
  // type: the repository's own way for its type, else the same steps with
  // the other type.
  std::optional<BlobKey> storeTree(const Tree& tree, Error* error) {
    if (treeCompressionType_ == Repo::defaultBlobKeyCompressionType()) return repo_.putTree(&tree, error);
    const Data record = tree.toData();
    std::optional<Data> compressed = compress(record, treeCompressionType_, error);
    if (!compressed) return std::nullopt;
    std::optional<Data> stored;
    std::optional<BlobKey> key;
    if (repo_.objectEncryptorVersion() == 1) {
      stored = repo_.encryptV1Data(*compressed, error);
      if (stored) key = repo_.blobKeyForV1Data(*stored, treeCompressionType_, kStorageTypeS3, error);
    } else {
      key = repo_.blobKeyForV2Data(record, treeCompressionType_, kStorageTypeS3, error);
      if (key) stored = repo_.encryptedObjectForBlobKey(*key, *compressed, std::nullopt, std::nullopt, error);
    }
    if (!key || !stored || !repo_.treesPackSet().putData(*stored, key->sha1(), error)) return std::nullopt;
    return key;
  }

  std::shared_ptr<Node> backUpFileOrLink(const std::string& path, const EntryStatus& status, Error* error) {
    const struct stat& st = status.st;
    std::vector<BlobKey> keys;
    uint64_t dataSize = 0;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 1 + 4096);
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        setError(error, unixError(errno, "readlink", path));
        return nullptr;
      }
      Data data(target.begin(), target.begin() + n);
      std::optional<BlobKey> key = storeData(data, compressionType_, error);
      if (!key) return nullptr;
      keys.push_back(*key);
      dataSize = data.size();
    } else {
      auto bis = std::make_shared<BufferedInputStream>(
          std::make_shared<FileInputStream>(path, 0, static_cast<uint64_t>(st.st_size)));
      RollingChecksumChunker chunker(bis, static_cast<uint64_t>(st.st_size));
      // Every key of a node has one compression type: an empty file's one
      // empty chunk is stored uncompressed, so its key says so.
      const int32_t compressionType = st.st_size == 0 ? kCompressionTypeNone : compressionType_;
      while (chunker.hasMoreChunks()) {
        uint64_t length = 0;
        if (!chunker.nextChunk(100, chunkBuffer_, &length, error)) return nullptr;
        Data chunk(chunkBuffer_.begin(), chunkBuffer_.begin() + static_cast<std::ptrdiff_t>(length));
        std::optional<BlobKey> key = storeData(chunk, compressionType, error);
        if (!key) return nullptr;
        keys.push_back(*key);
        dataSize += length;
      }
    }
    std::optional<BlobKey> xattrsKey;
    uint64_t xattrsSize = 0;
    if (!storeXAttrs(path, &xattrsKey, &xattrsSize, error)) return nullptr;
    return std::make_shared<Node>(
        std::move(keys), dataSize, xattrsKey, xattrsSize, std::nullopt, static_cast<int32_t>(st.st_uid),
        static_cast<int32_t>(st.st_gid), static_cast<int32_t>(st.st_mode), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
        static_cast<int64_t>(FileFlags::flagsOfPath(path)), static_cast<int32_t>(st.st_dev),
        static_cast<int32_t>(st.st_ino), static_cast<uint32_t>(st.st_nlink), static_cast<int32_t>(st.st_rdev),
        st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_blocks, static_cast<uint32_t>(st.st_blksize), 0, 0,
        std::nullopt, std::nullopt, status.birthSec, status.birthNsec, false);
  }

  Repo& repo_;
  const int32_t compressionType_;
  const uint32_t filesPerPack_;
  uint32_t filesInPack_ = 0;
  const int32_t treeCompressionType_;
  const std::string sourcePath_;
  const std::map<std::string, Data>& xattrSetsByPath_;
  // The chunker's buffer of its largest chunk, made once for every file.
  Data chunkBuffer_;
  std::optional<BlobKey> emptyKey_;  // of the empty blob, once stored
};

// Lays out the computer's keys for the encryption version unless the
// target has them already (then they must be of that version).
inline bool ensureKeys(const std::shared_ptr<Target>& target, const Options& options,
                       const std::string& computerUUID, Error* error) {
  Error probeError;
  std::shared_ptr<ObjectEncryptor> existing = ObjectEncryptor::create(target, computerUUID, nullptr, &probeError);
  if (existing) {
    if (existing->encryptionVersion() == options.encryptionVersion) return true;
    setError(error, fail(stringWithFormat("the target holds encryption version %d keys for computer %@",
                                          existing->encryptionVersion(), computerUUID)));
    return false;
  }
  if (options.encryptionVersion == 1) {
    std::optional<Data> salt = KivSalt::createRandomSalt(error);
    if (!salt) return false;
    std::unique_ptr<TargetFileConnection> connection = TargetFileConnection::newConnection(target, error);
    return connection && connection->setSaltData(*salt, computerUUID, nullptr, error);
  }
  if (options.encryptionVersion == 2) {
    return EncryptionDatFile::createWithMasterKeys(dataWithRandomBytesOfLength(64), options.password, target,
                                                   computerUUID, 2, nullptr, error) != nullptr;
  }
  if (options.encryptionVersion == 3) {
    return EncryptionDatFile::createV3WithRandomMasterKeys(options.password, target, computerUUID, nullptr,
                                                          error) != nullptr;
  }
  setError(error, fail(stringWithFormat("unknown encryption version %d", options.encryptionVersion)));
  return false;
}

inline std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

inline bool buildInHome(const Options& options, Result& result, Error* error) {
  std::optional<URL> endpoint =
      options.endpoint.empty() ? URL::fileURLWithPath(options.targetPath) : URL::create(options.endpoint);
  if (!endpoint) {
    setError(error, fail(stringWithFormat("invalid endpoint '%@'", options.endpoint)));
    return false;
  }
  std::shared_ptr<Target> target = Target::create(result.targetUUID, *endpoint, TargetSchedule::withDefaults(),
                                                  false, 0, 0, false, std::nullopt, false, std::nullopt, false, options.signatureVersion);
  result.endpoint = target->endpoint().absoluteString();
  const std::string configPath = options.home + "/Library/Kiv/config";
  // The name the reading side looks the encryption password up by.
  const std::string s3BucketName = target->endpoint().lastPathComponent();
  const std::string passwordLabel =
      AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName(s3BucketName, result.computerUUID);
  std::vector<std::array<std::string, 3>> items = {{Target::kSecretLabel, result.targetUUID, options.secret},
                                                     {passwordLabel, result.computerUUID, options.password}};
  if (options.passphrase) items.push_back({Target::kPassphraseLabel, result.targetUUID, *options.passphrase});
  if (!writeKeychainItems(configPath + "/keychain.json", items, error)) return false;
  TargetFileConnection::setFactory(TargetConnection::factory());
  if (!ensureKeys(target, options, result.computerUUID, error)) return false;

  auto bucket = std::make_shared<Bucket>(target, result.bucketUUID, result.bucketName, result.computerUUID,
                                         options.sourcePath, std::nullopt, options.storageType);
  {
    std::unique_ptr<Repo> repo = Repo::create(bucket, nullptr, nullptr, nullptr, error);
    if (!repo) return false;
    repo->setClock(std::make_shared<NoWaitClock>());
    result.encryptionVersion = repo->objectEncryptorVersion();

    Backup backup(*repo, options);
    uint64_t totalSize = 0;
    std::optional<BlobKey> treeKey = backup.backUpFolder(options.sourcePath, &totalSize, error);
    if (!treeKey) return false;

    Error headError;
    std::optional<BlobKey> parent = repo->headBlobKey(&headError);
    if (!parent && headError.code() != -2) {
      setError(error, std::move(headError));
      return false;
    }
    const std::string location =
        "file://" + stringByEscapingURLCharacters(hostName()) + URL::percentEncodePath(options.sourcePath);
    const char* user = getenv("USER");
    Commit commit(std::string(user ? user : "kiv"), std::string("fixture"), parent, *treeKey, location,
                  Date::now(), std::vector<CommitFailedFile>(), false, true, bucket->toXMLData(),
                  std::string(kProgramVersion));
    std::optional<BlobKey> commitKey = repo->putCommit(commit, error);
    if (!commitKey || !repo->setHeadBlobKey(*commitKey, false, error)) return false;
    result.commitBlobKey = commitKey;
    result.treeBlobKey = treeKey;
  }
  if (!bucket->saveWithTargetConnectionDelegate(nullptr, error)) return false;
  TargetFactory targets(configPath + "/targets", options.home + "/Library/Kiv/Cache.noindex");
  if (!targets.saveTarget(*target, error)) return false;
  result.bucket = bucket;
  return true;
}

}  // namespace detail

// Backs up `options.sourcePath` as one new commit of the backup set and
// makes it the head. Null with the error of the first step that failed
// (what was written until then stays).
inline std::optional<Result> buildFixture(const Options& options, Error* error) {
  struct stat st {};
  if (options.sourcePath.empty() || lstat(options.sourcePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    setError(error, detail::fail(stringWithFormat("source %@ is not a folder", options.sourcePath)));
    return std::nullopt;
  }
  const bool folderTarget = options.endpoint.empty();
  if ((folderTarget && (options.targetPath.empty() || options.targetPath[0] != '/')) || options.home.empty() ||
      options.home[0] != '/') {
    setError(error, detail::fail("the target and the home must be absolute paths"));
    return std::nullopt;
  }
  Result result;
  result.targetUUID = options.targetUUID.empty() ? stringWithRandomUUID() : options.targetUUID;
  result.computerUUID = options.computerUUID.empty() ? stringWithRandomUUID() : options.computerUUID;
  result.bucketUUID = options.bucketUUID.empty() ? stringWithRandomUUID() : options.bucketUUID;
  for (const std::string* uuid : {&result.targetUUID, &result.computerUUID, &result.bucketUUID}) {
    if (!UUIDSyntax::isValidUUID(*uuid)) {
      setError(error, detail::fail(stringWithFormat("invalid UUID '%@'", *uuid)));
      return std::nullopt;
    }
  }
  result.rootItemName = std::filesystem::path(options.sourcePath).filename().string();
  result.bucketName = options.bucketName.empty() ? result.rootItemName : options.bucketName;
  result.storageType = options.storageType;
  result.treeCompressionType = options.treeCompressionType;
  std::error_code ec;
  if (folderTarget) std::filesystem::create_directories(options.targetPath, ec);
  std::filesystem::create_directories(options.home, ec);

  detail::ScopedHome scopedHome(options.home);
  bool ok = detail::buildInHome(options, result, error);
  if (!options.keepLocalCache) {
    // The listing cache, the pack-set caches, cached packs and keys of the
    // target: a restore then reads everything from the target.
    ItemsDB::sharedItemsDB().destroyForTargetUUID(result.targetUUID, nullptr);
    std::filesystem::remove_all(UserLibrary::kivCachePath() + "/" + result.targetUUID, ec);
  }
  if (!ok) return std::nullopt;
  return result;
}

// The result as "name=value" lines, one a line.
inline std::string describe(const Result& r) {
  std::string text;
  auto line = [&](const std::string& name, const std::string& value) { text += name + "=" + value + "\n"; };
  line("targetUUID", r.targetUUID);
  line("computerUUID", r.computerUUID);
  line("bucketUUID", r.bucketUUID);
  line("bucketName", r.bucketName);
  line("storageType", std::to_string(r.storageType));
  line("encryptionVersion", std::to_string(r.encryptionVersion));
  line("endpoint", r.endpoint);
  line("rootItemName", r.rootItemName);
  if (r.commitBlobKey) {
    line("commitBlobKey", r.commitBlobKey->sha1());
    line("commitStretched", r.commitBlobKey->stretchEncryptionKey() ? "1" : "0");
    line("commitStorageType", std::to_string(r.commitBlobKey->storageType()));
  }
  if (r.treeBlobKey) {
    line("rootTreeBlobKey", r.treeBlobKey->sha1());
    line("rootTreeStretched", r.treeBlobKey->stretchEncryptionKey() ? "1" : "0");
    line("rootTreeStorageType", std::to_string(r.treeBlobKey->storageType()));
  }
  line("treeVersion", std::to_string(r.treeVersion));
  line("treeCompressionType", std::to_string(r.treeCompressionType));
  return text;
}

}  // namespace fixturebuilder
