/*
 * Holds one backup folder's settings, converts them to and from an XML plist, and stores that
 * plist encrypted on a target. Loading runs from the stored bytes through decryption, where
 * needed, and XML parsing to createWithPlist; saving goes the other way and posts a notification
 * once the store has succeeded. Whether the deleted date is set decides if a save goes to the live
 * or the deleted place. The selection methods edit the ignored-path list in memory only, some of
 * them reading the local folders as they are now, so a caller has to save afterwards to keep the
 * change.
 */
#include "repo/Bucket.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "keelson/io/DataIO.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/FSStat.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/NotificationCenter.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"
#include "repo/EncryptionDatFile.h"
#include "repo/ObjectEncryptor.h"
#include "repo/StorageType.h"

namespace {

// Compares by Unicode case folding, not by bytes, so "É" and "é" are equal. The sign of the result
// gives the order.
int caseInsensitiveCompare(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `path` is `folder` itself or lies below it, compared by whole path
// components: "/L2/x" is not below "/L".
bool isWithinFolder(const std::string& path, const std::string& folder) {
  if (!startsWith(path, folder)) return false;
  // The prefix test guarantees that path is at least as long as folder, and equal lengths return
  // first, so the index stays in range. A folder that ends in a slash has its boundary inside the
  // prefix already: "/x" is below "/".
  return path.size() == folder.size() || (!folder.empty() && folder.back() == '/') ||
         path[folder.size()] == '/';
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string. "/" and the
// empty string are their own parents, so a loop that climbs with this needs a stop test of its
// own.
std::string parentPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastPathComponent(const std::string& path) {
  if (path == "/") return "/";
  std::string p = stringByDeletingTrailingSlash(path);
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The root case avoids "//name", which would not match a path written as "/name".
std::string joinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The names in a local folder ("." and ".." left out).
std::optional<std::vector<std::string>> directoryEntries(const std::string& path, Error* error) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    // Copied at once, before another call can overwrite errno.
    const int e = errno;
    setError(error, Error::make(kUnixErrorDomain, e, "opendir(%@): %s", path, strerror(e)));
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the result the same for the same folder contents.
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<ObjectEncryptor> envelopeEncryptor(const std::shared_ptr<Target>& target,
                                                   const std::string& computerUUID,
                                                   TargetConnectionDelegate* delegate, Error* error) {
  return ObjectEncryptor::create(target, computerUUID, dataFromString(Bucket::kPlistV1Salt), delegate, error);
}

// Stable, so buckets whose names differ only in case keep the order in which they were loaded.
void sortByName(std::vector<std::shared_ptr<Bucket>>& buckets) {
  std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) {
    return caseInsensitiveCompare(a->bucketName(), b->bucketName()) < 0;
  });
}

// A missing key and a node without a value both read as an empty string, so the caller can't tell
// them apart.
std::string stringFor(const DictNode& plist, const char* key) {
  auto node = plist.stringNodeForKey(key);
  return node && node->stringValue() ? *node->stringValue() : std::string();
}

std::optional<std::string> optionalStringFor(const DictNode& plist, const char* key) {
  auto node = plist.stringNodeForKey(key);
  return node ? node->stringValue() : std::nullopt;
}

bool booleanFor(const DictNode& plist, const char* key) {
  auto node = plist.booleanNodeForKey(key);
  return node && node->booleanValue();
}

std::optional<Date> dateFor(const DictNode& plist, const char* key) {
  auto node = plist.realNodeForKey(key);
  if (!node) return std::nullopt;
  return Date::dateWithTimeIntervalSinceReferenceDate(node->doubleValue());
}

}  // namespace

const char* Bucket::errorDomain() { return "BucketErrorDomain"; }

Bucket::Bucket(std::shared_ptr<Target> target, std::string bucketUUID, std::string bucketName,
               std::string computerUUID, std::string localPath, std::optional<std::string> localMountPoint,
               uint32_t storageType)
    : target_(std::move(target)),
      bucketUUID_(std::move(bucketUUID)),
      bucketName_(std::move(bucketName)),
      computerUUID_(std::move(computerUUID)),
      localPath_(std::move(localPath)),
      localMountPoint_(std::move(localMountPoint)),
      storageType_(storageType) {}

Bucket::Bucket(std::shared_ptr<Target> target, std::string bucketUUID, std::string bucketName,
               std::string computerUUID, std::string localPath, std::optional<std::string> localMountPoint,
               uint32_t storageType, std::vector<std::string> ignoredRelativePaths, BucketExcludeSet excludeSet,
               std::optional<std::string> vaultName, std::optional<Date> vaultCreatedDate,
               std::optional<Date> plistDeletedDate, bool skipDuringBackup,
               bool excludeItemsWithTimeMachineExcludeMetadataFlag, bool skipIfNotMounted)
    : target_(std::move(target)),
      bucketUUID_(std::move(bucketUUID)),
      bucketName_(std::move(bucketName)),
      computerUUID_(std::move(computerUUID)),
      localPath_(std::move(localPath)),
      localMountPoint_(std::move(localMountPoint)),
      storageType_(storageType),
      ignoredRelativePaths_(std::move(ignoredRelativePaths)),
      excludeSet_(std::move(excludeSet)),
      vaultName_(std::move(vaultName)),
      vaultCreatedDate_(std::move(vaultCreatedDate)),
      plistDeletedDate_(std::move(plistDeletedDate)),
      skipDuringBackup_(skipDuringBackup),
      excludeItemsWithTimeMachineExcludeMetadataFlag_(excludeItemsWithTimeMachineExcludeMetadataFlag),
      skipIfNotMounted_(skipIfNotMounted) {}

// Builds a bucket from whatever keys the plist has and rejects nothing: missing strings become
// empty, missing dates and mount point stay absent, missing flags are false, and a missing storage
// type means S3. The target comes from the caller, not from the plist's Endpoint.
std::shared_ptr<Bucket> Bucket::createWithPlist(std::shared_ptr<Target> target, const DictNode& plist) {
  auto storageType = plist.integerNodeForKey("StorageType");
  std::vector<std::string> ignored;
  if (auto paths = plist.arrayNodeForKey("IgnoredRelativePaths")) {
    for (int32_t i = 0; i < paths->size(); i++) {
      auto node = paths->stringNodeAtIndex(i);
      if (node && node->stringValue()) ignored.push_back(*node->stringValue());
    }
  }
  // Read ahead of the excludes, which need the local path to load.
  const std::string localPath = stringFor(plist, "LocalPath");
  BucketExcludeSet excludeSet;
  if (auto excludes = plist.dictNodeForKey("Excludes")) excludeSet.loadFromPlist(*excludes, localPath);
  auto bucket = std::make_shared<Bucket>(
      std::move(target), stringFor(plist, "BucketUUID"), stringFor(plist, "BucketName"),
      stringFor(plist, "ComputerUUID"), localPath, optionalStringFor(plist, "LocalMountPoint"),
      storageType ? static_cast<uint32_t>(storageType->intValue()) : kStorageTypeS3, std::move(ignored),
      std::move(excludeSet), optionalStringFor(plist, "VaultName"), dateFor(plist, "VaultCreatedTime"),
      dateFor(plist, "PlistDeletedTime"), booleanFor(plist, "SkipDuringBackup"),
      booleanFor(plist, "ExcludeItemsWithTimeMachineExcludeMetadataFlag"), booleanFor(plist, "SkipIfNotMounted"));
  // toPlist stores the list in case-insensitive order; this brings back the in-memory order and
  // drops duplicates.
  bucket->sortIgnoredRelativePaths();
  return bucket;
}

// Mirrors writeTo: the target first, then the XML as one data field. A change of order in one has
// to be made in the other.
std::shared_ptr<Bucket> Bucket::createWithBufferedInputStream(BufferedInputStream& in, Error* error) {
  auto target = Target::createWithBufferedInputStream(in, error);
  if (!target) return nullptr;
  Data xml;
  if (!DataIO::read(&xml, in, error)) return nullptr;
  auto plist = DictNode::dictNodeWithXMLData(xml, error);
  if (!plist) return nullptr;
  return createWithPlist(std::move(target), *plist);
}

std::set<std::string> Bucket::ignoredRelativePaths() const {
  return std::set<std::string>(ignoredRelativePaths_.begin(), ignoredRelativePaths_.end());
}

void Bucket::setIgnoredRelativePaths(const std::set<std::string>& paths) {
  // The set's byte order puts a folder before what lies below it, "/a" before "/a/b", so
  // stateForPath meets the ancestor first.
  ignoredRelativePaths_.assign(paths.begin(), paths.end());
}

void Bucket::sortIgnoredRelativePaths() {
  std::sort(ignoredRelativePaths_.begin(), ignoredRelativePaths_.end(),
            [](const std::string& a, const std::string& b) { return compareByLength(a, b) < 0; });
  // std::unique drops only equal neighbours, so it depends on the sort just before it.
  ignoredRelativePaths_.erase(std::unique(ignoredRelativePaths_.begin(), ignoredRelativePaths_.end()),
                              ignoredRelativePaths_.end());
}

std::shared_ptr<DictNode> Bucket::toPlist() const {
  auto plist = std::make_shared<DictNode>();
  plist->putString(target_->endpoint().absoluteString(), "Endpoint");
  plist->putString(bucketUUID_, "BucketUUID");
  plist->putString(bucketName_, "BucketName");
  plist->putString(computerUUID_, "ComputerUUID");
  plist->putString(localPath_, "LocalPath");
  plist->putString(localMountPoint_, "LocalMountPoint");
  plist->putInt(static_cast<int32_t>(storageType_), "StorageType");
  // These three keys are written only when set, because createWithPlist takes a missing key as an
  // absent value. A PlistDeletedTime in the plist makes the bucket load as a deleted one.
  if (vaultName_) plist->putString(vaultName_, "VaultName");
  if (vaultCreatedDate_) plist->putDouble(vaultCreatedDate_->timeIntervalSinceReferenceDate(), "VaultCreatedTime");
  if (plistDeletedDate_) plist->putDouble(plistDeletedDate_->timeIntervalSinceReferenceDate(), "PlistDeletedTime");
  plist->putBoolean(skipDuringBackup_, "SkipDuringBackup");
  plist->putBoolean(excludeItemsWithTimeMachineExcludeMetadataFlag_,
                    "ExcludeItemsWithTimeMachineExcludeMetadataFlag");
  // Sorts a copy, so the member keeps the order in which stateForPath searches it.
  std::vector<std::string> sorted = ignoredRelativePaths_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return caseInsensitiveCompare(a, b) < 0; });
  auto paths = std::make_shared<ArrayNode>();
  for (const std::string& p : sorted) paths->add(std::make_shared<StringNode>(p));
  plist->put(paths, "IgnoredRelativePaths");
  plist->put(excludeSet_.toPlist(), "Excludes");
  plist->putBoolean(skipIfNotMounted_, "SkipIfNotMounted");
  return plist;
}

