// The Dropbox request layer against the loopback Dropbox fake: the error
// mapping and the retry table (attempts, delegate questions, pauses).
#include "keelson/dropbox/DropboxRequest.h"

#include <gtest/gtest.h>

#include <atomic>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/dropbox/support/DropboxFake.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"
#include "keelson/servicerequest/support/TestRetryDelegate.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

struct Reply {
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
};

Reply dropboxError(int status, const std::string& summary, const std::string& error = "{\".tag\":\"other\"}") {
  return Reply{status, "{\"error_summary\":\"" + summary + "\",\"error\":" + error + "}"};
}

class DropboxRequestTest : public ::testing::Test {
 protected:
  void script(std::vector<Reply> replies) {
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto count = std::make_shared<std::atomic<size_t>>(0);
    calls_ = count;
    fake_.setInterceptor([shared, count](TestHTTPExchange& x) {
      size_t n = (*count)++;
      const Reply& r = (*shared)[std::min(n, shared->size() - 1)];
      x.respond(r.status, r.body, r.headers);
      return true;
    });
  }

  std::unique_ptr<DropboxRequest> request(const std::string& token = "dropbox-access-token") {
    DropboxSettings settings;
    settings.environment = env_;
    Error error;
    auto r = DropboxRequest::create("POST", fake_.root() + "/2/files/list_folder", token, nullptr, settings, &error);
    EXPECT_TRUE(r) << error.fullDescription();
    r->setRequestHeader("application/json", "Content-Type");
    r->setRequestBody(Data{'{', '}'});
    return r;
  }

  TestHome home_;
  DropboxFake fake_;
  std::shared_ptr<FakeServiceEnvironment> env_;
  std::shared_ptr<std::atomic<size_t>> calls_;
};

}  // namespace

TEST_F(DropboxRequestTest, EachAttemptCarriesTheTokenAndTheLengths) {
  fake_.makeFolder("/x");
  DropboxSettings settings;
  Error error;
  auto r = DropboxRequest::create("POST", fake_.root() + "/2/users/get_space_usage", "dropbox-access-token", nullptr,
                                  settings, &error);
  r->setRequestHeader("Bearer forged", "Authorization");
  LogCapture log;
  ASSERT_TRUE(r->dataWithTargetConnectionDelegate(nullptr, &error)) << error.fullDescription();
  const TestHTTPRequest sent = fake_.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer dropbox-access-token");
  EXPECT_EQ(sent.headerCount("Authorization"), 1u);
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_EQ(sent.header("Host"), "127.0.0.1");
  EXPECT_TRUE(sent.header("Date"));
  EXPECT_EQ(r->httpResponseCode(), 200);
  EXPECT_EQ(log.all().find("dropbox-access-token"), std::string::npos);

  EXPECT_FALSE(DropboxRequest::create("POST", "not a url", "t", nullptr, settings, &error));
  EXPECT_EQ(error.domain(), "DropboxErrorDomain");
  EXPECT_EQ(error.description(), "invalid URL: not a url");
}

TEST_F(DropboxRequestTest, ErrorMapping) {
  struct Row {
    Reply reply;
    int64_t code;
    std::string description;
  };
  const std::vector<Row> rows = {
      {dropboxError(401, "invalid_access_token/..", "{\".tag\":\"invalid_access_token\"}"), kErrorAccessRevoked,
       "invalid_access_token/.."},
      {dropboxError(403, "no_permission/.."), kErrorForbidden, "no_permission/.."},
      {dropboxError(404, "gone/.."), kErrorNotFound, "gone/.."},
      {dropboxError(409, "path/not_found/..", "{\".tag\":\"path\",\"path\":{\".tag\":\"not_found\"}}"), kErrorNotFound,
       "path/not_found/.."},
      {dropboxError(409, "path_lookup/not_found/..",
                    "{\".tag\":\"path_lookup\",\"path_lookup\":{\".tag\":\"not_found\"}}"),
       kErrorNotFound, "path_lookup/not_found/.."},
      {dropboxError(409, "path/conflict/folder/..", "{\".tag\":\"path\",\"path\":{\".tag\":\"conflict\"}}"), 409,
       "path/conflict/folder/.."},
      {{409, "{\"error\":{\".tag\":\"other\"}}"}, 409, "{\"error\":{\".tag\":\"other\"}}"},
      {{400, "Error in call to API function", {{"Content-Type", "text/plain"}}}, 400, ""},
      {{401, "{broken", {{"Content-Type", "application/json"}}}, 401, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply.body);
    script({row.reply});
    Error error;
    EXPECT_FALSE(request()->dataWithTargetConnectionDelegate(nullptr, &error));
    EXPECT_EQ(error.domain(), "DropboxErrorDomain");
    EXPECT_EQ(error.code(), row.code);
    const std::string expected =
        row.description.empty()
            ? "POST " + fake_.root() + "/2/files/list_folder: HTTP error " + std::to_string(row.reply.status)
            : row.description;
    EXPECT_EQ(error.description(), expected);
    EXPECT_EQ(error.entries().size(), 1u);
  }
}

