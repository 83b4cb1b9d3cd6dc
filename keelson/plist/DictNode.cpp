#include "keelson/plist/DictNode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/FileInputStream.h"
#include "keelson/io/Streams.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BinaryPListReader.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/plist/XMLPListReader.h"
#include "keelson/plist/XMLPListWriter.h"
#include "keelson/shared/Log.h"

DictNode::DictNode(Map dict, std::vector<std::string> orderedKeys)
    : dict_(std::move(dict)), orderedKeys_(std::move(orderedKeys)) {}

DictNode::DictNode(const DictNode& other) : PListNode(other), orderedKeys_(other.orderedKeys_) {
  for (const auto& [key, node] : other.dict_) dict_.emplace(key, node ? node->copy() : nullptr);
}

DictNode& DictNode::operator=(const DictNode& other) {
  if (this != &other) {
    DictNode copied(other);
    dict_ = std::move(copied.dict_);
    orderedKeys_ = std::move(copied.orderedKeys_);
  }
  return *this;
}

namespace {

// A property list of settings or of a bundle is a few kilobytes; a larger
// file is refused unread.
constexpr uint64_t kMaxXMLFileSize = 1024 * 1024;

// The whole file, read without following a symbolic link at the path and
// without blocking on a FIFO or a device: only a regular file of at most
// kMaxXMLFileSize bytes is read, and never more than that.
std::optional<Data> readWholeFile(const std::string& path, Error* error) {
  auto fail = [&](int err) -> std::optional<Data> {
    VTLogError("open(%@) error %d: %s", path, err, strerror(err));
    setError(error, Error::make("UnixErrorDomain", err, "%@: %s", path, strerror(err)));
    return std::nullopt;
  };
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > kMaxXMLFileSize) err = EFBIG;
  Data data;
  if (!err) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < data.size()) {
      ssize_t n = read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    data.resize(have);
  }
  close(fd);
  if (err) return fail(err);
  return data;
}

}  // namespace

std::shared_ptr<DictNode> DictNode::dictNodeWithXMLData(const Data& data, Error* error) {
  XMLPListReader reader(data);
  return reader.read(error);
}

std::shared_ptr<DictNode> DictNode::dictNodeWithContentsOfXMLFile(const std::string& path, Error* error) {
  std::optional<Data> data = readWholeFile(path, error);
  if (!data) return nullptr;
  Error parseError;
  std::shared_ptr<DictNode> node = dictNodeWithXMLData(*data, &parseError);
  if (!node) {
    setError(error, Error::make(kErrorDomain, -1, "error parsing %@: %@", path, parseError.description()));
  }
  return node;
}

std::shared_ptr<DictNode> DictNode::dictNodeWithBinaryData(const Data& data, Error* error) {
  auto is = std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(data, "DictNode"));
  return BinaryPListReader::createWithStream(is)->read(error);
}

std::shared_ptr<DictNode> DictNode::dictNodeWithContentsOfBinaryFile(const std::string& path, Error* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int err = errno;
    VTLogError("lstat(%@) error %d: %s", path, err, strerror(err));
    setError(error, Error::make("UnixErrorDomain", err, "%@: %s", path, strerror(err)));
    return nullptr;
  }
  auto is = std::make_shared<BufferedInputStream>(
      std::make_shared<FileInputStream>(path, 0, static_cast<uint64_t>(st.st_size)));
  return BinaryPListReader::createWithStream(is)->read(error);
}

std::shared_ptr<PListNode> DictNode::copy() const { return std::make_shared<DictNode>(*this); }

bool DictNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const DictNode*>(&other);
  return o && isEqualToDictNode(*o);
}

bool DictNode::isEqualToDictNode(const DictNode& other) const {
  if (orderedKeys_ != other.orderedKeys_ || dict_.size() != other.dict_.size()) return false;
  for (const auto& [key, node] : dict_) {
    auto it = other.dict_.find(key);
    if (it == other.dict_.end() || !plistNodesEqual(node, it->second)) return false;
  }
  return true;
}

size_t DictNode::hash() const {
  std::hash<std::string> hashKey;
  size_t mapHash = 0;  // independent of the map's iteration order
  for (const auto& [key, node] : dict_) mapHash += hashKey(key) ^ (node ? node->hash() : 0);
  size_t listHash = orderedKeys_.size();
  for (const auto& key : orderedKeys_) listHash = listHash * 31 + hashKey(key);
  return 31 * mapHash + listHash + 961;
}