Data Bucket::toXMLData() const { return toPlist()->XMLData(); }

bool Bucket::writeTo(BufferedOutputStream& out, Error* error) const {
  return target_->writeTo(out, error) && DataIO::write(toXMLData(), out, error);
}

void Bucket::writeTo(Data& data) const {
  target_->writeTo(data);
  DataIO::write(toXMLData(), data);
}

std::string Bucket::description() const {
  const size_t n = ignoredRelativePaths_.size();
  return stringWithFormat("<Bucket %@: %@ (%lu ignored path%@)>", bucketUUID_, localPath_, n, n == 1 ? "" : "s");
}

// ---- stored plists ----

std::optional<Data> Bucket::plistDataFromStoredData(const std::shared_ptr<Target>& target,
                                                    const std::string& computerUUID, const Data& stored,
                                                    TargetConnectionDelegate* delegate, bool* wasEncrypted,
                                                    Error* error) {
  // The length is tested first so that memcmp never reads past the end of a short blob. Data
  // without the prefix counts as plain and goes back unchanged, with no encryptor made. The flag
  // is set before decryption, so the caller has it even when decryption fails.
  const bool encrypted = stored.size() >= kEncryptedPrefixLength &&
                         memcmp(stored.data(), kEncryptedPrefix, kEncryptedPrefixLength) == 0;
  if (wasEncrypted) *wasEncrypted = encrypted;
  if (!encrypted) return stored;
  auto encryptor = envelopeEncryptor(target, computerUUID, delegate, error);
  if (!encryptor) return std::nullopt;
  return encryptor->decryptedDataForObject(Data(stored.begin() + kEncryptedPrefixLength, stored.end()), error);
}

