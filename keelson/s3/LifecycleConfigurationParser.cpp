/*
 * Builds lifecycle rules from XML events while the constructor runs. Start events push a name on
 * the path stack, text events fill one buffer, and end events match the full path to decide which
 * field the buffer goes to. Inner elements end first, so a rule's fields and transitions are
 * collected before the rule itself is added.
 */
#include "keelson/s3/LifecycleConfigurationParser.h"

#include <climits>

#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

LifecycleConfigurationParser::LifecycleConfigurationParser(const Data& data) {
  VTLogDebugObj(this, "xml: %@", textExcerpt(data));
  Error e;
  // Rules completed before a failure stay in rules_, so callers must check error() before using
  // them.
  if (!S3XMLEventReader::read(data, *this, &e)) {
    VTLogError("error parsing amazon response: %@", e);
    errorOccurred_ = true;
    myError_ = std::move(e);
  }
}

int32_t LifecycleConfigurationParser::int32Value(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at 2147483648 on each digit keeps long input from overflowing 64 bits, yet leaves
    // room for the lowest Int32: "-2147483648" is exact, while "2147483648" returns 2147483647.
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

bool LifecycleConfigurationParser::pathIs(std::initializer_list<const char*> names) const {
  if (names.size() != elementNames_.size()) return false;
  size_t i = 0;
  for (const char* name : names) {
    if (elementNames_[i++] != name) return false;
  }
  return true;
}

void LifecycleConfigurationParser::didStartElement(const std::string& name) {
  elementNames_.push_back(name);
  currentStringBuffer_.reset();
}

void LifecycleConfigurationParser::foundCharacters(const std::string& text) {
  // Text may arrive in several pieces, so they are appended until the next start or end event
  // clears the buffer.
  if (!currentStringBuffer_) currentStringBuffer_.emplace();
  *currentStringBuffer_ += text;
}

void LifecycleConfigurationParser::didEndElement(const std::string&) {
  // An element without text yields an empty string, so an empty Prefix overwrites the previous
  // rule's value.
  const std::string buffer = currentStringBuffer_.value_or("");
  if (pathIs({"LifecycleConfiguration", "Rule", "ID"})) {
    ruleId_ = buffer;
  } else if (pathIs({"LifecycleConfiguration", "Rule", "Prefix"})) {
    prefix_ = buffer;
  } else if (pathIs({"LifecycleConfiguration", "Rule", "Status"})) {
    status_ = buffer;
  } else if (pathIs({"LifecycleConfiguration", "Rule", "Transition", "Days"})) {
    transitionDays_ = int32Value(buffer);
  } else if (pathIs({"LifecycleConfiguration", "Rule", "Transition", "StorageClass"})) {
    transitionStorageClass_ = buffer;
  } else if (pathIs({"LifecycleConfiguration", "Rule", "Transition"})) {
    // Days are unsigned in the model; a negative text wraps as the service's
    // own 64-bit reading of it would.
    transitions_.emplace_back(transitionStorageClass_, static_cast<uint64_t>(static_cast<int64_t>(transitionDays_)));
    transitionStorageClass_.reset();
  } else if (pathIs({"LifecycleConfiguration", "Rule"})) {
    rules_.emplace_back(ruleId_, prefix_, status_, std::move(transitions_));
    // A moved-from vector has an unspecified state; clearing makes it surely empty for the next
    // rule.
    transitions_.clear();
  }
  // Popped only after the matching above, which needs the ending element's name still on the
  // stack.
  if (!elementNames_.empty()) elementNames_.pop_back();
  currentStringBuffer_.reset();
}
