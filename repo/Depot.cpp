/*
 * Keeps one computer's backup data at a target: bucket heads and reflog entries, standalone
 * objects, and packs with their indexes. Ids are checked before paths are built from them, and the
 * paths then go to the one TargetConnection; packs also have copies in a local cache folder. A
 * read of a pack record tries the cached pack first, then joins or starts a single download shared
 * by the readers of that pack, and takes the record out of its bytes. Open pack files, listed pack
 * sizes, running fetches and posted restores are state shared between threads, each under its own
 * lock.
 */
#include "repo/Depot.h"

#include <algorithm>
#include <cmath>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/io/CachedFile.h"
#include "keelson/io/DataViewInputStream.h"
#include "keelson/io/FDInputStream.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/Streams.h"
#include "keelson/io/StringIO.h"
#include "keelson/plist/DictNode.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targetconnection/TargetConnection.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "keelson/targets/UUIDSyntax.h"
#include "repo/ObjectEncryptor.h"
#include "repo/ObjectLimits.h"
#include "repo/PackIndexGenerator.h"
#include "repo/PackSet.h"
#include "repo/ReflogEntry.h"
#include "repo/RepoNameSyntax.h"
#include "repo/StorageType.h"

namespace {

// The suffix also steers behaviour: only a file with this one is named by the SHA-1 of its bytes,
// so only it gets the hash check and the pack size bound in dataForPackId() and saveFetchedData().
constexpr const char* kPackSuffix = "pack";
constexpr const char* kIndexSuffix = "index";
// What recreateIndexForPack() writes. indexDataForPackId() tries it before "index", so a rebuilt
// index wins even while the old one still lies beside it.
constexpr const char* kIndex2Suffix = "index2";
// A pack index written more than this long after its pack is suspicious.
constexpr double kSuspiciousIndexSeconds = 3600.0;
// Record offsets at or above this value are never written.
constexpr uint64_t kMaxPackEntryOffset = 0x80000000ULL;
// The pack bounds of ObjectLimits are made for the pack writer's limits.
static_assert(ObjectLimits::kPackFullLength == PackSet::maxPackFileSizeMB * 1000000);
static_assert(ObjectLimits::kStandaloneObjectThreshold == PackSet::maxPackItemSizeBytes);
// The pack set whose packs hold data blobs only (the other holds trees).
constexpr const char* kBlobsPackSetSuffix = "-blobs";

bool hasSuffix(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned: with a text of 2 characters and
  // a suffix of 6, it would wrap round to a huge position and compare() would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The bound of one read's bodies: never below that of the small answers
// (a token, a listing page) the adapter may need on the way.
uint64_t readBound(uint64_t expectedBytes) {
  return std::max(expectedBytes, HTTPConnection::kMaxSmallResponseBodySize);
}

// The domain is part of the control flow: recordFromPackData() passes errors of this domain on as
// they are and turns those of other domains into an invalid offset, and dataForPackIndexEntry()
// knows a missing cached pack by domain and code together.
Error depotError(int64_t code, std::string description) {
  return Error(Depot::errorDomain(), code, std::move(description));
}

// S3 answers a read of an archived object that has not been restored with the code
// InvalidObjectState. Both the service domain and that code must match; an error without an Amazon
// code compares unequal and counts as an ordinary failure.
bool isArchivedError(const Error& error) {
  return isErrorWithDomain(error, kS3ServiceErrorDomain, static_cast<int32_t>(kErrorS3ServiceError)) &&
         error.stringEntry(kErrorKeyAmazonCode) == std::optional<std::string>("InvalidObjectState");
}

// Must run before a SHA-1 is cut up with substr() or put into a path: the path builders split it
// at fixed positions, and substr() throws when the text is shorter than the position.
bool checkSHA1(const std::string& sha1, Error* error) {
  if (RepoNameSyntax::isValidSHA1(sha1)) return true;
  setError(error, depotError(-1, stringWithFormat("invalid SHA1 '%@'", sha1)));
  return false;
}

// Both parts of the id become path components, at the target and in the cache folder, so both are
// checked here before either path is built.
bool checkPackId(const PackId& packId, Error* error) {
  if (RepoNameSyntax::isValidSHA1(packId.packSHA1()) &&
      RepoNameSyntax::isValidPathComponent(packId.packSetName())) {
    return true;
  }
  setError(error, depotError(-1, stringWithFormat("invalid pack id %@", packId)));
  return false;
}

bool checkBucketUUID(const std::string& bucketUUID, Error* error) {
  if (UUIDSyntax::isValidUUID(bucketUUID)) return true;
  setError(error, depotError(-1, stringWithFormat("invalid bucket UUID '%@'", bucketUUID)));
  return false;
}

// The records of a cached pack file read with pread from `offset` on, over
// a descriptor that stays open for other reads.
class PackFileInputStream : public InputStream {
 public:
  // The stream borrows the descriptor and does not close it, so whoever makes it must hold the
  // OpenPackFile for as long as the stream is read. The size is the one taken when the file was
  // opened.
  PackFileInputStream(int fd, uint64_t size, uint64_t offset, std::string path)
      : fd_(fd), size_(size), pos_(offset), path_(std::move(path)) {}
  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override {
    // A start offset at or past the end reads as an ended stream, not as an error. The test also
    // keeps the unsigned size_ - pos_ below from wrapping.
    if (pos_ >= size_) return 0;
    // Never past the known end, and at most 1 GiB a call, which fits the result type of pread.
    // With size 100, position 90 and a buffer of 4096, 10 bytes are asked for.
    const uint64_t want = std::min<uint64_t>({bufferLength, size_ - pos_, uint64_t{1} << 30});
    ssize_t n;
    do {
      // pread takes its position as an argument and leaves the descriptor's own offset alone, so
      // streams of several threads can share one descriptor. A call broken off by a signal is
      // repeated.
      n = pread(fd_, buffer, static_cast<size_t>(want), static_cast<off_t>(pos_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // errno is copied first, since the calls that build the error may change it.
      int err = errno;
      setError(error, Error::make(kUnixErrorDomain, err, "read(%@) failed: %s", path_, strerror(err)));
      return -1;
    }
    pos_ += static_cast<uint64_t>(n);
    return n;
  }
  // packDataFromBufferedInputStream() uses this answer to decide whether a record's whole length
  // can be allocated at once.
  std::optional<uint64_t> remainingLength() const override { return pos_ < size_ ? size_ - pos_ : 0; }
  std::string description() const override { return path_; }

 private:
  const int fd_;
  const uint64_t size_;
  uint64_t pos_;
  const std::string path_;
};

bool localFileExists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link counts as present even when its target is gone. Any
  // failure, not only a missing file, answers false; for dataForPackId() that means a download.
  return lstat(path.c_str(), &st) == 0;
}

// Whether `name` is the temporary of an atomic write of a cached file:
// "<sha1 less its first two digits>.<suffix>.XXXXXX".
bool isCacheTemporaryName(const std::string& name) {
  // An example that matches: 38 hex digits, then ".pack.a1B2c3". The first dot is at 38, the last
  // at 43, six characters follow it, and the four between the dots are the suffix. The 38 are the
  // digits left of a 40-digit SHA-1 once cachePathForPackId() has used two for the folder name.
  const size_t last = name.rfind('.');
  if (last == std::string::npos || name.size() - last - 1 != 6) return false;
  const size_t first = name.find('.');
  // A distance below 2 between the dots means an empty suffix. When the name has just one dot,
  // first and last are the same.
  if (first != 38 || first == last || last - first < 2) return false;
  auto isAlnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The middle range must be purely alphanumeric, so a name with a third dot fails here. The match
  // is strict because matching names are handed over for deletion.
  return std::all_of(name.begin(), name.begin() + 38, isHex) &&
         std::all_of(name.begin() + 39, name.begin() + static_cast<std::ptrdiff_t>(last), isAlnum) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(last) + 1, name.end(), isAlnum);
}

// The first time this process writes a cached file into a folder, the
// temporaries that killed runs left there go (those no live writer holds:
// Streams::removeAbandonedTemporary); the file a killed run was writing is
// one this run fetches again, into the same folder.
void removeAbandonedTemporariesOnce(const std::string& folder) {
  static std::mutex lock;  // "Depot cleaned folders lock"
  static std::unordered_set<std::string> cleaned;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The folder is marked before it is scanned, so other threads neither wait for the scan nor
    // repeat it. A folder that cannot be opened is not tried again in this process either.
    if (!cleaned.insert(folder).second) return;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  // The names are collected first and removed after closedir(), because what readdir() returns is
  // not well defined once entries are removed during the walk.
  std::vector<std::string> temporaries;
  while (struct dirent* entry = readdir(dir)) {
    if (isCacheTemporaryName(entry->d_name)) temporaries.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : temporaries) Streams::removeAbandonedTemporary(folder + "/" + name);
}

// Creates the parent folders with the cache owner's ids, clears old temporaries out of the folder
// on its first use, then writes. The parent has to exist before the other two steps. Without sync
// the write is faster, but a crash may leave a damaged file in place.
bool writeCacheFile(const Data& data, const std::string& path, bool sync, Error* error) {
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  if (!FileManagerExtra::ensureParentPathExistsForPath(path, owner.uid(), owner.gid(), error)) return false;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) removeAbandonedTemporariesOnce(path.substr(0, slash));
  return sync ? Streams::writeData(data, path, owner.uid(), owner.gid(), nullptr, error)
              : Streams::writeDataWithoutSync(data, path, owner.uid(), owner.gid(), error);
}

bool writeCacheFile(const Data& data, const std::string& path, Error* error) {
  return writeCacheFile(data, path, true, error);
}

}  // namespace

const char* Depot::errorDomain() { return "DepotErrorDomain"; }