std::shared_ptr<Bucket> Bucket::bucketFromPlistData(const std::shared_ptr<Target>& target,
                                                    const std::string& computerUUID,
                                                    const std::string& bucketUUID, const Data& plistData,
                                                    Error* error) {
  // The parser's own error goes only to the debug log. The caller gets kErrorInvalidPlist, the
  // code that lets bucketsWithTarget skip this bucket and carry on with the rest.
  Error parseError;
  auto plist = DictNode::dictNodeWithXMLData(plistData, &parseError);
  if (!plist) {
    VTLogDebug("error parsing XML data into DictNode: %@", parseError);
    VTLogDebug("invalid XML: %@", stringFromData(plistData));
    setError(error, Error::make(errorDomain(), kErrorInvalidPlist, "%@ %@ not valid XML", computerUUID, bucketUUID));
    return nullptr;
  }
  return createWithPlist(target, *plist);
}

// Loads one live bucket: fetch, decrypt if the prefix is there, parse, and on request replace a
// plain plist with an encrypted one. The encryptor is made before the fetch, so a failure to
// create it ends the load even when the plist turns out to be plain.
std::shared_ptr<Bucket> Bucket::bucketWithTarget(const std::shared_ptr<Target>& target,
                                                 TargetFileConnection& connection,
                                                 const std::string& computerUUID, const std::string& bucketUUID,
                                                 bool rewriteUnencryptedPlists, TargetConnectionDelegate* delegate,
                                                 Error* error) {
  auto encryptor = envelopeEncryptor(target, computerUUID, nullptr, error);
  if (!encryptor) return nullptr;
  auto stored = connection.bucketPlistDataForComputerUUID(computerUUID, bucketUUID, false, delegate, error);
  if (!stored) return nullptr;
  const bool encrypted = stored->size() >= kEncryptedPrefixLength &&
                         memcmp(stored->data(), kEncryptedPrefix, kEncryptedPrefixLength) == 0;
  std::optional<Data> plistData = *stored;
  if (encrypted) {
    plistData = encryptor->decryptedDataForObject(Data(stored->begin() + kEncryptedPrefixLength, stored->end()),
                                                  error);
    if (!plistData) return nullptr;
  }
  auto bucket = bucketFromPlistData(target, computerUUID, bucketUUID, *plistData, error);
  if (!bucket) return nullptr;
  // A save adds encryption and the prefix, so a plain plist is converted once and the next load
  // finds it encrypted. If the save fails, the load fails with it.
  if (rewriteUnencryptedPlists && !encrypted && !bucket->saveWithTargetConnectionDelegate(nullptr, error)) {
    return nullptr;
  }
  return bucket;
}

