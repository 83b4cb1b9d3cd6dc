#pragma once
// An array node (type 16): an ordered list of nodes, which it owns (shared
// pointers; a copy of the array copies every node below it).
#include <cstdint>
#include <memory>
#include <vector>

#include "keelson/plist/PListNode.h"

class BooleanNode;
class DictNode;
class IntegerNode;
class RealNode;
class StringNode;

class ArrayNode : public PListNode {
 public:
  using List = std::vector<std::shared_ptr<PListNode>>;

  ArrayNode() = default;
  // Holds the given nodes as they are (not copied). Null entries are dropped.
  explicit ArrayNode(List list);
  // Deep copies.
  ArrayNode(const ArrayNode& other);
  ArrayNode& operator=(const ArrayNode& other);

  int32_t type() const override { return kTypeArray; }
  std::shared_ptr<PListNode> copy() const override;
  bool isEqual(const PListNode& other) const override;
  // Hash of the list + 31.
  size_t hash() const override;
  // <ArrayNode (element, element)>
  std::string description() const override;

  const List& list() const { return list_; }
  int32_t size() const { return static_cast<int32_t>(list_.size()); }
  // Type number of the first node; 2 (string) when the list is empty.
  int32_t arrayElementsType() const;

  // The node at the index, or null for an index outside the list. The typed
  // lookups also give null when the node there has another type.
  std::shared_ptr<PListNode> objectAtIndex(int32_t index) const;
  std::shared_ptr<ArrayNode> arrayNodeAtIndex(int32_t index) const;
  std::shared_ptr<BooleanNode> booleanNodeAtIndex(int32_t index) const;
  std::shared_ptr<DictNode> dictNodeAtIndex(int32_t index) const;
  std::shared_ptr<IntegerNode> integerNodeAtIndex(int32_t index) const;
  std::shared_ptr<RealNode> realNodeAtIndex(int32_t index) const;
  std::shared_ptr<StringNode> stringNodeAtIndex(int32_t index) const;

  // Appends; a null node is ignored.
  void add(std::shared_ptr<PListNode> node);
  // Inserts before the index (clamped to 0..size); a null node is ignored.
  void add(std::shared_ptr<PListNode> node, int32_t index);

  // Same length and equal nodes at every position.
  bool isEqualToArrayNode(const ArrayNode& other) const;
  bool operator==(const ArrayNode& other) const { return isEqualToArrayNode(other); }

 private:
  List list_;
};