std::string DictNode::description() const {
  std::string s = "<DictNode {";
  for (const auto& key : orderedKeys_) {
    auto it = dict_.find(key);
    s += key + " = " + (it != dict_.end() && it->second ? it->second->description() : "(null)") + "; ";
  }
  return s + "}>";
}

std::vector<std::string> DictNode::keySet() const {
  std::vector<std::string> keys;
  keys.reserve(dict_.size());
  for (const auto& entry : dict_) keys.push_back(entry.first);
  return keys;
}

std::vector<std::shared_ptr<PListNode>> DictNode::values() const {
  std::vector<std::shared_ptr<PListNode>> nodes;
  nodes.reserve(dict_.size());
  for (const auto& entry : dict_) nodes.push_back(entry.second);
  return nodes;
}

int32_t DictNode::nodeTypeForKey(const std::string& key) const {
  auto node = nodeForKey(key);
  return node ? node->type() : 0;
}

std::shared_ptr<PListNode> DictNode::nodeForKey(const std::string& key) const {
  auto it = dict_.find(key);
  return it == dict_.end() ? nullptr : it->second;
}

std::shared_ptr<ArrayNode> DictNode::arrayNodeForKey(const std::string& key) const {
  return std::dynamic_pointer_cast<ArrayNode>(nodeForKey(key));
}
std::shared_ptr<BooleanNode> DictNode::booleanNodeForKey(const std::string& key) const {
  return std::dynamic_pointer_cast<BooleanNode>(nodeForKey(key));
}
std::shared_ptr<DictNode> DictNode::dictNodeForKey(const std::string& key) const {
  return std::dynamic_pointer_cast<DictNode>(nodeForKey(key));
}
std::shared_ptr<IntegerNode> DictNode::integerNodeForKey(const std::string& key) const {
  return std::dynamic_pointer_cast<IntegerNode>(nodeForKey(key));
}
std::shared_ptr<RealNode> DictNode::realNodeForKey(const std::string& key) const {
  return std::dynamic_pointer_cast<RealNode>(nodeForKey(key));
}
std::shared_ptr<StringNode> DictNode::stringNodeForKey(const std::string& key) const {
  return std::dynamic_pointer_cast<StringNode>(nodeForKey(key));
}

void DictNode::put(std::shared_ptr<PListNode> node, const std::string& key) {
  if (!node) return;
  dict_[key] = std::move(node);
  orderedKeys_.erase(std::remove(orderedKeys_.begin(), orderedKeys_.end(), key), orderedKeys_.end());
  orderedKeys_.push_back(key);
}

void DictNode::putString(const std::optional<std::string>& value, const std::string& key) {
  put(std::make_shared<StringNode>(value), key);
}
void DictNode::putInt(int32_t value, const std::string& key) { put(std::make_shared<IntegerNode>(value), key); }
void DictNode::putLongLong(int64_t value, const std::string& key) {
  put(std::make_shared<IntegerNode>(value), key);
}
void DictNode::putBoolean(bool value, const std::string& key) { put(std::make_shared<BooleanNode>(value), key); }
void DictNode::putDouble(double value, const std::string& key) { put(std::make_shared<RealNode>(value), key); }

void DictNode::removeKey(const std::string& key) {
  dict_.erase(key);
  orderedKeys_.erase(std::remove(orderedKeys_.begin(), orderedKeys_.end(), key), orderedKeys_.end());
}

void DictNode::removeAllObjects() {
  dict_.clear();
  orderedKeys_.clear();
}

Data DictNode::XMLData() const {
  Data data;
  XMLPListWriter writer(&data);
  writer.write(*this);
  return data;
}

bool DictNode::writeXMLToFile(const std::string& path, uint32_t targetUID, uint32_t targetGID,
                              Error* error) const {
  if (!Streams::writeData(XMLData(), path, targetUID, targetGID, nullptr, error)) return false;
  if (fchownat(AT_FDCWD, path.c_str(), targetUID, targetGID, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    VTLogError("chown(%@, %d, %d) error %d: %s", path, targetUID, targetGID, err, strerror(err));
    setError(error, Error::make("UnixErrorDomain", err, "chown(%@, %d, %d): %s", path, targetUID, targetGID,
                                strerror(err)));
    return false;
  }
  return true;
}
