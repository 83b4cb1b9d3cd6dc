// The Dropbox client's answers as a folder listing reads them: the
// list_folder page, the list_folder/continue pages while "has_more" is
// true, and the error bodies of failed answers, from a loopback server
// that stands in for the API host. After the last page the server answers
// with a page that has no more.
#include "keelson/dropbox/DropboxFolderLister.h"
#include "support/FuzzSupport.h"
#include "support/ServiceFuzzSupport.h"

namespace {

fuzzsupport::ServedPages* pages;
DropboxSettings* settings;

constexpr const char* kLastPage = "{\"entries\": [], \"cursor\": \"end\", \"has_more\": false}";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  pages = fuzzsupport::ServedPages::keepUntilExit(
      fuzzsupport::namedHostPages({"api.dropboxapi.com"}, "https://api.dropboxapi.com", "application/json"));
  settings = new DropboxSettings();
  settings->environment = std::make_shared<fuzzsupport::NoWaitEnvironment>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, kLastPage);
  fuzzsupport::NoRetryDelegate delegate;
  DropboxFolderLister lister("fuzz-access-token", "/folder", &delegate, *settings);
  Error error;
  std::optional<ItemsByName> items = lister.itemsByName(&error);
  if (!items) (void)error.fullDescription();
  return 0;
}
