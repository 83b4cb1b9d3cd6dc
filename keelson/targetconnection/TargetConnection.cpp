/*
 * Serves the files of one backup target. Path calls go to a RemoteFS kept for the calling thread,
 * which is made on first use from the target's secret, its type and the adapter factory for that
 * type. The per-computer calls first build a path from checked UUIDs and then go through the same
 * path calls, so they share their error handling. The map of file systems is shared between
 * threads and guarded by lock_. A failed call returns false or an empty optional and leaves the
 * reason in the caller's error slot.
 */
#include "keelson/targetconnection/TargetConnection.h"

#include <unicode/regex.h>

#include <cerrno>
#include <limits>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/LocalTreeRemoval.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targetconnection/ItemFSRegistry.h"
#include "keelson/targets/TargetType.h"
#include "keelson/targets/UUIDSyntax.h"

namespace {

// Code -1 is shared by the errors made here: a bad UUID, an unknown target type, a missing project
// number and a total that is too large. Only the description tells them apart.
Error connectionError(const std::string& description) {
  return Error(TargetConnection::kErrorDomain, -1, description);
}

// The prefix never ends as a lone slash, because the path patterns add their own: an endpoint path
// of "/" gives "" and so "/UUID" instead of "//UUID", while "/backups" gives "/backups/UUID".
std::string pathPrefixOf(const Target& target) {
  std::string path = stringByDeletingTrailingSlash(target.endpoint().path());
  return path == "/" ? std::string() : path;
}

// True for an empty text, so callers must test the length as well. Uppercase digits are refused.
bool isLowercaseHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A standalone object's name: its SHA-1 as 40 lowercase hex characters.
bool isSHA1Name(const std::string& text) { return text.size() == 40 && isLowercaseHex(text); }

// A fan-out folder: two lowercase hex characters.
bool isFanOutName(const std::string& text) { return text.size() == 2 && isLowercaseHex(text); }

// Gives "(a, b)" for two names and "()" for none; used for log lines.
std::string joinedNames(const std::vector<std::string>& names) {
  std::string text = "(";
  for (size_t i = 0; i < names.size(); i++) text += (i ? ", " : "") + names[i];
  return text + ")";
}

// These UUIDs become parts of paths that are read, written and deleted, so they are checked before
// a path is built. A name such as ".." or one with a slash would otherwise lead to another folder.
bool checkUUID(const char* what, const std::string& uuid, Error* error) {
  if (UUIDSyntax::isValidUUID(uuid)) return true;
  setError(error, connectionError(stringWithFormat("invalid %s UUID '%@'", what, uuid)));
  return false;
}

}  // namespace

// The prefix is read through target_ because the argument has been moved from by then. Members are
// initialised in the order of their declaration, so target_ must stay declared before pathPrefix_.
// The target must not be null, as it is dereferenced here.
TargetConnection::TargetConnection(std::shared_ptr<Target> target)
    : target_(std::move(target)), pathPrefix_(pathPrefixOf(*target_)) {}

// The factory ignores its error slot: making a connection reads no secret and contacts no server.
// Such failures appear at the first call that needs the remote file system.
TargetFileConnection::Factory TargetConnection::factory() {
  return [](const std::shared_ptr<Target>& target, Error*) -> std::unique_ptr<TargetFileConnection> {
    return std::make_unique<TargetConnection>(target);
  };
}

// ---------------------------------------------------------------------------
// The calling thread's remote file system.

RemoteFS* TargetConnection::remoteFS(Error* error) {
  // Held while a new file system is made too, so threads making their first call take turns
  // through the reading of the secret and the creation of the adapter. It is released on return,
  // so the transfers themselves do not wait for each other here.
  std::lock_guard<std::mutex> guard(lock_);
  const std::thread::id threadId = std::this_thread::get_id();
  auto found = remoteFSByThreadId_.find(threadId);
  if (found != remoteFSByThreadId_.end()) return found->second.get();
  std::unique_ptr<RemoteFS> made = newRemoteFS(error);
  // A failure is not stored, so the thread's next call tries again from the start, for example
  // after the secret has become readable.
  if (!made) return nullptr;
  // Taken before the move, which leaves made empty. The object itself stays where it is when its
  // owning pointer moves into the map, so the address remains good.
  RemoteFS* result = made.get();
  remoteFSByThreadId_.emplace(threadId, std::move(made));
  return result;
}

