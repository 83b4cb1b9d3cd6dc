#pragma once
// A real node (type 8): a double.
#include <memory>
#include <string>

#include "keelson/plist/PListNode.h"
#include "keelson/shared/Error.h"

class RealNode : public PListNode {
 public:
  explicit RealNode(double value) : value_(value) {}
  // Skips leading white space and reads a decimal floating-point number
  // (optional sign, digits with an optional fraction, optional exponent),
  // always with "." as the decimal point; characters after it are ignored.
  // Text that does not begin with such a number gives null and
  // "PListErrorDomain" -1 "string does not contain a double: %@".
  static std::shared_ptr<RealNode> createWithString(const std::string& text, Error* error);

  int32_t type() const override { return kTypeReal; }
  std::shared_ptr<PListNode> copy() const override;
  // The doubles compare equal (so NaN equals nothing).
  bool isEqual(const PListNode& other) const override;
  // The value converted to an integer (saturating) + 31.
  size_t hash() const override;
  // <RealNode %f>
  std::string description() const override;

  double doubleValue() const { return value_; }
  bool isEqualToRealNode(const RealNode& other) const { return value_ == other.value_; }
  bool operator==(const RealNode& other) const { return isEqualToRealNode(other); }

 private:
  double value_;
};
