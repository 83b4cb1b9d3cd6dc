// XML property lists (XMLPListReader, through DictNode::dictNodeWithXMLData),
// as they come from a target (backup-set and reflog plists) or a bundle's
// Info.plist; a document read is written out again.
#include "keelson/plist/DictNode.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Error error;
  std::shared_ptr<DictNode> root = DictNode::dictNodeWithXMLData(fuzzsupport::bytes(data, size), &error);
  if (!root) {
    (void)error.fullDescription();
    return 0;
  }
  FUZZ_CHECK(root->size() == root->orderedKeySet().size());
  (void)root->description();
  (void)root->XMLData();
  return 0;
}
