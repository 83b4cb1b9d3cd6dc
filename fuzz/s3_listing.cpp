// The S3 listing (ListObjects pages, through S3Service::itemsByNameInDirectory
// and S3Lister) as a loopback server sends it: each page of the input is
// the answer to one request, and after the last page the server answers
// with an empty page that is not truncated, so that a listing always ends.
// A listing never asks for more pages than the server sent plus one.
#include <cstring>

#include "keelson/s3/S3Service.h"
#include "keelson/s3/support/S3TestSupport.h"
#include "support/FuzzSupport.h"
#include "support/ServedPages.h"

namespace {

fuzzsupport::ServedPages* pages;
RecordingSleeper* sleeper;

constexpr const char* kLastPage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bucket</Name>"
    "<IsTruncated>false</IsTruncated></ListBucketResult>";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  pages = fuzzsupport::ServedPages::keepUntilExit(std::make_unique<fuzzsupport::ServedPages>(false));
  sleeper = new RecordingSleeper();  // no pauses between retries
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pages->serve(data, size, kLastPage);
  S3Service service(testProvider(4), "127.0.0.1", pages->port(), false);
  Error error;
  std::optional<ItemsByName> items = service.itemsByNameInDirectory("/bucket/folder/", nullptr, nullptr, &error);
  if (!items) (void)error.fullDescription();
  FUZZ_CHECK(pages->requests() <= fuzzsupport::ServedPages::kMaxPages + 1);
  return 0;
}