// Owns the descriptor of one cached pack. It is handed round as a shared_ptr, so a file dropped
// from openPacks_ stays open until the last reader lets go. Device and inode tell whether the path
// still leads to this same file. Copying is ruled out because each copy would close the
// descriptor.
struct Depot::OpenPackFile {
  OpenPackFile(int descriptor, const struct stat& st)
      : fd(descriptor), size(static_cast<uint64_t>(st.st_size)), device(st.st_dev), inode(st.st_ino) {}
  ~OpenPackFile() { close(fd); }
  OpenPackFile(const OpenPackFile&) = delete;
  OpenPackFile& operator=(const OpenPackFile&) = delete;
  const int fd;
  const uint64_t size;
  const dev_t device;
  const ino_t inode;
};

// Returns the pack file at the path from a small table of open files, or opens it; on failure it
// returns null and gives the errno through err. The table runs from least to most recently used: a
// hit moves to the back, and a full table loses its front entry.
std::shared_ptr<Depot::OpenPackFile> Depot::openPackFile(const std::string& path, int* err) {
  // What is at the path now decides: a held file is used only while it is
  // still the one there (anyone may remove or replace a cached pack).
  struct stat now {};
  if (lstat(path.c_str(), &now) != 0) {
    *err = errno;
    // Lets go of the held descriptor too. A removed file keeps its disk space until the last
    // descriptor on it is closed.
    forgetOpenPackFile(path);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(openPacksLock_);
    for (auto it = openPacks_.begin(); it != openPacks_.end(); ++it) {
      if (it->first != path) continue;
      // An inode number is unique only within its device, so both are compared. A pack that was
      // replaced by a new file at the same path has another inode and is opened afresh.
      if (it->second->device == now.st_dev && it->second->inode == now.st_ino) {
        auto file = it->second;
        // Moves the hit to the back: with A, B, C in the table and a hit on A, the order becomes
        // B, C, A. The pointer was copied out before, since the iterator refers to another entry
        // afterwards.
        std::rotate(it, it + 1, openPacks_.end());
        return file;
      }
      // Erasing invalidates the iterators, so the loop must end here. Readers that hold the old
      // file can finish with it.
      openPacks_.erase(it);
      break;
    }
  }
  // Opened without the lock, so that a slow disk does not hold up readers of other packs. That is
  // why another thread may have added the same path by the time the lock is taken again.
  int fd = CachedFile::openForReading(path);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  struct stat st {};
  // Size, device and inode are taken from the descriptor, not from the lstat above, so they
  // describe the file really opened even if the path was replaced between the two calls.
  if (fstat(fd, &st) != 0) {
    *err = errno;
    // errno has been saved by now; close() may overwrite it.
    close(fd);
    return nullptr;
  }
  auto file = std::make_shared<OpenPackFile>(fd, st);
  std::lock_guard<std::mutex> lock(openPacksLock_);
  forgetOpenPackFileLocked(path);  // opened by another reader meanwhile
  // Runs after the stale entry for this path is gone, so a live entry is pushed out only when the
  // table is really full. The front is the one unused for longest, and its descriptor closes when
  // no reader holds it.
  if (openPacks_.size() >= kMaxOpenPackFiles) openPacks_.erase(openPacks_.begin());
  openPacks_.emplace_back(path, file);
  return file;
}

// Takes the lock itself. Code that already holds openPacksLock_ must call the Locked form, because
// a std::mutex cannot be taken twice by one thread.
void Depot::forgetOpenPackFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(openPacksLock_);
  forgetOpenPackFileLocked(path);
}

void Depot::forgetOpenPackFileLocked(const std::string& path) {
  std::erase_if(openPacks_, [&](const auto& open) { return open.first == path; });
}

// Checks nothing: create() has validated the target and the UUIDs. The delegate is kept as a plain
// pointer, which the Depot does not own, so it must stay alive as long as calls are made on the
// Depot.
Depot::Depot(std::shared_ptr<Target> target, std::unique_ptr<TargetConnection> connection,
             std::string computerUUID, TargetConnectionDelegate* delegate)
    : target_(std::move(target)),
      targetConnection_(std::move(connection)),
      computerUUID_(std::move(computerUUID)),
      cacheFolder_(UserLibrary::kivCachePath()),
      targetConnectionDelegate_(delegate) {}

Depot::~Depot() = default;

// Fails with null before anything is built when the target is missing or either UUID is malformed.
// Both UUIDs become folder names, the computer's at the target and in the cache, the target's in
// the cache. The target is tested for null first because its UUID is read next.
std::shared_ptr<Depot> Depot::create(std::shared_ptr<Target> target,
                                     const std::string& computerUUID,
                                     TargetConnectionDelegate* targetConnectionDelegate,
                                     Error* error) {
  if (!target) {
    setError(error, depotError(-1, "no target given for Depot"));
    return nullptr;
  }
  if (!UUIDSyntax::isValidUUID(computerUUID)) {
    setError(error, depotError(-1, stringWithFormat("invalid computer UUID '%@'", computerUUID)));
    return nullptr;
  }
  if (!UUIDSyntax::isValidUUID(target->targetUUID())) {
    setError(error,
             depotError(-1, stringWithFormat("invalid target UUID '%@'", target->targetUUID())));
    return nullptr;
  }
  // Made in a statement of its own because the next one moves the target away, and the order in
  // which the arguments of one call are evaluated is not fixed.
  auto connection = std::make_unique<TargetConnection>(target);
  return std::shared_ptr<Depot>(
      new Depot(std::move(target), std::move(connection), computerUUID, targetConnectionDelegate));
}

const std::string& Depot::targetUUID() const { return target_->targetUUID(); }

std::string Depot::pathPrefix() const { return targetConnection_->pathPrefix(); }

// ---- Head and reflog ----

std::optional<std::string> Depot::bucketDataPath(const std::string& bucketUUID,
                                                 Error* error) const {
  if (!checkBucketUUID(bucketUUID, error)) return std::nullopt;
  // The folder that holds one bucket's refs. The head file is at refs/heads/master below it, the
  // reflog entries in refs/logs/master.
  return stringWithFormat("%@/%@/bucketdata/%@", pathPrefix(), computerUUID_, bucketUUID);
}

std::optional<std::string> Depot::masterPathForBucketUUID(const std::string& bucketUUID,
                                                          Error* error) const {
  std::optional<std::string> base = bucketDataPath(bucketUUID, error);
  if (!base) return std::nullopt;
  return *base + "/refs/heads/master";
}

// Reads the bucket's head file and makes a key of its text. A missing head fails with
// kErrorNotFound in the Depot's domain, so a caller can tell it from a target that could not be
// read, whose own error is passed on.
std::optional<BlobKey> Depot::headBlobKeyForBucketUUID(const std::string& bucketUUID,
                                                       Error* error) {
  std::optional<std::string> path = masterPathForBucketUUID(bucketUUID, error);
  if (!path) return std::nullopt;
  Error readError;
  std::optional<Data> data =
      targetConnection_->contentsOfFileAtPath(*path, targetConnectionDelegate_, &readError);
  // Only a missing file earns the second try; after other errors, forgetting the listing would not
  // help.
  if (!data && readError.code() == kErrorNotFound) {
    // The listing cache may predate the head: forget it and look again.
    if (!targetConnection_->clearCachedItemsForDirectory(
            stringWithFormat("%@/%@", pathPrefix(), computerUUID_), error)) {
      return std::nullopt;
    }
    // Writes into the same readError, so the outcome of this second read decides which error is
    // reported below.
    data = targetConnection_->contentsOfFileAtPath(*path, targetConnectionDelegate_, &readError);
  }
  if (!data) {
    if (readError.code() == kErrorNotFound) {
      setError(error, depotError(kErrorNotFound, stringWithFormat(
                                                     "head blob key not found for bucket %@", bucketUUID)));
    } else {
      setError(error, std::move(readError));
    }
    return std::nullopt;
  }
  std::string text(data->begin(), data->end());
  std::string sha1 = text;
  bool stretched = false;
  // The text is 40 characters of SHA-1, with a "Y" after them when the encryption key is
  // stretched. With 41 or more, the first 40 are the SHA-1 and only position 40 is looked at; with
  // 40 or fewer, the whole text goes on as the SHA-1, unstretched, and createWithSHA1() has to
  // accept or refuse it.
  if (text.size() >= 41) {
    sha1 = text.substr(0, 40);
    stretched = text[40] == 'Y';
  }
  // The head file records no storage type, so a key read from it has the S3 type whatever type the
  // key had when it was written.
  return BlobKey::createWithSHA1(sha1, kStorageTypeS3, stretched, 0, error);
}

bool Depot::setHeadBlobKey(const BlobKey& blobKey, const std::string& bucketUUID, Error* error) {
  std::optional<std::string> path = masterPathForBucketUUID(bucketUUID, error);
  if (!path) return false;
  // The form headBlobKeyForBucketUUID() reads back: 40 characters, or 41 with the "Y". Nothing
  // else of the key is stored, so its other fields do not survive the round trip.
  std::string text = blobKey.sha1() + (blobKey.stretchEncryptionKey() ? "Y" : "");
  VTLogInfo("writing head blob key %@ for bucket %@", blobKey, bucketUUID);
  return static_cast<bool>(targetConnection_->writeData(Data(text.begin(), text.end()), *path, nullptr,
                                                        targetConnectionDelegate_, error));
}

// Removes the head file only; the reflog entries of the bucket stay.
bool Depot::deleteHeadBlobKeyForBucketUUID(const std::string& bucketUUID, Error* error) {
  std::optional<std::string> path = masterPathForBucketUUID(bucketUUID, error);
  if (!path) return false;
  return targetConnection_->removeItemAtPath(*path, targetConnectionDelegate_, error);
}

// The ids are the bare file names from the listing, unchecked. reflogEntryWithId() validates an id
// before putting it into a path.
std::optional<std::vector<std::string>> Depot::reflogEntryIdsForBucketUUID(
    const std::string& bucketUUID, Error* error) {
  std::optional<std::string> base = bucketDataPath(bucketUUID, error);
  if (!base) return std::nullopt;
  auto items = targetConnection_->itemsByNameAtPath(*base + "/refs/logs/master",
                                                    targetConnectionDelegate_, error);
  if (!items) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : *items) ids.push_back(entry.first);
  return ids;
}