std::optional<std::vector<std::shared_ptr<Bucket>>> Bucket::bucketsWithTarget(
    const std::shared_ptr<Target>& target, const std::string& computerUUID, bool rewriteUnencryptedPlists,
    TargetConnectionDelegate* delegate, BucketActivityListener* activityListener, Error* error) {
  VTLogDebug("bucketsWithTarget: theTarget=%@ endpoint=%@ path=%@", target, target->endpoint(),
             target->endpoint().path());
  auto connection = TargetFileConnection::newConnection(target, error);
  if (!connection) return std::nullopt;
  if (activityListener) activityListener->bucketActivity("Loading folder list...");
  Error listError;
  auto uuids = connection->bucketUUIDsForComputerUUID(computerUUID, false, delegate, &listError);
  if (!uuids) {
    VTLogDebug("failed to load bucketUUIDs for target %@ computer %@: %@", target, computerUUID, listError);
    setError(error, listError);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Bucket>> buckets;
  for (size_t i = 0; i < uuids->size(); i++) {
    if (activityListener) {
      activityListener->bucketActivity(stringWithFormat("Loading folder %ld of %ld", i + 1, uuids->size()));
    }
    Error loadError;
    auto bucket = bucketWithTarget(target, *connection, computerUUID, (*uuids)[i], rewriteUnencryptedPlists,
                                   delegate, &loadError);
    if (!bucket) {
      VTLogError("failed to load bucket plist for %@/%@: %@", computerUUID, (*uuids)[i], loadError);
      // A plist that is not valid XML or not found costs only that bucket. Any other error fails
      // the whole call and discards the buckets loaded so far. Skipped buckets still count in the
      // progress text, so "Loading folder 5 of 5" can end with four buckets returned.
      if (loadError.code() == kErrorInvalidPlist || loadError.code() == kErrorNotFound) continue;
      setError(error, loadError);
      return std::nullopt;
    }
    buckets.push_back(std::move(bucket));
  }
  sortByName(buckets);
  VTLogDebug("returning %ld buckets for computer %@", buckets.size(), computerUUID);
  return buckets;
}

std::optional<std::vector<std::string>> Bucket::bucketUUIDsWithTarget(const std::shared_ptr<Target>& target,
                                                                      const std::string& computerUUID,
                                                                      TargetConnectionDelegate* delegate,
                                                                      Error* error) {
  auto connection = TargetFileConnection::newConnection(target, error);
  if (!connection) return std::nullopt;
  // False asks for the live buckets; deletedBucketsWithTarget passes true for the deleted ones.
  return connection->bucketUUIDsForComputerUUID(computerUUID, false, delegate, error);
}

std::optional<std::vector<std::shared_ptr<Bucket>>> Bucket::deletedBucketsWithTarget(
    const std::shared_ptr<Target>& target, const std::string& computerUUID, TargetConnectionDelegate* delegate,
    Error* error) {
  VTLogDebug("deletedBucketsWithTarget: theTarget=%@ endpoint=%@ path=%@", target, target->endpoint(),
             target->endpoint().path());
  // Only tests that a password can be had; without one the call ends before it makes an encryptor
  // or a connection.
  if (!EncryptionDatFile::encryptionPassword(*target, computerUUID, error)) return std::nullopt;
  auto encryptor = envelopeEncryptor(target, computerUUID, delegate, error);
  if (!encryptor) return std::nullopt;
  auto connection = TargetFileConnection::newConnection(target, error);
  if (!connection) return std::nullopt;
  auto uuids = connection->bucketUUIDsForComputerUUID(computerUUID, true, delegate, error);
  if (!uuids) return std::nullopt;
  std::vector<std::shared_ptr<Bucket>> buckets;
  // Stricter than bucketsWithTarget: the first plist that can't be fetched, decrypted or parsed
  // fails the whole call, and none is skipped. One encryptor serves all the plists.
  for (const std::string& uuid : *uuids) {
    auto stored = connection->bucketPlistDataForComputerUUID(computerUUID, uuid, true, delegate, error);
    if (!stored) return std::nullopt;
    std::optional<Data> plistData = *stored;
    if (stored->size() >= kEncryptedPrefixLength &&
        memcmp(stored->data(), kEncryptedPrefix, kEncryptedPrefixLength) == 0) {
      plistData =
          encryptor->decryptedDataForObject(Data(stored->begin() + kEncryptedPrefixLength, stored->end()), error);
      if (!plistData) return std::nullopt;
    }
    Error parseError;
    auto plist = DictNode::dictNodeWithXMLData(*plistData, &parseError);
    if (!plist) {
      setError(error, Error::make(errorDomain(), -1, "error parsing bucket plist %@ %@: %@", computerUUID, uuid,
                                  parseError.description()));
      return std::nullopt;
    }
    buckets.push_back(createWithPlist(target, *plist));
  }
  sortByName(buckets);
  return buckets;
}

// ---- saving and deleting ----

bool Bucket::saveWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) {
  // Stores the bucket as it stands in memory, so fields have to be set before the call. That is
  // why destroy, undelete, attachToPath and detach change their fields first and put them back
  // when this returns false.
  VTLogDebug("[Bucket save]: theTarget=%@ endpoint=%@ path=%@", target_, target_->endpoint(),
             target_->endpoint().path());
  const Data xml = toXMLData();
  auto encryptor = envelopeEncryptor(target_, computerUUID_, nullptr, error);
  if (!encryptor) return false;
  std::optional<Data> encrypted = encryptor->encryptionVersion() == 1
                                      ? encryptor->encryptV1Data(xml, error)
                                      : encryptor->v2EncryptedObjectFromData(xml, std::nullopt, std::nullopt, error);
  if (!encrypted) return false;
  // The prefix stays outside the encrypted bytes, because loaders look for it before they decrypt.
  Data stored(kEncryptedPrefixLength + encrypted->size());
  memcpy(stored.data(), kEncryptedPrefix, kEncryptedPrefixLength);
  std::copy(encrypted->begin(), encrypted->end(), stored.begin() + kEncryptedPrefixLength);
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  // A set deleted date sends the plist to the deleted place, an unset one to the live place.
  if (!connection->saveBucketPlistData(stored, computerUUID_, bucketUUID_, plistDeletedDate_.has_value(), delegate,
                                       error)) {
    return false;
  }
  // Reached only when the store has succeeded, so a failed save tells observers nothing.
  NotificationCenter::defaultCenter().postNotification(
      kBucketWasModifiedNotification,
      {{"targetUUID", target_->targetUUID()}, {"bucketUUID", bucketUUID_}, {"computerUUID", computerUUID_}});
  return true;
}

