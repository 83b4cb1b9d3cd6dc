// A pack index file (PackIndex) as the pack-index loader gets it from a
// target: the entries it yields must be as many as the count says and lie
// inside the index bytes.
#include "repo/PackFormat.h"
#include "repo/PackIndex.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PackIndex index(PackId("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0-blobs", std::string(40, 'a')),
                  fuzzsupport::bytes(data, size));
  Error error;
  std::optional<std::vector<PackIndexEntry>> entries = index.packIndexEntries(&error);
  if (!entries) return 0;
  FUZZ_CHECK(entries->size() * PackFormat::kIndexEntryLength + PackFormat::kIndexHeaderLength <= size ||
             entries->empty());
  for (const PackIndexEntry& entry : *entries) {
    FUZZ_CHECK(entry.objectSHA1().size() == 40);
    (void)entry.description();
  }
  return 0;
}
