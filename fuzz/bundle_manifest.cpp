// The signed manifest of an application bundle (BundleManifest::parse), as
// the updater reads it from a downloaded bundle; a manifest that parses is
// serialised again and must parse to the same contents, and its links are
// followed.
#include "commandline/lib/BundleManifest.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Error error;
  std::optional<BundleManifestContents> contents = BundleManifest::parse(text, &error);
  if (!contents) return 0;
  (void)BundleManifest::linksStayInside(*contents, &error);
  std::vector<BundleEntry> entries;
  for (const auto& [path, entry] : contents->entries) {
    FUZZ_CHECK(path == entry.path);
    entries.push_back(entry);
  }
  std::optional<BundleManifestContents> again =
      BundleManifest::parse(BundleManifest::serialize(contents->identifier, entries), &error);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->identifier == contents->identifier);
  FUZZ_CHECK(again->entries == contents->entries);
  return 0;
}
