/*
 * Writes a transition either as an XML element or as a readable line, the latter without escaping.
 */
#include "keelson/s3/LifecycleTransition.h"

#include "keelson/shared/StringExtra.h"
#include "keelson/shared/StringFormat.h"

std::string LifecycleTransition::toXML() const {
  // A transition without a storage class still gets a StorageClass element, with nothing in it.
  return stringWithFormat("<Transition><Days>%ld</Days><StorageClass>%@</StorageClass></Transition>",
                          static_cast<int64_t>(days_), stringByEscapingXMLCharacters(storageClass_.value_or("")));
}

std::string LifecycleTransition::description() const {
  return stringWithFormat("<LifecycleTransition storageclass=%@ days=%ld>", storageClass_,
                          static_cast<int64_t>(days_));
}

