#pragma once
// The record of one backup run of one backup set: author, comment, the
// previous commit's key, the root tree's key, the backed-up folder's
// location, the creation date, the files that failed, two state flags, the
// backup set's XML property list at that time and the writing program's
// version. Commits chain from the head through their parents.
//
// Immutable once built; may be shared for reading. Errors are in
// "CommitErrorDomain": -20 "invalid header %@", -3 "invalid Commit version
// %d", -28 for a count larger than the remaining bytes could hold; short
// input gives the stream's error and bad SHA-1 texts BlobKey's errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Date.h"
#include "repo/BlobKey.h"
#include "repo/CommitFailedFile.h"

class Commit {
 public:
  static const char* errorDomain();

  // Reads one record; null with the error on any failure.
  static std::shared_ptr<Commit> createWithBufferedInputStream(BufferedInputStream& is, Error* error);

  // The writer's constructor: commitVersion 12, computer derived from the
  // location.
  Commit(std::optional<std::string> author, std::optional<std::string> comment,
         std::optional<BlobKey> parentCommitBlobKey, BlobKey treeBlobKey, std::optional<std::string> location,
         std::optional<Date> creationDate, std::optional<std::vector<CommitFailedFile>> commitFailedFiles,
         bool hasMissingNodes, bool isComplete, std::optional<Data> bucketXMLData,
         std::optional<std::string> kivVersion);
  // Every stored field of `other` with another parent; commitVersion 0.
  Commit(const Commit& other, std::optional<BlobKey> parentCommitBlobKey);

  // Reads and checks the 10-byte header and sets commitVersion.
  bool readHeader(BufferedInputStream& is, Error* error);
  // The version-12 record.
  Data toData() const;

  int32_t commitVersion() const { return commitVersion_; }
  const std::optional<std::string>& author() const { return author_; }
  const std::optional<std::string>& comment() const { return comment_; }
  const std::optional<BlobKey>& parentCommitBlobKey() const { return parentCommitBlobKey_; }
  const BlobKey& treeBlobKey() const { return *treeBlobKey_; }
  const std::optional<std::string>& location() const { return location_; }
  // The percent-unescaped host part of a "file://<computer>/..." location;
  // "" when the location has no such form.
  const std::string& computer() const { return computer_; }
  const std::optional<Date>& creationDate() const { return creationDate_; }
  // Absent for version-2 records.
  const std::optional<std::vector<CommitFailedFile>>& commitFailedFiles() const { return commitFailedFiles_; }
  bool hasMissingNodes() const { return hasMissingNodes_; }
  bool isComplete() const { return isComplete_; }
  const std::optional<Data>& bucketXMLData() const { return bucketXMLData_; }
  const std::optional<std::string>& kivVersion() const { return kivVersion_; }

  // "<Commit: created=%@ tree=%@ parent=%@ complete=%@ missingnodes=%@>"
  std::string description() const;
  // The creation date in the medium date and short time styles of the
  // user's locale, plus " (in progress)" for an incomplete commit.
  std::string displayDescription() const;

  // The computer name of a location (see computer()).
  static std::string computerFromLocation(const std::optional<std::string>& location);

 private:
  Commit() = default;

  int32_t commitVersion_ = 0;
  std::optional<std::string> author_;
  std::optional<std::string> comment_;
  std::optional<BlobKey> parentCommitBlobKey_;
  std::optional<BlobKey> treeBlobKey_;  // always set once built
  std::optional<std::string> location_;
  std::string computer_;
  std::optional<Date> creationDate_;
  std::optional<std::vector<CommitFailedFile>> commitFailedFiles_;
  bool hasMissingNodes_ = false;
  bool isComplete_ = true;
  std::optional<Data> bucketXMLData_;
  std::optional<std::string> kivVersion_;
};
