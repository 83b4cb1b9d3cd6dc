/*
 * Builds folder entries in memory and converts them to and from their binary record.
 * createWithInputStream fills an empty node field by field, letting the tree version decide which
 * fields exist, while writeToData emits the current layout only. The two must agree on field
 * order, because the record carries no field names or offsets: one read too many or too few shifts
 * everything after it. Compression types sit ahead of the keys in the record, so they are read
 * first and handed to BlobKeyIO with each key. isEqual and hash then compare finished nodes.
 */
#include "repo/Node.h"

#include <cassert>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/ErrorCodes.h"
#include "repo/BlobKeyIO.h"
#include "repo/Tree.h"
#include "repo/TreeFormat.h"

// The initializers follow the order in which the header declares the members, not the parameter
// order, since C++ initializes members in declaration order anyway. Many neighbouring parameters
// share a type (uid, gid and mode, for instance), so two swapped arguments at a call still
// compile.
Node::Node(std::vector<BlobKey> dataBlobKeys, uint64_t uncompressedDataSize, std::optional<BlobKey> xattrsBlobKey,
           uint64_t xattrsSize, std::optional<BlobKey> aclBlobKey, int32_t uid, int32_t gid, int32_t mode,
           int64_t mtime_sec, int64_t mtime_nsec, int64_t flags, int32_t st_dev, int32_t st_ino, uint32_t st_nlink,
           int32_t st_rdev, int64_t ctime_sec, int64_t ctime_nsec, int64_t st_blocks, uint32_t st_blksize,
           int32_t finderFlags, int32_t extendedFinderFlags, std::optional<std::string> finderFileType,
           std::optional<std::string> finderFileCreator, int64_t createTime_sec, int64_t createTime_nsec,
           bool isFileExtensionHidden)
    : treeVersion_(TreeFormat::kCurrentVersion),
      isTree_(false),
      treeContainsMissingItems_(false),
      uncompressedDataSize_(uncompressedDataSize),
      dataBlobKeys_(std::move(dataBlobKeys)),
      xattrsBlobKey_(std::move(xattrsBlobKey)),
      xattrsSize_(xattrsSize),
      aclBlobKey_(std::move(aclBlobKey)),
      uid_(uid),
      gid_(gid),
      mode_(mode),
      mtime_sec_(mtime_sec),
      mtime_nsec_(mtime_nsec),
      flags_(flags),
      finderFlags_(finderFlags),
      extendedFinderFlags_(extendedFinderFlags),
      finderFileType_(std::move(finderFileType)),
      finderFileCreator_(std::move(finderFileCreator)),
      isFileExtensionHidden_(isFileExtensionHidden),
      st_dev_(st_dev),
      st_ino_(st_ino),
      st_nlink_(st_nlink),
      st_rdev_(st_rdev),
      ctime_sec_(ctime_sec),
      ctime_nsec_(ctime_nsec),
      createTime_sec_(createTime_sec),
      createTime_nsec_(createTime_nsec),
      st_blocks_(st_blocks),
      st_blksize_(st_blksize) {}

// Members not named here keep the initial values from the class definition, which is where the
// zero attributes and the absent xattrs and ACL keys come from.
Node::Node(BlobKey treeBlobKey, bool treeContainsMissingItems, uint64_t uncompressedDataSize)
    : treeVersion_(TreeFormat::kCurrentVersion),
      isTree_(true),
      treeContainsMissingItems_(treeContainsMissingItems),
      uncompressedDataSize_(uncompressedDataSize) {
  // The tree key is stored as the sole element of the data key list, so a subfolder is written by
  // the same loop as a file's blobs, and treeBlobKey finds it at index 0.
  dataBlobKeys_.push_back(std::move(treeBlobKey));
}

bool Node::readCompressionTypes(BufferedInputStream& is, int32_t treeVersion, int32_t* types, size_t count,
                                Error* error) {
  // Clearing first gives records from before the compression fields a defined result: for them
  // neither branch below runs and no bytes are consumed.
  for (size_t i = 0; i < count; ++i) types[i] = kCompressionTypeNone;
  // The newest layout must be tested first, because its versions also satisfy the second
  // condition. With the bounds given in the header, version 20 reads Int32 types, version 15 reads
  // Booleans and version 10 reads nothing.
  if (treeVersion >= TreeFormat::kFirstVersionWithCompressionTypes) {
    for (size_t i = 0; i < count; ++i) {
      if (!IntegerIO::readInt32(&types[i], is, error)) return false;
    }
  } else if (treeVersion >= TreeFormat::kFirstVersionWithCompressionFlags) {
    for (size_t i = 0; i < count; ++i) {
      bool compressed;
      if (!BooleanIO::read(&compressed, is, error)) return false;
      // The older flag says only whether the blob was compressed; gzip is the one type it can
      // stand for.
      types[i] = compressed ? kCompressionTypeGzip : kCompressionTypeNone;
    }
  }
  return true;
}

