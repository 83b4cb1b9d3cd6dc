// Temporary files of restored files: which names are theirs, and the
// removal of those an earlier run left behind, which never touches a
// temporary file this process is still writing.
#include "restore/lib/TemporaryFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "restore/support/RecordingRetrieverDelegate.h"

namespace fs = std::filesystem;
using namespace restoretest;

namespace {

// The first test checks the name rule on fixed strings; the second runs the removal in a scratch
// folder holding one live and one leftover file. Order matters there: both files must exist before
// the removal, and the live one is moved to its final name only afterwards.
TEST(TemporaryFile, NamesAreThePrefixAndSixteenLowercaseHexDigits) {
  // Near misses include 15 and 17 digits, and a "+" that number parsers such as strtoull would
  // accept as a sign.
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".kiv-restore-0123456789abcdef", true},   {".kiv-restore-0000000000000000", true},
      {".kiv-restore-0123456789abcde", false},   {".kiv-restore-0123456789abcdef0", false},
      {".kiv-restore-0123456789ABCDEF", false},  {".kiv-restore-0123456789abcdeg", false},
      {".kiv-restore-", false},                  {"kiv-restore-0123456789abcdef", false},
      {".kiv-restore-0123456789abcdef~", false}, {".kiv-restore-+123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TemporaryFile::isTemporaryName(c.name), c.temporary) << c.name;
}

TEST(TemporaryFile, LeftoversGoButTheFilesBeingWrittenStay) {
  TempFolder tmp;
  auto folder = std::make_shared<NoFollowPath>();
  ASSERT_EQ(folder->open(tmp.path()), 0);
  int err = 0;
  std::unique_ptr<TemporaryFile> live = TemporaryFile::create(folder, &err);
  ASSERT_TRUE(live) << err;
  ASSERT_EQ(write(live->fd(), "being written", 13), 13);
  // Written directly, not through create(), so this process has no TemporaryFile for it although
  // its name fits the pattern.
  writeFile(tmp.path() + "/.kiv-restore-00000000deadbeef", "left by a killed run");

  TemporaryFile::removeLeftovers(*folder, tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() + "/.kiv-restore-00000000deadbeef"));
  // Read by path, because an open descriptor would still reach the data after an unlink.
  EXPECT_EQ(readFile(tmp.path() + "/" + live->name()), "being written");
  EXPECT_EQ(live->moveTo("done"), 0);
  // The full listing also shows that the temporary name is gone after the move.
  EXPECT_EQ(listFolder(tmp.path()), std::vector<std::string>{"done"});
}

}  // namespace
