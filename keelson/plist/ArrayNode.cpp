/*
 * Keeps an ordered list of nodes and keeps null out of it: the list constructor and both add calls
 * drop null nodes, so the loops that copy, hash and describe dereference elements unchecked. Those
 * loops recurse into nested arrays. Lookups hand out the stored node itself, not a copy, so a
 * change made through it shows in the array.
 */
#include "keelson/plist/ArrayNode.h"

#include <algorithm>

#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"

ArrayNode::ArrayNode(List list) : list_(std::move(list)) {
  list_.erase(std::remove(list_.begin(), list_.end(), nullptr), list_.end());
}

ArrayNode::ArrayNode(const ArrayNode& other) : PListNode(other) {
  list_.reserve(other.list_.size());
  for (const auto& node : other.list_) list_.push_back(node->copy());
}

ArrayNode& ArrayNode::operator=(const ArrayNode& other) {
  if (this != &other) {
    // The copy is complete before the old list is let go, so an exception while copying leaves
    // this array as it was.
    ArrayNode copied(other);
    list_ = std::move(copied.list_);
  }
  return *this;
}

std::shared_ptr<PListNode> ArrayNode::copy() const { return std::make_shared<ArrayNode>(*this); }

bool ArrayNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const ArrayNode*>(&other);
  return o && isEqualToArrayNode(*o);
}

bool ArrayNode::isEqualToArrayNode(const ArrayNode& other) const {
  // This check also keeps the index below valid for the other list.
  if (list_.size() != other.list_.size()) return false;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (!plistNodesEqual(list_[i], other.list_[i])) return false;
  }
  return true;
}

size_t ArrayNode::hash() const {
  size_t h = list_.size();
  // Order counts: one node with hash 5 gives 1 * 31 + 5 = 36, then 67 with the final 31; an empty
  // list gives 31.
  for (const auto& node : list_) h = h * 31 + node->hash();
  return h + 31;
}

std::string ArrayNode::description() const {
  std::string s = "<ArrayNode (";
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i) s += ", ";
    s += list_[i]->description();
  }
  return s + ")>";
}

int32_t ArrayNode::arrayElementsType() const { return list_.empty() ? kTypeString : list_.front()->type(); }

std::shared_ptr<PListNode> ArrayNode::objectAtIndex(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= list_.size()) return nullptr;
  return list_[static_cast<size_t>(index)];
}

// A null from objectAtIndex passes through the cast as null; the cast checks the node's class and
// converts nothing.
std::shared_ptr<ArrayNode> ArrayNode::arrayNodeAtIndex(int32_t index) const {
  return std::dynamic_pointer_cast<ArrayNode>(objectAtIndex(index));
}
std::shared_ptr<BooleanNode> ArrayNode::booleanNodeAtIndex(int32_t index) const {
  return std::dynamic_pointer_cast<BooleanNode>(objectAtIndex(index));
}
std::shared_ptr<DictNode> ArrayNode::dictNodeAtIndex(int32_t index) const {
  return std::dynamic_pointer_cast<DictNode>(objectAtIndex(index));
}
std::shared_ptr<IntegerNode> ArrayNode::integerNodeAtIndex(int32_t index) const {
  return std::dynamic_pointer_cast<IntegerNode>(objectAtIndex(index));
}
std::shared_ptr<RealNode> ArrayNode::realNodeAtIndex(int32_t index) const {
  return std::dynamic_pointer_cast<RealNode>(objectAtIndex(index));
}
std::shared_ptr<StringNode> ArrayNode::stringNodeAtIndex(int32_t index) const {
  return std::dynamic_pointer_cast<StringNode>(objectAtIndex(index));
}

void ArrayNode::add(std::shared_ptr<PListNode> node) {
  if (node) list_.push_back(std::move(node));
}

void ArrayNode::add(std::shared_ptr<PListNode> node, int32_t index) {
  if (!node) return;
  // With three nodes, index -2 becomes 0 and index 9 becomes 3, which appends. The sign is tested
  // before the cast, which would turn a negative number into a huge one.
  size_t at = index < 0 ? 0 : std::min(static_cast<size_t>(index), list_.size());
  list_.insert(list_.begin() + static_cast<ptrdiff_t>(at), std::move(node));
}
