#pragma once
// A Boolean node (type 4).
#include "keelson/plist/PListNode.h"

class BooleanNode : public PListNode {
 public:
  explicit BooleanNode(bool value) : value_(value) {}

  int32_t type() const override { return kTypeBoolean; }
  std::shared_ptr<PListNode> copy() const override;
  bool isEqual(const PListNode& other) const override;
  // 1262 for true, 1268 for false.
  size_t hash() const override { return value_ ? 1262 : 1268; }
  // <BooleanNode YES> or <BooleanNode NO>
  std::string description() const override;

  bool booleanValue() const { return value_; }
  bool isEqualToBooleanNode(const BooleanNode& other) const { return value_ == other.value_; }
  bool operator==(const BooleanNode& other) const { return isEqualToBooleanNode(other); }

 private:
  bool value_;
};
