/*
 * Keeps a backup set's exclude rules in order, loads them from either plist form and asks them in
 * turn about a file. Legacy conditions are turned into ordinary rules by
 * excludeFromLegacyCondition() while loading, so the rest of the class knows one kind of rule and
 * toPlist() writes just the "excludes" form. Rules are looked up by type and exact text, and
 * adding skips a rule that is already there.
 */
#include "keelson/targets/BucketExcludeSet.h"

#include <utility>

#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/StringFormat.h"

namespace {

// The legacy form's object type of a path pattern.
constexpr int32_t kLegacyObjectTypePath = 2;

// Puts a backslash before each special character, so "a.b" becomes "a\.b". Going byte by byte is
// sound for UTF-8, as the special characters are ASCII and never occur inside a longer sequence.
std::string escapedForPattern(const std::string& text) {
  // The legacy writer escaped exactly these, backslash first.
  static const std::string special = "\\^$.*|+?{(";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

BucketExcludeSet::BucketExcludeSet(std::vector<BucketExclude> bucketExcludes)
    : bucketExcludes_(std::move(bucketExcludes)) {}

BucketExclude BucketExcludeSet::excludeFromLegacyCondition(const std::optional<std::string>& matchText,
                                                           int32_t matchTypeId, int32_t objectTypeId,
                                                           const std::string& localPath) {
  const char* format = nullptr;
  uint32_t type = 0;
  switch (matchTypeId) {
    case 2:
      format = "^%@.*/[^/]*%@[^/]*$";
      type = kBucketExcludeTypeFileNameContains;
      break;
    case 4:
      format = "^%@.*/%@$";
      type = kBucketExcludeTypeFileNameIs;
      break;
    case 6:
      format = "^%@.*/%@[^/]*$";
      type = kBucketExcludeTypeFileNameStartsWith;
      break;
    case 7:
      format = "^%@/.*%@$";
      type = kBucketExcludeTypeFileNameEndsWith;
      break;
    default:
      break;
  }
  // A path condition becomes a regex rule tied to the local path. An unknown match type leaves the
  // pattern absent, and such a rule matches nothing.
  if (objectTypeId == kLegacyObjectTypePath) {
    std::optional<std::string> pattern;
    if (format) {
      pattern = stringWithFormat(format, escapedForPattern(localPath), escapedForPattern(matchText.value_or("")));
    }
    return BucketExclude(kBucketExcludeTypePathMatchesRegex, pattern);
  }
  // Other object types become name rules with the text unescaped, because those are compared
  // literally. An unknown match type gives type 0, which matches nothing.
  return BucketExclude(type, matchText);
}

void BucketExcludeSet::loadFromPlist(const DictNode& plist, const std::string& localPath) {
  bucketExcludes_.clear();
  // The presence of "Conditions" alone picks the legacy form; "excludes" is then not read, even if
  // it is there.
  if (!plist.containsKey("Conditions")) {
    if (auto excludes = plist.arrayNodeForKey("excludes")) {
      for (int32_t i = 0; i < excludes->size(); i++) {
        if (auto rule = excludes->dictNodeAtIndex(i)) bucketExcludes_.push_back(BucketExclude::createWithPlist(*rule));
      }
    }
    return;
  }
  auto conditions = plist.arrayNodeForKey("Conditions");
  if (!conditions) return;
  for (int32_t i = 0; i < conditions->size(); i++) {
    auto condition = conditions->dictNodeAtIndex(i);
    if (!condition) continue;
    auto matchText = condition->stringNodeForKey("MatchText");
    auto matchTypeId = condition->integerNodeForKey("MatchTypeId");
    auto objectTypeId = condition->integerNodeForKey("ObjectTypeId");
    // A missing number is read as 0, so an incomplete condition still adds a rule, one that
    // matches nothing.
    bucketExcludes_.push_back(excludeFromLegacyCondition(matchText ? matchText->stringValue() : std::nullopt,
                                                         matchTypeId ? matchTypeId->intValue() : 0,
                                                         objectTypeId ? objectTypeId->intValue() : 0,
                                                         localPath));
  }
}

std::shared_ptr<DictNode> BucketExcludeSet::toPlist() const {
  auto excludes = std::make_shared<ArrayNode>();
  for (const BucketExclude& e : bucketExcludes_) excludes->add(e.toPlist());
  auto plist = std::make_shared<DictNode>();
  plist->put(excludes, "excludes");
  return plist;
}

bool BucketExcludeSet::containsExcludeWithType(uint32_t type, const std::optional<std::string>& text) const {
  for (const BucketExclude& e : bucketExcludes_) {
    // The comparison is exact: "TMP" and "tmp" are different rules although they match the same
    // names, and an absent text differs from an empty one.
    if (e.type() == type && e.text() == text) return true;
  }
  return false;
}

void BucketExcludeSet::addExcludeWithType(uint32_t type, const std::optional<std::string>& text) {
  // Duplicates are checked here only; the constructor, setExcludes() and loadFromPlist() keep
  // them, and removeExcludeWithType() then takes out one copy per call.
  if (!containsExcludeWithType(type, text)) bucketExcludes_.emplace_back(type, text);
}

void BucketExcludeSet::removeExcludeWithType(uint32_t type, const std::optional<std::string>& text) {
  for (auto it = bucketExcludes_.begin(); it != bucketExcludes_.end(); ++it) {
    if (it->type() == type && it->text() == text) {
      bucketExcludes_.erase(it);
      return;
    }
  }
}

bool BucketExcludeSet::removeEmptyExcludes() {
  const size_t before = bucketExcludes_.size();
  // Such rules match nothing, so dropping them leaves the result of matchesFullPath() unchanged.
  std::erase_if(bucketExcludes_, [](const BucketExclude& e) { return !e.text() || e.text()->empty(); });
  return bucketExcludes_.size() != before;
}

bool BucketExcludeSet::matchesFullPath(const std::string& fullPath, const std::string& filename) const {
  for (const BucketExclude& e : bucketExcludes_) {
    if (e.matchesFullPath(fullPath, filename)) return true;
  }
  return false;
}
