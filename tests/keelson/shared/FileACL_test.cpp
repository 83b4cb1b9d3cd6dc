/*
 * Checks reading and writing a file's access control list as text on a real file system. The
 * fixture gives each test a fresh file that already carries an extended list, and skips the test
 * where such lists are unsupported. The tests then cover the round trip, files with no list,
 * symbolic links and failed writes.
 */
#include "keelson/shared/FileACL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/support/SystemTestFolder.h"

namespace {

// Numeric ids that no passwd entry names, so the text keeps the numbers.
const std::string kACL = "user::rw-\nuser:54321:r--\ngroup::r--\nmask::r--\nother::---\n";

class FileACLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    file = tmp / "file";
    ASSERT_TRUE(systemtest::writeFile(file, "data", 0640));
    // chmod is not subject to the umask, so the starting mode is 0640 whatever the environment.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    Error error;
    // This write both prepares the file and probes for support. Only EOPNOTSUPP skips the test;
    // after another error the test still runs.
    if (!FileACL::writeACLText(kACL, file, &error) && error.code() == EOPNOTSUPP) {
      GTEST_SKIP() << "file system without ACLs";
    }
  }

  systemtest::ScratchFolder tmp;
  std::string file;
};

TEST_F(FileACLTest, WrittenListReadsBack) {
  std::optional<std::string> text;
  Error error;
  ASSERT_TRUE(FileACL::aclText(&text, file, &error)) << error.description();
  ASSERT_TRUE(text.has_value());
  // Compared character by character, so kACL must stay in the exact form and order that the reader
  // produces.
  EXPECT_EQ(*text, kACL);
}

TEST_F(FileACLTest, NoExtendedListOrNoFileGivesNoText) {
  std::string plain = tmp / "plain";
  ASSERT_TRUE(systemtest::writeFile(plain, "x", 0644));
  for (const std::string& path : {plain, tmp / "missing"}) {
    // Starts with a value to prove that the call resets it; a missing file counts as success with
    // no text, not as an error.
    std::optional<std::string> text = "stale";
    Error error;
    EXPECT_TRUE(FileACL::aclText(&text, path, &error)) << path << ": " << error.description();
    EXPECT_EQ(text, std::nullopt) << path;
  }
}

TEST_F(FileACLTest, LinkIsNotFollowed) {
  std::string link = tmp / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::optional<std::string> text;
  ASSERT_TRUE(FileACL::aclText(&text, link, nullptr));
  EXPECT_EQ(text, std::nullopt);

  Error error;
  // Writing through a link is refused. The read of the target at the end confirms that its list is
  // unchanged.
  EXPECT_FALSE(FileACL::writeACLText("u::rwx,g::---,o::---", link, &error));
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  EXPECT_EQ(error.code(), EOPNOTSUPP);
  EXPECT_EQ(error.description(), "failed to set ACL 'u::rwx,g::---,o::---' on " + link + ": " +
                                     strerror(EOPNOTSUPP));
  ASSERT_TRUE(FileACL::aclText(&text, file, nullptr));
  EXPECT_EQ(text, kACL);
}

TEST_F(FileACLTest, WriteFailures) {
  Error error;
  std::string missing = tmp / "missing";
  EXPECT_FALSE(FileACL::writeACLText(kACL, missing, &error));
  EXPECT_EQ(error.domain(), "FileACLErrorDomain");
  // A missing file gets this class's own domain and code, not ENOENT in the Unix domain.
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), missing + " not found");

  // The text form of a Mac's extended list does not parse here.
  const std::string darwin =
      "!#acl 1\nuser:FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5:ann:501:allow:read,write\n";
  EXPECT_FALSE(FileACL::writeACLText(darwin, file, &error));
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_EQ(error.description().rfind("failed to convert ACL text '" + darwin + "' to ACL: ", 0),
            0u);
}

}  // namespace