std::shared_ptr<Node> Node::createWithInputStream(BufferedInputStream& is, int32_t treeVersion, Error* error) {
  // The default constructor is private, so std::make_shared could not call it; the pointer is made
  // with new inside the class.
  std::shared_ptr<Node> n(new Node());
  // The node keeps the version of the record it came from. isEqual and hash use it, but
  // writeToData does not.
  n->treeVersion_ = treeVersion;
  if (!BooleanIO::read(&n->isTree_, is, error)) return nullptr;
  // The flag is read only when the version has it. For older records the && stops before the read,
  // and the member stays false.
  if (treeVersion >= TreeFormat::kFirstVersionWithMissingNodes &&
      !BooleanIO::read(&n->treeContainsMissingItems_, is, error)) {
    return nullptr;
  }
  int32_t types[3];  // data, xattrs, ACL
  if (!readCompressionTypes(is, treeVersion, types, 3, error)) return nullptr;

  int32_t keyCount;
  if (!IntegerIO::readInt32(&keyCount, is, error)) return nullptr;
  if (keyCount > 0) {
    auto remaining = is.remainingLength();
    // Each key needs at least the minimum length, so the quotient is the largest count that could
    // fit. If the minimum were 10 and 95 bytes were left, 95 / 10 gives 9: a count of 9 passes and
    // 10 is refused. When the stream can't tell its remaining length the test is skipped, and a
    // count that is too large ends in a failed key read instead.
    if (remaining && static_cast<uint64_t>(keyCount) > *remaining / TreeFormat::kMinimumDataKeyLength) {
      setError(error, Error::make(Tree::errorDomain(), kErrorAbsurdLength,
                                  "absurd data blob key count %d with %qu bytes left", keyCount, *remaining));
      return nullptr;
    }
    // The list grows as keys arrive: the count alone never sizes it.
    for (int32_t i = 0; i < keyCount; ++i) {
      std::optional<BlobKey> key;
      if (!BlobKeyIO::read(&key, is, treeVersion, types[0], error)) return nullptr;
      // A read can succeed and still yield no key. That is an error for a data key, whereas the
      // xattrs and ACL keys below may be absent and stay empty.
      if (!key) {
        setError(error, Error::make(Tree::errorDomain(), -1, "Node dataBlobKey is nil!"));
        return nullptr;
      }
      n->dataBlobKeys_.push_back(std::move(*key));
    }
  }
  if (!IntegerIO::readUInt64(&n->uncompressedDataSize_, is, error)) return nullptr;
  // Old records hold two more keys here. They are read into nothing, purely to move the stream on
  // to the xattrs key.
  if (treeVersion <= TreeFormat::kLastVersionWithObsoleteNodeKeys) {
    for (int i = 0; i < 2; ++i) {
      if (!BlobKeyIO::read(nullptr, is, treeVersion, kCompressionTypeNone, error)) return nullptr;
    }
  }
  // The || chain runs left to right and stops at the first failed read, so its order is the
  // record's order and must match writeToData. types[1] belongs to the xattrs key and types[2] to
  // the ACL key.
  if (!BlobKeyIO::read(&n->xattrsBlobKey_, is, treeVersion, types[1], error) ||
      !IntegerIO::readUInt64(&n->xattrsSize_, is, error) ||
      !BlobKeyIO::read(&n->aclBlobKey_, is, treeVersion, types[2], error) ||
      !IntegerIO::readInt32(&n->uid_, is, error) || !IntegerIO::readInt32(&n->gid_, is, error) ||
      !IntegerIO::readInt32(&n->mode_, is, error) || !IntegerIO::readInt64(&n->mtime_sec_, is, error) ||
      !IntegerIO::readInt64(&n->mtime_nsec_, is, error) || !IntegerIO::readInt64(&n->flags_, is, error) ||
      !IntegerIO::readInt32(&n->finderFlags_, is, error) ||
      !IntegerIO::readInt32(&n->extendedFinderFlags_, is, error) ||
      !StringIO::read(&n->finderFileType_, is, error) || !StringIO::read(&n->finderFileCreator_, is, error) ||
      !BooleanIO::read(&n->isFileExtensionHidden_, is, error) || !IntegerIO::readInt32(&n->st_dev_, is, error) ||
      !IntegerIO::readInt32(&n->st_ino_, is, error) || !IntegerIO::readUInt32(&n->st_nlink_, is, error) ||
      !IntegerIO::readInt32(&n->st_rdev_, is, error) || !IntegerIO::readInt64(&n->ctime_sec_, is, error) ||
      !IntegerIO::readInt64(&n->ctime_nsec_, is, error) || !IntegerIO::readInt64(&n->createTime_sec_, is, error) ||
      !IntegerIO::readInt64(&n->createTime_nsec_, is, error) || !IntegerIO::readInt64(&n->st_blocks_, is, error) ||
      !IntegerIO::readUInt32(&n->st_blksize_, is, error)) {
    return nullptr;
  }
  return n;
}