// Removes the plist, then the bucket's data folder, then its blob and tree packsets. The chain at
// the end stops at the first failure, and by then the plist is gone and observers have been told,
// so false does not mean that nothing was deleted.
bool Bucket::deleteWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  if (!connection->deleteBucketPlistDataForComputerUUID(computerUUID_, bucketUUID_, plistDeletedDate_.has_value(),
                                                        delegate, error)) {
    return false;
  }
  NotificationCenter::defaultCenter().postNotification(
      kBucketWasModifiedNotification, {{"bucketUUID", bucketUUID_}, {"computerUUID", computerUUID_}});
  const std::string computerPath = stringWithFormat("%@/%@", connection->pathPrefix(), computerUUID_);
  const std::string bucketData = stringWithFormat("%@/bucketdata/%@", computerPath, bucketUUID_);
  return connection->clearCachedItemsForDirectory(bucketData, error) &&
         connection->removeItemAtPath(bucketData, delegate, error) &&
         connection->removeItemAtPath(stringWithFormat("%@/packsets/%@-blobs", computerPath, bucketUUID_), delegate,
                                      error) &&
         connection->removeItemAtPath(stringWithFormat("%@/packsets/%@-trees", computerPath, bucketUUID_), delegate,
                                      error);
}

// Removes the plist but, unlike deleteWithTargetConnectionDelegate, does not touch the bucket's
// data or packsets. A live Glacier bucket has its plist moved to the deleted place, stamped with
// the current time, where undelete can bring it back. For another storage type, or a bucket
// already marked deleted, the plist is simply deleted from the place the date points to.
bool Bucket::destroy(Error* error) {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  if (storageType_ == kStorageTypeGlacier && !plistDeletedDate_) {
    // Written to its new place first, so a failure leaves a copy.
    plistDeletedDate_ = Date::now();
    if (!saveWithTargetConnectionDelegate(nullptr, error)) {
      // The live plist is still the stored one, so the bucket has to count as live again.
      plistDeletedDate_.reset();
      return false;
    }
    // False is passed outright because the date is set by now and would select the copy just
    // written.
    return connection->deleteBucketPlistDataForComputerUUID(computerUUID_, bucketUUID_, false, nullptr, error);
  }
  return connection->deleteBucketPlistDataForComputerUUID(computerUUID_, bucketUUID_, plistDeletedDate_.has_value(),
                                                          nullptr, error);
}

