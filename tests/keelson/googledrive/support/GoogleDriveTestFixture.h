#pragma once
// The set-up the Google Drive tests share: a temporary home, the Drive fake
// over TLS reached through the connect-to hook, a recording environment as
// the process-wide one (pauses are recorded, not slept) and a refresh token
// of the test's own, so that no access token cached by an earlier test is
// reused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>

#include "keelson/googledrive/support/GoogleDriveFake.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"
#include "keelson/servicerequest/support/TestRetryDelegate.h"

// Scripted answers for requests whose path begins with a prefix: each
// request takes the next answer until none are left.
class ScriptedAnswers {
 public:
  struct Answer {
    int status;
    std::string body;
    std::string contentType = "application/json; charset=UTF-8";
    bool reset = false;  // close the connection with a reset instead
  };
  explicit ScriptedAnswers(std::string pathPrefix, std::deque<Answer> answers = {})
      : prefix_(std::move(pathPrefix)), answers_(std::move(answers)) {}
  bool operator()(TestHTTPExchange& x) {
    if (x.request().target.rfind(prefix_, 0) != 0) return false;
    Answer a;
    {
      std::lock_guard<std::mutex> g(lock_);
      ++seen_;
      if (answers_.empty()) return false;
      a = answers_.front();
      answers_.pop_front();
    }
    if (a.reset) {
      // Part of an answer, then a reset: the client cannot take it for a
      // dead kept-alive connection and quietly send the request again.
      x.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      x.resetAfterResponse();
    } else {
      x.respond(a.status, a.body, {{"Content-Type", a.contentType}});
    }
    return true;
  }
  int seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  std::string prefix_;
  std::mutex lock_;
  std::deque<Answer> answers_;
  int seen_ = 0;
};

inline std::string jsonError(int code, const std::string& message) {
  return nlohmann::json({{"error", {{"code", code}, {"message", message}}}}).dump();
}

class GoogleDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<GoogleDriveFake>(home_.path());
    ASSERT_TRUE(fake_->certificates().ok());
    setenv("KIV_TEST_CONNECT_TO", fake_->connectTo().c_str(), 1);
    setenv("KIV_TEST_CA_FILE", fake_->certificates().caFile().c_str(), 1);
    static int serial = 0;
    refreshToken_ = "1//refresh+" + std::to_string(++serial) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fake_->tokens().addRefreshToken(refreshToken_);
  }
  void TearDown() override {
    fake_.reset();
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }

  // The requests to the Drive interface (the token grants left out).
  std::vector<TestHTTPRequest> driveRequests() {
    std::vector<TestHTTPRequest> out;
    for (auto& r : fake_->server().requests()) {
      if (r.target.find("/drive/v3") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  TestHome home_;
  std::shared_ptr<FakeServiceEnvironment> environment_ = std::make_shared<FakeServiceEnvironment>();
  ScopedStandardEnvironment scopedEnvironment_{environment_};
  std::unique_ptr<GoogleDriveFake> fake_;
  std::string refreshToken_;
  TestRetryDelegate yes_{true};
  TestRetryDelegate no_{false};
};
