#include "keelson/s3/LifecycleTransition.h"

#include "keelson/shared/StringFormat.h"

std::string lifecycleXMLEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LifecycleTransition::toXML() const {
  return stringWithFormat("<Transition><Days>%ld</Days><StorageClass>%@</StorageClass></Transition>",
                          static_cast<int64_t>(days_), lifecycleXMLEscaped(storageClass_.value_or("")));
}

std::string LifecycleTransition::description() const {
  return stringWithFormat("<LifecycleTransition storageclass=%@ days=%ld>", storageClass_,
                          static_cast<int64_t>(days_));
}

