// JSON bodies: the reader's error, member look-ups, header text.
#include "keelson/servicerequest/ServiceJSON.h"

#include <gtest/gtest.h>

#include "keelson/http/ResponseBodyExcerpt.h"

TEST(ServiceJSON, ReadsMembersWithoutThrowing) {
  Error error;
  EXPECT_FALSE(ServiceJSON::parse(std::string("{\"a\": secret-token"), &error));
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error.code(), 3840);
  EXPECT_EQ(error.description().find("secret-token"), std::string::npos);

  std::optional<nlohmann::json> j =
      ServiceJSON::parse(std::string(R"({"file":{"hashes":{"sha1Hash":"AB"}},"size":12,"big":"9007199254740993",)"
                                     R"("neg":-3,"huge":18446744073709551615,"flag":true,"list":[1]})"),
                         &error);
  ASSERT_TRUE(j);
  EXPECT_EQ(ServiceJSON::string(*j, {"file", "hashes", "sha1Hash"}), "AB");
  EXPECT_EQ(ServiceJSON::string(*j, {"file", "hashes", "quickXorHash"}), std::nullopt);
  EXPECT_EQ(ServiceJSON::string(*j, {"size"}), std::nullopt);
  EXPECT_EQ(ServiceJSON::integer(*j, {"size"}), 12);
  EXPECT_EQ(ServiceJSON::integer(*j, {"big"}), 9007199254740993);
  EXPECT_EQ(ServiceJSON::integer(*j, {"neg"}), -3);
  EXPECT_EQ(ServiceJSON::integer(*j, {"huge"}), std::nullopt);
  EXPECT_EQ(ServiceJSON::integer(*j, {"list", "x"}), std::nullopt);
  EXPECT_EQ(ServiceJSON::boolean(*j, {"flag"}), true);
  EXPECT_EQ(ServiceJSON::member(nlohmann::json::array(), {"a"}), nullptr);

  nlohmann::json arg = {{"path", "/Kiv Backup Data/caf\xc3\xa9\n"}};
  EXPECT_EQ(ServiceJSON::asciiText(arg), "{\"path\":\"/Kiv Backup Data/caf\\u00e9\\n\"}");
  EXPECT_EQ(ServiceJSON::textWithoutLineFeeds(Data{'a', '\r', '\n', 'b'}), "ab");

  const std::string answer =
      "{\"access_token\": \"AT\",\n \"nested\": [{\"refresh_token\": \"RT\", \"k\": 1}], "
      "\"uploadUrl\": \"https://up.test/x?tempauth=T\"}";
  const std::string logged = ServiceJSON::loggableText(Data(answer.begin(), answer.end()), {"uploadUrl"});
  for (const char* secret : {"AT", "RT", "tempauth"}) EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"k\":1"), std::string::npos);
  EXPECT_EQ(ServiceJSON::loggableText(Data{'n', 'o', '\n', 't'}), "not");
}

// Answers are written out and searched for secrets recursively after the
// parse; one nested a hundred thousand levels deep once ran the stack out.
TEST(ServiceJSON, RefusesAnswersNestedTooDeep) {
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string text = "{\"error\":";
    for (size_t i = 1; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 1; i < depth; ++i) text += close;
    return text + "}";
  };
  const size_t limit = ServiceJSON::kMaxNestingDepth;
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {nested(limit, "[", "]"), true},
      {nested(limit, "{\"a\":", "}"), true},
      {nested(limit + 1, "[", "]"), false},
      {nested(100000, "[", "]"), false},
      {nested(100000, "{\"a\":", "}"), false},
      // Brackets within strings are text, not levels.
      {"{\"a\":\"" + std::string(100000, '[') + "\\\"{\"}", true},
  };
  for (const Case& c : cases) {
    Error error;
    std::optional<nlohmann::json> value = ServiceJSON::parse(c.text, &error);
    EXPECT_EQ(value.has_value(), c.parses) << c.text.size();
    if (!c.parses) {
      EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
      EXPECT_EQ(error.code(), ServiceJSON::kErrorCodeNotJSON);
    }
    const std::string logged = ServiceJSON::loggableText(Data(c.text.begin(), c.text.end()));
    if (!c.parses) {
      // Unparsed text is logged as it is, up to the bound of a log excerpt.
      if (c.text.size() <= kMaxLoggedBodyBytes) {
        EXPECT_EQ(logged, c.text);
      } else {
        EXPECT_EQ(logged.compare(0, 1024, c.text, 0, 1024), 0);
        EXPECT_LE(logged.size(), kMaxLoggedBodyBytes + 64);
        EXPECT_NE(logged.find("(" + std::to_string(c.text.size()) + " bytes in all)"), std::string::npos);
      }
    }
  }
}
