#pragma once
// The ordered exclude rules of a backup set. A plain value: copies copy
// every rule. Not locked: the desktop application changes a set on one
// thread; readers of an unchanging set may share it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/targets/BucketExclude.h"

class DictNode;

class BucketExcludeSet {
 public:
  BucketExcludeSet() = default;
  explicit BucketExcludeSet(std::vector<BucketExclude> bucketExcludes);

  // Replaces the rules with those of the plist: {"excludes": [rules]}, or
  // the legacy form with "Conditions" (an array of dictionaries with
  // "MatchText", "MatchTypeId" and "ObjectTypeId"), converted rule by rule
  // with the set's local path.
  void loadFromPlist(const DictNode& plist, const std::string& localPath);
  // {"excludes": [rules in order]}
  std::shared_ptr<DictNode> toPlist() const;

  const std::vector<BucketExclude>& bucketExcludes() const { return bucketExcludes_; }
  // A rule with this type and exactly this text.
  bool containsExcludeWithType(uint32_t type, const std::optional<std::string>& text) const;
  // Appends unless contained.
  void addExcludeWithType(uint32_t type, const std::optional<std::string>& text);
  // Removes the first such rule.
  void removeExcludeWithType(uint32_t type, const std::optional<std::string>& text);
  void setExcludes(std::vector<BucketExclude> bucketExcludes) { bucketExcludes_ = std::move(bucketExcludes); }
  void clearExcludes() { bucketExcludes_.clear(); }
  // Drops every rule whose text is empty or absent; true when any was.
  bool removeEmptyExcludes();
  // True when any rule matches, tested in order.
  bool matchesFullPath(const std::string& fullPath, const std::string& filename) const;

  // The legacy conversion of one condition (exposed for its tests): the
  // local path and the match text are escaped for the pattern syntax
  // ("\\", "^", "$", ".", "*", "|", "+", "?", "{", "(" only) and placed in
  // the pattern of the match type.
  static BucketExclude excludeFromLegacyCondition(const std::optional<std::string>& matchText,
                                                  int32_t matchTypeId, int32_t objectTypeId,
                                                  const std::string& localPath);

  bool operator==(const BucketExcludeSet& other) const { return bucketExcludes_ == other.bucketExcludes_; }

 private:
  std::vector<BucketExclude> bucketExcludes_;
};