std::shared_ptr<ReflogEntry> Depot::reflogEntryWithId(const std::string& entryId,
                                                      const std::string& bucketUUID, Error* error) {
  std::optional<std::string> base = bucketDataPath(bucketUUID, error);
  if (!base) return nullptr;
  // The id is appended to the path as it is, so it must be a single valid component; otherwise it
  // could name something outside the log folder.
  if (!RepoNameSyntax::isValidPathComponent(entryId)) {
    setError(error, depotError(-1, stringWithFormat("invalid reflog entry id '%@'", entryId)));
    return nullptr;
  }
  std::optional<Data> data = targetConnection_->contentsOfFileAtPath(
      *base + "/refs/logs/master/" + entryId, targetConnectionDelegate_, error);
  if (!data) return nullptr;
  std::shared_ptr<DictNode> plist = DictNode::dictNodeWithXMLData(*data, error);
  if (!plist) return nullptr;
  return ReflogEntry::createWithId(entryId, *plist, error);
}

bool Depot::putReflogItem(const Data& item, const std::string& bucketUUID, Error* error) {
  std::optional<std::string> base = bucketDataPath(bucketUUID, error);
  if (!base) return false;
  // Entries are named by whole seconds and only ever added: a second head
  // move within the same second takes the next free second instead of
  // overwriting the entry before it.
  double seconds = std::floor(Date::now().timeIntervalSinceReferenceDate() + 0.5);
  std::string path;
  for (int attempt = 0;; ++attempt) {
    // Example: at 700000000.6 the rounded start is 700000001. If that name is taken, attempt 1
    // tries 700000002, and so on, so an entry's name may lie some seconds ahead of the clock.
    path = *base + "/refs/logs/master/" + stringWithFormat("%0.0f", seconds + attempt);
    std::optional<bool> exists = targetConnection_->fileExistsAtPath(path, nullptr, targetConnectionDelegate_, error);
    if (!exists) return false;
    if (!*exists) break;
    // Attempts 0 to 1000 are looked up, 1001 names in all, before the method gives up. The limit
    // keeps the loop finite when a lookup keeps answering that the name exists.
    if (attempt >= 1000) {
      setError(error, depotError(-1, stringWithFormat("no free reflog entry name near %@", path)));
      return false;
    }
  }
  return static_cast<bool>(targetConnection_->writeData(item, path, nullptr, targetConnectionDelegate_, error));
}

// ---- Standalone objects ----

std::optional<std::string> Depot::glacierPart(uint32_t storageType, Error* error) const {
  // Turns a storage type into the path part before the computer UUID. The empty string is a valid
  // answer, for S3; only nullopt means failure. kStorageTypeGlacier is among the types that fail
  // here, so callers that accept it must deal with it beforehand.
  if (storageType == kStorageTypeS3) return std::string();
  if (storageType == kStorageTypeS3Glacier) return std::string("glacier/");
  setError(error, depotError(-1, stringWithFormat("storage type %d has no place at the target",
                                                  storageType)));
  return std::nullopt;
}

// The one place where an object of this SHA-1 is written. The older places are for looking up,
// marking and deleting only; pathsToTryForSHA1() adds them after this one.
std::optional<std::string> Depot::objectPathForSHA1(const std::string& sha1, uint32_t storageType,
                                                    Error* error) const {
  if (!checkSHA1(sha1, error)) return std::nullopt;
  const std::string xx = sha1.substr(0, 2);
  const std::string r = sha1.substr(2);
  // For a SHA-1 beginning "abcd", the first group gives objects/ab/cd..., the second
  // objects2/ab/cd.... Only the default case looks at the storage type: S3 Glacier puts "glacier/"
  // before the computer UUID, and a type without a place fails. The other cases ignore the type.
  switch (target_->targetType()) {
    case kTargetTypeSFTP:
    case kTargetTypeAmazonDrive:
    case kTargetTypeLocal:
    case kTargetTypeB2:
    case kTargetTypeWasabi:
      return stringWithFormat("%@/%@/objects/%@/%@", pathPrefix(), computerUUID_, xx, r);
    case kTargetTypeGoogleDrive:
    case kTargetTypeDropbox:
    case kTargetTypeOneDrive:
    case kTargetTypeSharePoint:
      return stringWithFormat("%@/%@/objects2/%@/%@", pathPrefix(), computerUUID_, xx, r);
    default: {
      std::optional<std::string> g = glacierPart(storageType, error);
      if (!g) return std::nullopt;
      return stringWithFormat("%@/%@%@/objects/%@/%@", pathPrefix(), *g, computerUUID_, xx, r);
    }
  }
}

// The older layouts come in three shapes: all 40 digits in one flat folder, two folder levels
// (ab/cd/rest), and one level (ab/rest). These builders cut the SHA-1 without checking it, so it
// must have passed checkSHA1() first, as it has in pathsToTryForSHA1().
std::string Depot::legacy1SFTPObjectPathForSHA1(const std::string& sha1) const {
  return stringWithFormat("%@/%@/objects/%@", pathPrefix(), computerUUID_, sha1);
}
std::string Depot::legacy2SFTPObjectPathForSHA1(const std::string& sha1) const {
  return stringWithFormat("%@/%@/objects/%@/%@/%@", pathPrefix(), computerUUID_, sha1.substr(0, 2),
                          sha1.substr(2, 2), sha1.substr(4));
}
// The numbers do not line up between target types: the first Dropbox layout is the second SFTP
// one, and the second Dropbox layout is the first SFTP one.
std::string Depot::legacy1DropboxObjectPathForSHA1(const std::string& sha1) const {
  return legacy2SFTPObjectPathForSHA1(sha1);
}
std::string Depot::legacy2DropboxObjectPathForSHA1(const std::string& sha1) const {
  return legacy1SFTPObjectPathForSHA1(sha1);
}
std::string Depot::legacy3DropboxObjectPathForSHA1(const std::string& sha1) const {
  return stringWithFormat("%@/%@/objects/%@/%@", pathPrefix(), computerUUID_, sha1.substr(0, 2),
                          sha1.substr(2));
}
std::string Depot::legacyAmazonDriveObjectPathForSHA1(const std::string& sha1) const {
  return legacy1SFTPObjectPathForSHA1(sha1);
}
std::string Depot::legacy1GoogleDriveObjectPathForSHA1(const std::string& sha1) const {
  return legacy3DropboxObjectPathForSHA1(sha1);
}
std::string Depot::legacy1OneDriveObjectPathForSHA1(const std::string& sha1) const {
  return legacy3DropboxObjectPathForSHA1(sha1);
}
std::string Depot::legacy2OneDriveObjectPathForSHA1(const std::string& sha1) const {
  return legacy1SFTPObjectPathForSHA1(sha1);
}

// Lists the places an object may lie in, the current one first, so that a walk which stops at the
// first hit usually needs one request. The short list has the older layouts of this target type;
// with checkEveryPossiblePath the layouts of other types are added, at the cost of more lookups
// for an object that is absent.
std::optional<std::vector<std::string>> Depot::pathsToTryForSHA1(const std::string& sha1,
                                                                 uint32_t storageType,
                                                                 bool checkEveryPossiblePath,
                                                                 Error* error) const {
  // Must stay first: it validates the SHA-1 that the code below cuts up.
  std::optional<std::string> primary = objectPathForSHA1(sha1, storageType, error);
  if (!primary) return std::nullopt;
  std::vector<std::string> paths{*primary};
  // Keeps the order and drops repeats, since several layouts give the same path on some targets.
  // Each repeat would cost a further request to the target.
  auto add = [&](const std::string& path) {
    for (const std::string& p : paths) {
      if (p == path) return;
    }
    paths.push_back(path);
  };
  const std::string xx = sha1.substr(0, 2);
  const std::string r = sha1.substr(2);
  const std::string objects2 = stringWithFormat("%@/%@/objects2/%@/%@", pathPrefix(), computerUUID_, xx, r);
  switch (target_->targetType()) {
    case kTargetTypeSFTP:
      add(legacy1SFTPObjectPathForSHA1(sha1));
      add(legacy2SFTPObjectPathForSHA1(sha1));
      break;
    case kTargetTypeDropbox:
      if (checkEveryPossiblePath) add(legacy1DropboxObjectPathForSHA1(sha1));
      add(legacy2DropboxObjectPathForSHA1(sha1));
      add(legacy3DropboxObjectPathForSHA1(sha1));
      break;
    case kTargetTypeAmazonDrive:
      add(legacyAmazonDriveObjectPathForSHA1(sha1));
      break;
    case kTargetTypeOneDrive:
    case kTargetTypeSharePoint:
      add(legacy1OneDriveObjectPathForSHA1(sha1));
      add(legacy2OneDriveObjectPathForSHA1(sha1));
      break;
    case kTargetTypeGoogleDrive:
      add(legacy1GoogleDriveObjectPathForSHA1(sha1));
      break;
    case kTargetTypeLocal:
      add(objects2);
      add(legacy1SFTPObjectPathForSHA1(sha1));
      break;
    default:
      break;
  }
  // Example: on a B2 target the primary path is already objects/ab/rest, so the first add does
  // nothing and the list ends with three paths: the primary, objects2 and objects_no_translate.
  // For an S3 Glacier object all the paths added here lie outside the glacier folder.
  if (checkEveryPossiblePath) {
    add(legacy3DropboxObjectPathForSHA1(sha1));
    add(objects2);
    add(stringWithFormat("%@/%@/objects_no_translate/%@/%@", pathPrefix(), computerUUID_, xx, r));
  }
  return paths;
}

std::optional<bool> Depot::containsObjectInCacheForSHA1(const std::string& sha1,
                                                        uint32_t storageType, Error* error) {
  return containsObjectInCacheForSHA1(sha1, storageType, nullptr, error);
}

