// An error answer of the S3 service (S3ErrorResult) for any body: the first
// byte picks the HTTP status and whether signing texts are given, the rest
// is the body. Every answer becomes an error of the service's domain.
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/s3/S3ErrorResult.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int32_t kStatus[] = {400, 403, 404, 409, 500, 503, 301, 307};
  const int32_t status = kStatus[data[0] & 7];
  std::optional<std::string> stringToSign, canonical;
  if (data[0] & 8) {
    stringToSign = "AWS4-HMAC-SHA256\n20130524T000000Z";
    canonical = "GET\n/test.txt\n";
  }
  S3ErrorResult result("GET /bucket/key", fuzzsupport::bytes(data + 1, size - 1), status, stringToSign, canonical);
  const Error& error = result.error();
  FUZZ_CHECK(error.domain() == kS3ServiceErrorDomain);
  (void)error.fullDescription();
  return 0;
}
