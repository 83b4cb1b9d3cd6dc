/*
 * Converts a file-system tree between its binary record and memory, and answers questions about
 * its entries. Reading takes the header, the compression types, the metadata and then the entry
 * maps; the version in the header decides which optional parts are present. The fields carry no
 * tags, so the order of the read calls is the format, and toData() has to follow the same order.
 * Present and missing children live in two separate maps, and the lookups below each consult only
 * one of them.
 */
#include "repo/Tree.h"

#include <cctype>

#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/ErrorCodes.h"
#include "repo/BlobKeyIO.h"
#include "repo/TreeFormat.h"

namespace {

// The decimal number at the start of the text (white space skipped, an
// optional sign); 0 when there is none.
int32_t leadingInteger(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  // The sign is consumed whether it is plus or minus. Digits are then taken up to the first other
  // character: "022" and "22x" both give 22, "-3" gives -3 and "x" gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int32_t v = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

}  // namespace

const char* Tree::errorDomain() { return "TreeErrorDomain"; }

bool Tree::readHeader(BufferedInputStream& is, Error* error) {
  uint8_t bytes[TreeFormat::kHeaderLength];
  if (!is.readExactly(TreeFormat::kHeaderLength, bytes, error)) return false;
  bool ascii = true;
  for (uint8_t b : bytes) ascii = ascii && b < 0x80;
  std::optional<std::string> text;
  // With any byte of 0x80 or above the text stays unset, so the header is rejected and the error
  // message carries no raw bytes.
  if (ascii) text.emplace(reinterpret_cast<const char*>(bytes), TreeFormat::kHeaderLength);
  if (!text || text->compare(0, TreeFormat::kHeaderPrefixLength, TreeFormat::kHeaderPrefix) != 0) {
    setError(error, Error::make(errorDomain(), -3, "invalid Tree header: %@", text));
    return false;
  }
  int32_t version = leadingInteger(text->substr(TreeFormat::kHeaderPrefixLength));
  if (version < TreeFormat::kOldestVersion) {
    setError(error, Error::make(errorDomain(), -3, "invalid Tree header: %@", text));
    return false;
  }
  if (version == TreeFormat::kRejectedVersion) {
    setError(error, Error::make(errorDomain(), -3, "invalid Tree version %d", version));
    return false;
  }
  // Set only once the header has passed every test; readEntries() hands it to each node, whose
  // layout depends on it.
  treeVersion_ = version;
  return true;
}

bool Tree::readEntries(BufferedInputStream& is, NodeMap& into, Error* error) {
  uint32_t count;
  if (!IntegerIO::readUInt32(&count, is, error)) return false;
  auto remaining = is.remainingLength();
  // Rejects a damaged count before the loop starts. Dividing the bytes left cannot overflow, as
  // multiplying the count might: if an entry took at least 50 bytes, 1000 bytes left would allow
  // 20 entries and 21 would fail. When the stream cannot tell its remaining length, a false count
  // is noticed only when a read fails.
  if (remaining && count > *remaining / TreeFormat::kMinimumEntryLength) {
    setError(error, Error::make(errorDomain(), kErrorAbsurdLength, "absurd node count %u with %qu bytes left", count,
                                *remaining));
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::optional<std::string> name;
    if (!StringIO::read(&name, is, error)) return false;
    // The string format can express an absent string, which cannot serve as a map key.
    if (!name) {
      setError(error, Error::make(errorDomain(), -1, "nodeName is nil!"));
      return false;
    }
    auto node = Node::createWithInputStream(is, treeVersion_, error);
    if (!node) return false;
    // A repeated name replaces the earlier node, so the map can end up smaller than count.
    into[*name] = std::move(node);
  }
  return true;
}

// A failure at any step returns null and drops the half-filled tree, so callers never see a
// partial one.
std::shared_ptr<Tree> Tree::createWithBufferedInputStream(BufferedInputStream& is, Error* error) {
  auto t = std::make_shared<Tree>();
  if (!t->readHeader(is, error)) return nullptr;
  const int32_t v = t->treeVersion_;
  // Both types stand ahead of the two blob keys in the record, so they are held here until each
  // key is read.
  int32_t types[2];  // xattrs, ACL
  if (!Node::readCompressionTypes(is, v, types, 2, error)) return nullptr;
  // The chain stops at the first read that fails, leaving its error in place. Order, width and
  // signedness must match the writes in toData(), because one wrong width would shift every later
  // field.
  if (!BlobKeyIO::read(&t->xattrsBlobKey_, is, v, types[0], error) ||
      !IntegerIO::readUInt64(&t->xattrsSize_, is, error) ||
      !BlobKeyIO::read(&t->aclBlobKey_, is, v, types[1], error) || !IntegerIO::readInt32(&t->uid_, is, error) ||
      !IntegerIO::readInt32(&t->gid_, is, error) || !IntegerIO::readInt32(&t->mode_, is, error) ||
      !IntegerIO::readInt64(&t->mtime_sec_, is, error) || !IntegerIO::readInt64(&t->mtime_nsec_, is, error) ||
      !IntegerIO::readInt64(&t->flags_, is, error) || !IntegerIO::readInt32(&t->finderFlags_, is, error) ||
      !IntegerIO::readInt32(&t->extendedFinderFlags_, is, error) || !IntegerIO::readInt32(&t->st_dev_, is, error) ||
      !IntegerIO::readInt32(&t->st_ino_, is, error) || !IntegerIO::readUInt32(&t->st_nlink_, is, error) ||
      !IntegerIO::readInt32(&t->st_rdev_, is, error) || !IntegerIO::readInt64(&t->ctime_sec_, is, error) ||
      !IntegerIO::readInt64(&t->ctime_nsec_, is, error) || !IntegerIO::readInt64(&t->st_blocks_, is, error) ||
      !IntegerIO::readUInt32(&t->st_blksize_, is, error)) {
    return nullptr;
  }
  // The null target drops the value, but its eight bytes must still be consumed to keep the
  // following fields aligned. toData() writes no such value.
  if (v >= TreeFormat::kFirstVersionWithObsoleteValue && v <= TreeFormat::kLastVersionWithObsoleteValue &&
      !IntegerIO::readUInt64(nullptr, is, error)) {
    return nullptr;
  }
  // For older records the creation time keeps the value that a new Tree has.
  if (v >= TreeFormat::kFirstVersionWithTreeCreateTime &&
      (!IntegerIO::readInt64(&t->createTime_sec_, is, error) ||
       !IntegerIO::readInt64(&t->createTime_nsec_, is, error))) {
    return nullptr;
  }
  // This map comes before the present nodes. In older records it is absent, and the first count
  // already belongs to nodes_.
  if (v >= TreeFormat::kFirstVersionWithMissingNodes && !t->readEntries(is, t->missingNodes_, error)) {
    return nullptr;
  }
  if (!t->readEntries(is, t->nodes_, error)) return nullptr;
  return t;
}

Data Tree::toData() const {
  Data d;
  // The current version is written, not treeVersion_, so a tree read from an older record is
  // converted and its bytes need not match the ones it came from.
  std::string header = stringWithFormat(TreeFormat::kHeaderFormat, TreeFormat::kCurrentVersion);
  d.insert(d.end(), header.begin(), header.end());
  // The type is written even without a key, since the reader expects both slots.
  IntegerIO::writeInt32(xattrsBlobKey_ ? xattrsBlobKey_->compressionType() : kCompressionTypeNone, d);
  IntegerIO::writeInt32(aclBlobKey_ ? aclBlobKey_->compressionType() : kCompressionTypeNone, d);
  BlobKeyIO::write(xattrsBlobKey_, d);
  IntegerIO::writeUInt64(xattrsSize_, d);
  BlobKeyIO::write(aclBlobKey_, d);
  IntegerIO::writeInt32(uid_, d);
  IntegerIO::writeInt32(gid_, d);
  IntegerIO::writeInt32(mode_, d);
  IntegerIO::writeInt64(mtime_sec_, d);
  IntegerIO::writeInt64(mtime_nsec_, d);
  IntegerIO::writeInt64(flags_, d);
  IntegerIO::writeInt32(finderFlags_, d);
  IntegerIO::writeInt32(extendedFinderFlags_, d);
  IntegerIO::writeInt32(st_dev_, d);
  IntegerIO::writeInt32(st_ino_, d);
  IntegerIO::writeUInt32(st_nlink_, d);
  IntegerIO::writeInt32(st_rdev_, d);
  IntegerIO::writeInt64(ctime_sec_, d);
  IntegerIO::writeInt64(ctime_nsec_, d);
  IntegerIO::writeInt64(st_blocks_, d);
  IntegerIO::writeUInt32(st_blksize_, d);
  IntegerIO::writeInt64(createTime_sec_, d);
  IntegerIO::writeInt64(createTime_nsec_, d);
  // std::map keeps names in ascending byte order, which is the order the
  // entries are written in.
  for (const NodeMap* map : {&missingNodes_, &nodes_}) {
    // missingNodes_ goes first, as the reader expects, and an empty map still writes its count of
    // 0.
    IntegerIO::writeUInt32(static_cast<uint32_t>(map->size()), d);
    for (const auto& [name, node] : *map) {
      StringIO::write(name, d);
      node->writeToData(d);
    }
  }
  return d;
}

std::vector<std::string> Tree::childNodeNames() const {
  std::vector<std::string> names;
  names.reserve(nodes_.size());
  for (const auto& entry : nodes_) names.push_back(entry.first);
  return names;
}

// A name recorded only as missing gives null here; missingChildNodeWithName() finds it.
std::shared_ptr<Node> Tree::childNodeWithName(const std::string& name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : it->second;
}

bool Tree::containsNodeNamed(const std::string& name) const { return nodes_.count(name) != 0; }

std::vector<std::string> Tree::missingChildNodeNames() const {
  std::vector<std::string> names;
  names.reserve(missingNodes_.size());
  for (const auto& entry : missingNodes_) names.push_back(entry.first);
  return names;
}

std::shared_ptr<Node> Tree::missingChildNodeWithName(const std::string& name) const {
  auto it = missingNodes_.find(name);
  return it == missingNodes_.end() ? nullptr : it->second;
}

// Erasing a name that is not there does nothing.
void Tree::removeMissingChildNodeWithName(const std::string& name) { missingNodes_.erase(name); }

// The tree's own missing entries settle the answer at once; otherwise a child counts only if it is
// a tree that reports missing items itself.
bool Tree::containsMissingItems() const {
  if (!missingNodes_.empty()) return true;
  for (const auto& entry : nodes_) {
    if (entry.second->isTree() && entry.second->treeContainsMissingItems()) return true;
  }
  return false;
}

// Missing nodes and the ACL are left out. With 100 bytes of extended attributes and nodes of 2000
// and 300 bytes the result is 2400.
uint64_t Tree::aggregateUncompressedDataSize() const {
  uint64_t total = xattrsSize_;
  for (const auto& entry : nodes_) total += entry.second->uncompressedDataSize();
  return total;
}

namespace {
// Both maps are sorted by name, so walking them in step pairs equal names, and the size test keeps
// ib from running past its end. Nodes are compared by content, since comparing the shared pointers
// would only compare addresses.
bool mapsEqual(const Tree::NodeMap& a, const Tree::NodeMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ia->second->isEqual(*ib->second)) return false;
  }
  return true;
}
}  // namespace

