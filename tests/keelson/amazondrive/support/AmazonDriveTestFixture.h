#pragma once
// The set-up the Amazon Drive tests share: a temporary home, the Amazon
// Drive fake over TLS under the service's own host names (reached through
// the connect-to hook, verified against a CA the test makes), a token
// factory of the test's own with a recording environment (pauses recorded,
// not slept; a clock that moves only when told) and a registration the
// fake checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>

#include "keelson/amazondrive/AmazonDriveFactory.h"
#include "keelson/amazondrive/support/AmazonDriveFake.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"
#include "keelson/servicerequest/support/TestRetryDelegate.h"
#include "keelson/shared/StringExtra.h"

// One answer of a scripted exchange.
struct AmazonReply {
  int status;
  std::string body;
  std::string contentType = "application/vnd.error+json";
};

inline AmazonReply amazonError(int status, const std::string& message, const std::string& code = "") {
  return AmazonReply{status, nlohmann::json({{"message", message}, {"code", code}}).dump()};
}

class AmazonDriveTest : public ::testing::Test {
 protected:
  // A host the client must never send a token to; the fake serves it too,
  // so that a request that went there would be recorded.
  static constexpr const char* kForeignHost = "evil.example.com";

  void SetUp() override {
    std::vector<std::string> names = AmazonDriveFake::hosts();
    names.push_back(kForeignHost);
    certificates_ = std::make_unique<TestCertificates>(home_.path(), names);
    ASSERT_TRUE(certificates_->ok());
    AmazonDriveFake::Options options;
    options.clientId = "amzn1.application-oa2-client.kiv-test-id";
    options.clientSecret = "secret with spaces & + signs";
    options.certFile = certificates_->certFile();
    options.keyFile = certificates_->keyFile();
    fakeOptions(options);
    fake_ = std::make_unique<AmazonDriveFake>(options);
    const std::string connectTo =
        fake_->connectTo() + "," + kForeignHost + ":443:127.0.0.1:" + std::to_string(fake_->port());
    setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
    setenv("KIV_TEST_CA_FILE", certificates_->caFile().c_str(), 1);
    settings_.encodedClientId = kivEncodedString("kiv-test-id");
    settings_.encodedClientSecret = kivEncodedString("secret with spaces & + signs");
    settings_.environment = env_;
    factory_ = std::make_unique<AmazonDriveFactory>(settings_);
    fake_->addRefreshToken(refreshToken_);
  }
  void TearDown() override {
    fake_.reset();
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }
  // Lets a test change the fake's options before it starts.
  virtual void fakeOptions(AmazonDriveFake::Options&) {}

  // Requests whose path begins with `prefix` are answered by `replies` in
  // turn (the last one again after that); the count is in scriptedCalls_.
  void script(const std::string& prefix, std::vector<AmazonReply> replies) {
    auto shared = std::make_shared<std::vector<AmazonReply>>(std::move(replies));
    auto count = std::make_shared<std::atomic<size_t>>(0);
    scriptedCalls_ = count;
    fake_->setInterceptor([prefix, shared, count](TestHTTPExchange& x) {
      if (x.request().target.rfind(prefix, 0) != 0) return false;
      size_t n = (*count)++;
      const AmazonReply& r = (*shared)[std::min(n, shared->size() - 1)];
      x.respond(r.status, r.body, {{"Content-Type", r.contentType}});
      return true;
    });
  }

  size_t requestsTo(const std::string& host) const {
    size_t n = 0;
    for (const TestHTTPRequest& r : fake_->requests()) n += r.header("Host") == host;
    return n;
  }
  size_t requestsWithPath(const std::string& prefix) const {
    size_t n = 0;
    for (const TestHTTPRequest& r : fake_->requests()) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }

  TestHome home_;
  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<AmazonDriveFake> fake_;
  std::shared_ptr<FakeServiceEnvironment> env_ = std::make_shared<FakeServiceEnvironment>();
  AmazonDriveSettings settings_;
  std::unique_ptr<AmazonDriveFactory> factory_;
  std::shared_ptr<std::atomic<size_t>> scriptedCalls_;
  const std::string refreshToken_ = "Atzr|refresh+token/with=signs";
  TestRetryDelegate yes_{true};
  TestRetryDelegate no_{false};
};