// Reverses destroy's move: with the date cleared, the save writes the live plist, and only then is
// the copy in the deleted place removed. A failure between the two steps leaves both copies
// instead of none.
bool Bucket::undelete(Error* error) {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  const std::optional<Date> previous = plistDeletedDate_;
  plistDeletedDate_.reset();
  if (!saveWithTargetConnectionDelegate(nullptr, error)) {
    plistDeletedDate_ = previous;
    return false;
  }
  return connection->deleteBucketPlistDataForComputerUUID(computerUUID_, bucketUUID_, true, nullptr, error);
}

// Points the bucket at another folder and names it after that folder, so "/Volumes/A/Docs" gives
// "Docs". Ignored paths are relative to localPath_ and apply unchanged below the new one. Clearing
// the skip flag undoes an earlier detach. The mount point is looked up before anything changes,
// and a failed save restores all four fields.
bool Bucket::attachToPath(const std::string& path, Error* error) {
  auto mountPoint = FSStat().mountPointForPath(path, error);
  if (!mountPoint) return false;
  const std::string name = lastPathComponent(path);
  if (name != bucketName_) VTLogInfo("changing name of bucket %@ from %@ to %@", bucketUUID_, bucketName_, name);
  const std::string oldName = bucketName_;
  const std::string oldPath = localPath_;
  const std::optional<std::string> oldMountPoint = localMountPoint_;
  const bool oldSkip = skipDuringBackup_;
  bucketName_ = name;
  localPath_ = path;
  localMountPoint_ = *mountPoint;
  skipDuringBackup_ = false;
  if (!saveWithTargetConnectionDelegate(nullptr, error)) {
    bucketName_ = oldName;
    localPath_ = oldPath;
    localMountPoint_ = oldMountPoint;
    skipDuringBackup_ = oldSkip;
    return false;
  }
  return true;
}

// Sets only the skip flag; path, name and ignored list stay, so attachToPath can put the bucket
// back to use.
bool Bucket::detach(Error* error) {
  const bool old = skipDuringBackup_;
  skipDuringBackup_ = true;
  if (!saveWithTargetConnectionDelegate(nullptr, error)) {
    skipDuringBackup_ = old;
    return false;
  }
  return true;
}