// Takes the first path component, which must not be empty and must be followed by a slash:
// "/12345/bucket" gives "12345", while "/12345" and "//bucket" fail. The component is not tested
// for being made of digits.
std::optional<std::string> TargetConnection::projectNumberFromEndpointPath(const std::string& path,
                                                                           Error* error) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  // Compiled once for the process. The language makes the initialisation of a local static safe
  // between threads, and ICU lets threads share a compiled pattern; the matcher holds the state of
  // one search, so each call makes its own. A pattern that failed to compile is null and leads to
  // the error below.
  static const std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("^/([^/]+)/"), parseError, status));
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(path);
  if (pattern) {
    // ICU functions do nothing when they are handed a status that already holds a failure, so it
    // is reset before the matcher is made and tested after each step.
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
      std::string number;
      matcher->group(1, status).toUTF8String(number);
      if (U_SUCCESS(status)) return number;
    }
  }
  setError(error, connectionError(stringWithFormat("missing project number in '%@'", path)));
  return std::nullopt;
}

// Works in a fixed order: secret, factory, project number, adapter. The first step that fails ends
// it with that step's error. Nothing is stored here; remoteFS() keeps the result for the thread.
std::unique_ptr<RemoteFS> TargetConnection::newRemoteFS(Error* error) {
  // Every type needs its secret, even those whose adapter does not use it.
  std::optional<std::string> secret = target_->secret(error);
  if (!secret) return nullptr;

  const int32_t type = target_->targetType();
  ItemFSRegistry::Factory factory = ItemFSRegistry::factoryForTargetType(type);
  if (!factory) {
    setError(error, connectionError(stringWithFormat("unknown target type %d", type)));
    return nullptr;
  }
  std::optional<std::string> projectNumber;
  // For other types the path is not examined and the optional stays empty, so an endpoint path
  // without a first component is no error for them.
  if (type == kTargetTypeGoogleCloudStorage || type == kTargetTypeKivPersonal ||
      type == kTargetTypeKivBusiness) {
    projectNumber = projectNumberFromEndpointPath(target_->endpoint().path(), error);
    if (!projectNumber) return nullptr;
  }
  std::unique_ptr<ItemFS> itemFS = factory({*target_, *secret, projectNumber}, error);
  if (!itemFS) return nullptr;
  return std::make_unique<RemoteFS>(std::move(itemFS), target_->targetUUID());
}

// ---------------------------------------------------------------------------
// Path API.

std::optional<Item> TargetConnection::itemAtPath(const std::string& path,
                                                 TargetConnectionDelegate* delegate,
                                                 Error* error) {
  // When there is no file system, remoteFS() has already filled the error slot, so this call and
  // the similar ones below just pass the failure on.
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  return fs->itemAtPath(path, delegate, error);
}

std::optional<ItemsByName> TargetConnection::itemsByNameAtPath(const std::string& path,
                                                               TargetConnectionDelegate* delegate,
                                                               Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  return fs->itemsByNameInDirectory(path, delegate, error);
}

// A missing item is an answer, not a failure: the result is false and the caller's error slot is
// left alone. Any other lookup error gives an empty optional. Callers must test both levels, since
// an optional that holds false still counts as true in a condition. dataSize is written only for
// an existing item that is not a directory; otherwise it keeps its old value.
std::optional<bool> TargetConnection::fileExistsAtPath(const std::string& path,
                                                       uint64_t* dataSize,
                                                       TargetConnectionDelegate* delegate,
                                                       Error* error) {
  Error lookupError;
  std::optional<Item> item = itemAtPath(path, delegate, &lookupError);
  if (!item) {
    if (lookupError.code() == kErrorNotFound) return false;
    setError(error, std::move(lookupError));
    return std::nullopt;
  }
  if (!item->isDirectory() && dataSize) *dataSize = item->fileSize();
  return true;
}

