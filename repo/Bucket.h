#pragma once
// One backup set: one local folder of one computer, backed up to one storage
// target. The target, computer UUID and set UUID locate the set's data at the
// target; the name and storage type are what the repository needs besides.
// The rest (local folder, mount point, ignored paths, exclude rules, vault
// fields and three flags) is used by the desktop application only.
//
// Forms: the XML property list (toXMLData; stored at the target plain or in
// the "encrypted" envelope) and the stream form inside the restore
// parameter record (the target's stream form, then a DataIO field holding
// the plist).
//
// Not locked. A set read for a restore is never changed and may be read by
// any number of threads; the desktop-side operations run on the caller's
// thread and change the record in place.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "keelson/targets/BucketExcludeSet.h"

class DictNode;
class Target;
class TargetFileConnection;

// Receives the status texts of a load of a computer's backup sets.
class BucketActivityListener {
 public:
  virtual ~BucketActivityListener() = default;
  virtual void bucketActivity(const std::string& text) = 0;
};

class Bucket {
 public:
  // "BucketErrorDomain"
  static const char* errorDomain();
  // -23: a live set's plist is not XML.
  static constexpr int64_t kErrorInvalidPlist = -23;
  // The envelope of a stored encrypted plist, and the fixed version-1 salt
  // its encryptor uses in place of the computer's salt file.
  static constexpr const char* kEncryptedPrefix = "encrypted";
  static constexpr size_t kEncryptedPrefixLength = 9;
  static constexpr const char* kPlistV1Salt = "QvR7mZp2";
  // Posted after a save or deletion, with "targetUUID" (save only),
  // "bucketUUID" and "computerUUID".
  static constexpr const char* kBucketWasModifiedNotification = "bucketWasModified";

  // A new set: no ignored paths, no exclude rules, no vault fields, no
  // deletion date, all three flags false.
  Bucket(std::shared_ptr<Target> target, std::string bucketUUID, std::string bucketName,
         std::string computerUUID, std::string localPath, std::optional<std::string> localMountPoint,
         uint32_t storageType);
  // Every field; the ignored paths are taken in the given order.
  Bucket(std::shared_ptr<Target> target, std::string bucketUUID, std::string bucketName,
         std::string computerUUID, std::string localPath, std::optional<std::string> localMountPoint,
         uint32_t storageType, std::vector<std::string> ignoredRelativePaths, BucketExcludeSet excludeSet,
         std::optional<std::string> vaultName, std::optional<Date> vaultCreatedDate,
         std::optional<Date> plistDeletedDate, bool skipDuringBackup,
         bool excludeItemsWithTimeMachineExcludeMetadataFlag, bool skipIfNotMounted);

  // The plist form for the given target; cannot fail (absent keys take their
  // defaults; absent strings read as "").
  static std::shared_ptr<Bucket> createWithPlist(std::shared_ptr<Target> target, const DictNode& plist);
  // The stream form; null with the first failing reader's error (the
  // target's, the Data field's, or the XML reader's: empty XML fails).
  static std::shared_ptr<Bucket> createWithBufferedInputStream(BufferedInputStream& in, Error* error);

  // ---- desktop-only class operations ----

  // The live sets of a computer, sorted by name ignoring case. Sets whose
  // plist fails with code -23 or -2 are logged and skipped; any other
  // failure ends the call with its error.
  static std::optional<std::vector<std::shared_ptr<Bucket>>> bucketsWithTarget(
      const std::shared_ptr<Target>& target, const std::string& computerUUID,
      bool rewriteUnencryptedPlists, TargetConnectionDelegate* delegate,
      BucketActivityListener* activityListener, Error* error);
  static std::optional<std::vector<std::string>> bucketUUIDsWithTarget(const std::shared_ptr<Target>& target,
                                                                       const std::string& computerUUID,
                                                                       TargetConnectionDelegate* delegate,
                                                                       Error* error);
  // The deleted sets, sorted the same way; any failure ends the call.
  static std::optional<std::vector<std::shared_ptr<Bucket>>> deletedBucketsWithTarget(
      const std::shared_ptr<Target>& target, const std::string& computerUUID,
      TargetConnectionDelegate* delegate, Error* error);
  // One live set through the given connection. A plist that is not XML
  // fails with -23 "%@ %@ not valid XML". With rewriteUnencryptedPlists a
  // plain stored plist is saved again at once (encrypted).
  static std::shared_ptr<Bucket> bucketWithTarget(const std::shared_ptr<Target>& target,
                                                  TargetFileConnection& connection,
                                                  const std::string& computerUUID,
                                                  const std::string& bucketUUID,
                                                  bool rewriteUnencryptedPlists,
                                                  TargetConnectionDelegate* delegate, Error* error);

