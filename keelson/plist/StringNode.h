#pragma once
// A string node (type 2). The string may be absent: an absent string under a
// dictionary key is left out of an XML document, key and all.
#include <optional>
#include <string>

#include "keelson/plist/PListNode.h"

class StringNode : public PListNode {
 public:
  explicit StringNode(std::optional<std::string> value) : value_(std::move(value)) {}

  int32_t type() const override { return kTypeString; }
  std::shared_ptr<PListNode> copy() const override;
  bool isEqual(const PListNode& other) const override;
  // Hash of the string + 31.
  size_t hash() const override;
  // <StringNode "text">
  std::string description() const override;

  const std::optional<std::string>& stringValue() const { return value_; }
  // Both absent, or equal strings.
  bool isEqualToStringNode(const StringNode& other) const { return value_ == other.value_; }
  bool operator==(const StringNode& other) const { return isEqualToStringNode(other); }

 private:
  std::optional<std::string> value_;
};