std::optional<Data> TargetConnection::contentsOfFileAtPath(const std::string& path,
                                                           TargetConnectionDelegate* delegate,
                                                           Error* error) {
  return contentsOfRange(ByteRange::wholeFile(), path, delegate, error);
}

std::optional<Data> TargetConnection::contentsOfRange(const ByteRange& range,
                                                      const std::string& path,
                                                      TargetConnectionDelegate* delegate,
                                                      Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  return fs->contentsOfRange(range, path, nullptr, delegate, error);
}

bool TargetConnection::contentsOfRangeInto(const ByteRange& range, const std::string& path, Data& into,
                                           TargetConnectionDelegate* delegate, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->contentsOfRangeInto(range, path, into, nullptr, delegate, error);
}

bool TargetConnection::writeData(const Data& data, const std::string& path,
                                 DataTransferDelegate* dtd, TargetConnectionDelegate* delegate,
                                 Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  // Only the presence of a result is passed on; the value it carries is dropped.
  return fs->createFileAtomicallyWithData(data, path, dtd, delegate, error).has_value();
}

bool TargetConnection::removeItemAtPath(const std::string& path,
                                        TargetConnectionDelegate* delegate, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->removeItemAtPath(path, delegate, error);
}

// Uses the checksum that came with the item when there is one. Otherwise the whole file is
// downloaded into memory and hashed, so for a large file this lookup can cost a full transfer. The
// computed value starts with "md5:" to name its algorithm.
std::optional<std::string> TargetConnection::checksumOfFileAtPath(
    const std::string& path, TargetConnectionDelegate* delegate, Error* error) {
  std::optional<Item> item = itemAtPath(path, delegate, error);
  if (!item) return std::nullopt;
  if (item->checksum()) return item->checksum();
  VTLogDebugObj(this, "no checksum in Item; downloading %@ to calculate md5 hash", path);
  std::optional<Data> contents = contentsOfFileAtPath(path, delegate, error);
  if (!contents) return std::nullopt;
  return "md5:" + MD5Hash::hashData(*contents);
}

// A path that does not exist counts as 0 bytes, so callers need no existence test first. Other
// lookup errors are passed on, as a 0 there would pass for a real size.
std::optional<uint64_t> TargetConnection::aggregateSizeOfItemAtPath(
    const std::string& path, TargetConnectionDelegate* delegate, Error* error) {
  Error lookupError;
  std::optional<Item> item = itemAtPath(path, delegate, &lookupError);
  if (!item) {
    if (lookupError.code() == kErrorNotFound) return 0;
    setError(error, std::move(lookupError));
    return std::nullopt;
  }
  return aggregateSizeOfItem(*item, path, delegate, error);
}

std::optional<uint64_t> TargetConnection::aggregateSizeOfItem(const Item& item,
                                                              const std::string& path,
                                                              TargetConnectionDelegate* delegate,
                                                              Error* error) {
  // A file's size is already in the item, so only a directory costs further listings.
  if (!item.isDirectory()) return item.fileSize();
  return aggregateSizeOfDirectoryAtPath(path, delegate, error);
}

