#include "keelson/plist/BooleanNode.h"

#include <memory>
#include <string>

std::shared_ptr<PListNode> BooleanNode::copy() const { return std::make_shared<BooleanNode>(*this); }

bool BooleanNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const BooleanNode*>(&other);
  return o && isEqualToBooleanNode(*o);
}

std::string BooleanNode::description() const {
  return std::string("<BooleanNode ") + (value_ ? "YES" : "NO") + ">";
}
