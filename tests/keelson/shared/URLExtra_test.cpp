#include "keelson/shared/URLExtra.h"

#include <gtest/gtest.h>

TEST(URLExtra, AddAndRemoveUser) {
  struct Case {
    const char* url;
    const char* user;
    const char* added;
    const char* removed;
  };
  const Case cases[] = {
      {"sftp://host.example.com/backups", "bob", "sftp://bob@host.example.com/backups",
       "sftp://host.example.com/backups"},
      {"sftp://alice:pw@host:2222/p?q=1#f", "bob@corp", "sftp://bob%40corp@host:2222/p",
       "sftp://host:2222/p"},
      {"https://s3.amazonaws.com", "KEY/ID:x", "https://KEY%2FID%3Ax@s3.amazonaws.com",
       "https://s3.amazonaws.com"},
      {"sftp://[::1]:22/x", "u", "sftp://u@[::1]:22/x", "sftp://[::1]:22/x"},
  };
  for (const Case& c : cases) {
    std::optional<URL> url = URL::create(c.url);
    ASSERT_TRUE(url) << c.url;
    std::optional<URL> added = urlByAddingUser(*url, c.user);
    ASSERT_TRUE(added) << c.url;
    EXPECT_EQ(added->absoluteString(), c.added);
    std::optional<URL> removed = urlByRemovingUser(*added);
    ASSERT_TRUE(removed) << c.url;
    EXPECT_EQ(removed->absoluteString(), c.removed);
  }
  // A URL without a user name comes back as it is, query and all.
  std::optional<URL> plain = URL::create("https://host/p?q=1");
  EXPECT_EQ(urlByRemovingUser(*plain)->absoluteString(), "https://host/p?q=1");
}