// Adds up the tree depth first: files of 10 and 20 bytes beside a subfolder totalling 5 give 35.
// Each subfolder goes back through aggregateSizeOfItemAtPath(), which looks it up again, so one
// that has vanished by then adds 0. Any other failure gives up the whole sum, so a partial total
// is never returned.
std::optional<uint64_t> TargetConnection::aggregateSizeOfDirectoryAtPath(
    const std::string& path, TargetConnectionDelegate* delegate, Error* error) {
  std::optional<ItemsByName> items = itemsByNameAtPath(path, delegate, error);
  if (!items) return std::nullopt;
  uint64_t total = 0;
  for (const auto& [name, item] : *items) {
    if (delegate) {
      // The delegate is asked before each entry, which lets it end a long walk between listings.
      // It is handed a usable slot even when the caller passed none; with a caller's slot, what
      // the delegate writes there is the reason the caller sees.
      Error slot;
      Error* errorSlot = error ? error : &slot;
      if (!delegate->targetConnectionShouldRetryOnTransientError(errorSlot)) return std::nullopt;
    }
    // For a folder this is replaced by the total of its contents, so the size of the folder entry
    // itself is not counted.
    uint64_t size = item.fileSize();
    if (item.isDirectory()) {
      std::optional<uint64_t> folderTotal =
          aggregateSizeOfItemAtPath(RemoteFS::pathByAppending(path, name), delegate, error);
      if (!folderTotal) return std::nullopt;
      size = *folderTotal;
    }
    // Tested by subtraction before the addition, because an unsigned sum would wrap round to a
    // small number without notice. With total at 10 below the maximum, a size of 10 still fits and
    // 11 fails.
    if (size > std::numeric_limits<uint64_t>::max() - total) {
      setError(error, connectionError(stringWithFormat("total size of %@ exceeds 2^64 bytes", path)));
      return std::nullopt;
    }
    total += size;
  }
  return total;
}

// There are three outcomes: true, false, and an empty optional when the question could not be
// answered. A caller must not read the empty one as "not restored".
std::optional<bool> TargetConnection::isObjectRestoredAtPath(const std::string& path,
                                                             TargetConnectionDelegate* delegate,
                                                             Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  return fs->isObjectRestoredAtPath(path, delegate, error);
}

bool TargetConnection::restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                                           bool* alreadyRestoredOrRestoring,
                                           TargetConnectionDelegate* delegate, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->restoreObjectAtPath(path, days, tier, alreadyRestoredOrRestoring, delegate, error);
}

std::optional<uint64_t> TargetConnection::freeBytesAtPath(const std::string& path,
                                                          TargetConnectionDelegate* delegate,
                                                          Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  return fs->freeBytesAtPath(path, delegate, error);
}

bool TargetConnection::updateFingerprintWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->updateFingerprintWithTargetConnectionDelegate(delegate, error);
}

// Even this needs the thread's file system. If none has been made yet, an unreadable secret or a
// bad endpoint makes the call fail with the cache unchanged.
bool TargetConnection::clearCachedItemsForDirectory(const std::string& path, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->clearCacheForPath(path, error);
}

bool TargetConnection::clearAllCachedData(Error* error) {
  RemoteFS* fs = remoteFS(error);
  // The file system clears its cache first; if that fails, the folder deletion below is not
  // reached and the caller gets that error.
  if (!fs || !fs->clearCache(error)) return false;
  // The UUID names the folder about to be deleted with everything in it.
  if (!checkUUID("target", target_->targetUUID(), error)) return false;
  const std::string cacheFolder =
      stringWithFormat("%@/%@", UserLibrary::kivCachePath(), target_->targetUUID());
  VTLogDetail("deleting cached data at %@", cacheFolder);
  Error removeError;
  if (!LocalTreeRemoval::removeItemAtPath(cacheFolder, &removeError)) {
    // A missing folder means there is nothing left to delete, so it counts as success and a
    // repeated call succeeds too. The domain is tested with the code, since the same number can
    // mean something else in another domain.
    if (removeError.domain() == kUnixErrorDomain && removeError.code() == ENOENT) return true;
    VTLogError("failed to delete %@: %@", cacheFolder, removeError);
    setError(error, std::move(removeError));
    return false;
  }
  return true;
}

bool TargetConnection::clearReferenceCounts(Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->clearReferenceCounts(error);
}

bool TargetConnection::setReferenceCountOfFileAtPath(const std::string& path,
                                                     TargetConnectionDelegate* delegate,
                                                     Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->setReferenceCountOfFileAtPath(path, delegate, error);
}

// A total of 0 is a valid result; only the empty optional means failure.
std::optional<uint64_t> TargetConnection::totalSizeOfReferencedFilesInDirectory(
    const std::string& path, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  return fs->totalSizeOfReferencedFilesInDirectory(path, error);
}

