// The token endpoints' answers as the clients read them: the refresh-token
// grants of Microsoft Graph, Google Drive and Google Cloud Storage, and
// the service-account (JWT bearer) grant, from a loopback server that
// stands in for the identity and OAuth hosts. Bits 4 and 5 of the input's
// first byte pick the grant (bits 0 to 3 the answer's status, as for every
// served target); the first page is the token answer.
#include "keelson/googlecloudstorage/GCSRequest.h"
#include "keelson/googlecloudstorage/GoogleCloudStorage.h"
#include "keelson/googledrive/GoogleConstants.h"
#include "keelson/googledrive/GoogleDriveRequest.h"
#include "keelson/jwt/GoogleJWT.h"
#include "keelson/onedrive/MSGraphRequest.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/googlecloudstorage/support/TestRSAKey.h"
#include "support/FuzzSupport.h"
#include "support/ServiceFuzzSupport.h"

namespace {

fuzzsupport::ServedPages* pages;
MSGraphSettings* settings;
std::string* privateKey;

class NoTokenDelegate : public MSGraphDelegate {
 public:
  std::optional<std::string> msGraphAccessTokenForRefreshToken(const std::string&) override { return std::nullopt; }
  void msGraphDidChangeAccessToken(const std::optional<std::string>&, const std::string&) override {}
};

std::optional<std::string> grant(int which, Error* error) {
  fuzzsupport::NoRetryDelegate delegate;
  switch (which) {
    case 0: {
      NoTokenDelegate tokens;
      std::unique_ptr<MSGraphRequest> request = MSGraphRequest::create(
          "GET", settings->graphBaseURL(), "/me/drive", std::nullopt, "fuzz-refresh-token", false, &tokens, nullptr,
          *settings, error);
      FUZZ_CHECK(request);
      return request->requestAccessToken(error);
    }
    case 1: {
      std::unique_ptr<GoogleDriveRequest> request = GoogleDriveRequest::create(
          std::string("user@example.com"), "GET", "/drive/v3/about", std::nullopt, "fuzz-refresh-token", nullptr,
          &delegate, error);
      FUZZ_CHECK(request);
      return request->requestAccessTokenOnce(error);
    }
    case 2: {
      std::unique_ptr<GCSRequest> request =
          GCSRequest::create(std::string("user@example.com"), "GET", "/storage/v1/b", std::nullopt, std::nullopt,
                             std::string("fuzz-refresh-token"), nullptr, &delegate, error);
      FUZZ_CHECK(request);
      return request->requestAccessTokenWithRefreshToken(error);
    }
    default: {
      GoogleJWT jwt(GoogleCloudStorage::oauthScope(), "robot@example.iam.gserviceaccount.com", *privateKey,
                    Date(1700000000.0));
      return jwt.accessToken(error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  pages = fuzzsupport::ServedPages::keepUntilExit(fuzzsupport::namedHostPages(
      {"login.microsoftonline.com", GoogleConstants::kAPIHost, GoogleConstants::kOAuthTokenHost},
      "https://login.microsoftonline.com", "application/json"));
  settings = new MSGraphSettings();
  settings->encodedClientId = kivEncodedString("fuzz-client");
  settings->encodedClientSecret = kivEncodedString("fuzz-secret");
  settings->redirectURI = "https://localhost/redirect";
  settings->environment = std::make_shared<fuzzsupport::NoWaitEnvironment>();
  ServiceRequestEnvironment::setStandard(settings->environment);
  privateKey = new std::string(TestRSAKey().privatePKCS8);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, "");
  const int which = size ? (data[0] >> 4) & 3 : 0;
  Error error;
  std::optional<std::string> token = grant(which, &error);
  if (token) {
    FUZZ_CHECK(!token->empty());
  } else {
    (void)error.fullDescription();
  }
  FUZZ_CHECK(pages->requests() <= 1);
  return 0;
}
