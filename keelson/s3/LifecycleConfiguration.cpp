/*
 * Converts between lifecycle XML and an ordered list of shared rules. Reading hands the bytes to
 * the parser and copies its rules only if it reports no error; writing joins each rule's own XML
 * inside the root element.
 */
#include "keelson/s3/LifecycleConfiguration.h"

#include <algorithm>

#include "keelson/s3/LifecycleConfigurationParser.h"
#include "keelson/shared/StringFormat.h"

std::optional<LifecycleConfiguration> LifecycleConfiguration::createWithData(const Data& data, Error* error) {
  LifecycleConfigurationParser parser(data);
  if (parser.error()) {
    setError(error, *parser.error());
    return std::nullopt;
  }
  std::vector<std::shared_ptr<const LifecycleRule>> rules;
  for (const LifecycleRule& rule : parser.lifecycleRules()) rules.push_back(std::make_shared<LifecycleRule>(rule));
  return LifecycleConfiguration(std::move(rules));
}

std::shared_ptr<const LifecycleRule> LifecycleConfiguration::ruleWithPrefix(const std::string& prefix) const {
  for (const auto& rule : rules_) {
    // The whole prefix must match: asking for "logs" does not find a rule for "logs/".
    if (rule->prefix() == prefix) return rule;
  }
  return nullptr;
}

void LifecycleConfiguration::removeRule(const std::shared_ptr<const LifecycleRule>& rule) {
  // Compares pointers, so every slot holding this object goes, and an unknown pointer changes
  // nothing.
  rules_.erase(std::remove(rules_.begin(), rules_.end(), rule), rules_.end());
}

std::string LifecycleConfiguration::toXML() const {
  std::string xml = "<LifecycleConfiguration>";
  for (const auto& rule : rules_) xml += rule->toXML();
  return xml + "</LifecycleConfiguration>";
}

std::string LifecycleConfiguration::description() const {
  std::string rules = "(";
  // Two rules A and B give "(A, B)".
  for (size_t i = 0; i < rules_.size(); ++i) rules += (i ? ", " : "") + rules_[i]->description();
  return stringWithFormat("<LifecycleConfiguration: %@>", rules + ")");
}