// Answers whether the object is at one of the short list's places, and its size through dataSize
// when a lookup gives it. nullopt means a lookup failed, which is not the same as false: a caller
// must not take it for a missing object.
std::optional<bool> Depot::containsObjectInCacheForSHA1(const std::string& sha1,
                                                        uint32_t storageType, uint64_t* dataSize,
                                                        Error* error) {
  // Such an object has no path at the target, so nothing can be looked up; it is taken as present,
  // and dataSize is left as the caller set it.
  if (storageType == kStorageTypeGlacier) return true;
  if (storageType != kStorageTypeS3 && storageType != kStorageTypeS3Glacier) {
    VTLogError("containsObjectForSHA1: storage type %ld for blob %@ is unknown; returning NO",
               static_cast<long>(storageType), sha1);
    return false;
  }
  // The short list, unlike the reads: an object that lies only in another target type's layout is
  // reported absent here, though dataForSHA1() would find it.
  auto paths = pathsToTryForSHA1(sha1, storageType, false, error);
  if (!paths) return std::nullopt;
  for (const std::string& path : *paths) {
    std::optional<bool> exists =
        targetConnection_->fileExistsAtPath(path, dataSize, targetConnectionDelegate_, error);
    // Ends the walk instead of trying the next path, because a later "not there" would hide that
    // this place could not be checked.
    if (!exists) return std::nullopt;
    if (*exists) return true;
  }
  return false;
}

std::optional<uint64_t> Depot::sizeOfObjectInCacheForSHA1(const std::string& sha1,
                                                          uint32_t storageType, Error* error) {
  // Starts at 0 because the lookup leaves it alone for a kStorageTypeGlacier object. The result 0
  // therefore means absent or of unknown size, not only empty.
  uint64_t size = 0;
  std::optional<bool> exists = containsObjectInCacheForSHA1(sha1, storageType, &size, error);
  if (!exists) return std::nullopt;
  return *exists ? size : 0;
}

// Rewrites two failures so that callers need not know the target's own errors: not found,
// recognised by its code in whatever domain, and archived at S3, which becomes
// kErrorNotDownloadable. Everything else passes unchanged.
Error Depot::mappedObjectError(const Error& error, const std::string& sha1) const {
  if (error.code() == kErrorNotFound) {
    return depotError(kErrorNotFound, stringWithFormat("object not found at target for SHA1 %@", sha1));
  }
  if (isArchivedError(error)) {
    return depotError(kErrorNotDownloadable, stringWithFormat("S3 object %@ not downloadable", sha1));
  }
  return error;
}

std::optional<Data> Depot::dataForSHA1(const std::string& sha1, uint32_t storageType,
                                       Error* error) {
  return dataWithRange(ByteRange::wholeFile(), sha1, storageType, false, error);
}

std::optional<Data> Depot::dataForSHA1(const std::string& sha1, uint32_t storageType,
                                       bool refreshCache, Error* error) {
  return dataWithRange(ByteRange::wholeFile(), sha1, storageType, refreshCache, error);
}

std::optional<Data> Depot::dataWithRange(const ByteRange& range, const std::string& sha1,
                                         uint32_t storageType, Error* error) {
  return dataWithRange(range, sha1, storageType, false, error);
}

// All object reads end in dataWithRangeInto(). The forms without a maxLength use the longest a
// standalone object may be; this form fills the caller's buffer and so avoids a second one.
bool Depot::dataForSHA1(const std::string& sha1, uint32_t storageType, Data& into, Error* error) {
  return dataWithRangeInto(ByteRange::wholeFile(), sha1, storageType, false, ObjectLimits::kMaxStandaloneObjectLength,
                           into, error);
}

// For a reader that knows a tighter limit for this object. readBound() may still raise the limit
// to the one for small answers, so it bounds memory and is no exact length check.
bool Depot::dataForSHA1(const std::string& sha1, uint32_t storageType, uint64_t maxLength, Data& into,
                        Error* error) {
  return dataWithRangeInto(ByteRange::wholeFile(), sha1, storageType, false, maxLength, into, error);
}

std::optional<Data> Depot::dataWithRange(const ByteRange& range, const std::string& sha1,
                                         uint32_t storageType, bool refreshCache, Error* error) {
  Data data;
  if (!dataWithRangeInto(range, sha1, storageType, refreshCache, ObjectLimits::kMaxStandaloneObjectLength, data,
                         error)) {
    return std::nullopt;
  }
  return data;
}

// Tries each possible path in turn until one read succeeds. Only "not found" leads on to the next
// path; when every path gives that, the caller gets kErrorNotFound for the SHA-1.
bool Depot::dataWithRangeInto(const ByteRange& range, const std::string& sha1, uint32_t storageType,
                              bool refreshCache, uint64_t maxLength, Data& into, Error* error) {
  // Forgets the cached listings of both object folders under this storage type's part, so that the
  // lookups below see objects stored since the listing was made. This also makes an unsupported
  // storage type fail on targets whose paths ignore the type.
  if (refreshCache) {
    std::optional<std::string> g = glacierPart(storageType, error);
    if (!g) return false;
    for (const char* folder : {"objects", "objects2"}) {
      if (!targetConnection_->clearCachedItemsForDirectory(
              stringWithFormat("%@/%@%@/%s", pathPrefix(), *g, computerUUID_, folder), error)) {
        return false;
      }
    }
  }
  auto paths = pathsToTryForSHA1(sha1, storageType, true, error);
  if (!paths) return false;
  // A whole object has no more than its reader allows (at most what the
  // format lets a standalone object have); a listing of it may narrow that
  // further, and a range has its own length.
  std::optional<ResponseBodyLimitScope> objectBound;
  // The scope object lives in the optional until the method returns, so the bound holds for every
  // path tried below, not just the first. For a range the optional stays empty.
  if (range.isWholeFile()) objectBound.emplace(readBound(maxLength));
  Error last;
  for (const std::string& path : *paths) {
    if (targetConnection_->contentsOfRangeInto(range, path, into, targetConnectionDelegate_, &last)) return true;
    // A refusal or a broken connection ends the walk; going on could replace it with a "not found"
    // from an older path and make a stored object look lost.
    if (last.code() != kErrorNotFound) break;
  }
  setError(error, mappedObjectError(last, sha1));
  return false;
}

// Walks the full list of paths with the same rules as dataWithRangeInto(): the first answer wins,
// and only "not found" moves on.
std::optional<std::string> Depot::checksumOfObjectWithSHA1(const std::string& sha1,
                                                           uint32_t storageType, Error* error) {
  auto paths = pathsToTryForSHA1(sha1, storageType, true, error);
  if (!paths) return std::nullopt;
  Error last;
  for (const std::string& path : *paths) {
    std::optional<std::string> checksum =
        targetConnection_->checksumOfFileAtPath(path, targetConnectionDelegate_, &last);
    if (checksum) return checksum;
    if (last.code() != kErrorNotFound) break;
  }
  setError(error, mappedObjectError(last, sha1));
  return std::nullopt;
}

bool Depot::putData(const Data& data, const std::string& sha1, uint32_t storageType,
                    Error* error) {
  return putData(data, sha1, storageType, nullptr, error);
}

// Writes to the current path only; a copy in an older layout is neither replaced nor removed. The
// bytes are stored under the given SHA-1 as they are, without hashing them here, so the caller
// must pass the matching id.
bool Depot::putData(const Data& data, const std::string& sha1, uint32_t storageType,
                    DataTransferDelegate* dataTransferDelegate, Error* error) {
  std::optional<std::string> path = objectPathForSHA1(sha1, storageType, error);
  if (!path) return false;
  return static_cast<bool>(targetConnection_->writeData(data, *path, dataTransferDelegate,
                                                        targetConnectionDelegate_, error));
}

// Removes the object from every place a read would try, so that no older copy is found afterwards.
// The first failure ends the walk with the earlier paths already removed; a repeated call starts
// again at the first path.
bool Depot::deleteDataForSHA1(const std::string& sha1, uint32_t storageType, Error* error) {
  auto paths = pathsToTryForSHA1(sha1, storageType, true, error);
  if (!paths) return false;
  for (const std::string& path : *paths) {
    if (!targetConnection_->removeItemAtPath(path, targetConnectionDelegate_, error)) return false;
  }
  return true;
}

bool Depot::restoreObjectForSHA1(const std::string& sha1, uint64_t days, int32_t tier,
                                 uint32_t storageType, bool* alreadyRestoredOrRestoring,
                                 Error* error) {
  // Only the current path is asked for, not the older layouts. An object that is found only in one
  // of those is reported as not found.
  std::optional<std::string> path = objectPathForSHA1(sha1, storageType, error);
  if (!path) return false;
  Error restoreError;
  if (targetConnection_->restoreObjectAtPath(*path, days, tier, alreadyRestoredOrRestoring,
                                             targetConnectionDelegate_, &restoreError)) {
    return true;
  }
  if (isErrorWithDomain(restoreError, kS3ServiceErrorDomain, static_cast<int32_t>(kErrorNotFound))) {
    setError(error, depotError(kErrorNotFound, stringWithFormat(
                                                   "object %@ can't be restored because it's not found", sha1)));
  } else {
    setError(error, std::move(restoreError));
  }
  return false;
}

bool Depot::setReferenceCountForSHA1(const std::string& sha1, uint32_t storageType,
                                     Error* error) {
  // kStorageTypeGlacier has no path of its own and glacierPart() would refuse it, so its objects
  // are marked at the S3 Glacier places.
  if (storageType == kStorageTypeGlacier) storageType = kStorageTypeS3Glacier;
  auto paths = pathsToTryForSHA1(sha1, storageType, true, error);
  if (!paths) return false;
  // It is not known which place holds the object, so all are marked. A place without it is passed
  // over, which means true does not prove that anything was marked; only another kind of error
  // stops the walk.
  for (const std::string& path : *paths) {
    Error markError;
    if (!targetConnection_->setReferenceCountOfFileAtPath(path, targetConnectionDelegate_,
                                                          &markError) &&
        markError.code() != kErrorNotFound) {
      setError(error, std::move(markError));
      return false;
    }
  }
  return true;
}

bool Depot::clearReferenceCounts(Error* error) {
  return targetConnection_->clearReferenceCounts(error);
}