bool TargetConnection::deleteUnreferencedFilesInDirectories(
    const std::vector<std::string>& directories, DeleteDelegate* deleteDelegate,
    TargetConnectionDelegate* delegate, Error* error) {
  RemoteFS* fs = remoteFS(error);
  if (!fs) return false;
  return fs->deleteUnreferencedFilesInDirectories(directories, deleteDelegate, delegate, error);
}

// ---------------------------------------------------------------------------
// Places of the per-computer files.

std::optional<std::string> TargetConnection::computerPath(const std::string& computerUUID,
                                                          Error* error) const {
  // The check matters most here, because deleteObjectsForComputerUUID() removes whatever this path
  // names. With an empty name the path would be the prefix folder that holds all the computers.
  if (!checkUUID("computer", computerUUID, error)) return std::nullopt;
  return stringWithFormat("%@/%@", pathPrefix_, computerUUID);
}

// The flag chooses between two separate files for the same backup set: "/C/buckets/B" when it is
// false and "/C/deletedbuckets/B" when it is true, for computer C, set B and an empty prefix.
// Nothing here moves a plist from one to the other.
std::optional<std::string> TargetConnection::bucketPlistPath(const std::string& computerUUID,
                                                             const std::string& bucketUUID,
                                                             bool deleted, Error* error) const {
  if (!checkUUID("computer", computerUUID, error) ||
      !checkUUID("backup set", bucketUUID, error)) {
    return std::nullopt;
  }
  return stringWithFormat("%@/%@/%@/%@", pathPrefix_, computerUUID,
                          deleted ? "deletedbuckets" : "buckets", bucketUUID);
}

// The folder above the file is the current time in seconds since the reference date, rounded to a
// whole number, so 700000000.6 becomes 700000001. Copies made in different seconds therefore lie
// side by side, while two made within the same rounded second share one path.
std::optional<std::string> TargetConnection::plistHistoryPath(const std::string& computerUUID,
                                                              const std::string& bucketUUID,
                                                              Error* error) const {
  if (!checkUUID("computer", computerUUID, error) ||
      !checkUUID("backup set", bucketUUID, error)) {
    return std::nullopt;
  }
  return stringWithFormat("%@/%@/bucketdata/%@/plist_history/%0.0f/%@", pathPrefix_,
                          computerUUID, bucketUUID, Date::now().timeIntervalSinceReferenceDate(),
                          bucketUUID);
}

// Only the UUID is checked. The callers pass fixed names, or one built from a version number, so a
// file name taken from elsewhere would need a check of its own. It also serves for folders, such
// as "buckets".
std::optional<std::string> TargetConnection::computerFilePath(const std::string& computerUUID,
                                                              const std::string& fileName,
                                                              Error* error) const {
  if (!checkUUID("computer", computerUUID, error)) return std::nullopt;
  return stringWithFormat("%@/%@/%@", pathPrefix_, computerUUID, fileName);
}

// The glacier part goes above the computer's folder, not inside it: with an empty prefix the two
// results are "/UUID/objects" and "/glacier/UUID/objects".
std::optional<std::string> TargetConnection::objectsPath(bool isGlacier,
                                                         const std::string& computerUUID,
                                                         Error* error) const {
  if (!checkUUID("computer", computerUUID, error)) return std::nullopt;
  return stringWithFormat("%@/%@%@/objects", pathPrefix_, isGlacier ? "glacier/" : "",
                          computerUUID);
}

// ---------------------------------------------------------------------------
// Per-computer files.