TEST_F(DropboxRequestTest, RetryTable) {
  const Reply ok{200, "{\"ok\":1}"};
  struct Row {
    std::string name;
    std::vector<Reply> replies;
    bool delegateAnswer;
    std::optional<int64_t> code;
    size_t attempts;
    int questions;
    std::vector<double> pauses;
  };
  std::vector<double> forever = {1, 2, 4, 8};
  forever.resize(20, 16);
  const std::vector<Row> rows = {
      {"404", {dropboxError(404, "x")}, true, kErrorNotFound, 1, 0, {}},
      {"409 not found",
       {dropboxError(409, "path/not_found", "{\".tag\":\"path\",\"path\":{\".tag\":\"not_found\"}}")},
       true,
       kErrorNotFound,
       1,
       0,
       {}},
      {"401", {dropboxError(401, "invalid_access_token")}, true, kErrorAccessRevoked, 1, 0, {}},
      {"403", {dropboxError(403, "no")}, true, kErrorForbidden, 1, 0, {}},
      {"409", {dropboxError(409, "path/conflict")}, true, 409, 1, 0, {}},
      {"400", {{400, "bad", {{"Content-Type", "text/plain"}}}}, true, 400, 1, 0, {}},
      {"500 then 200", {dropboxError(500, "x"), ok}, false, std::nullopt, 2, 0, {1}},
      {"429 twice",
       {dropboxError(429, "too_many_requests"), dropboxError(429, "x"), ok},
       false,
       std::nullopt,
       3,
       0,
       {1, 2}},
      {"500 forever", {dropboxError(500, "x")}, true, 500, 21, 0, forever},
      {"503 asked",
       {dropboxError(503, "x"), dropboxError(502, "x"), dropboxError(504, "x"), ok},
       true,
       std::nullopt,
       4,
       3,
       {1, 2, 4}},
      {"503 refused", {dropboxError(503, "x")}, false, -7, 1, 1, {}},
      {"asked retries do not use up the unasked ones",
       {dropboxError(503, "x"), dropboxError(503, "x"), dropboxError(500, "x"), ok},
       true,
       std::nullopt,
       4,
       2,
       {1, 2, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_ = std::make_shared<FakeServiceEnvironment>();
    script(row.replies);
    TestRetryDelegate delegate(row.delegateAnswer);
    Error error;
    std::optional<Data> data = request()->dataWithTargetConnectionDelegate(&delegate, &error);
    if (!row.code) {
      ASSERT_TRUE(data) << error.fullDescription();
    } else {
      ASSERT_FALSE(data);
      EXPECT_EQ(error.code(), *row.code);
    }
    EXPECT_EQ(calls_->load(), row.attempts);
    EXPECT_EQ(delegate.asked, row.questions);
    EXPECT_EQ(env_->pauses(), row.pauses);
  }
  // The jitter: (r mod 1000) / 1000 seconds on top of the base.
  env_ = std::make_shared<FakeServiceEnvironment>(std::vector<uint32_t>{1999, 123456});
  script({dropboxError(500, "x"), dropboxError(500, "x"), ok});
  Error error;
  ASSERT_TRUE(request()->dataWithTargetConnectionDelegate(nullptr, &error));
  ASSERT_EQ(env_->pauses().size(), 2u);
  EXPECT_DOUBLE_EQ(env_->pauses()[0], 1.999);
  EXPECT_DOUBLE_EQ(env_->pauses()[1], 2.456);
}

TEST_F(DropboxRequestTest, TransportFailuresAreAsked) {
  std::string root;
  {
    DropboxFake gone;
    root = gone.root();
  }
  DropboxSettings settings;
  settings.environment = env_ = std::make_shared<FakeServiceEnvironment>();
  Error error;
  auto r = DropboxRequest::create("POST", root + "/2/files/list_folder", "t", nullptr, settings, &error);
  TestRetryDelegate delegate(false);
  EXPECT_FALSE(r->dataWithTargetConnectionDelegate(&delegate, &error));
  EXPECT_EQ(delegate.asked, 1);
  EXPECT_EQ(error.code(), -7);
}