// Adds up both folder names, since which one holds the objects depends on the target type. If
// either sum fails, so does the whole, so a partial total is never returned.
std::optional<uint64_t> Depot::referencedStandardObjectsTotalSize(Error* error) {
  uint64_t total = 0;
  for (const char* folder : {"objects", "objects2"}) {
    std::optional<uint64_t> size = targetConnection_->totalSizeOfReferencedFilesInDirectory(
        stringWithFormat("%@/%@/%s", pathPrefix(), computerUUID_, folder), error);
    if (!size) return std::nullopt;
    total += *size;
  }
  return total;
}

// One folder is enough: objectPathForSHA1() puts "glacier/" only before the "objects" layout,
// never before "objects2".
std::optional<uint64_t> Depot::referencedS3GlacierObjectsTotalSize(Error* error) {
  return targetConnection_->totalSizeOfReferencedFilesInDirectory(
      stringWithFormat("%@/glacier/%@/objects", pathPrefix(), computerUUID_), error);
}

// The folders that the cache loading and the deletion of unreferenced objects cover. They have to
// include every folder objectPathForSHA1() can write to; objects in a folder left out here would
// be neither loaded nor cleaned up.
std::vector<std::string> Depot::objectsDirectories() const {
  return {stringWithFormat("%@/%@/objects", pathPrefix(), computerUUID_),
          stringWithFormat("%@/%@/objects2", pathPrefix(), computerUUID_),
          stringWithFormat("%@/glacier/%@/objects", pathPrefix(), computerUUID_)};
}

bool Depot::ensureCacheIsLoadedForObjectsDirectories(Error* error) {
  for (const std::string& directory : objectsDirectories()) {
    if (!ensureCacheIsLoadedForDirectory(directory, error)) return false;
  }
  return true;
}

// Lists the directory and then each folder below it, depth first. The items themselves are
// dropped: the walk is made for what the connection remembers of the listings.
bool Depot::ensureCacheIsLoadedForDirectory(const std::string& directory, Error* error) {
  auto items = targetConnection_->itemsByNameAtPath(directory, targetConnectionDelegate_, error);
  if (!items) return false;
  for (const auto& [name, item] : *items) {
    // Files need no further listing. A name that is not a valid path component is skipped, because
    // it is about to be joined to the path and the walk has to stay below the directory it started
    // from.
    if (!item.isDirectory() || !RepoNameSyntax::isValidPathComponent(name)) continue;
    if (!ensureCacheIsLoadedForDirectory(directory + "/" + name, error)) return false;
  }
  return true;
}

bool Depot::deleteUnreferencedObjectsWithDelegate(DeleteDelegate* deleteDelegate, Error* error) {
  return targetConnection_->deleteUnreferencedFilesInDirectories(
      objectsDirectories(), deleteDelegate, targetConnectionDelegate_, error);
}

// ---- Packs ----

std::optional<std::string> Depot::packSetDirForPackSetName(const std::string& packSetName,
                                                           uint32_t storageType,
                                                           Error* error) const {
  if (!RepoNameSyntax::isValidPathComponent(packSetName)) {
    setError(error, depotError(-1, stringWithFormat("invalid pack set name '%@'", packSetName)));
    return std::nullopt;
  }
  std::optional<std::string> g = glacierPart(storageType, error);
  if (!g) return std::nullopt;
  // For S3 Glacier this gives prefix/glacier/computer/packsets/name, for S3 the same without
  // "glacier/". Other storage types have failed above.
  return stringWithFormat("%@/%@%@/packsets/%@", pathPrefix(), *g, computerUUID_, packSetName);
}

// At the target a pack set is one flat folder of "sha1.suffix" files, unlike the cache, which
// spreads them over subfolders. packIdsForPackSet() relies on this when it reads ids back from the
// names.
std::optional<std::string> Depot::s3PathForPackId(const PackId& packId, const std::string& suffix,
                                                  uint32_t storageType, Error* error) const {
  if (!checkPackId(packId, error)) return std::nullopt;
  std::optional<std::string> dir = packSetDirForPackSetName(packId.packSetName(), storageType, error);
  if (!dir) return std::nullopt;
  return stringWithFormat("%@/%@.%@", *dir, packId.packSHA1(), suffix);
}

std::optional<std::string> Depot::cachePathForPackId(const PackId& packId,
                                                     const std::string& suffix,
                                                     uint32_t storageType, Error* error) const {
  if (!checkPackId(packId, error)) return std::nullopt;
  // Called only for its check: a storage type without a place at the target has none in the cache
  // either. The cache path spells the glacier part differently, with the slash in front.
  if (!glacierPart(storageType, error)) return std::nullopt;
  // Example for SHA-1 "abcd...": target/computer/packsets/set/ab/cd....pack, with "/glacier" after
  // the target for S3 Glacier. The target UUID keeps apart the packs of several targets.
  // localPackSetsFolder() must give the same folders, and isCacheTemporaryName() counts on the 38
  // digits of the file name.
  return stringWithFormat("%@/%@%@/%@/packsets/%@/%@/%@.%@", cacheFolder_, targetUUID(),
                          storageType == kStorageTypeS3Glacier ? "/glacier" : "", computerUUID_,
                          packId.packSetName(), packId.packSHA1().substr(0, 2),
                          packId.packSHA1().substr(2), suffix);
}

// Lists the pack set's folder and takes the ids from the names of its pack files. On the way it
// records their sizes, which packReadBound() later uses to limit downloads, so listing before
// fetching gives tighter bounds.
std::optional<std::unordered_set<PackId, PackIdHash>> Depot::packIdsForPackSet(
    const std::string& packSetName, uint32_t storageType, Error* error) {
  std::optional<std::string> dir = packSetDirForPackSetName(packSetName, storageType, error);
  if (!dir) return std::nullopt;
  auto items = targetConnection_->itemsByNameAtPath(*dir, targetConnectionDelegate_, error);
  if (!items) return std::nullopt;
  std::unordered_set<PackId, PackIdHash> packIds;
  std::vector<std::pair<PackId, uint64_t>> sizes;
  const std::string suffix = std::string(".") + kPackSuffix;
  for (const auto& [name, item] : *items) {
    // Index files share the folder and are skipped without a word. The <= also rules out a file
    // named just ".pack", which would leave an empty SHA-1.
    if (name.size() <= suffix.size() || !hasSuffix(name, suffix)) continue;
    std::string sha1 = name.substr(0, name.size() - suffix.size());
    if (!RepoNameSyntax::isValidSHA1(sha1)) {
      VTLogWarn("skipping %@ in %@: not a pack name", name, *dir);
      continue;
    }
    PackId packId(packSetName, sha1);
    // A size of 0 is a listing that gives none (no pack is empty).
    if (item.fileSize() > 0) sizes.emplace_back(packId, item.fileSize());
    // Moved only after the copy for the size list was taken; the id is empty or unspecified from
    // here on.
    packIds.insert(std::move(packId));
  }
  // The sizes were gathered without the lock and go in together. A newer size replaces the older
  // one, while packs missing from this listing keep their entries.
  std::lock_guard<std::mutex> lock(listedPackSizesLock_);
  for (auto& [packId, size] : sizes) listedPackSizes_[std::move(packId)] = size;
  return packIds;
}

// The most bytes a read of this pack may take: the limit for its kind of pack set, told by the
// "-blobs" ending, or the listed size if that is smaller. A pack that was never listed gets the
// limit of its kind. readBound() may then raise the result, so a tiny pack is not held to its
// exact size.
uint64_t Depot::packReadBound(const PackId& packId) {
  uint64_t bound = hasSuffix(packId.packSetName(), kBlobsPackSetSuffix) ? ObjectLimits::kMaxBlobsPackLength
                                                                        : ObjectLimits::kMaxTreesPackLength;
  {
    std::lock_guard<std::mutex> lock(listedPackSizesLock_);
    auto listed = listedPackSizes_.find(packId);
    // A listing that claims more than any pack may hold does not widen the
    // bound.
    if (listed != listedPackSizes_.end()) bound = std::min(bound, listed->second);
  }
  return readBound(bound);
}

bool Depot::clearCachedPackIdsForPackSet(const std::string& packSetName, uint32_t storageType,
                                         Error* error) {
  // Only the connection's listing is forgotten. The sizes in listedPackSizes_ stay, which does no
  // harm as a pack's name is the SHA-1 of its bytes and so goes with one size.
  std::optional<std::string> dir = packSetDirForPackSetName(packSetName, storageType, error);
  if (!dir) return false;
  return targetConnection_->clearCachedItemsForDirectory(*dir, error);
}

std::optional<bool> Depot::packIsSuspicious(const PackId& packId, uint32_t storageType,
                                            Error* error) {
  // The index lies at the storage-type-1 place, where every reader looks for
  // it; the pack at its own.
  std::optional<std::string> indexPath = s3PathForPackId(packId, kIndexSuffix, kStorageTypeS3, error);
  // When the index path already failed, this is skipped and stays empty too, so the single test
  // below covers both and the first error is the one reported.
  std::optional<std::string> packPath =
      indexPath ? s3PathForPackId(packId, kPackSuffix, storageType, error) : std::nullopt;
  if (!packPath) return std::nullopt;
  Error lookupError;
  std::optional<Item> index =
      targetConnection_->itemAtPath(*indexPath, targetConnectionDelegate_, &lookupError);
  std::optional<Item> pack;
  // The pack is looked up only if the index was found, so lookupError belongs to the lookup that
  // failed. If either file is missing there is nothing to compare and the answer is false, not an
  // error.
  if (index) pack = targetConnection_->itemAtPath(*packPath, targetConnectionDelegate_, &lookupError);
  if (!index || !pack) {
    if (lookupError.code() == kErrorNotFound) return false;
    setError(error, std::move(lookupError));
    return std::nullopt;
  }
  // Without both dates no judgement is possible, and the pack counts as not suspicious.
  if (!index->fileLastModified() || !pack->fileLastModified()) return false;
  // Pack at 10:00:00 and index at 11:00:01 gives 3601 seconds, which is suspicious; exactly one
  // hour is not. An index older than its pack gives a negative number and is not suspicious
  // either.
  double later = index->fileLastModified()->timeIntervalSinceDate(*pack->fileLastModified());
  if (later > kSuspiciousIndexSeconds) {
    VTLogDebug("index for %@ is suspicious", packId);
    return true;
  }
  return false;
}

