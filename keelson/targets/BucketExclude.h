#pragma once
// One exclude rule of a backup set: a type and a text. A file matches when
//   1 kBucketExcludeTypeFileNameIs: its name equals the text, ignoring case;
//   2 kBucketExcludeTypeFileNameContains: its name contains the text,
//     ignoring case;
//   3 kBucketExcludeTypeFileNameStartsWith: its lower-cased name begins with
//     the lower-cased text;
//   4 kBucketExcludeTypeFileNameEndsWith: its lower-cased name ends with the
//     lower-cased text;
//   5 kBucketExcludeTypePathMatchesRegex: the text, as an ICU regular
//     expression matched case-insensitively, is found anywhere in its full
//     path.
// Any other type, an empty or absent text, and a pattern ICU rejects match
// nothing.
//
// An immutable value (the compiled pattern is shared between copies); any
// number of threads may match with one rule at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DictNode;

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

inline constexpr uint32_t kBucketExcludeTypeFileNameIs = 1;
inline constexpr uint32_t kBucketExcludeTypeFileNameContains = 2;
inline constexpr uint32_t kBucketExcludeTypeFileNameStartsWith = 3;
inline constexpr uint32_t kBucketExcludeTypeFileNameEndsWith = 4;
inline constexpr uint32_t kBucketExcludeTypePathMatchesRegex = 5;

class BucketExclude {
 public:
  BucketExclude(uint32_t type, std::optional<std::string> text);
  // From the keys "type" (integer) and "text" (string); absent keys give
  // type 0 and no text.
  static BucketExclude createWithPlist(const DictNode& plist);

  uint32_t type() const { return type_; }
  const std::optional<std::string>& text() const { return text_; }

  // "type", then "text".
  std::shared_ptr<DictNode> toPlist() const;
  // `filename` is the path's last component as the caller passes it.
  bool matchesFullPath(const std::string& fullPath, const std::string& filename) const;
  // "<BucketExclude: type=%@ text=%@>" with the type's name ("" for an
  // unknown type).
  std::string description() const;

  // Same type and text.
  bool operator==(const BucketExclude& other) const { return type_ == other.type_ && text_ == other.text_; }

 private:
  uint32_t type_;
  std::optional<std::string> text_;
  // The compiled pattern of a type-5 rule; null for other types and for a
  // pattern that does not compile.
  std::shared_ptr<const icu::RegexPattern> pattern_;
};