std::optional<std::vector<std::string>> TargetConnection::uuidNamesInDirectory(
    const std::string& path, bool logNames, TargetConnectionDelegate* delegate, Error* error) {
  // Lists one folder and keeps the entries named by a UUID. A folder without any gives an empty
  // list, which differs from the empty optional of a failed listing.
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  std::optional<ItemsByName> items = fs->itemsByNameInDirectory(path, false, delegate, error);
  if (!items) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : *items) names.push_back(entry.first);
  if (logNames) {
    VTLogDebugObj(this, "found %ld items at %@: %@", names.size(), target_->description(),
                  joinedNames(names));
  }
  std::vector<std::string> uuids;
  for (const std::string& name : names) {
    // Other entries can lie in the same folder, such as "glacier" beside the computers' folders.
    // Skipping them keeps a stray name from being taken for a computer or backup set and from
    // failing the UUID check in later calls.
    if (UUIDSyntax::isValidUUID(name)) {
      uuids.push_back(name);
    } else if (logNames) {
      VTLogDebugObj(this, "%@ is not a UUID; skipping", name);
    }
  }
  if (logNames) {
    VTLogDebugObj(this, "found %ld UUIDs at %@: %@", uuids.size(), target_->description(),
                  joinedNames(uuids));
  }
  return uuids;
}

// An entry counts as a computer by its name alone; its contents are not looked at, so a listed
// computer may still lack its info or salt.
std::optional<std::vector<std::string>> TargetConnection::computerUUIDsWithDelegate(
    TargetConnectionDelegate* delegate, Error* error) {
  return uuidNamesInDirectory(computersFolder(), true, delegate, error);
}

std::optional<std::vector<std::string>> TargetConnection::bucketUUIDsForComputerUUID(
    const std::string& computerUUID, bool deleted, TargetConnectionDelegate* delegate,
    Error* error) {
  std::optional<std::string> folder =
      computerFilePath(computerUUID, deleted ? "deletedbuckets" : "buckets", error);
  if (!folder) return std::nullopt;
  return uuidNamesInDirectory(*folder, false, delegate, error);
}

// Reads only the folder that the flag names. There is no second try in the other one, so the
// caller must know whether the set is deleted.
std::optional<Data> TargetConnection::bucketPlistDataForComputerUUID(
    const std::string& computerUUID, const std::string& bucketUUID, bool deleted,
    TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = bucketPlistPath(computerUUID, bucketUUID, deleted, error);
  if (!path) return std::nullopt;
  return contentsOfFileAtPath(*path, delegate, error);
}

// Saves in three steps: read the plist now in place, write it to a dated history path, then write
// the new data. The order matters, because after the last step the old contents can no longer be
// read from their path. The caller's delegate takes part only in that last step.
bool TargetConnection::saveBucketPlistData(const Data& data, const std::string& computerUUID,
                                           const std::string& bucketUUID, bool deleted,
                                           TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = bucketPlistPath(computerUUID, bucketUUID, deleted, error);
  if (!path) return false;
  // No error slot is passed, since a first save finds no plist and that is normal. Any other read
  // failure is treated alike: the history copy is skipped and the save goes on.
  std::optional<Data> previous = contentsOfFileAtPath(*path, nullptr, nullptr);
  if (previous) {
    // Both UUIDs have just passed the same checks in bucketPlistPath(), so a failure here could
    // only come from the two methods growing apart.
    std::optional<std::string> historyPath = plistHistoryPath(computerUUID, bucketUUID, error);
    if (!historyPath) return false;
    Error historyError;
    // The history copy is best effort. Its failure goes to the log under a local error, so the
    // caller's slot stays untouched and the result depends on the new plist alone.
    if (!writeData(*previous, *historyPath, nullptr, nullptr, &historyError)) {
      VTLogError("failed to save previous plist to %@: %@", *historyPath, historyError);
    }
  }
  return writeData(data, *path, nullptr, delegate, error);
}

// Unlike a save, this writes no history copy first. Copies from earlier saves stay, as they lie
// under "bucketdata" and not in either of the two plist folders.
bool TargetConnection::deleteBucketPlistDataForComputerUUID(const std::string& computerUUID,
                                                            const std::string& bucketUUID,
                                                            bool deleted,
                                                            TargetConnectionDelegate* delegate,
                                                            Error* error) {
  std::optional<std::string> path = bucketPlistPath(computerUUID, bucketUUID, deleted, error);
  if (!path) return false;
  return removeItemAtPath(*path, delegate, error);
}

