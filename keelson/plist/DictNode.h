#pragma once
// A dictionary node (type 32): string keys to nodes, keeping the keys in
// insertion order. Putting a key that is already there replaces its node and
// moves the key to the end. Equality includes the key order. The nodes are
// owned through shared pointers; a copy copies every node below it.
//
// Every property-list document of the system has a dictionary at its root;
// this class reads and writes the XML form (XMLPListReader, XMLPListWriter)
// and the binary node form (BinaryPListReader, BinaryPListWriter).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelson/plist/PListNode.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class ArrayNode;
class BooleanNode;
class IntegerNode;
class RealNode;
class StringNode;

class DictNode : public PListNode {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<PListNode>>;
  static constexpr const char* kErrorDomain = "DictNodeErrorDomain";

  DictNode() = default;
  // Takes the map and the key list as they are (the caller keeps the
  // invariant: each key of the map exactly once in the list, nothing else).
  DictNode(Map dict, std::vector<std::string> orderedKeys);
  // Deep copies.
  DictNode(const DictNode& other);
  DictNode& operator=(const DictNode& other);

  // The root dictionary of an XML property list, or null with the reader's
  // error (XMLPListReader). External entities and DTDs are never loaded and
  // nothing is fetched from the network.
  static std::shared_ptr<DictNode> dictNodeWithXMLData(const Data& data, Error* error);
  // Reads the whole file, then parses it. Only a regular file of at most
  // 1 MiB is read, opened without following a symbolic link at the path and
  // without blocking: a link gives "UnixErrorDomain" ELOOP, anything but a
  // regular file EINVAL (EISDIR for a folder), a larger file EFBIG, and
  // the file system's own errors are passed up. A parse failure becomes
  // "DictNodeErrorDomain" -1 "error parsing %@: %@".
  static std::shared_ptr<DictNode> dictNodeWithContentsOfXMLFile(const std::string& path, Error* error);
  // A binary node document from the bytes (BinaryPListReader over a
  // DataInputStream described as "DictNode").
  static std::shared_ptr<DictNode> dictNodeWithBinaryData(const Data& data, Error* error);
  // A binary node document from the whole file; a failure to take its size
  // gives "UnixErrorDomain" errno "%@: %s".
  static std::shared_ptr<DictNode> dictNodeWithContentsOfBinaryFile(const std::string& path, Error* error);

  int32_t type() const override { return kTypeDict; }
  std::shared_ptr<PListNode> copy() const override;
  bool isEqual(const PListNode& other) const override;
  // 31 x hash of the map + hash of the key list + 961.
  size_t hash() const override;
  // <DictNode {key = node; ...}>
  std::string description() const override;

  size_t size() const { return orderedKeys_.size(); }
  bool containsKey(const std::string& key) const { return dict_.count(key) != 0; }
  // All keys, in no particular order.
  std::vector<std::string> keySet() const;
  // The keys in order.
  const std::vector<std::string>& orderedKeySet() const { return orderedKeys_; }
  // All nodes, in no particular order.
  std::vector<std::shared_ptr<PListNode>> values() const;
  // Type number of the node under the key; 0 when the key is absent.
  int32_t nodeTypeForKey(const std::string& key) const;
  std::shared_ptr<PListNode> nodeForKey(const std::string& key) const;
  // The node under the key, or null when there is none or it has another
  // type.
  std::shared_ptr<ArrayNode> arrayNodeForKey(const std::string& key) const;
  std::shared_ptr<BooleanNode> booleanNodeForKey(const std::string& key) const;
  std::shared_ptr<DictNode> dictNodeForKey(const std::string& key) const;
  std::shared_ptr<IntegerNode> integerNodeForKey(const std::string& key) const;
  std::shared_ptr<RealNode> realNodeForKey(const std::string& key) const;
  std::shared_ptr<StringNode> stringNodeForKey(const std::string& key) const;

  // Stores the node under the key and moves the key to the end of the order.
  // A null node is ignored.
  void put(std::shared_ptr<PListNode> node, const std::string& key);
  void putString(const std::optional<std::string>& value, const std::string& key);
  // Sign-extended to 64 bits.
  void putInt(int32_t value, const std::string& key);
  void putLongLong(int64_t value, const std::string& key);
  void putBoolean(bool value, const std::string& key);
  void putDouble(double value, const std::string& key);
  void removeKey(const std::string& key);
  void removeAllObjects();

  // The XML document (XMLPListWriter).
  Data XMLData() const;
  // Writes the XML document atomically (Streams::writeData, mode 0664, owner
  // uid:gid), then sets the owner once more without following a link; a
  // failure of that gives "UnixErrorDomain" errno "chown(%@, %d, %d): %s".
  bool writeXMLToFile(const std::string& path, uint32_t targetUID, uint32_t targetGID, Error* error) const;

  // The map itself.
  const Map& dict() const { return dict_; }

  // The same keys in the same order, and equal nodes under every key.
  bool isEqualToDictNode(const DictNode& other) const;
  bool operator==(const DictNode& other) const { return isEqualToDictNode(other); }

 private:
  Map dict_;
  std::vector<std::string> orderedKeys_;
};
