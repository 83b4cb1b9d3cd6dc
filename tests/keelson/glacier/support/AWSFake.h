#pragma once
// A loopback stand-in for the vault service (REST with JSON bodies), the
// notification service and the queue service (query protocol, XML
// answers), written from the services' published wire formats. The client
// reaches it through "AWS_HOST" (set while the fake lives): paths below
// "/aws/glacier", "/aws/sns" and "/aws/sqs".
//
// It keeps vaults with archives, jobs, topics with their queue
// subscriptions and queues with their messages. An inventory job that
// names a topic completes after `pollsBeforeNotification` empty receives
// of a subscribed queue; its notification then waits in every queue
// subscribed to the topic. A test may put a script in front: an answer it
// gives is sent instead of the fake's own.
//
// Every request is recorded; checkSignatures() has each one's signature
// recomputed by an independent signer (support/sigv4_check.py, botocore).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/http/support/ListingFault.h"
#include "keelson/http/support/TestHTTPServer.h"

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool reset = false;  // close the connection with a reset instead
};

class AWSFake {
 public:
  static constexpr const char* kAccount = "123456789012";
  static constexpr const char* kAccessKey = "AKIDFAKE";
  static constexpr const char* kSecretKey = "fake/secret+key";

  using Script = std::function<std::optional<FakeAnswer>(const TestHTTPRequest&, size_t index)>;

  AWSFake();
  ~AWSFake();

  void setScript(Script script);
  std::string baseURL() const;

  // State, for set-up and checks (under the fake's lock).
  void addVault(const std::string& name, const std::vector<std::string>& archiveIds);
  std::optional<std::vector<std::string>> archivesOf(const std::string& vault) const;
  bool hasVault(const std::string& vault) const;
  size_t topicCount() const;
  size_t queueCount() const;
  std::string lastQueuePolicy() const;
  int pollsBeforeNotification = 2;
  // An inventory's "ArchiveList" is sent as a JSON text holding the array
  // (each element a text too) instead of the array itself.
  bool inventoryListAsText = false;
  // Archive ids whose deletion the fake refuses (HTTP 403 AccessDeniedException).
  std::set<std::string> undeletableArchives;
  // How the vault and job listings misbehave (see ListingFault); the
  // repeated page's marker is "marker:first/page".
  ListingFault listingFault = ListingFault::kNone;

  std::vector<TestHTTPRequest> requests() const { return server_.requests(); }
  // Paths (without the "/aws/<service>" prefix) and actions, in order:
  // "glacier GET /-/vaults", "sns CreateTopic", "sqs ReceiveMessage", ...
  std::vector<std::string> calls() const;
  // Empty when every request's signature holds; else the checker's report.
  std::string checkSignatures(const std::string& region) const;

  static std::map<std::string, std::string> formOf(const std::string& body);

 private:
  FakeAnswer handle(const TestHTTPRequest& request);
  FakeAnswer glacier(const TestHTTPRequest& request, const std::string& path);
  // A listing page's "Marker" and list under listingFault.
  nlohmann::json faultyMarker();
  nlohmann::json faultyList(const nlohmann::json& list) const;
  FakeAnswer sns(const std::map<std::string, std::string>& form);
  FakeAnswer sqs(const std::string& path, const std::map<std::string, std::string>& form);

  struct Job {
    std::string vault;
    std::string type;
    std::string topic;
    int pollsLeft = 0;
    bool done = false;
  };

  mutable std::mutex lock_;
  Script script_;
  size_t count_ = 0;
  std::map<std::string, std::vector<std::string>> vaults_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::set<std::string>> subscriptions_;  // topic ARN -> queue ARNs
  std::map<std::string, std::vector<std::string>> queues_;      // queue name -> messages
  std::string lastPolicy_;
  int nextId_ = 1;
  std::vector<std::string> calls_;
  TestHTTPServer server_;
  std::optional<std::string> oldHost_;
};