std::optional<Data> TargetConnection::computerInfoForComputerUUID(const std::string& computerUUID,
                                                                  TargetConnectionDelegate* delegate,
                                                                  Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "computerinfo", error);
  if (!path) return std::nullopt;
  return contentsOfFileAtPath(*path, delegate, error);
}

// The data is written as given and the old contents are not kept, unlike in saveBucketPlistData().
bool TargetConnection::saveComputerInfo(const Data& data, const std::string& computerUUID,
                                        TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "computerinfo", error);
  if (!path) return false;
  return writeData(data, *path, nullptr, delegate, error);
}

// Removes more than the objects: the path is the computer's whole folder, which also holds its
// plists, computer info, salt, encryption data and chunker version. Anything still needed from
// there must be read beforehand.
bool TargetConnection::deleteObjectsForComputerUUID(const std::string& computerUUID,
                                                    TargetConnectionDelegate* delegate,
                                                    Error* error) {
  std::optional<std::string> path = computerPath(computerUUID, error);
  if (!path) return false;
  return removeItemAtPath(*path, delegate, error);
}

// The bytes are returned as stored. Their length is not checked here, so a caller that needs a
// certain size must test it.
std::optional<Data> TargetConnection::saltDataForComputerUUID(const std::string& computerUUID,
                                                              TargetConnectionDelegate* delegate,
                                                              Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "salt", error);
  if (!path) return std::nullopt;
  return contentsOfFileAtPath(*path, delegate, error);
}

// Returns once the write has succeeded or failed; no earlier salt is read or kept. A caller that
// may still need the old one has to fetch it first.
bool TargetConnection::setSaltData(const Data& data, const std::string& computerUUID,
                                   TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "salt", error);
  if (!path) return false;
  return writeData(data, *path, nullptr, delegate, error);
}

bool TargetConnection::deleteSaltDataForComputerUUID(const std::string& computerUUID,
                                                     TargetConnectionDelegate* delegate,
                                                     Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "salt", error);
  if (!path) return false;
  return removeItemAtPath(*path, delegate, error);
}

// The version is part of the file name, so version 3 reads "encryptionv3.dat". Files of different
// versions can exist together, and there is no fallback to another version when the requested one
// is missing.
std::optional<Data> TargetConnection::encryptionDataForComputerUUID(
    const std::string& computerUUID, int32_t encryptionVersion,
    TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = computerFilePath(
      computerUUID, stringWithFormat("encryptionv%d.dat", encryptionVersion), error);
  if (!path) return std::nullopt;
  return contentsOfFileAtPath(*path, delegate, error);
}

// Must build the same file name as encryptionDataForComputerUUID(), or the data could not be found
// again. Writing one version leaves the files of the others in place.
bool TargetConnection::setEncryptionData(const Data& data, const std::string& computerUUID,
                                         int32_t encryptionVersion,
                                         TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = computerFilePath(
      computerUUID, stringWithFormat("encryptionv%d.dat", encryptionVersion), error);
  if (!path) return false;
  return writeData(data, *path, nullptr, delegate, error);
}

// Reads back what setChunkerVersion() wrote, so both must keep to the same integer format of
// IntegerIO. A file too short for the integer fails with the reader's error; bytes after it are
// not looked at, and the number is not compared with any known version.
std::optional<int32_t> TargetConnection::chunkerVersionForComputerUUID(
    const std::string& computerUUID, TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "chunker_version.dat", error);
  if (!path) return std::nullopt;
  std::optional<Data> data = contentsOfFileAtPath(*path, delegate, error);
  if (!data) return std::nullopt;
  // The bytes are moved into the stream, so data must not be used after this line.
  BufferedInputStream in(std::make_shared<DataInputStream>(std::move(*data), "chunker version"));
  int32_t version = 0;
  if (!IntegerIO::readInt32(&version, in, error)) return std::nullopt;
  return version;
}

bool TargetConnection::setChunkerVersion(int32_t version, const std::string& computerUUID,
                                         TargetConnectionDelegate* delegate, Error* error) {
  std::optional<std::string> path = computerFilePath(computerUUID, "chunker_version.dat", error);
  if (!path) return false;
  Data data;
  IntegerIO::writeInt32(version, data);
  return writeData(data, *path, nullptr, delegate, error);
}