bool Bucket::updateLocalMountPointWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) {
  // Fills in the mount point once; a bucket that already has one is neither looked up nor saved.
  if (localMountPoint_) return true;
  VTLogDetail("setting bucket's localMountPoint");
  if (localPath_.empty()) {
    setError(error, Error(errorDomain(), -1, "missing bucket local path!"));
    return false;
  }
  auto mountPoint = FSStat().mountPointForPath(localPath_, error);
  if (!mountPoint) return false;
  localMountPoint_ = *mountPoint;
  return saveWithTargetConnectionDelegate(delegate, error);
}

// ---- selection ----

int32_t Bucket::stateForPath(const std::string& path, bool ignoreExcludes) const {
  // 1 means selected in full, 0 left out, and -1 partly selected because something below is left
  // out. With localPath "/L" and the single entry "/a/b", "/L/a/b" and "/L/a/b/c" give 0, "/L/a"
  // gives -1 and "/L/ab" gives 1. An empty entry stands for localPath itself and leaves everything
  // out.
  int32_t state = 1;
  if (std::find(ignoredRelativePaths_.begin(), ignoredRelativePaths_.end(), "") != ignoredRelativePaths_.end()) {
    state = 0;
  } else if (path.size() > localPath_.size()) {
    // Cut by length alone, with no prefix test, so the caller must pass a path inside localPath_.
    const std::string r = path.substr(localPath_.size());
    // The first entry that settles the state ends the search. If the list holds both an ancestor
    // of r and something below r, the ancestor must come first for the result to be 0.
    for (const std::string& s : ignoredRelativePaths_) {
      if (r == s) {
        state = 0;
        break;
      }
      // The entry is an ancestor of r. The slash test keeps "/a" from leaving out "/ab".
      if (s.size() < r.size() && startsWith(r, s) && r[s.size()] == '/') {
        state = 0;
        break;
      }
      if ((r.empty() || startsWith(s, r)) && r.size() < s.size()) {
        // The entry lies below r, so r is partly selected. The slash test keeps an entry "/ab"
        // from marking "/a"; for r "/" the slash is already part of r.
        if (r.empty() || r == "/" || s[r.size()] == '/') {
          state = -1;
          break;
        }
      }
    }
  } else {
    VTLogDebug("path %@ isn't longer than localPath %@", path, localPath_);
    // For localPath itself, any entry at all means that something below it is left out.
    state = ignoredRelativePaths_.empty() ? 1 : -1;
  }
  // An exclude rule overrides the list, turning 1 or -1 into 0. The methods that edit the list
  // pass true for ignoreExcludes, so that rule matches are not taken for entries of the list.
  if (!ignoreExcludes && excludeSet_.matchesFullPath(path, lastPathComponent(path))) state = 0;
  return state;
}

// Adds the path to the ignored list and keeps the list short: entries at or below it are dropped,
// and a folder with nothing left selected replaces its contents. With localPath "/L", a folder
// "/L/a" holding b and c, and "/a/b" already ignored, ignoring "/L/a/c" leaves the single entry
// "/a". The same test then runs on "/L".
bool Bucket::ignorePath(const std::string& path, Error* error) {
  if (!isWithinFolder(path, localPath_)) {
    setError(error, Error(errorDomain(), -1, "thePath must start with localPath"));
    return false;
  }
  const std::string r = path.substr(localPath_.size());
  const std::string slashedR = slashed(r);
  std::erase_if(ignoredRelativePaths_, [&](const std::string& e) { return startsWith(slashed(e), slashedR); });
  // Added before the folder check below, which counts path itself among the entries that must be
  // left out.
  ignoredRelativePaths_.push_back(r);
  // An empty r is localPath itself. Nothing above it belongs to the bucket, so the climb through
  // the parents ends here.
  if (!r.empty()) {
    const std::string parent = parentPath(path);
    auto names = directoryEntries(parent, error);
    if (!names) return false;
    bool allLeftOut = true;
    for (const std::string& name : *names) {
      // A partly selected entry (-1) also keeps the folder from being left out as a whole.
      if (stateForPath(joinPath(parent, name), true) != 0) {
        allLeftOut = false;
        break;
      }
    }
    // Every entry of the folder is left out: leave out the folder instead.
    if (allLeftOut && !ignorePath(parent, error)) return false;
  }
  sortIgnoredRelativePaths();
  return true;
}

