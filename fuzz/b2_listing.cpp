// The B2 client's answers as a listing reads them: the account
// authorization (b2_authorize_account), then the b2_list_file_names pages,
// each through the request loop and its error mapping, from a loopback
// server that stands in for the service's host. The input's first page
// answers the authorization ("@BASE@" in it names the server, as the
// "apiUrl" must), the next pages the listing; after the last page the
// server answers with an empty last page, so a listing always ends.
#include <atomic>

#include "keelson/b2/B2FolderLister.h"
#include "keelson/b2/B2RequestLoop.h"
#include "support/FuzzSupport.h"
#include "support/ServiceFuzzSupport.h"

namespace {

fuzzsupport::ServedPages* pages;

constexpr const char* kLastPage = "{\"files\": [], \"nextFileName\": null}";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  pages = fuzzsupport::ServedPages::keepUntilExit(fuzzsupport::namedHostPages(
      {B2Account::kDefaultAuthorizationHost}, "https://api.backblazeb2.com", "application/json"));
  B2RequestLoop::setSleeper([](double) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, kLastPage);
  // A key of its own for every input: the pool then never hands an
  // authorization of an earlier input to this one.
  static std::atomic<unsigned> serial{0};
  B2Account account{"fuzz-key-id", "fuzz-key-" + std::to_string(serial++ % 2)};
  fuzzsupport::NoRetryDelegate delegate;
  B2FolderLister lister(account, "fuzz-bucket-id", "/folder/");
  Error error;
  std::optional<ItemsByName> items = lister.itemsByNameWithTargetConnectionDelegate(&delegate, &error);
  if (!items) (void)error.fullDescription();
  FUZZ_CHECK(pages->requests() <= 4 * fuzzsupport::ServedPages::kMaxPages + 4);
  return 0;
}