// Looks for "index2" first and falls back to "index" only when it is not found. Another error on
// "index2" ends the read, since falling back then could return the old index although a rebuilt
// one exists.
std::optional<Data> Depot::indexDataForPackId(const PackId& packId, Error* error) {
  std::optional<std::string> index2Path = s3PathForPackId(packId, kIndex2Suffix, kStorageTypeS3, error);
  if (!index2Path) return std::nullopt;
  // May be dereferenced without a check: the same pack id and storage type have just passed for
  // index2Path, and the suffix cannot make the path fail.
  std::string indexPath = *s3PathForPackId(packId, kIndexSuffix, kStorageTypeS3, nullptr);
  Error readError;
  std::optional<Data> data =
      targetConnection_->contentsOfFileAtPath(*index2Path, targetConnectionDelegate_, &readError);
  if (data) return data;
  if (readError.code() != kErrorNotFound) {
    VTLogDebug("unexpected error getting %@: %@", *index2Path, readError);
    setError(error, std::move(readError));
    return std::nullopt;
  }
  VTLogDebug("index %@ not found", *index2Path);
  data = targetConnection_->contentsOfFileAtPath(indexPath, targetConnectionDelegate_, &readError);
  if (data) return data;
  VTLogDebug("index %@ also not found", indexPath);
  setError(error, depotError(kErrorNotFound,
                             stringWithFormat("index for pack %@/%@ not found at destination",
                                              packId.packSetName(), packId.packSHA1())));
  return std::nullopt;
}

// Stored under "index" at the S3 place whatever the storage type of the pack, because the readers
// look for it there. It is not copied to the local cache.
bool Depot::putIndexData(const Data& indexData, const PackId& packId, Error* error) {
  return putData(indexData, packId, kIndexSuffix, kStorageTypeS3, false, error);
}

// Both names must go, or indexDataForPackId() would still find the other. If the first deletion
// fails, the second is not tried.
bool Depot::deleteIndex(const PackId& packId, Error* error) {
  return deleteDataForPackId(packId, kIndexSuffix, kStorageTypeS3, error) &&
         deleteDataForPackId(packId, kIndex2Suffix, kStorageTypeS3, error);
}

// Rebuilds a pack's index from the pack itself: get the bytes, check their SHA-1, generate the
// index, store it as "index2", then remove the old "index". Failures up to the generation are the
// caller's; failures in storing and removing are only logged, and the new index is returned all
// the same.
std::optional<Data> Depot::recreateIndexForPack(const PackId& packId, uint32_t storageType,
                                                const ObjectEncryptor& objectEncryptor,
                                                Error* error) {
  VTLogDebug("recreating index for %@", packId);
  Error packError;
  std::optional<Data> packData = packDataForPackId(packId, storageType, false, &packError);
  if (!packData) {
    // The caller named a pack that the target does not have. The distinct code tells it that its
    // own knowledge of the packs is out of date, which is not the same as a failed download.
    if (packError.code() == kErrorNotFound) {
      VTLogError("failed to recreate index for pack: pack file %@ not found", packId);
      setError(error, depotError(kErrorPackCacheInvalid,
                                 stringWithFormat("cache invalid for pack %@", packId)));
    } else {
      setError(error, std::move(packError));
    }
    return std::nullopt;
  }
  // A pack is named by the SHA-1 of its bytes. Bytes that do not have it
  // are not this pack (a wrong or damaged answer): an index made from them
  // would describe another pack, so nothing is rebuilt and nothing written.
  if (SHA1Hash::hashData(*packData) != packId.packSHA1()) {
    VTLogError("failed to recreate index for pack: %@ from the target does not match its SHA1", packId);
    setError(error, depotError(kErrorInvalidObject,
                               stringWithFormat("pack %@ from the target does not match its SHA1; its index "
                                                "cannot be rebuilt",
                                                packId)));
    return std::nullopt;
  }
  Error generatorError;
  // The pack's bytes are moved into the generator, so packData must not be used after this.
  std::optional<Data> indexData =
      PackIndexGenerator(packId, std::move(*packData), objectEncryptor).indexData(&generatorError);
  if (!indexData) {
    // Keeps the generator's code but puts it in the Depot's domain, with the pack named in the
    // text.
    setError(error, depotError(generatorError.code(),
                               stringWithFormat("error regenerating index data from pack %@: %@",
                                                packId, generatorError.description())));
    return std::nullopt;
  }

  // The rebuilt bytes serve the caller at once; a target that refuses the
  // clean-up (read-only media, missing rights) must not keep it from them.
  // The rebuilt "index2" is stored first, and the old "index" removed only
  // once that has succeeded, so a failed upload never leaves the pack
  // without an index at the target.
  VTLogDebug("saving rebuilt index2 file for %@", packId);
  Error cleanupError;
  if (!putData(*indexData, packId, kIndex2Suffix, kStorageTypeS3, false, &cleanupError)) {
    VTLogError("failed to save rebuilt index2 file for %@: %@", packId, cleanupError);
    return indexData;
  }
  VTLogDebug("deleting suspicious index file (if it exists) for %@", packId);
  std::string indexPath = *s3PathForPackId(packId, kIndexSuffix, kStorageTypeS3, nullptr);
  // Looked up first so that an absent "index" needs no deletion. If the old file stays behind,
  // readers still get "index2", but packIsSuspicious() goes on judging the old one.
  std::optional<bool> exists = targetConnection_->fileExistsAtPath(indexPath, nullptr, nullptr, &cleanupError);
  if (!exists) {
    VTLogError("failed to look up index %@: %@", indexPath, cleanupError);
  } else if (*exists && !targetConnection_->removeItemAtPath(indexPath, nullptr, &cleanupError)) {
    VTLogError("failed to delete suspicious index %@: %@", indexPath, cleanupError);
  }
  return indexData;
}

std::optional<Data> Depot::packDataForPackId(const PackId& packId, uint32_t storageType,
                                             bool saveToLocalCache, Error* error) {
  return dataForPackId(packId, kPackSuffix, storageType, saveToLocalCache, error);
}

// Gives a pack or index file from the local cache if a good copy is there, otherwise from the
// target, and keeps a copy when asked to. A cached copy that is damaged or unreadable never fails
// the call; it only leads to a download.
std::optional<Data> Depot::dataForPackId(const PackId& packId, const std::string& suffix,
                                         uint32_t storageType, bool saveToLocalCache,
                                         Error* error) {
  std::optional<std::string> cachePath = cachePathForPackId(packId, suffix, storageType, error);
  if (!cachePath) return std::nullopt;
  // Cannot be empty here: cachePathForPackId() has just made the same checks of pack id and
  // storage type.
  std::string s3Path = *s3PathForPackId(packId, suffix, storageType, nullptr);
  const bool isPack = suffix == kPackSuffix;

  // A pack file is named by the SHA-1 of its bytes. The cache folders are
  // shared and writable by every user, so a cached pack is used only while
  // it still has that SHA-1; otherwise it is dropped and fetched again.
  if (localFileExists(*cachePath)) {
    Error cacheError;
    // No larger than the same file may be when it is fetched: a file that
    // grew (a sparse file, say) counts as damaged and is fetched again
    // instead of filling memory.
    const uint64_t bound = isPack ? packReadBound(packId) : HTTPConnection::kDefaultMaxResponseBodySize;
    std::optional<Data> cached = CachedFile::contents(*cachePath, bound, &cacheError);
    // An index file's name says nothing about its own bytes, so a cached index is returned as
    // read; only a pack can be checked against its name.
    if (cached && (!isPack || SHA1Hash::hashData(*cached) == packId.packSHA1())) return cached;
    if (cached) {
      VTLogWarn("cached %@ %@ does not match its SHA1; fetching it again", suffix, packId);
      // If the bad copy cannot be removed this is only logged. The download below goes ahead, and
      // every later read fails the same hash check and downloads too.
      if (unlink(cachePath->c_str()) != 0) {
        VTLogError("failed to delete %@: %s", *cachePath, strerror(errno));
      }
    } else {
      VTLogError("failed to read cached %@ %@: %@", suffix, packId, cacheError);
    }
  }

  VTLogDetail("downloading %@ %@", suffix, packId);
  Error readError;
  // A pack has the size its pack set's listing gave, and never more than
  // its pack set's packs may hold: an answer beyond that ends at once
  // instead of filling memory.
  std::optional<ResponseBodyLimitScope> packBound;
  if (isPack) packBound.emplace(packReadBound(packId));
  std::optional<Data> data =
      targetConnection_->contentsOfFileAtPath(s3Path, targetConnectionDelegate_, &readError);
  // Lifts the bound as soon as the pack has been read, so it does not apply to anything this
  // thread reads afterwards.
  packBound.reset();
  if (!data) {
    if (readError.code() == kErrorNotFound) {
      setError(error, depotError(kErrorNotFound, stringWithFormat("%@ not found at destination", s3Path)));
    } else if (isArchivedError(readError)) {
      setError(error, depotError(kErrorNotDownloadable,
                                 stringWithFormat("pack %@ not downloadable", packId)));
    } else {
      setError(error, std::move(readError));
    }
    return std::nullopt;
  }
  // The bytes are returned whether or not the copy could be kept.
  if (saveToLocalCache) saveFetchedData(*data, packId, suffix, *cachePath);
  return data;
}

// Returns nothing because the cache is only a help: a copy that is refused or cannot be written
// costs a later download, not this caller's result.
void Depot::saveFetchedData(const Data& data, const PackId& packId, const std::string& suffix,
                            const std::string& cachePath, bool sync) {
  if (suffix == kPackSuffix && SHA1Hash::hashData(data) != packId.packSHA1()) {
    // Objects are still read from it (each is checked against its own id),
    // but a copy that would fail the check on reading the cache is not kept.
    VTLogWarn("%@ at the target does not match its SHA1; not caching it", packId);
    return;
  }
  Error writeError;
  if (!writeCacheFile(data, cachePath, sync, &writeError)) {
    VTLogError("error writing cache file %@: %@", cachePath, writeError);
  }
}

