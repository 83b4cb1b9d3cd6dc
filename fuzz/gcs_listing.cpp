// The Google Cloud Storage client's answers as a listing reads them: the
// objects pages (objects and prefixes) with their "nextPageToken", the
// error bodies of failed answers, and the refresh-token grant's answer
// after a 401, from a loopback server that stands in for the API and OAuth
// hosts. Every input starts from the same cached access token. After the
// last page the server answers with a page without a next token.
#include "keelson/googlecloudstorage/GCSLister.h"
#include "keelson/googlecloudstorage/GoogleCloudStorageFactory.h"
#include "keelson/googledrive/GoogleConstants.h"
#include "support/FuzzSupport.h"
#include "support/ServiceFuzzSupport.h"

namespace {

fuzzsupport::ServedPages* pages;

constexpr const char* kRefreshToken = "fuzz-refresh-token";
constexpr const char* kLastPage = "{\"kind\": \"storage#objects\"}";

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
  GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageDidChangeAccessToken(
      std::string("fuzz-access-token"), std::string(kRefreshToken), std::nullopt);
  fuzzsupport::NoRetryDelegate delegate;
  GCSLister lister("user@example.com", std::nullopt, std::string(kRefreshToken), "/123456/bucket/folder/", &delegate);
  Error error;
  std::optional<ItemsByName> items = lister.itemsByName(&error);
  if (!items) (void)error.fullDescription();
  return 0;
}