// Maps each standalone object's SHA-1 to its path. If any listing fails, the whole call fails and
// the partial map is dropped, because an object left out of it would look as if it did not exist.
std::optional<std::map<std::string, std::string>> TargetConnection::pathsBySHA1WithIsGlacier(
    bool isGlacier, const std::string& computerUUID, TargetConnectionDelegate* delegate,
    Error* error) {
  std::optional<std::string> objects = objectsPath(isGlacier, computerUUID, error);
  if (!objects) return std::nullopt;
  RemoteFS* fs = remoteFS(error);
  if (!fs) return std::nullopt;
  std::map<std::string, std::string> pathsBySHA1;
  if (!addPathsBySHA1InDirectory(*objects, *fs, pathsBySHA1, delegate, error)) return std::nullopt;
  // The drive targets keep their newer objects in a second folder.
  const int32_t type = target_->targetType();
  if (type == kTargetTypeGoogleDrive || type == kTargetTypeOneDrive ||
      type == kTargetTypeSharePoint) {
    // Gives the path ".../objects2". It is read second and entries are assigned by key, so when a
    // SHA-1 is found in both folders, the path in this one replaces the other.
    if (!addPathsBySHA1InDirectory(*objects + "2", *fs, pathsBySHA1, delegate, error)) {
      return std::nullopt;
    }
  }
  return pathsBySHA1;
}

// Accepts objects at three depths, where the names below the directory, joined together, must give
// the 40 characters of the SHA-1: one name of 40, a folder of 2 with a name of 38, or two folders
// of 2 with a name of 36. Entries are sorted by name alone; their item type is not consulted. On
// failure the map may already hold some entries, so the caller must discard it.
bool TargetConnection::addPathsBySHA1InDirectory(const std::string& directory,
                                                 RemoteFS& remoteFS,
                                                 std::map<std::string, std::string>& pathsBySHA1,
                                                 TargetConnectionDelegate* delegate,
                                                 Error* error) {
  std::optional<ItemsByName> items = remoteFS.itemsByNameInDirectory(directory, delegate, error);
  if (!items) return false;
  for (const auto& [name, item] : *items) {
    const std::string path = RemoteFS::pathByAppending(directory, name);
    if (isSHA1Name(name)) {
      pathsBySHA1[name] = path;
      continue;
    }
    // A stray entry is logged and passed over, so it cannot block access to the rest. A folder
    // that cannot be listed is different: it ends the walk, since its objects would be missing
    // from the map.
    if (!isFanOutName(name)) {
      VTLogWarn("ignoring unexpected entry %@/%@", directory, name);
      continue;
    }
    std::optional<ItemsByName> level2 = remoteFS.itemsByNameInDirectory(path, delegate, error);
    if (!level2) return false;
    for (const auto& [name2, item2] : *level2) {
      const std::string path2 = RemoteFS::pathByAppending(path, name2);
      // The first name is known to have 2 characters, so 38 more make a full SHA-1. The length is
      // tested first, which saves joining names that cannot fit.
      if (name2.size() == 38 && isSHA1Name(name + name2)) {
        pathsBySHA1[name + name2] = path2;
      } else if (isFanOutName(name2)) {
        // This is the last level: nothing found below is opened as a folder.
        std::optional<ItemsByName> level3 = remoteFS.itemsByNameInDirectory(path2, delegate, error);
        if (!level3) return false;
        for (const auto& [name3, item3] : *level3) {
          const std::string path3 = RemoteFS::pathByAppending(path2, name3);
          const std::string sha1 = stringWithFormat("%@%@%@", name, name2, name3);
          // The two folder names supply 4 characters, so the last name must supply the other 36,
          // in lowercase hex.
          if (isSHA1Name(sha1)) {
            pathsBySHA1[sha1] = path3;
          } else {
            VTLogWarn("unexpected object path %@", path3);
          }
        }
      } else {
        VTLogWarn("unexpected object path %@", path2);
      }
    }
  }
  return true;
}
