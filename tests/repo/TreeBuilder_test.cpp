/*
 * Fills a TreeBuilder through its chained calls, writes the built tree to bytes, reads them back
 * with Tree and compares the two. Afterwards it adds to the same builder to show that a tree
 * already built does not change with it. The helpers make keys by repeating one character 40
 * times, so entries stay easy to tell apart.
 */
#include "repo/TreeBuilder.h"

#include <gtest/gtest.h>

#include "keelson/io/DataInputStream.h"
#include "repo/StorageType.h"

namespace {

BlobKey key(char c, int32_t compressionType) {
  return *BlobKey::createWithSHA1(std::string(40, c), kStorageTypeS3, true, compressionType, nullptr);
}

std::shared_ptr<Node> fileNode(char c) {
  // Nodes made here differ only in their data key; the second key, of repeated e, is the same for
  // each.
  return std::make_shared<Node>(std::vector<BlobKey>{key(c, 2)}, 10, key('e', 1), 20, std::nullopt, 501, 20,
                                0100644, 1600000000, 5, 1, 2, 3, 1, 0, 1600000001, 6, 8, 4096, 0, 0,
                                std::string("TEXT"), std::string("ttxt"), 1500000000, 7, false);
}

// A built tree is written and read back unchanged, with every attribute.
TEST(TreeBuilder, BuiltTreeSurvivesItsRecord) {
  TreeBuilder builder;
  builder.addNode("b", fileNode('b'))
      .addNode("a", fileNode('a'))
      .addNode("C", std::make_shared<Node>(key('c', 2), true, 99))
      .addMissingNode("gone", fileNode('d'))
      .setXattrsBlobKey(key('f', 0), 33)
      .setAclBlobKey(key('0', 1))
      .setOwner(501, 20)
      .setMode(040755)
      .setModificationTime(1600000002, 123456789)
      .setStatusChangeTime(1600000003, 4)
      .setCreationTime(1400000000, 5)
      .setFlags(1)
      .setFinderFlags(6, 7)
      .setDeviceAndInode(8, 9)
      .setLinkCount(3)
      .setRdev(10)
      .setBlocks(11, 4096);
  std::shared_ptr<Tree> tree = builder.build();
  EXPECT_EQ(tree->treeVersion(), 22);
  // The entry from addMissingNode is kept apart, so b, a and C make three.
  EXPECT_EQ(tree->nodes().size(), 3u);
  EXPECT_TRUE(tree->containsMissingItems());

  BufferedInputStream bis(std::make_shared<DataInputStream>(tree->toData(), "tree"));
  Error error;
  std::shared_ptr<Tree> read = Tree::createWithBufferedInputStream(bis, &error);
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_TRUE(read->isEqual(*tree));
  EXPECT_EQ(read->createTime_sec(), 1400000000);
  EXPECT_EQ(read->st_blksize(), 4096u);
  ASSERT_TRUE(read->missingChildNodeWithName("gone"));

  // Later changes to the builder leave a built tree alone.
  builder.addNode("z", fileNode('f'));
  EXPECT_EQ(tree->nodes().size(), 3u);
  // build() leaves the entries in the builder, so the three from before plus z make four.
  EXPECT_EQ(builder.build()->nodes().size(), 4u);
}

}  // namespace
