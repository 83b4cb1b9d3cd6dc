// One tree record with its node records (Tree, Node), of every version the
// header may name, read from a blob in memory; a tree read is written again
// (version 22) and the rewrite must be stable.
#include "repo/Tree.h"
#include "support/FuzzSupport.h"
#include "support/RoundTrip.h"

namespace {

std::optional<Data> rewrite(const Data& bytes) {
  auto reader = fuzzsupport::memoryReader(bytes);
  Error error;
  std::shared_ptr<Tree> tree = Tree::createWithBufferedInputStream(*reader, &error);
  if (!tree) return std::nullopt;
  (void)tree->aggregateUncompressedDataSize();
  (void)tree->containsMissingItems();
  bool writable = true;
  for (const Tree::NodeMap* nodes : {&tree->nodes(), &tree->missingNodes()}) {
    for (const auto& [name, node] : *nodes) {
      FUZZ_CHECK(node != nullptr);
      // The writer takes nodes whose data keys share one compression type.
      for (const BlobKey& key : node->dataBlobKeys()) {
        if (key.compressionType() != node->dataBlobKeys().front().compressionType()) writable = false;
      }
      if (node->isTree()) (void)node->treeBlobKey();
    }
  }
  for (const std::string& name : tree->childNodeNames()) FUZZ_CHECK(tree->childNodeWithName(name) != nullptr);
  if (!writable) return std::nullopt;
  return tree->toData();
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
