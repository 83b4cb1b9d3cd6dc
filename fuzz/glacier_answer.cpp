// The vault client's readers of the service's JSON answers for any body:
// the first byte picks the reader (vault listing page, job listing page,
// vault description, inventory with its archive objects, error answer),
// the rest is the body. None may crash, and a listing that is read keeps
// the page's elements.
#include <nlohmann/json.hpp>

#include "keelson/glacier/GlacierJSON.h"
#include "keelson/glacier/GlacierJobLister.h"
#include "keelson/glacier/GlacierRequest.h"
#include "keelson/glacier/VaultDeleter.h"
#include "keelson/glacier/VaultLister.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Data body = fuzzsupport::bytes(data + 1, size - 1);
  const AWSRegion region = AWSRegion::usEast1();
  Error error;
  switch (data[0] % 5) {
    case 0: {
      std::optional<std::string> marker;
      std::vector<Vault> vaults;
      if (VaultLister::parsePage(body, region, &marker, &vaults, &error)) {
        for (const Vault& v : vaults) (void)v.description();
      }
      break;
    }
    case 1: {
      std::optional<std::string> marker;
      std::vector<GlacierJob> jobs;
      if (GlacierJobLister::parsePage(body, region, "vault", &marker, &jobs, &error)) {
        for (const GlacierJob& j : jobs) {
          (void)j.jobId();
          (void)j.snsTopicArn();
        }
      }
      break;
    }
    case 2: {
      if (std::optional<nlohmann::json> json = GlacierJSON::parse(body, &error)) (void)Vault(region, *json);
      break;
    }
    case 3: {
      if (auto list = VaultDeleter::archiveListOfInventory(body, &error)) {
        for (const nlohmann::json& element : *list) (void)VaultDeleter::archiveObjectOfElement(element, &error);
      }
      break;
    }
    case 4: {
      Error e = glacierErrorWithDomain(GlacierRequest::kErrorDomain, 400, body);
      FUZZ_CHECK(e.code() == kErrorS3ServiceError);
      (void)e.fullDescription();
      break;
    }
  }
  return 0;
}
