#pragma once
// The writer-and-reader agreement check of the formats that have both: what
// the writer makes of a record read from the input must read back, and once
// written again must not change any more. The first write may still differ
// from the input (another version, a string cut at a NUL, a name given
// twice), so the check starts from the first rewrite.
#include <functional>
#include <optional>

#include "keelson/shared/Data.h"
#include "support/FuzzSupport.h"

namespace fuzzsupport {

// `rewrite` reads a record from the bytes and writes it again; nothing when
// the bytes do not read. Called with the bytes of a record that read.
inline void checkRewriteIsStable(const Data& input, const std::function<std::optional<Data>(const Data&)>& rewrite) {
  std::optional<Data> first = rewrite(input);
  if (!first) return;
  std::optional<Data> second = rewrite(*first);
  FUZZ_CHECK(second.has_value());
  std::optional<Data> third = rewrite(*second);
  FUZZ_CHECK(third.has_value());
  FUZZ_CHECK(*third == *second);
}

}  // namespace fuzzsupport
