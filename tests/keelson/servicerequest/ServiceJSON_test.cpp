// JSON bodies: the reader's error, member look-ups, header text.
#include "keelson/servicerequest/ServiceJSON.h"

#include <gtest/gtest.h>

#include "keelson/shared/TextExcerpt.h"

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
    // What does not parse is logged as it came, within the excerpt's bound.
    if (!c.parses) { EXPECT_EQ(logged, textExcerpt(c.text)); }
  }
}

TEST(ServiceJSON, ALoggedBodyIsABoundedExcerptTakenAfterRedaction) {
  // The secret comes after many MiB: cut first, the object would not
  // parse and the secret could show in the excerpt of another body shape.
  const std::string answer =
      "{\"filler\": \"" + std::string(3 * 1024 * 1024, 'f') + "\", \"access_token\": \"ya29.secret\"}";
  const std::string logged = ServiceJSON::loggableText(Data(answer.begin(), answer.end()));
  EXPECT_LE(logged.size(), 4096u);
  EXPECT_EQ(logged.find("ya29.secret"), std::string::npos);
  const std::string secretFirst = "{\"access_token\": \"ya29.secret\", \"filler\": \"" + std::string(1 << 20, 'f') + "\"}";
  const std::string loggedFirst = ServiceJSON::loggableText(Data(secretFirst.begin(), secretFirst.end()));
  EXPECT_LE(loggedFirst.size(), 4096u);
  EXPECT_EQ(loggedFirst.find("ya29.secret"), std::string::npos) << loggedFirst.substr(0, 200);
  EXPECT_NE(loggedFirst.find("(not shown)"), std::string::npos);
}
