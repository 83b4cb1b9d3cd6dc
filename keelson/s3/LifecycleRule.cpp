/*
 * Builds two text forms of a rule. In the XML form the three strings are escaped here and each
 * transition adds its own element; the readable form escapes nothing.
 */
#include "keelson/s3/LifecycleRule.h"

#include "keelson/shared/StringFormat.h"
#include "keelson/shared/StringExtra.h"

std::string LifecycleRule::toXML() const {
  std::string xml = "<Rule>" + stringWithFormat("<ID>%@</ID>", stringByEscapingXMLCharacters(ruleId_)) +
                    stringWithFormat("<Prefix>%@</Prefix>", stringByEscapingXMLCharacters(prefix_)) +
                    stringWithFormat("<Status>%@</Status>", stringByEscapingXMLCharacters(status_));
  for (const LifecycleTransition& t : transitions_) xml += t.toXML();
  return xml + "</Rule>";
}

std::string LifecycleRule::description() const {
  std::string transitions = "(";
  for (size_t i = 0; i < transitions_.size(); ++i) {
    // The separator precedes each transition but the first, so two give "(a, b)" and none gives
    // "()".
    transitions += (i ? ", " : "") + transitions_[i].description();
  }
  transitions += ")";
  return stringWithFormat("<LifecycleRule id=%@ prefix=%@ status=%@ transitions=%@>", ruleId_, prefix_, status_,
                          transitions);
}
