/*
 * Decides whether one exclude rule matches a file, and converts the rule to and from a plist. The
 * constructor compiles the pattern of a regex rule once, and createWithPlist() goes through it
 * too, so matchesFullPath() only runs what is ready. The name rules look at `filename` alone and
 * the regex rule at `fullPath` alone.
 */
#include "keelson/targets/BucketExclude.h"

#include <unicode/regex.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <utility>

#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/StringFormat.h"

namespace {

const char* typeName(uint32_t type) {
  switch (type) {
    case kBucketExcludeTypeFileNameIs:
      return "kBucketExcludeTypeFileNameIs";
    case kBucketExcludeTypeFileNameContains:
      return "kBucketExcludeTypeFileNameContains";
    case kBucketExcludeTypeFileNameStartsWith:
      return "kBucketExcludeTypeFileNameStartsWith";
    case kBucketExcludeTypeFileNameEndsWith:
      return "kBucketExcludeTypeFileNameEndsWith";
    case kBucketExcludeTypePathMatchesRegex:
      return "kBucketExcludeTypePathMatchesRegex";
    default:
      return "";
  }
}

std::shared_ptr<const icu::RegexPattern> compile(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::shared_ptr<const icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(text), UREGEX_CASE_INSENSITIVE, parseError, status));
  // A rejected pattern becomes null, not an error; the rule keeps its text, so it can still be
  // shown and saved, but matches nothing.
  if (U_FAILURE(status)) return nullptr;
  return pattern;
}

}  // namespace

BucketExclude::BucketExclude(uint32_t type, std::optional<std::string> text)
    : type_(type), text_(std::move(text)) {
  if (type_ == kBucketExcludeTypePathMatchesRegex && text_ && !text_->empty()) pattern_ = compile(*text_);
}

BucketExclude BucketExclude::createWithPlist(const DictNode& plist) {
  auto type = plist.integerNodeForKey("type");
  auto text = plist.stringNodeForKey("text");
  // A negative number wraps: -1 becomes type 4294967295, which no case handles, and toPlist()
  // casts it back to -1.
  return BucketExclude(type ? static_cast<uint32_t>(type->intValue()) : 0,
                       text ? text->stringValue() : std::nullopt);
}

std::shared_ptr<DictNode> BucketExclude::toPlist() const {
  auto plist = std::make_shared<DictNode>();
  plist->putInt(static_cast<int32_t>(type_), "type");
  plist->putString(text_, "text");
  return plist;
}

bool BucketExclude::matchesFullPath(const std::string& fullPath, const std::string& filename) const {
  // Every name contains, begins with and ends with the empty string, so without this check a blank
  // rule would exclude every file.
  if (!text_ || text_->empty()) return false;
  const icu::UnicodeString name = icu::UnicodeString::fromUTF8(filename);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(*text_);
  switch (type_) {
    case kBucketExcludeTypeFileNameIs:
      return name.caseCompare(text, U_FOLD_CASE_DEFAULT) == 0;
    case kBucketExcludeTypeFileNameContains: {
      // Folding goes further than the lower-casing of the next two cases: "ß" folds to "ss", so
      // the text "SS" is found in "straße", while a starts-with rule "ss" does not match "ßa".
      icu::UnicodeString foldedName(name), foldedText(text);
      foldedName.foldCase(U_FOLD_CASE_DEFAULT);
      foldedText.foldCase(U_FOLD_CASE_DEFAULT);
      return foldedName.indexOf(foldedText) >= 0;
    }
    case kBucketExcludeTypeFileNameStartsWith: {
      icu::UnicodeString lowerName(name), lowerText(text);
      // The root locale keeps the result the same on every machine; under Turkish rules "I" would
      // not become "i".
      return lowerName.toLower(icu::Locale::getRoot()).startsWith(lowerText.toLower(icu::Locale::getRoot()));
    }
    case kBucketExcludeTypeFileNameEndsWith: {
      icu::UnicodeString lowerName(name), lowerText(text);
      return lowerName.toLower(icu::Locale::getRoot()).endsWith(lowerText.toLower(icu::Locale::getRoot()));
    }
    case kBucketExcludeTypePathMatchesRegex: {
      if (!pattern_) return false;
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString path = icu::UnicodeString::fromUTF8(fullPath);
      // The matcher holds the state of one search, so each call makes its own from the shared
      // pattern. It refers to `path` without copying it, so `path` must outlive it.
      std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(path, status));
      if (U_FAILURE(status)) return false;
      // find() accepts a hit anywhere in the path, so a rule that must cover the whole path needs
      // its own "^" and "$". An error during the search counts as no match.
      const bool found = matcher->find(0, status);
      return U_SUCCESS(status) && found;
    }
    default:
      return false;
  }
}

std::string BucketExclude::description() const {
  return stringWithFormat("<BucketExclude: type=%@ text=%@>", typeName(type_), text_);
}
