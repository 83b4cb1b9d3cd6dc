// The central directory of a downloaded update archive (ZipArchive), read
// before anything is unpacked, and the bundle rule checked over its entries.
#include "commandline/lib/ZipArchive.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Error error;
  std::optional<std::vector<ZipEntry>> entries = ZipArchive::readEntries(fuzzsupport::bytes(data, size), &error);
  if (!entries) return 0;
  if (ZipArchive::checkBundleEntries(*entries, "Kiv.app", &error)) {
    for (const ZipEntry& entry : *entries) {
      FUZZ_CHECK(entry.name.rfind("Kiv.app/", 0) == 0);
      FUZZ_CHECK(entry.name.find("/../") == std::string::npos);
    }
  }
  return 0;
}
