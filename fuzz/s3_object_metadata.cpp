// Object metadata records in their stream form, for any bytes, read from a
// reader that knows its length and from one that does not: records are
// read until one fails; each record read is written again and must read
// back equal.
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/s3/S3ObjectMetadata.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

namespace {

// A string as the stream form writes it: only the bytes before the first
// NUL are written.
std::optional<std::string> asWritten(const std::optional<std::string>& s) {
  if (!s) return s;
  return s->substr(0, s->find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool knowsLength : {true, false}) {
    Data input = fuzzsupport::bytes(data, size);
    std::shared_ptr<BufferedInputStream> in =
        knowsLength ? fuzzsupport::memoryReader(input) : fuzzsupport::pipeReader(input);
    for (int i = 0; i < 64; ++i) {
      Error error;
      std::optional<S3ObjectMetadata> m = S3ObjectMetadata::createFromBufferedInputStream(*in, &error);
      if (!m) break;
      (void)m->description();
      Data written;
      BufferedOutputStream out(&written);
      FUZZ_CHECK(m->writeToBufferedOutputStream(out, &error) && out.flush(&error));
      std::shared_ptr<BufferedInputStream> back = fuzzsupport::memoryReader(written);
      std::optional<S3ObjectMetadata> again = S3ObjectMetadata::createFromBufferedInputStream(*back, &error);
      FUZZ_CHECK(again && again->path() == asWritten(m->path()) && again->size() == m->size() &&
                 again->storageClass() == asWritten(m->storageClass()) && again->itemId() == asWritten(m->itemId()));
    }
  }
  return 0;
}
