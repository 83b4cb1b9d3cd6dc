// The Microsoft Graph client's answers as a folder listing reads them: the
// children pages with their "@odata.nextLink" (which must point back at
// the Graph host: "@BASE@" in a page names it), the error bodies of failed
// answers, and the refresh-token grant's answer after a 401, from a
// loopback server that stands in for the Graph and identity hosts. After
// the last page the server answers with a page without a next link.
#include "keelson/onedrive/MSGraphFolderLister.h"
#include "keelson/shared/StringExtra.h"
#include "support/FuzzSupport.h"
#include "support/ServiceFuzzSupport.h"

namespace {

fuzzsupport::ServedPages* pages;
MSGraphSettings* settings;

constexpr const char* kLastPage = "{\"value\": []}";

// A token cache that always holds the same access token.
class FixedTokenDelegate : public MSGraphDelegate {
 public:
  std::optional<std::string> msGraphAccessTokenForRefreshToken(const std::string&) override {
    return std::string("fuzz-access-token");
  }
  void msGraphDidChangeAccessToken(const std::optional<std::string>&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  pages = fuzzsupport::ServedPages::keepUntilExit(
      fuzzsupport::namedHostPages({"graph.microsoft.com", "login.microsoftonline.com"},
                                  "https://graph.microsoft.com", "application/json"));
  settings = new MSGraphSettings();
  settings->encodedClientId = kivEncodedString("fuzz-client");
  settings->encodedClientSecret = kivEncodedString("fuzz-secret");
  settings->redirectURI = "https://localhost/redirect";
  settings->environment = std::make_shared<fuzzsupport::NoWaitEnvironment>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, kLastPage);
  FixedTokenDelegate tokens;
  fuzzsupport::NoRetryDelegate delegate;
  // OneDrive or SharePoint by the input's length, so both address forms run.
  MSGraphFolderLister lister("fuzz-refresh-token", size % 2 == 1, "/folder", &delegate, &tokens, *settings);
  Error error;
  std::optional<ItemsByName> items = lister.itemsByName(&error);
  if (!items) (void)error.fullDescription();
  return 0;
}
