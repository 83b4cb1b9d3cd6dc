#include "keelson/dropbox/DropboxHash.h"

#include <gtest/gtest.h>

#include <string>

// Expected values were computed with Python's hashlib, block by block.
namespace {
Data pattern(size_t length) {
  Data d(length);
  for (size_t i = 0; i < length; i++) d[i] = static_cast<uint8_t>(i % 251);
  return d;
}
}  // namespace

TEST(DropboxHash, KnownAnswers) {
  EXPECT_EQ(DropboxHash::hashData(Data()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  EXPECT_EQ(DropboxHash::hashData(Data(abc.begin(), abc.end())),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(DropboxHash, BlockBoundaries) {
  Data data = pattern(DropboxHash::kBlockSize * 2 + 5);
  // Exactly one block, exactly two blocks, and a short third block.
  EXPECT_EQ(DropboxHash::hashData(Data(data.begin(), data.begin() + DropboxHash::kBlockSize)),
            "b9654428408015906b44a00935b70af33830aa344b780b0eabd535a133150d04");
  EXPECT_EQ(DropboxHash::hashData(Data(data.begin(), data.begin() + 2 * DropboxHash::kBlockSize)),
            "b76a633d9733b991a976dba723df6940bfaf789390a929fe8f68fd1b4705c8c1");
  EXPECT_EQ(DropboxHash::hashData(data),
            "ca8fd9d4e4569dded35738038c5a4ff54a8463680059e32fb2ccf1c1019b79d5");
}