bool Depot::putPackData(const Data& packData, const PackId& packId, uint32_t storageType,
                        bool saveToCache, Error* error) {
  return putData(packData, packId, kPackSuffix, storageType, saveToCache, error);
}

// Uploads a pack or index file and, if asked, keeps a cached copy. Both paths are worked out
// first, so a bad id or storage type fails before anything is sent.
bool Depot::putData(const Data& data, const PackId& packId, const std::string& suffix,
                    uint32_t storageType, bool saveToCache, Error* error) {
  std::optional<std::string> s3Path = s3PathForPackId(packId, suffix, storageType, error);
  if (!s3Path) return false;
  std::optional<std::string> cachePath = cachePathForPackId(packId, suffix, storageType, error);
  if (!cachePath) return false;
  VTLogInfo("writing %@ %@ (%ld bytes)", suffix, *s3Path, static_cast<long>(data.size()));
  if (!targetConnection_->writeData(data, *s3Path, nullptr, targetConnectionDelegate_, error)) {
    return false;
  }
  // Only after the upload has succeeded, so that the cache does not hold a pack the target never
  // took. Failing to write the copy does not fail the call.
  if (saveToCache) {
    Error writeError;
    if (!writeCacheFile(data, *cachePath, &writeError)) {
      VTLogError("error writing cache file %@: %@", *cachePath, writeError);
    }
  }
  return true;
}

bool Depot::deletePack(const PackId& packId, uint32_t storageType, Error* error) {
  return deleteDataForPackId(packId, kPackSuffix, storageType, error);
}

bool Depot::deleteDataForPackId(const PackId& packId, const std::string& suffix,
                                uint32_t storageType, Error* error) {
  std::optional<std::string> s3Path = s3PathForPackId(packId, suffix, storageType, error);
  if (!s3Path) return false;
  std::optional<std::string> cachePath = cachePathForPackId(packId, suffix, storageType, error);
  if (!cachePath) return false;
  // The cached copy goes first, so that even when the removal at the target fails no copy of this
  // file is left for readers to use. If it cannot be removed, that is logged and the deletion at
  // the target still goes ahead. A descriptor still held for the pack is dropped at the next
  // openPackFile().
  if (localFileExists(*cachePath) && unlink(cachePath->c_str()) != 0) {
    int err = errno;
    VTLogError("failed to delete %@: %@", *cachePath,
               Error::make(kUnixErrorDomain, err, "unlink(%@): %s", *cachePath, strerror(err)));
  }
  VTLogInfo("deleting %@ %@", suffix, *s3Path);
  return targetConnection_->removeItemAtPath(*s3Path, targetConnectionDelegate_, error);
}

std::optional<Data> Depot::cachedPackDataForPackIndexEntry(const PackIndexEntry& entry,
                                                           uint32_t storageType, Error* error) {
  Data data;
  if (!cachedPackDataForPackIndexEntry(entry, storageType, data, error)) return std::nullopt;
  return data;
}

// Reads one record straight from the cached pack file, without loading the whole pack or hashing
// it. It never downloads; dataForPackIndexEntry() does that when this fails.
bool Depot::cachedPackDataForPackIndexEntry(const PackIndexEntry& entry, uint32_t storageType, Data& into,
                                            Error* error) {
  std::optional<std::string> path = cachePathForPackId(entry.packId(), kPackSuffix, storageType, error);
  if (!path) return false;
  int err = 0;
  std::shared_ptr<OpenPackFile> file = openPackFile(*path, &err);
  if (!file) {
    // This code in the Depot's domain is how dataForPackIndexEntry() knows that there is simply no
    // cached copy. Any other error tells it that a copy is there but could not be used.
    if (err == ENOENT) {
      setError(error, depotError(kErrorNotFound, stringWithFormat("pack not found for %@", entry)));
    } else {
      VTLogError("open(%@) error %d: %s", *path, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err, "failed to open %@: %s", *path, strerror(err)));
    }
    return false;
  }
  // pread takes a signed 64-bit position, so a larger offset would turn negative in the cast. It
  // is refused with the EINVAL a seek would give.
  if (entry.offset() > static_cast<uint64_t>(INT64_MAX)) {
    VTLogError("lseek(%@, %qu) error %d: %s", *path, entry.offset(), EINVAL, strerror(EINVAL));
    setError(error, Error::make(kUnixErrorDomain, EINVAL, "failed to seek to %qu in %@: %s",
                                entry.offset(), *path, strerror(EINVAL)));
    return false;
  }
  // The local shared_ptr keeps the descriptor open while this stream reads, even if another thread
  // pushes the file out of the table meanwhile.
  BufferedInputStream bis(std::make_shared<PackFileInputStream>(file->fd, file->size, entry.offset(), *path));
  return packDataFromBufferedInputStream(bis, into, error);
}

std::optional<Data> Depot::dataForPackIndexEntry(const PackIndexEntry& entry,
                                                 uint32_t storageType, Error* error) {
  Data data;
  if (!dataForPackIndexEntry(entry, storageType, data, error)) return std::nullopt;
  return data;
}

// One running download, shared between the thread that makes it and those waiting for it. Both
// hold it by shared_ptr, so a waiter can still read the result after the entry has left
// packFetches_. Both fields are read and written under packFetchesLock_.
struct Depot::PackFetch {
  bool done = false;
  // The pack's bytes once downloaded; none when the download failed.
  std::shared_ptr<const Data> bytes;
};

