// One commit record (Commit) of every version its header may name, read
// from a blob in memory; a commit read is written again and the rewrite
// must be stable.
#include "repo/Commit.h"
#include "support/FuzzSupport.h"
#include "support/RoundTrip.h"

namespace {

std::optional<Data> rewrite(const Data& bytes) {
  auto reader = fuzzsupport::memoryReader(bytes);
  Error error;
  std::shared_ptr<Commit> commit = Commit::createWithBufferedInputStream(*reader, &error);
  if (!commit) return std::nullopt;
  (void)commit->description();
  return commit->toData();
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