bool Tree::isEqual(const Tree& o) const {
  // The version takes part, so a tree read from an older record differs from its converted copy
  // even when all other fields agree.
  return treeVersion_ == o.treeVersion_ && xattrsBlobKey_ == o.xattrsBlobKey_ && xattrsSize_ == o.xattrsSize_ &&
         aclBlobKey_ == o.aclBlobKey_ && uid_ == o.uid_ && gid_ == o.gid_ && mode_ == o.mode_ &&
         mtime_sec_ == o.mtime_sec_ && mtime_nsec_ == o.mtime_nsec_ && flags_ == o.flags_ &&
         finderFlags_ == o.finderFlags_ && extendedFinderFlags_ == o.extendedFinderFlags_ && st_dev_ == o.st_dev_ &&
         st_ino_ == o.st_ino_ && st_nlink_ == o.st_nlink_ && st_rdev_ == o.st_rdev_ && ctime_sec_ == o.ctime_sec_ &&
         ctime_nsec_ == o.ctime_nsec_ && createTime_sec_ == o.createTime_sec_ &&
         createTime_nsec_ == o.createTime_nsec_ && st_blocks_ == o.st_blocks_ && st_blksize_ == o.st_blksize_ &&
         mapsEqual(missingNodes_, o.missingNodes_) && mapsEqual(nodes_, o.nodes_);
}

// Agrees with isEqual(), as equal trees have the same entry count and version. Unequal trees may
// collide: 12 entries at version 22 and 11 at version 23 both give 34.
size_t Tree::hash() const { return nodes_.size() + static_cast<size_t>(treeVersion_); }
