// The Google Drive client's answers as a folder listing reads them: the
// files pages with their "nextPageToken", the error bodies of failed
// answers, and the refresh-token grant's answer after a 401, from a
// loopback server that stands in for the API and OAuth hosts. Every input
// starts from the same cached access token. After the last page the server
// answers with a page without a next token.
#include "keelson/googledrive/GoogleDriveFactory.h"
#include "keelson/googledrive/GoogleDriveFolderLister.h"
#include "keelson/googledrive/GoogleConstants.h"
#include "support/FuzzSupport.h"
#include "support/ServiceFuzzSupport.h"

namespace {

fuzzsupport::ServedPages* pages;

constexpr const char* kRefreshToken = "fuzz-refresh-token";
constexpr const char* kLastPage = "{\"files\": []}";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  pages = fuzzsupport::ServedPages::keepUntilExit(
      fuzzsupport::namedHostPages({GoogleConstants::kAPIHost, GoogleConstants::kOAuthTokenHost},
                                  std::string("https://") + GoogleConstants::kAPIHost, "application/json"));
  ServiceRequestEnvironment::setStandard(std::make_shared<fuzzsupport::NoWaitEnvironment>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, kLastPage);
  GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveDidChangeAccessToken(std::string("fuzz-access-token"),
                                                                                 kRefreshToken);
  fuzzsupport::NoRetryDelegate delegate;
  // The top folder (which adds the application-data folder) or another, by
  // the input's length.
  GoogleDriveFolderLister lister("user@example.com", kRefreshToken, "/folder",
                                 std::string(size % 2 == 1 ? "root" : "folder-id"), std::nullopt, &delegate);
  Error error;
  std::optional<std::vector<Item>> items = lister.items(&error);
  if (!items) (void)error.fullDescription();
  return 0;
}