  // The stored form's plaintext: the bytes after "encrypted" decrypted with
  // the envelope's encryptor, or the bytes themselves (shorter than 9 bytes,
  // or another beginning).
  static std::optional<Data> plistDataFromStoredData(const std::shared_ptr<Target>& target,
                                                     const std::string& computerUUID, const Data& stored,
                                                     TargetConnectionDelegate* delegate, bool* wasEncrypted,
                                                     Error* error);

  // ---- fields ----

  const std::shared_ptr<Target>& target() const { return target_; }
  const std::string& bucketUUID() const { return bucketUUID_; }
  const std::string& bucketName() const { return bucketName_; }
  const std::string& computerUUID() const { return computerUUID_; }
  const std::string& localPath() const { return localPath_; }
  const std::optional<std::string>& localMountPoint() const { return localMountPoint_; }
  uint32_t storageType() const { return storageType_; }
  // The paths as a set.
  std::set<std::string> ignoredRelativePaths() const;
  // In their kept order: shorter first, equal lengths by plain comparison.
  const std::vector<std::string>& orderedIgnoredRelativePaths() const { return ignoredRelativePaths_; }
  const BucketExcludeSet& bucketExcludeSet() const { return excludeSet_; }
  BucketExcludeSet& bucketExcludeSet() { return excludeSet_; }
  const std::optional<std::string>& vaultName() const { return vaultName_; }
  const std::optional<Date>& vaultCreatedDate() const { return vaultCreatedDate_; }
  const std::optional<Date>& plistDeletedDate() const { return plistDeletedDate_; }
  bool skipDuringBackup() const { return skipDuringBackup_; }
  bool excludeItemsWithTimeMachineExcludeMetadataFlag() const {
    return excludeItemsWithTimeMachineExcludeMetadataFlag_;
  }
  bool skipIfNotMounted() const { return skipIfNotMounted_; }

  void setExcludeItemsWithTimeMachineExcludeMetadataFlag(bool v) {
    excludeItemsWithTimeMachineExcludeMetadataFlag_ = v;
  }
  void setSkipIfNotMounted(bool v) { skipIfNotMounted_ = v; }
  // The order is re-established only by the next ignore operation or load.
  void setIgnoredRelativePaths(const std::set<std::string>& paths);

  // ---- forms ----

  std::shared_ptr<DictNode> toPlist() const;
  Data toXMLData() const;
  bool writeTo(BufferedOutputStream& out, Error* error) const;
  void writeTo(Data& data) const;

  // ---- desktop-only operations (every false comes with an error) ----

  // Encrypts the plist and stores it in "buckets", or in "deletedbuckets"
  // when plistDeletedDate is set.
  bool saveWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error);
  // Removes the plist, the set's "bucketdata" folder and its two pack sets.
  bool deleteWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error);
  bool destroy(Error* error);
  bool undelete(Error* error);
  bool attachToPath(const std::string& path, Error* error);
  bool detach(Error* error);
  bool updateLocalMountPointWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error);

  // 0 left out, 1 backed up entirely, -1 backed up with something below it
  // left out.
  int32_t stateForPath(const std::string& path, bool ignoreExcludes) const;
  // The path must begin with localPath, else -1 "thePath must start with
  // localPath" (ignore) or "thePath must be subset of localPath" (unignore
  // and ignore-all-but); local listings' failures are returned.
  bool ignorePath(const std::string& path, Error* error);
  bool unignorePath(const std::string& path, Error* error);
  // Ignores everything but the path: walking from localPath down to the
  // path's parent (entries outside localPath are never ignored).
  bool ignoreAllButPath(const std::string& path, Error* error);

  // "<Bucket %@: %@ (%lu ignored path%@)>"
  std::string description() const;

 private:
  static std::shared_ptr<Bucket> bucketFromPlistData(const std::shared_ptr<Target>& target,
                                                     const std::string& computerUUID,
                                                     const std::string& bucketUUID, const Data& plistData,
                                                     Error* error);
  void sortIgnoredRelativePaths();

  std::shared_ptr<Target> target_;
  std::string bucketUUID_;
  std::string bucketName_;
  std::string computerUUID_;
  std::string localPath_;
  std::optional<std::string> localMountPoint_;
  uint32_t storageType_;
  std::vector<std::string> ignoredRelativePaths_;
  BucketExcludeSet excludeSet_;
  std::optional<std::string> vaultName_;
  std::optional<Date> vaultCreatedDate_;
  std::optional<Date> plistDeletedDate_;
  bool skipDuringBackup_ = false;
  bool excludeItemsWithTimeMachineExcludeMetadataFlag_ = false;
  bool skipIfNotMounted_ = false;
};
