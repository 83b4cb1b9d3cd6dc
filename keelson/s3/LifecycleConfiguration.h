#pragma once
// A bucket's lifecycle configuration: its rules in document or insertion
// order, written as and read from the S3 lifecycle XML document (no XML
// declaration, no namespace, no white space; values XML-escaped).
//
// Rules are shared objects so that removeRule() removes the very rule it is
// given. One thread at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/s3/LifecycleRule.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class LifecycleConfiguration {
 public:
  LifecycleConfiguration() = default;
  explicit LifecycleConfiguration(std::vector<std::shared_ptr<const LifecycleRule>> rules)
      : rules_(std::move(rules)) {}

  // The configuration of an answer document; none with the XML reader's
  // error (after the error line "error parsing amazon response: %@") when it
  // does not parse.
  static std::optional<LifecycleConfiguration> createWithData(const Data& data, Error* error);

  const std::vector<std::shared_ptr<const LifecycleRule>>& rules() const { return rules_; }
  // The first rule whose prefix equals `prefix` exactly, or null.
  std::shared_ptr<const LifecycleRule> ruleWithPrefix(const std::string& prefix) const;
  void addRule(std::shared_ptr<const LifecycleRule> rule) { rules_.push_back(std::move(rule)); }
  // Removes that rule object (not an equal one).
  void removeRule(const std::shared_ptr<const LifecycleRule>& rule);

  // "<LifecycleConfiguration>", each rule's XML, "</LifecycleConfiguration>".
  std::string toXML() const;
  // "<LifecycleConfiguration: %@>" with the rules.
  std::string description() const;

 private:
  std::vector<std::shared_ptr<const LifecycleRule>> rules_;
};
