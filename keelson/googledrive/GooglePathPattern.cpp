/*
 * Compiles an ICU pattern once and matches whole paths against it. A pattern that does not compile
 * is logged and leaves an object that matches nothing.
 */
#include "keelson/googledrive/GooglePathPattern.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "keelson/shared/Log.h"

struct GooglePathPattern::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

GooglePathPattern::GooglePathPattern(const std::string& pattern) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  impl_->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), parseError, status));
  if (U_FAILURE(status)) {
    VTLogError("invalid path pattern %@: %s", pattern, u_errorName(status));
    impl_->pattern.reset();
  }
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
GooglePathPattern::~GooglePathPattern() = default;

std::optional<std::vector<std::string>> GooglePathPattern::captures(const std::string& path) const {
  if (!impl_->pattern) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(path);
  // The matcher holds the state of one match, so each call makes its own. It refers to the input
  // without copying it, so `input` must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher->matches(status) || U_FAILURE(status)) return std::nullopt;
  std::vector<std::string> groups;
  // Group 0 is the whole match and is left out, so element 0 of the result is the pattern's first
  // group.
  for (int32_t i = 1; i <= matcher->groupCount(); ++i) {
    std::string group;
    matcher->group(i, status).toUTF8String(group);
    if (U_FAILURE(status)) return std::nullopt;
    groups.push_back(std::move(group));
  }
  return groups;
}
