/*
 * Turns the property list of one reflog file into an immutable entry. The file name supplies the
 * date and the dictionary the rest; the small lookup helpers turn a missing value into none or
 * false, so only the two head keys can make the whole read fail.
 */
#include "repo/ReflogEntry.h"

#include <locale.h>
#include <stdlib.h>

#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/CompressionType.h"
#include "repo/ReflogFormat.h"
#include "repo/StorageType.h"

namespace {

// The numeric value of a text as strtod reads it in the C locale (0 when
// the text holds no number).
double numericValue(const std::string& s) {
  // Made once, on the first call, and kept for the life of the process; a fixed locale keeps the
  // user's decimal separator from changing the parsed value.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s.c_str(), nullptr, loc);
}

std::optional<std::string> stringFor(const DictNode& plist, const char* key) {
  auto node = plist.stringNodeForKey(key);
  if (!node) return std::nullopt;
  return node->stringValue();
}

bool booleanFor(const DictNode& plist, const char* key) {
  auto node = plist.booleanNodeForKey(key);
  return node && node->booleanValue();
}

}  // namespace

std::shared_ptr<ReflogEntry> ReflogEntry::createWithId(const std::string& reflogId, const DictNode& plist,
                                                       Error* error) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ReflogEntry> e(new ReflogEntry());
  e->reflogId_ = reflogId;
  // A name without a number is not refused: it dates the entry 2001-01-01 00:00:00 UTC, and
  // "86400" gives one day later.
  e->createdDate_ = Date::dateWithTimeIntervalSinceReferenceDate(numericValue(reflogId));
  // The key's presence decides, so an unusable old head fails the entry instead of passing for a
  // first commit.
  if (plist.containsKey(ReflogFormat::kOldHeadSHA1)) {
    e->oldHeadBlobKey_ =
        BlobKey::createWithSHA1(stringFor(plist, ReflogFormat::kOldHeadSHA1), kStorageTypeS3,
                                booleanFor(plist, ReflogFormat::kOldHeadStretchKey), kCompressionTypeNone, error);
    if (!e->oldHeadBlobKey_) return nullptr;
  }
  e->newHeadBlobKey_ =
      BlobKey::createWithSHA1(stringFor(plist, ReflogFormat::kNewHeadSHA1), kStorageTypeS3,
                              booleanFor(plist, ReflogFormat::kNewHeadStretchKey), kCompressionTypeNone, error);
  // newHeadBlobKey() dereferences the optional unchecked, so no entry may be returned without it.
  if (!e->newHeadBlobKey_) return nullptr;
  e->isRewrite_ = booleanFor(plist, ReflogFormat::kIsRewrite);
  e->packSHA1_ = stringFor(plist, ReflogFormat::kPackSHA1);
  return e;
}
