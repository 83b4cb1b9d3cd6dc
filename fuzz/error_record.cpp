// The error record of the binary field encoding (NSErrorIO): read from the
// bytes as a pipe delivers them, with and without an out-value; an error
// read is written back, and the rewrite must be stable.
#include "keelson/io/NSErrorIO.h"
#include "support/FuzzSupport.h"
#include "support/RoundTrip.h"

namespace {

std::optional<Data> rewrite(const Data& bytes) {
  auto reader = fuzzsupport::pipeReader(bytes);
  std::optional<Error> value;
  Error error;
  if (!NSErrorIO::read(&value, *reader, &error) || !value) return std::nullopt;
  (void)value->fullDescription();
  Data written;
  NSErrorIO::write(&*value, written);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Data input = fuzzsupport::bytes(data, size);
  {
    auto reader = fuzzsupport::pipeReader(input);
    Error error;
    NSErrorIO::read(nullptr, *reader, &error);
  }
  fuzzsupport::checkRewriteIsStable(input, rewrite);
  return 0;
}