// A node read from an older record is written in the current layout, with Int32 compression types
// and the missing-items flag, and without the two obsolete keys.
void Node::writeToData(Data& to) const {
  // The record has one compression type for the whole data key list, so the first key speaks for
  // all of them; an empty list is written as uncompressed.
  int32_t dataCompression = dataBlobKeys_.empty() ? kCompressionTypeNone : dataBlobKeys_[0].compressionType();
  BooleanIO::write(isTree_, to);
  BooleanIO::write(treeContainsMissingItems_, to);
  IntegerIO::writeInt32(dataCompression, to);
  IntegerIO::writeInt32(xattrsBlobKey_ ? xattrsBlobKey_->compressionType() : kCompressionTypeNone, to);
  IntegerIO::writeInt32(aclBlobKey_ ? aclBlobKey_->compressionType() : kCompressionTypeNone, to);
  IntegerIO::writeInt32(static_cast<int32_t>(dataBlobKeys_.size()), to);
  for (const BlobKey& k : dataBlobKeys_) {
    // A key of another type would be read back with the first key's type, as nothing stored beside
    // the key itself tells them apart.
    assert(k.compressionType() == dataCompression && "all dataBlobKeys must have same compression type");
    BlobKeyIO::write(k, to);
  }
  // From here on the order mirrors the reads in createWithInputStream. A field added or moved on
  // one side needs the same change on the other, and a version test in the reader so that older
  // records still parse.
  IntegerIO::writeUInt64(uncompressedDataSize_, to);
  BlobKeyIO::write(xattrsBlobKey_, to);
  IntegerIO::writeUInt64(xattrsSize_, to);
  BlobKeyIO::write(aclBlobKey_, to);
  IntegerIO::writeInt32(uid_, to);
  IntegerIO::writeInt32(gid_, to);
  IntegerIO::writeInt32(mode_, to);
  IntegerIO::writeInt64(mtime_sec_, to);
  IntegerIO::writeInt64(mtime_nsec_, to);
  IntegerIO::writeInt64(flags_, to);
  IntegerIO::writeInt32(finderFlags_, to);
  IntegerIO::writeInt32(extendedFinderFlags_, to);
  StringIO::write(finderFileType_, to);
  StringIO::write(finderFileCreator_, to);
  BooleanIO::write(isFileExtensionHidden_, to);
  IntegerIO::writeInt32(st_dev_, to);
  IntegerIO::writeInt32(st_ino_, to);
  IntegerIO::writeUInt32(st_nlink_, to);
  IntegerIO::writeInt32(st_rdev_, to);
  IntegerIO::writeInt64(ctime_sec_, to);
  IntegerIO::writeInt64(ctime_nsec_, to);
  IntegerIO::writeInt64(createTime_sec_, to);
  IntegerIO::writeInt64(createTime_nsec_, to);
  IntegerIO::writeInt64(st_blocks_, to);
  IntegerIO::writeUInt32(st_blksize_, to);
}

// The result can be empty only for a node read from a record with no data keys; the subfolder
// constructor stores one every time.
std::optional<BlobKey> Node::treeBlobKey() const {
  assert(isTree_ && "must be a Tree");
  if (dataBlobKeys_.empty()) return std::nullopt;
  return dataBlobKeys_[0];
}

// treeVersion_ takes part, so a node read from a version 18 record differs from a version 22 node
// even when all their attributes match.
bool Node::isEqual(const Node& o) const {
  return treeVersion_ == o.treeVersion_ && isTree_ == o.isTree_ && uncompressedDataSize_ == o.uncompressedDataSize_ &&
         dataBlobKeys_ == o.dataBlobKeys_ && xattrsBlobKey_ == o.xattrsBlobKey_ && xattrsSize_ == o.xattrsSize_ &&
         aclBlobKey_ == o.aclBlobKey_ && uid_ == o.uid_ && gid_ == o.gid_ && mode_ == o.mode_ &&
         mtime_sec_ == o.mtime_sec_ && mtime_nsec_ == o.mtime_nsec_ && flags_ == o.flags_ &&
         finderFlags_ == o.finderFlags_ && extendedFinderFlags_ == o.extendedFinderFlags_ &&
         finderFileType_ == o.finderFileType_ && finderFileCreator_ == o.finderFileCreator_ &&
         st_dev_ == o.st_dev_ && st_ino_ == o.st_ino_ && st_nlink_ == o.st_nlink_ && st_rdev_ == o.st_rdev_ &&
         ctime_sec_ == o.ctime_sec_ && ctime_nsec_ == o.ctime_nsec_ && createTime_sec_ == o.createTime_sec_ &&
         createTime_nsec_ == o.createTime_nsec_ && st_blocks_ == o.st_blocks_ && st_blksize_ == o.st_blksize_;
}

// Key order matters. Two keys hashing to 5 and 7 in a version 22 node give 2, then 2 * 31 + 5 =
// 67, then 67 * 31 + 7 = 2084, and finally 2106. Both inputs are also compared by isEqual.
size_t Node::hash() const {
  size_t h = dataBlobKeys_.size();
  for (const BlobKey& k : dataBlobKeys_) h = h * 31 + k.hash();
  return h + static_cast<size_t>(treeVersion_);
}
