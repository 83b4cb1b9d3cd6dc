/*
 * Carries a restore's parameters over a stream as a run of fields with no markers between them, so
 * writeTo and create must handle the same fields in the same order and integer widths. Values
 * enter through the public constructor on the writing side, or through create, which fills a blank
 * object field by field and hands it out only after the last check. A change to one side needs the
 * matching change to the other.
 */
#include "restore/lib/RetrieverParamSet.h"

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DateIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "repo/BlobKeyIO.h"

namespace {

// Commit keys are always read in the full layout.
constexpr int32_t kCommitKeyTreeVersion = 22;

const char* errorDomain() { return "RetrieverParamSetErrorDomain"; }

// A present key is required where the record names a commit or a tree.
bool requireKey(const std::optional<BlobKey>& key, const char* what, Error* error) {
  // A read can succeed and still leave the key empty. The accessors dereference it unchecked, so
  // an absent key has to stop here.
  if (key) return true;
  setError(error, Error::make(errorDomain(), -1, "missing %s key", what));
  return false;
}

}  // namespace

RetrieverParamSet::RetrieverParamSet(std::shared_ptr<Bucket> bucket, BlobKey commitBlobKey,
                                     std::string rootItemName, int32_t treeVersion,
                                     BlobKey treeBlobKey, std::optional<std::string> nodeName,
                                     uint32_t targetUID, uint32_t targetGID, bool useTargetUIDAndGID,
                                     std::string destinationPath, uint32_t logLevel)
    : bucket_(std::move(bucket)),
      commitBlobKey_(std::move(commitBlobKey)),
      rootItemName_(std::move(rootItemName)),
      treeVersion_(treeVersion),
      treeBlobKey_(std::move(treeBlobKey)),
      nodeName_(std::move(nodeName)),
      targetUID_(targetUID),
      targetGID_(targetGID),
      useTargetUIDAndGID_(useTargetUIDAndGID),
      destinationPath_(std::move(destinationPath)),
      logLevel_(logLevel) {}

std::shared_ptr<RetrieverParamSet> RetrieverParamSet::create(BufferedInputStream& bis, Error* error) {
  // std::make_shared could not reach the private default constructor.
  std::shared_ptr<RetrieverParamSet> ps(new RetrieverParamSet());
  ps->bucket_ = Bucket::createWithBufferedInputStream(bis, error);
  if (!ps->bucket_) return nullptr;
  // The record holds no version or compression type for this key, so both are fixed here.
  if (!BlobKeyIO::read(&ps->commitBlobKey_, bis, kCommitKeyTreeVersion, 0, error)) return nullptr;
  if (!requireKey(ps->commitBlobKey_, "commit", error)) return nullptr;
  std::optional<std::string> rootItemName;
  if (!StringIO::read(&rootItemName, bis, error)) return nullptr;
  // An absent name becomes an empty string, whereas nodeName_ below stays optional because its
  // absence has a meaning.
  ps->rootItemName_ = rootItemName.value_or("");
  int32_t treeVersion = 0, compressionType = 0;
  // The left-to-right order of || matters: both integers must be filled before the third call uses
  // them to parse the key.
  if (!IntegerIO::readInt32(&treeVersion, bis, error) ||
      !IntegerIO::readInt32(&compressionType, bis, error) ||
      !BlobKeyIO::read(&ps->treeBlobKey_, bis, treeVersion, compressionType, error)) {
    return nullptr;
  }
  if (!requireKey(ps->treeBlobKey_, "tree", error)) return nullptr;
  if (!StringIO::read(&ps->nodeName_, bis, error)) return nullptr;
  int64_t uid = 0, gid = 0;
  if (!IntegerIO::readInt64(&uid, bis, error) || !IntegerIO::readInt64(&gid, bis, error)) return nullptr;
  // Undoes the widening in writeTo: 4294967294 travels as a positive Int64 and comes back
  // unchanged.
  ps->targetUID_ = static_cast<uint32_t>(uid);
  ps->targetGID_ = static_cast<uint32_t>(gid);
  std::optional<std::string> destination;
  if (!BooleanIO::read(&ps->useTargetUIDAndGID_, bis, error) ||
      !StringIO::read(&destination, bis, error) || !IntegerIO::readUInt32(&ps->logLevel_, bis, error)) {
    return nullptr;
  }
  // Absent and empty are refused alike, once the whole record has been consumed.
  if (!destination || destination->empty()) {
    setError(error, Error::make(errorDomain(), -1, "missing destination path"));
    return nullptr;
  }
  ps->destinationPath_ = *destination;
  return ps;
}

bool RetrieverParamSet::writeTo(BufferedOutputStream& bos, Error* error) const {
  // Needs a non-null bucket_. The keys hold a value in every finished object, since the
  // constructor takes them by value and create refuses absent ones.
  if (!bucket_->writeTo(bos, error) || !BlobKeyIO::write(commitBlobKey_, bos, error) ||
      !StringIO::write(rootItemName_, bos, error) || !IntegerIO::writeInt32(treeVersion_, bos, error) ||
      !IntegerIO::writeInt32(treeBlobKey_->compressionType(), bos, error)) {
    return false;
  }
  // The reader takes the tree key in the layout of the record's tree
  // version: below 14 the SHA-1 alone, from 14 also the stretched-key flag,
  // from 17 the full record.
  if (treeVersion_ >= 17) {
    if (!BlobKeyIO::write(treeBlobKey_, bos, error)) return false;
  } else {
    if (!StringIO::write(treeBlobKey_->sha1(), bos, error)) return false;
    // Version 15 adds the flag after the SHA-1; for version 12 the && stops before the write,
    // which is not a failure.
    if (treeVersion_ >= 14 && !BooleanIO::write(treeBlobKey_->stretchEncryptionKey(), bos, error)) return false;
  }
  return StringIO::write(nodeName_, bos, error) &&
         IntegerIO::writeInt64(static_cast<int64_t>(targetUID_), bos, error) &&
         IntegerIO::writeInt64(static_cast<int64_t>(targetGID_), bos, error) &&
         BooleanIO::write(useTargetUIDAndGID_, bos, error) &&
         StringIO::write(destinationPath_, bos, error) && IntegerIO::writeUInt32(logLevel_, bos, error);
}