// Makes sure that one thread at a time downloads a given pack. kFetched comes with the bytes, from
// this thread's download or another's; kCached means the cache file is there to be read; kBusy,
// only without waitForOthers, means another thread is at it; kFailed comes with the error.
Depot::FetchOutcome Depot::fetchPack(const PackId& packId, uint32_t storageType, bool waitForOthers,
                                     bool cachedCopyFailed, const std::string& description,
                                     std::shared_ptr<const Data>* bytes, Error* error) {
  std::optional<std::string> cachePath = cachePathForPackId(packId, kPackSuffix, storageType, error);
  if (!cachePath) return FetchOutcome::kFailed;
  auto fetch = std::make_shared<PackFetch>();
  {
    std::unique_lock<std::mutex> lock(packFetchesLock_);
    for (;;) {
      auto found = packFetches_.find(packId);
      if (found == packFetches_.end()) {
        // A fetch writes its cache file before it leaves the table, so a
        // pack that is neither being fetched nor cached is this caller's
        // (as is one whose cached copy failed this caller's read).
        if (!cachedCopyFailed && localFileExists(*cachePath)) return FetchOutcome::kCached;
        packFetches_.emplace(packId, fetch);
        break;
      }
      if (!waitForOthers) return FetchOutcome::kBusy;
      std::shared_ptr<PackFetch> other = found->second;
      // Waits on the object, not on the table, so the result is seen even if the entry is erased
      // before this thread wakes.
      packFetchDone_.wait(lock, [&] { return other->done; });
      // Also the way for a thread that arrives while the fetcher is still writing the cache file:
      // done is already set, so it takes the bytes without waiting for the disk.
      if (other->bytes) {
        *bytes = other->bytes;
        return FetchOutcome::kFetched;
      }
      // That fetch failed; this caller tries itself, for its own answer.
      // The failed one may still be in the table for a moment.
      packFetchDone_.wait(lock, [&] {
        // A different object under the same id is another waiter that started its own try first.
        // The loop then waits for that one, so after a failure the tries follow one another
        // instead of all starting together.
        auto again = packFetches_.find(packId);
        return again == packFetches_.end() || again->second != other;
      });
    }
  }

  std::shared_ptr<const Data> shared;
  try {
    // Nothing is saved in this call because the waiters should get the bytes before the cache file
    // is written. It still looks at the cache, with the hash check, so when a reader came here
    // because its cached copy failed, a damaged copy is thrown out at this point.
    std::optional<Data> packData = packDataForPackId(packId, storageType, false, error);
    // A pack without bytes counts as a failure, since no record could be read from it. An error
    // from the download itself is already in place.
    if (packData && !packData->empty()) {
      shared = std::make_shared<const Data>(std::move(*packData));
    } else if (packData) {
      setError(error, depotError(-1, stringWithFormat("packData for %@ is empty!", description)));
    }
  } catch (...) {
    // The fetch must leave the table even so, or its waiters would wait
    // for ever.
    shared = nullptr;
    // Building the error text can itself throw, for instance when memory has run out. That must
    // not keep the code below from clearing the table entry.
    try {
      setError(error, ExceptionError::fromCurrentException("fetching pack " + description));
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(packFetchesLock_);
    fetch->done = true;
    fetch->bytes = shared;
    // A failed fetch leaves the table at once so that others can try. A successful one stays until
    // its cache file is written, and until then newcomers get the bytes from it.
    if (!shared) packFetches_.erase(packId);
  }
  packFetchDone_.notify_all();
  if (!shared) return FetchOutcome::kFailed;
  // From here the other readers of this pack take their records from the
  // bytes in memory (each record is checked against its object's id), while
  // this one writes the cache file: only bytes that have the pack's SHA-1,
  // so that no later run reads another pack's bytes from the cache.
  // The copy is not synced before it goes in place: a copy cut short by a
  // crash fails the SHA-1 check when it is read whole (an index rebuild),
  // which drops it and fetches the pack again.
  saveFetchedData(*shared, packId, kPackSuffix, *cachePath, false);
  {
    std::lock_guard<std::mutex> lock(packFetchesLock_);
    // From now on newcomers look for the cache file. If the copy was refused or could not be
    // written, the next reader finds neither entry nor file and downloads the pack again.
    packFetches_.erase(packId);
  }
  packFetchDone_.notify_all();
  *bytes = std::move(shared);
  return FetchOutcome::kFetched;
}

// Reads one record, from the cached pack if that works and otherwise from the bytes of a download
// shared with other readers of the pack. The error of the first try is not reported; it only
// decides how to go on.
bool Depot::dataForPackIndexEntry(const PackIndexEntry& entry, uint32_t storageType, Data& into,
                                  Error* error) {
  Error cacheError;
  if (cachedPackDataForPackIndexEntry(entry, storageType, into, &cacheError)) return true;
  // Tells fetchPack() not to answer kCached for a file that has just failed, or this caller would
  // be sent back to the same copy and fail again.
  const bool cachedCopyFailed = !isErrorWithDomain(cacheError, errorDomain(), static_cast<int32_t>(kErrorNotFound));
  std::shared_ptr<const Data> bytes;
  switch (fetchPack(entry.packId(), storageType, true, cachedCopyFailed, entry.description(), &bytes, error)) {
    case FetchOutcome::kFetched:
      // The local pointer keeps the pack's bytes alive while the record is read out of them.
      return recordFromPackData(entry, *bytes, into, error);
    case FetchOutcome::kCached:
      // Written meanwhile by another reader's fetch.
      return cachedPackDataForPackIndexEntry(entry, storageType, into, error);
    // The reason was set by fetchPack(). kBusy does not occur here, since this caller asked to
    // wait.
    case FetchOutcome::kFailed:
    case FetchOutcome::kBusy:
      break;
  }
  return false;
}

// Fetches ahead of need and does not wait: a pack already cached or being fetched by another
// thread counts as success. True therefore does not promise that the file is in the cache yet, as
// that other fetch may still fail.
bool Depot::fetchPackIntoCache(const PackId& packId, uint32_t storageType, Error* error) {
  std::shared_ptr<const Data> bytes;
  return fetchPack(packId, storageType, false, false, packId.description(), &bytes, error) != FetchOutcome::kFailed;
}

// Cuts one record out of a whole pack in memory. Since all the bytes are there, every way of
// running off the record or the pack is put down to the index entry and reported as
// kErrorInvalidPackEntryOffset.
bool Depot::recordFromPackData(const PackIndexEntry& entry, const Data& packData, Data& into, Error* error) {
  VTLogDebug("found data for %@ (target %@, computer %@)", entry, targetUUID(), computerUUID_);
  // An offset that cannot lead to a record means a wrong index entry (-29),
  // which the pack set repairs by rebuilding the pack's index.
  if (entry.offset() >= kMaxPackEntryOffset) {
    VTLogError("invalid pack index entry offset value for %@", entry);
    setError(error, depotError(kErrorInvalidPackEntryOffset,
                               stringWithFormat("invalid pack index entry offset value %qu", entry.offset())));
    return false;
  }
  // An offset equal to the length gets past this test, but the record read then meets the end at
  // once and is reported as an invalid offset below.
  if (entry.offset() > packData.size()) {
    VTLogError("pack index entry offset is greater than pack data length %ld for %@",
               static_cast<long>(packData.size()), entry);
    setError(error, depotError(kErrorInvalidPackEntryOffset,
                               stringWithFormat("invalid pack index entry offset value %qu is greater "
                                                "than pack data length %ld",
                                                entry.offset(), static_cast<long>(packData.size()))));
    return false;
  }
  // Read in place: a record is a small part of its pack, which every reader
  // of the pack shares.
  BufferedInputStream bis(std::make_shared<DataViewInputStream>(packData, "blob", entry.offset()));
  Error readError;
  if (packDataFromBufferedInputStream(bis, into, &readError)) return true;
  // The pack's bytes are all here, so a record that runs past their end was
  // never written at this offset.
  if (readError.domain() != errorDomain()) {
    readError = depotError(kErrorInvalidPackEntryOffset,
                           stringWithFormat("invalid pack index entry offset -- %@", readError.description()));
  }
  setError(error, std::move(readError));
  return false;
}

std::optional<Data> Depot::packDataFromBufferedInputStream(BufferedInputStream& bis, Error* error) {
  Data data;
  if (!packDataFromBufferedInputStream(bis, data, error)) return std::nullopt;
  return data;
}

// A record is two strings, the MIME type and the download name, then a 64-bit length and that many
// bytes. The strings are read only to get past them. The stream must stand at the first byte of
// the record; nothing in the format marks its start.
bool Depot::packDataFromBufferedInputStream(BufferedInputStream& bis, Data& into, Error* error) {
  std::optional<std::string> mimeType;
  std::optional<std::string> downloadName;
  Error stringError;
  if (!StringIO::read(&mimeType, bis, &stringError) ||
      !StringIO::read(&downloadName, bis, &stringError)) {
    VTLogError("error reading mimeType or downloadName from buffered input stream: %@", stringError);
    // An absurd string length is what arbitrary bytes look like when read as a record, so it is
    // taken as a sign that the offset was wrong, not that the read failed.
    if (stringError.code() == kErrorAbsurdLength) {
      setError(error, depotError(kErrorInvalidPackEntryOffset,
                                 stringWithFormat("invalid pack index entry offset -- %@",
                                                  stringError.description())));
    } else {
      setError(error, std::move(stringError));
    }
    return false;
  }
  uint64_t length = 0;
  if (!IntegerIO::readUInt64(&length, bis, error)) return false;
  if (length == 0) {
    // The caller's buffer may still hold an earlier record, so an empty record has to clear it.
    into.clear();
    return true;
  }
  // Where the stream can tell that the bytes are there, they go straight
  // into the kept buffer; otherwise the buffer grows as they arrive, so
  // that a length read from the pack costs no memory beyond its bytes.
  std::optional<uint64_t> left = bis.remainingLength();
  // Example: with 500 bytes left and a stored length of a million million, the test fails and the
  // growing read below ends when the stream does, having taken little memory. The comparison with
  // SIZE_MAX matters where size_t is narrower than 64 bits, as the cast below would cut the length
  // short.
  if (left && *left >= length && length <= SIZE_MAX) {
    into.resize(static_cast<size_t>(length));
    return bis.readExactly(length, into.data(), error);
  }
  return bis.readExactly(length, into, error);
}

// Asks the target to make an archived pack readable and remembers the request, so that reading
// many records of one pack posts it once. The memory is this Depot's alone and goes by pack id: a
// later call with other days or another tier is not sent.
bool Depot::restorePackWithId(const PackId& packId, uint64_t days, int32_t tier,
                              uint32_t storageType, bool* alreadyRestoredOrRestoring,
                              Error* error) {
  {
    std::lock_guard<std::mutex> lock(restoreLock_);
    if (packIdsAlreadyPostedForRestore_.count(packId)) {
      VTLogDebug("already requested %@", packId);
      // Leaves alreadyRestoredOrRestoring untouched, so the caller must have given it a value
      // beforehand.
      return true;
    }
  }
  std::optional<std::string> path = s3PathForPackId(packId, kPackSuffix, storageType, error);
  if (!path) return false;
  Error restoreError;
  if (!targetConnection_->restoreObjectAtPath(*path, days, tier, alreadyRestoredOrRestoring,
                                              targetConnectionDelegate_, &restoreError)) {
    if (isErrorWithDomain(restoreError, kS3ServiceErrorDomain, static_cast<int32_t>(kErrorNotFound))) {
      setError(error, depotError(kErrorNotFound, stringWithFormat(
                                                     "pack %@ can't be restored because it's not found", packId)));
    } else {
      setError(error, std::move(restoreError));
    }
    return false;
  }
  // Recorded only after the target accepted the request, so a failed one can be tried again. The
  // lock was not held during the request; two threads may both post the same pack, and the second
  // insert then changes nothing.
  std::lock_guard<std::mutex> lock(restoreLock_);
  packIdsAlreadyPostedForRestore_.insert(packId);
  return true;
}

// ---- Cache control ----

bool Depot::clearBucketDataItemsDBCacheForBucketUUID(const std::string& bucketUUID, Error* error) {
  std::optional<std::string> base = bucketDataPath(bucketUUID, error);
  if (!base) return false;
  return targetConnection_->clearCachedItemsForDirectory(*base, error);
}

// Two calls are needed because the glacier folder lies beside the computer's folder, not inside
// it. If the first fails, the second is not tried.
bool Depot::clearItemsDBCache(Error* error) {
  return targetConnection_->clearCachedItemsForDirectory(
             stringWithFormat("%@/%@", pathPrefix(), computerUUID_), error) &&
         targetConnection_->clearCachedItemsForDirectory(
             stringWithFormat("%@/glacier/%@", pathPrefix(), computerUUID_), error);
}

// Must match the folders cachePathForPackId() builds, or the clean-up methods below would miss the
// cached packs.
std::string Depot::localPackSetsFolder(bool glacier) const {
  return stringWithFormat("%@/%@%@/%@/packsets", cacheFolder_, targetUUID(),
                          glacier ? "/glacier" : "", computerUUID_);
}

// Removes everything under the S3 and the S3 Glacier pack set folders; a folder that does not
// exist is no error to remove_all. Packs still held open do no harm to later reads, as
// openPackFile() looks at the path each time and drops what is gone.
bool Depot::deleteCachedPackFilesAndPackSetDatabases(Error* error) {
  for (bool glacier : {false, true}) {
    std::string folder = localPackSetsFolder(glacier);
    std::error_code ec;
    // remove_all removes a link itself, never what it points to.
    std::filesystem::remove_all(folder, ec);
    if (ec) {
      setError(error, Error::make(kUnixErrorDomain, ec.value(), "failed to delete %@: %s", folder,
                                  ec.message()));
      return false;
    }
  }
  return true;
}

// Removes only the pack sets whose names end in "-blobs", such as "x-blobs", and keeps the others,
// so cached tree packs stay at hand. The S3 Glacier folder is not touched.
bool Depot::deleteCachedBlobsPacks(Error* error) {
  std::string folder = localPackSetsFolder(false);
  std::error_code ec;
  // With the error code argument a folder that cannot be opened, or is missing, does not throw; it
  // is reported to the caller as a failed listing.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    setError(error, Error::make(kUnixErrorDomain, ec.value(), "failed to list %@: %s", folder,
                                ec.message()));
    return false;
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    const std::string suffix = "-blobs";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) {
      setError(error, Error::make(kUnixErrorDomain, ec.value(), "failed to delete %@: %s",
                                  entry.path().string(), ec.message()));
      return false;
    }
  }
  return true;
}