// Selects the path and everything below it, while what was left out around it stays out. If an
// ancestor was ignored, that one entry is replaced by entries for the siblings at each level. With
// localPath "/L" and "/a" ignored, selecting "/L/a/b/c" removes "/a" and adds the other entries of
// "/L/a/b" and of "/L/a".
bool Bucket::unignorePath(const std::string& path, Error* error) {
  if (!isWithinFolder(path, localPath_)) {
    setError(error, Error(errorDomain(), -1, "thePath must be subset of localPath"));
    return false;
  }
  const std::string r = path.substr(localPath_.size());
  const std::string slashedR = slashed(r);
  // Entries at or below the path, which have to go so that it becomes selected in full. They are
  // gathered first, as the list can't shrink while it is being walked.
  std::vector<std::string> below;
  for (const std::string& e : ignoredRelativePaths_) {
    if (startsWith(slashed(e), slashedR)) below.push_back(e);
  }
  // The ancestors that are left out only because an ancestor of theirs is.
  std::vector<std::string> noted;
  // Has to run before any entry is removed, because stateForPath reads the list. In the example it
  // notes "/L/a/b/c" and "/L/a/b", then stops at "/L/a", whose parent "/L" is only partly left
  // out.
  if (path != localPath_) {
    std::string current = path;
    while (current != localPath_ && current.size() > localPath_.size() &&
           stateForPath(parentPath(current), true) == 0) {
      noted.push_back(current);
      current = parentPath(current);
    }
  }
  auto removeEntry = [this](const std::string& entry) {
    std::erase(ignoredRelativePaths_, entry);
  };
  for (const std::string& e : below) removeEntry(e);
  removeEntry("/");
  removeEntry("");
  // Works from the path upwards. At each level the siblings of the noted path become entries of
  // their own, since the ancestor that covered them is about to go.
  for (const std::string& n : noted) {
    const std::string parent = parentPath(n);
    auto names = directoryEntries(parent, error);
    if (!names) return false;
    for (const std::string& name : *names) {
      const std::string sibling = joinPath(parent, name);
      // The noted path is the one on the way to the selection, so it must not become an entry.
      if (sibling == n) continue;
      const std::string relative = sibling.substr(localPath_.size());
      if (std::find(ignoredRelativePaths_.begin(), ignoredRelativePaths_.end(), relative) ==
          ignoredRelativePaths_.end()) {
        ignoredRelativePaths_.push_back(relative);
      }
    }
    removeEntry(n.substr(localPath_.size()));
  }
  if (r != "/") {
    // Removes r and each ancestor still listed, such as "/a" in the example; one that stayed would
    // leave the path out again. Both stop tests are needed, because parentPath never gets past "/"
    // or the empty string.
    for (std::string a = r; !a.empty() && a != "/"; a = parentPath(a)) removeEntry(a);
  }
  removeEntry("/");
  sortIgnoredRelativePaths();
  return true;
}

// Rebuilds the list from nothing so that only the path stays selected. With localPath "/L" and
// path "/L/a/b", it ignores the entries of "/L" other than a, then those of "/L/a" other than b.
// For the path "/L" itself no folder qualifies, so the list stays empty and everything is
// selected.
bool Bucket::ignoreAllButPath(const std::string& path, Error* error) {
  if (!isWithinFolder(path, localPath_)) {
    setError(error, Error(errorDomain(), -1, "thePath must be subset of localPath"));
    return false;
  }
  ignoredRelativePaths_.clear();
  const std::string slashedPath = slashed(path);
  // The folders from localPath down to the path's parent.
  std::vector<std::string> folders;
  for (std::string f = parentPath(path); f.size() >= localPath_.size() && startsWith(f, localPath_);
       f = parentPath(f)) {
    folders.push_back(f);
    // The test for "/" matters because its parent is "/" again, which would keep the loop going
    // for ever.
    if (f == localPath_ || f == "/") break;
  }
  std::reverse(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    auto names = directoryEntries(folder, error);
    if (!names) return false;
    for (const std::string& name : *names) {
      const std::string entry = joinPath(folder, name);
      // An entry is kept when it is the path itself or one of its ancestors. Comparing slashed
      // forms makes whole components count, so "/L/a" is not kept for the path "/L/ab".
      if (!startsWith(slashedPath, slashed(entry)) && !ignorePath(entry, error)) return false;
    }
  }
  sortIgnoredRelativePaths();
  return true;
}
