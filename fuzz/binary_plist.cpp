// The binary node format of property lists (BinaryPListReader, through
// DictNode::dictNodeWithBinaryData); a document read is written again with
// BinaryPListWriter and the rewrite must be stable. Its XML form is made
// too.
#include "keelson/plist/BinaryPListWriter.h"
#include "keelson/plist/DictNode.h"
#include "support/FuzzSupport.h"
#include "support/RoundTrip.h"

namespace {

std::optional<Data> rewrite(const Data& bytes) {
  Error error;
  std::shared_ptr<DictNode> root = DictNode::dictNodeWithBinaryData(bytes, &error);
  if (!root) return std::nullopt;
  (void)root->description();
  (void)root->XMLData();
  Data written;
  BinaryPListWriter writer(&written);
  writer.write(*root);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::checkRewriteIsStable(fuzzsupport::bytes(data, size), rewrite);
  return 0;
}
