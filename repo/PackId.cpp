/*
 * Identifies a pack by value, with equality and hash built from the same two strings so that it
 * can serve as a hash key.
 */
#include "repo/PackId.h"

#include <functional>
#include <utility>

#include "keelson/shared/StringFormat.h"

PackId::PackId(std::string packSetName, std::string packSHA1)
    : packSetName_(std::move(packSetName)), packSHA1_(std::move(packSHA1)) {}

bool PackId::operator==(const PackId& other) const {
  return packSetName_ == other.packSetName_ && packSHA1_ == other.packSHA1_;
}

size_t PackId::hash() const {
  std::hash<std::string> h;
  // Swapped strings give the same sum; equality tells such ids apart.
  return h(packSetName_) + h(packSHA1_);
}

std::string PackId::description() const {
  return stringWithFormat("<PackId: packset=%@,sha1=%@>", packSetName_, packSHA1_);
}
