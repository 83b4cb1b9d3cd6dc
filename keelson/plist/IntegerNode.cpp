#include "keelson/plist/IntegerNode.h"

#include <cstdint>
#include <limits>

#include "keelson/shared/StringFormat.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::shared_ptr<IntegerNode> IntegerNode::createWithString(const std::string& text, Error* error) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    setError(error, Error::make(kErrorDomain, -1, "string does not contain a long long: %@", text));
    return nullptr;
  }
  // Accumulate the magnitude, saturating at the range of the sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return std::make_shared<IntegerNode>(value);
}

std::shared_ptr<PListNode> IntegerNode::copy() const { return std::make_shared<IntegerNode>(*this); }

bool IntegerNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const IntegerNode*>(&other);
  return o && isEqualToIntegerNode(*o);
}

size_t IntegerNode::hash() const { return static_cast<size_t>(value_) + 31; }

std::string IntegerNode::description() const { return stringWithFormat("<IntegerNode %qi>", value_); }
