// The serialised extended-attribute set "XAttrSetV002" (XAttrSet), read
// from a blob in memory; a set read is serialised again and the rewrite
// must be stable. Every name kept must be usable as an attribute name.
#include "restore/lib/XAttrSet.h"
#include "support/FuzzSupport.h"
#include "support/RoundTrip.h"

namespace {

std::optional<Data> rewrite(const Data& bytes) {
  auto reader = fuzzsupport::memoryReader(bytes);
  Error error;
  std::unique_ptr<XAttrSet> set = XAttrSet::createWithBufferedInputStream(*reader, &error);
  if (!set) return std::nullopt;
  uint64_t total = 0;
  for (const auto& [name, value] : set->xattrs()) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    total += value.size();
  }
  FUZZ_CHECK(total == set->dataLength());
  FUZZ_CHECK(set->count() == set->xattrs().size());
  return set->toData();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::checkRewriteIsStable(fuzzsupport::bytes(data, size), rewrite);
  return 0;
}
