#include "keelson/shared/URL.h"

#include <gtest/gtest.h>

TEST(URL, SplitsWithoutNormalising) {
  auto u = URL::create("SFTP://us%40er:p%3Ass@Example.com:2222/a%20b/c?x=1&y=%2F#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->absoluteString(), "SFTP://us%40er:p%3Ass@Example.com:2222/a%20b/c?x=1&y=%2F#frag");
  EXPECT_EQ(u->scheme(), "SFTP");
  EXPECT_EQ(u->user(), "us@er");
  EXPECT_EQ(u->password(), "p:ss");
  EXPECT_EQ(u->host(), "Example.com");
  EXPECT_EQ(u->port(), 2222);
  EXPECT_EQ(u->path(), "/a b/c");
  EXPECT_EQ(u->rawPath(), "/a%20b/c");
  EXPECT_EQ(u->query(), "x=1&y=%2F");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->lastPathComponent(), "c");
}

TEST(URL, EdgeCasesTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* path;
  };
  Case cases[] = {
      {"https://s3.amazonaws.com", true, "s3.amazonaws.com", ""},
      {"https://[::1]:8080/x", true, "::1", "/x"},
      {"file:///Users/me/Backups", true, "", "/Users/me/Backups"},
      {"no scheme", false, "", ""},
      {"/just/a/path", false, "", ""},
      {"http://host:99999/", false, "", ""},
      {"http://host:12a/", false, "", ""},
  };
  for (const auto& c : cases) {
    auto u = URL::create(c.text);
    EXPECT_EQ(bool(u), c.ok) << c.text;
    if (u && c.ok) {
      EXPECT_EQ(u->host(), c.host) << c.text;
      EXPECT_EQ(u->path(), c.path) << c.text;
    }
  }
  EXPECT_EQ(URL::fileURLWithPath("/a b/c").path(), "/a b/c");
  EXPECT_EQ(URL::fileURLWithPath("/a b/c").absoluteString(), "file:///a%20b/c");
}
