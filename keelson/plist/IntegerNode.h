#pragma once
// An integer node (type 1): a signed 64-bit value.
#include <cstdint>
#include <memory>
#include <string>

#include "keelson/plist/PListNode.h"
#include "keelson/shared/Error.h"

class IntegerNode : public PListNode {
 public:
  // Sign-extended.
  explicit IntegerNode(int32_t value) : value_(value) {}
  explicit IntegerNode(int64_t value) : value_(value) {}
  // Skips leading white space and reads an optional sign and decimal digits;
  // characters after the number are ignored and a value beyond the 64-bit
  // range reads as the largest or smallest value. Text that does not begin
  // with a number gives null and "PListErrorDomain" -1 "string does not
  // contain a long long: %@".
  static std::shared_ptr<IntegerNode> createWithString(const std::string& text, Error* error);

  int32_t type() const override { return kTypeInteger; }
  std::shared_ptr<PListNode> copy() const override;
  bool isEqual(const PListNode& other) const override;
  // value + 31
  size_t hash() const override;
  // <IntegerNode %qi>
  std::string description() const override;

  // The low 32 bits.
  int32_t intValue() const { return static_cast<int32_t>(static_cast<uint32_t>(value_)); }
  int64_t longlongValue() const { return value_; }
  bool isEqualToIntegerNode(const IntegerNode& other) const { return value_ == other.value_; }
  bool operator==(const IntegerNode& other) const { return isEqualToIntegerNode(other); }

 private:
  int64_t value_;
};
