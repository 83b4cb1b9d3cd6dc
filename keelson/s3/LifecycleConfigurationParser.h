#pragma once
// Reads a lifecycle configuration document in its initialiser, event by
// event (S3XMLEventReader). At the end of each element, by the path of
// open element names:
// - LifecycleConfiguration/Rule/ID, /Prefix, /Status: the rule's texts;
// - .../Rule/Transition/Days: a decimal Int32 (leading white space and a
//   sign allowed, reading stops at the first non-digit, 0 without digits);
// - .../Rule/Transition/StorageClass: the transition's storage class;
// - .../Rule/Transition: a transition is added (its storage class then
//   cleared); .../Rule: a rule is added (a new transition list started).
// Anything else is ignored. The id, prefix, status and days are not reset
// between rules: a rule or transition without one takes the previous one.
#include <optional>
#include <string>
#include <vector>

#include "keelson/s3/LifecycleRule.h"
#include "keelson/s3/S3XMLEventReader.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class LifecycleConfigurationParser : private S3XMLEventReader::Handler {
 public:
  explicit LifecycleConfigurationParser(const Data& data);

  const std::vector<LifecycleRule>& lifecycleRules() const { return rules_; }
  // The XML reader's error when the document did not parse.
  const std::optional<Error>& error() const { return myError_; }

  // The Int32 of a decimal text, read as described above.
  static int32_t int32Value(const std::string& text);

 private:
  void didStartElement(const std::string& name) override;
  void foundCharacters(const std::string& text) override;
  void didEndElement(const std::string& name) override;
  bool pathIs(std::initializer_list<const char*> names) const;

  std::vector<std::string> elementNames_;
  std::optional<std::string> currentStringBuffer_;
  int32_t transitionDays_ = 0;
  std::optional<std::string> transitionStorageClass_;
  std::vector<LifecycleTransition> transitions_;
  std::string status_;
  std::string prefix_;
  std::string ruleId_;
  std::vector<LifecycleRule> rules_;
  bool errorOccurred_ = false;
  std::optional<Error> myError_;
};
