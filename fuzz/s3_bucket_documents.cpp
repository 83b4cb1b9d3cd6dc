// The S3 bucket documents read event by event, for any body: the lifecycle
// configuration (written back and read again when it parses: the written
// form must give the same rules) and the multi-object delete result.
#include "keelson/s3/LifecycleConfiguration.h"
#include "keelson/s3/S3MultiDeleteResponse.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Data body = fuzzsupport::bytes(data, size);
  (void)S3MultiDeleteResponse(body).errorCodesByPath().size();
  Error error;
  std::optional<LifecycleConfiguration> config = LifecycleConfiguration::createWithData(body, &error);
  if (!config) return 0;
  (void)config->description();
  const std::string xml = config->toXML();
  std::optional<LifecycleConfiguration> again = LifecycleConfiguration::createWithData(Data(xml.begin(), xml.end()), &error);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->rules().size() == config->rules().size());
  for (size_t i = 0; i < config->rules().size(); ++i) {
    const LifecycleRule& a = *config->rules()[i];
    const LifecycleRule& b = *again->rules()[i];
    FUZZ_CHECK(a.prefix() == b.prefix() && a.status() == b.status());
    FUZZ_CHECK(a.transitions().size() == b.transitions().size());
  }
  return 0;
}
