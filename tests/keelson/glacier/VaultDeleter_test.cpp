// The vault deleter against the loopback fakes of the vault, notification
// and queue services (support/AWSFake): the whole deletion, its wait and
// its failures, with every request's signature recomputed by botocore.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keelson/glacier/VaultDeleter.h"
#include "keelson/glacier/support/GlacierTestSupport.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

class RecordingDelegate : public VaultDeleterDelegate {
 public:
  void vaultDeleterStatusDidChange(const std::string& status) override { statuses.push_back(status); }
  void vaultDeleterDidRetrieveArchiveCount(uint64_t count) override { archiveCount = count; }
  void vaultDeleterDidDeleteArchive() override { ++deleted; }
  bool vaultDeleterAbortRequestedForVaultName(const std::string& name) override {
    EXPECT_EQ(name, "v");
    return ++asked > abortAfter;
  }
  std::vector<std::string> statuses;
  uint64_t archiveCount = 0;
  int deleted = 0;
  int asked = 0;
  int abortAfter = 1000000;
};

class VaultDeleterTest : public ::testing::Test {
 protected:
  VaultDeleterTest()
      : glacier_(fakeProvider(), AWSRegion::usEast1(), true, false),
        sns_(fakeProvider(), AWSRegion::usEast1(), true),
        sqs_(fakeProvider(), AWSRegion::usEast1(), true) {}

  bool deleteVault(uint64_t archives, Error* error) {
    VaultDeleter deleter(Vault(AWSRegion::usEast1(), "v", archives), glacier_, sns_, sqs_, &delegate_);
    deleter.setClock([this] { return sleeper_.clock(); });
    return deleter.deleteVault(error);
  }
  size_t count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : fake_.calls()) n += c == call;
    return n;
  }

  TestHome home_;
  RecordingSleeper sleeper_;
  AWSFake fake_;
  GlacierService glacier_;
  SNS sns_;
  SQS sqs_;
  RecordingDelegate delegate_;
};

}  // namespace

TEST_F(VaultDeleterTest, InventoriesEmptiesAndDeletesTheVault) {
  for (bool asText : {false, true}) {
    SCOPED_TRACE(asText ? "inventory list as text" : "inventory list as array");
    fake_.addVault("v", {"a1", "a2", "a3"});
    fake_.inventoryListAsText = asText;
    delegate_ = RecordingDelegate();
    const size_t pausesBefore = sleeper_.pauses().size();
    Error error;
    ASSERT_TRUE(deleteVault(3, &error)) << error.fullDescription();
    EXPECT_FALSE(fake_.hasVault("v"));
    EXPECT_EQ(delegate_.statuses, (std::vector<std::string>{"Requesting Glacier inventory",
                                                            "Waiting (up to 5 hours) for Glacier inventory"}));
    EXPECT_EQ(delegate_.archiveCount, 3u);
    EXPECT_EQ(delegate_.deleted, 3);
    // Two empty receives (pauses 1 and 2 seconds), then the notification.
    std::vector<double> pauses = sleeper_.pauses();
    EXPECT_EQ(std::vector<double>(pauses.begin() + pausesBefore, pauses.end()), (std::vector<double>{1, 2}));
    EXPECT_EQ(fake_.topicCount(), 0u);
    EXPECT_EQ(fake_.queueCount(), 0u);
  }
  std::vector<std::string> calls = fake_.calls();
  std::vector<std::string> first(calls.begin(), calls.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::string>{"sns CreateTopic", "sqs CreateQueue", "sqs GetQueueAttributes",
                                             "sqs SetQueueAttributes", "sns Subscribe",
                                             "glacier POST /-/vaults/v/jobs", "sqs ReceiveMessage"}));
  EXPECT_EQ(calls.back(), "glacier DELETE /-/vaults/v");

  // The queue is open to the topic's notifications and nothing else.
  nlohmann::json policy = nlohmann::json::parse(fake_.lastQueuePolicy());
  const nlohmann::json& statement = policy["Statement"][0];
  EXPECT_EQ(statement["Effect"], "Allow");
  EXPECT_EQ(statement["Action"], "sqs:SendMessage");
  EXPECT_EQ(statement["Principal"]["Service"], "sns.amazonaws.com");
  EXPECT_EQ(statement["Resource"].get<std::string>().rfind("arn:aws:sqs:us-east-1:123456789012:", 0), 0u);
  EXPECT_EQ(statement["Condition"]["ArnEquals"]["aws:SourceArn"].get<std::string>().rfind(
                "arn:aws:sns:us-east-1:123456789012:", 0),
            0u);
  EXPECT_EQ(fake_.checkSignatures("us-east-1"), "");
}

