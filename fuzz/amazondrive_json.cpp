// The Amazon Drive client's readers of outside JSON: the first byte picks
// the reader, the rest is the text.
//   0  a listing page (AmazonDriveFolderLister::pageFromData)
//   1  the endpoint file of the cache (AmazonDriveEndpoint::endpointFromData)
//   2  an error answer (AmazonDriveErrorResult); bits 2-4 pick the status,
//      bit 5 the content type
//   3  one node of an answer (AmazonDriveFolderLister::itemFromNode)
// Promises checked: a page never yields more entries than it counted, an
// endpoint read from a file only ever names the service's own https
// addresses (and reads back the same from what it writes), and every error
// answer becomes an error of the service's domain.
#include <memory>

#include "keelson/amazondrive/AmazonDriveEndpoint.h"
#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/amazondrive/AmazonDriveErrorResult.h"
#include "keelson/amazondrive/AmazonDriveFolderLister.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "support/FuzzSupport.h"

namespace {

const char* const kUUID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

const FixedPatternDateFormatter& dateFormatter() {
  static const std::unique_ptr<FixedPatternDateFormatter> formatter = AmazonDriveFolderLister::newDateFormatter();
  return *formatter;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Data text = fuzzsupport::bytes(data + 1, size - 1);
  Error error;
  switch (data[0] & 3) {
    case 0: {
      std::optional<AmazonDriveFolderLister::Page> page =
          AmazonDriveFolderLister::pageFromData(text, dateFormatter(), &error);
      if (page) {
        FUZZ_CHECK(page->items.size() <= page->entryCount);
        for (const Item& item : page->items) (void)item.description();
      }
      break;
    }
    case 1: {
      std::optional<AmazonDriveEndpoint> endpoint = AmazonDriveEndpoint::endpointFromData(kUUID, text, "file", &error);
      if (endpoint) {
        FUZZ_CHECK(AmazonDriveEndpoint::isServiceURL(endpoint->metadataURL()));
        FUZZ_CHECK(AmazonDriveEndpoint::isServiceURL(endpoint->contentURL()));
        std::optional<AmazonDriveEndpoint> again =
            AmazonDriveEndpoint::endpointFromData(kUUID, endpoint->jsonData(), "file", &error);
        FUZZ_CHECK(again && again->metadataURL() == endpoint->metadataURL() &&
                   again->contentURL() == endpoint->contentURL() && again->rootFolderId() == endpoint->rootFolderId());
      }
      break;
    }
    case 2: {
      static const int32_t kStatus[] = {400, 401, 403, 404, 409, 429, 500, 503};
      const int32_t status = kStatus[(data[0] >> 2) & 7];
      const std::string contentType = (data[0] & 32) ? "application/vnd.error+json" : "application/json; charset=UTF-8";
      const URL url = *URL::create("https://cdws.us-east-1.amazonaws.com/drive/v1/nodes/x/children");
      AmazonDriveErrorResult result("GET " + url.absoluteString(), url, text, contentType, status);
      FUZZ_CHECK(result.error().domain() == kAmazonDriveErrorDomain);
      (void)result.error().fullDescription();
      break;
    }
    default: {
      std::optional<nlohmann::json> json = ServiceJSON::parse(text, &error);
      if (json) {
        std::optional<Item> item = AmazonDriveFolderLister::itemFromNode(*json, dateFormatter());
        if (item) (void)item->description();
      }
      break;
    }
  }
  return 0;
}
