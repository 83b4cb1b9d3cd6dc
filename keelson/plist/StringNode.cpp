/*
 * Copies, compares, hashes and prints string nodes; hash and description test for an absent string
 * first, since dereferencing an empty optional is undefined.
 */
#include "keelson/plist/StringNode.h"

#include <functional>

std::shared_ptr<PListNode> StringNode::copy() const { return std::make_shared<StringNode>(*this); }

bool StringNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const StringNode*>(&other);
  return o && isEqualToStringNode(*o);
}

size_t StringNode::hash() const { return (value_ ? std::hash<std::string>()(*value_) : 0) + 31; }

std::string StringNode::description() const {
  return "<StringNode \"" + (value_ ? *value_ : std::string("(null)")) + "\">";
}
