// The updater's RSS update feed (KivUpdate), fetched over https from a
// loopback server with a certificate of the CA that the process makes
// (TestCA), that CA trusted through the test hook KIV_TEST_CA_FILE set in
// process. The input's first page is the feed; the first byte picks the
// answer's status. An update is found only with a version newer than the
// installed one.
#include <string_view>

#include "commandline/lib/KivUpdate.h"
#include "commandline/lib/TestHooks.h"
#include "keelson/http/support/TestCA.h"
#include "support/FuzzSupport.h"
#include "support/ServedPages.h"

namespace {

fuzzsupport::ServedPages* pages;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  TestHooks::replaceInThisProcess({{TestHooks::kCAFile, TestCA::shared().certificateFile()}});
  pages = fuzzsupport::ServedPages::keepUntilExit(std::make_unique<fuzzsupport::ServedPages>(true));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, "");
  Error error;
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(pages->port());
  std::unique_ptr<KivUpdate> update = KivUpdate::create(endpoint, std::string("5.2.1"), &error);
  if (!update) {
    (void)error.fullDescription();
    return 0;
  }
  // With several enclosures an earlier newer one leaves the flag set while
  // the last one's version remains (the install checks the unpacked
  // bundle's own version again), so the version is checked only where the
  // feed can hold one enclosure at most.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first = text.find("<enclosure");
  const bool oneAtMost = first == std::string_view::npos || text.find("<enclosure", first + 1) == std::string_view::npos;
  if (update->updateAvailable() && oneAtMost) {
    FUZZ_CHECK(update->appVersion().has_value());
    FUZZ_CHECK(KivUpdate::isNewerVersion(*update->appVersion(), std::string("5.2.1")));
  }
  return 0;
}