TEST_F(VaultDeleterTest, AnEmptyVaultIsOneDelete) {
  fake_.addVault("v", {});
  Error error;
  ASSERT_TRUE(deleteVault(0, &error)) << error.fullDescription();
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"glacier DELETE /-/vaults/v"}));
  EXPECT_TRUE(delegate_.statuses.empty());
}

TEST_F(VaultDeleterTest, TheWaitEndsOnAbortOrAfterFiveHoursAndCleansUp) {
  // Abort: asked before each receive; the third answer is yes.
  fake_.addVault("v", {"a1"});
  fake_.pollsBeforeNotification = 1000000;
  delegate_.abortAfter = 2;
  Error error;
  EXPECT_FALSE(deleteVault(1, &error));
  EXPECT_EQ(error.domain(), "VaultDeleterErrorDomain");
  EXPECT_EQ(error.code(), -7);
  EXPECT_EQ(error.description(), "abort requested");
  EXPECT_EQ(count("sqs ReceiveMessage"), 2u);
  EXPECT_EQ(sleeper_.pauses(), (std::vector<double>{1, 2}));
  EXPECT_EQ(fake_.topicCount(), 0u);
  EXPECT_EQ(fake_.queueCount(), 0u);
  EXPECT_EQ(fake_.archivesOf("v"), std::optional<std::vector<std::string>>({"a1"}));

  // No notification within 5 hours; a failed receive counts as empty.
  delegate_ = RecordingDelegate();
  bool failedOnce = false;
  fake_.setScript([&](const TestHTTPRequest& r, size_t) -> std::optional<FakeAnswer> {
    if (failedOnce || AWSFake::formOf(r.body)["Action"] != "ReceiveMessage") return std::nullopt;
    failedOnce = true;
    return FakeAnswer{400, "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
                           "</ErrorResponse>", {}};
  });
  const size_t before = sleeper_.pauses().size();
  EXPECT_FALSE(deleteVault(1, &error));
  EXPECT_EQ(error.domain(), "VaultDeleterErrorDomain");
  EXPECT_EQ(error.code(), kErrorTimeout);
  std::vector<double> pauses = sleeper_.pauses();
  pauses.erase(pauses.begin(), pauses.begin() + before);
  ASSERT_GE(pauses.size(), 8u);
  EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 8),
            (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60}));
  double total = 0;
  for (double p : pauses) total += p;
  EXPECT_GE(total, 5 * 3600);
  EXPECT_LT(total, 5 * 3600 + 60);
  EXPECT_EQ(fake_.topicCount(), 0u);
  EXPECT_EQ(fake_.queueCount(), 0u);
  EXPECT_TRUE(fake_.hasVault("v"));
}

