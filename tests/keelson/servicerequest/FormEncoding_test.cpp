// The form encoding of token requests and the percent-escaping sets the
// service clients build their addresses with.
#include "keelson/servicerequest/FormEncoding.h"

#include <gtest/gtest.h>

#include "keelson/shared/PercentEscaping.h"

TEST(FormEncoding, EscapesExactlyTheCharactersOutsideItsKeptSet) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"a b+c&d=\xc3\xa9", "a%20b%2Bc%26d%3D%C3%A9"},
      {"x/y:z", "x/y:z"},
      {"-_.!~*'();/:@$,", "-_.!~*'();/:@$,"},
      {"?=&+#%\"<>[\\]^`{|}", "%3F%3D%26%2B%23%25%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"AZaz09", "AZaz09"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormEncoding::escape(c.text), c.encoded) << c.text;
  }
}

TEST(FormEncoding, JoinsEscapedPairsInTheirOrder) {
  EXPECT_EQ(FormEncoding::wwwFormURLEncodedString({}), "");
  FormEncoding::Fields fields = {{"client_id", "abc"},
                                 {"refresh_token", "M.R3_B/x+y=="},
                                 {"grant_type", "refresh_token"},
                                 {"count", 42},
                                 {"a key", true},
                                 {"off", false}};
  EXPECT_EQ(FormEncoding::wwwFormURLEncodedString(fields),
            "client_id=abc&refresh_token=M.R3_B/x%2By%3D%3D&grant_type=refresh_token&count=42&a%20key=1&off=0");
}

TEST(PercentEscaping, PathsKeepTheirSlashesButNotTheirColons) {
  EXPECT_EQ(PercentEscaping::escapePath("/me/drive/root:/a b:/content"), "/me/drive/root%3A/a%20b%3A/content");
  EXPECT_EQ(PercentEscaping::escapePath("/-_.~/\xe2\x82\xac"), "/-_.~/%E2%82%AC");
  EXPECT_EQ(PercentEscaping::escapeUnreserved("a/b c~"), "a%2Fb%20c~");
  EXPECT_EQ(PercentEscaping::escapeUnreserved("eyJ0+/="), "eyJ0%2B%2F%3D");
}
