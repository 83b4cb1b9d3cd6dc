// The parameter record on retriever's standard input (RetrieverParamSet),
// read as a pipe delivers it: the backup set's stream form with its target
// and plist, both blob keys in the layouts the tree version selects, the
// names, ids and the destination.
#include "restore/lib/RetrieverParamSet.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = fuzzsupport::pipeReader(fuzzsupport::bytes(data, size));
  Error error;
  std::shared_ptr<RetrieverParamSet> params = RetrieverParamSet::create(*reader, &error);
  if (!params) {
    (void)error.fullDescription();
    return 0;
  }
  FUZZ_CHECK(params->bucket() != nullptr);
  (void)params->bucket()->description();
  (void)params->commitBlobKey().description();
  (void)params->treeBlobKey().description();
  return 0;
}
