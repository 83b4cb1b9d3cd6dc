#pragma once
// One rule of a bucket's lifecycle configuration: its id, the key prefix
// it covers, its state as the service spells it ("Enabled", "Disabled")
// and its transitions. An immutable value (the transitions are a private
// copy).
#include <string>
#include <vector>

#include "keelson/s3/LifecycleTransition.h"

class LifecycleRule {
 public:
  LifecycleRule(std::string ruleId, std::string prefix, std::string status,
                std::vector<LifecycleTransition> transitions)
      : ruleId_(std::move(ruleId)),
        prefix_(std::move(prefix)),
        status_(std::move(status)),
        transitions_(std::move(transitions)) {}

  const std::string& ruleId() const { return ruleId_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& status() const { return status_; }
  const std::vector<LifecycleTransition>& transitions() const { return transitions_; }

  // "<Rule><ID>%@</ID><Prefix>%@</Prefix><Status>%@</Status>", each
  // transition's XML, "</Rule>"; the values XML-escaped.
  std::string toXML() const;
  // "<LifecycleRule id=%@ prefix=%@ status=%@ transitions=%@>".
  std::string description() const;

 private:
  std::string ruleId_;
  std::string prefix_;
  std::string status_;
  std::vector<LifecycleTransition> transitions_;
};