TEST_F(VaultDeleterTest, InventoriesOfTheWrongShape) {
  struct Row {
    const char* name;
    std::string inventory;
    int64_t code;
    std::string domain;
    std::string description;
  } rows[] = {
      {"a number in the list", R"({"ArchiveList":[{"ArchiveId":"a1"},5]})", -1, "VaultDeleterErrorDomain",
       "unexpected object in ArchiveList: 5"},
      {"a text that is no JSON", R"({"ArchiveList":["{not json"]})", 3840, "NSCocoaErrorDomain", ""},
      {"a list text that is no JSON", R"({"ArchiveList":"[{"})", 3840, "NSCocoaErrorDomain", ""},
      {"no JSON at all", "inventory", 3840, "NSCocoaErrorDomain", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.addVault("v", {"a1"});
    fake_.setScript([&](const TestHTTPRequest& r, size_t) -> std::optional<FakeAnswer> {
      if (r.target.find("/output") == std::string::npos) return std::nullopt;
      return FakeAnswer{200, row.inventory, {}};
    });
    Error error;
    EXPECT_FALSE(deleteVault(1, &error));
    EXPECT_EQ(error.domain(), row.domain);
    EXPECT_EQ(error.code(), row.code);
    if (!row.description.empty()) {
      EXPECT_EQ(error.description(), row.description);
    }
    EXPECT_EQ(fake_.topicCount(), 0u);
    EXPECT_EQ(fake_.queueCount(), 0u);
  }
  // Without "ArchiveList" nothing is deleted, and the vault deletion says why.
  fake_.setScript([&](const TestHTTPRequest& r, size_t) -> std::optional<FakeAnswer> {
    if (r.target.find("/output") == std::string::npos) return std::nullopt;
    return FakeAnswer{200, "{}", {}};
  });
  delegate_ = RecordingDelegate();
  Error error;
  EXPECT_FALSE(deleteVault(1, &error));
  EXPECT_EQ(error.domain(), "GlacierServiceErrorDomain");
  EXPECT_EQ(error.code(), -21);
  EXPECT_EQ(delegate_.archiveCount, 0u);
}

TEST_F(VaultDeleterTest, AnArchiveThatCannotBeDeletedIsSkipped) {
  fake_.addVault("v", {"a1", "stuck", "a3"});
  fake_.undeletableArchives = {"stuck"};
  Error error;
  EXPECT_FALSE(deleteVault(3, &error));
  EXPECT_EQ(error.code(), -21);
  EXPECT_EQ(delegate_.deleted, 3);
  EXPECT_EQ(fake_.archivesOf("v"), std::optional<std::vector<std::string>>({"stuck"}));
}

TEST_F(VaultDeleterTest, AQueueURLOffTheServiceIsRefused) {
  fake_.addVault("v", {"a1"});
  fake_.setScript([&](const TestHTTPRequest& r, size_t) -> std::optional<FakeAnswer> {
    if (AWSFake::formOf(r.body)["Action"] != "CreateQueue") return std::nullopt;
    return FakeAnswer{200, "<CreateQueueResponse><CreateQueueResult><QueueUrl>https://elsewhere.example/1/q"
                           "</QueueUrl></CreateQueueResult></CreateQueueResponse>", {}};
  });
  Error error;
  EXPECT_FALSE(deleteVault(1, &error));
  EXPECT_EQ(error.domain(), "SQSErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(fake_.topicCount(), 0u);  // the topic made before is deleted
  EXPECT_EQ(count("sqs GetQueueAttributes"), 0u);
}

TEST_F(VaultDeleterTest, QueryServiceErrors) {
  struct Row {
    int status;
    const char* code;
    int64_t expected;
    int requests;
  } rows[] = {
      {404, "NotFound", -2, 1},
      {400, "AWS.SimpleQueueService.NonExistentQueue", -2, 1},
      {403, "AuthorizationError", -12, 1},
      {400, "InvalidParameter", -51002, 1},
      {500, "InternalError", -51002, AWSQueryRequest::kMaxAttempts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    fake_.setScript([&](const TestHTTPRequest&, size_t) {
      return std::optional<FakeAnswer>(FakeAnswer{
          row.status, std::string("<ErrorResponse><Error><Type>Sender</Type><Code>") + row.code +
                          "</Code><Message>m</Message></Error></ErrorResponse>", {}});
    });
    const size_t before = fake_.requests().size();
    Error error;
    EXPECT_FALSE(sns_.createTopic("t", &error));
    EXPECT_EQ(error.domain(), "SNSErrorDomain");
    EXPECT_EQ(error.code(), row.expected);
    EXPECT_EQ(error.stringEntry("AmazonCode"), row.code);
    EXPECT_EQ(error.integerEntry("HTTPStatusCode"), row.status);
    EXPECT_EQ(fake_.requests().size() - before, static_cast<size_t>(row.requests));
  }
  // An answer that is not XML, and one without the topic's ARN.
  for (const char* body : {"not xml", "<CreateTopicResponse/>"}) {
    fake_.setScript([&](const TestHTTPRequest&, size_t) { return std::optional<FakeAnswer>(FakeAnswer{200, body, {}}); });
    Error error;
    EXPECT_FALSE(sns_.createTopic("t", &error)) << body;
    EXPECT_EQ(error.code(), -1) << body;
  }
}
