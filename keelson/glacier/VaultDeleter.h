#pragma once
// Empties and deletes one vault. A vault with archives is inventoried
// first: a notification topic and a private queue subscribed to it are
// made (named after a new random UUID, the queue open only to that topic),
// an inventory job reporting to the topic is started, the queue is polled
// until the job's notification arrives (pauses of 1, 2, 4, ... seconds, at
// most 60, for at most 5 hours), the inventory is downloaded and every
// archive in it deleted; then the topic and the queue are deleted whatever
// happened, and last the vault itself.
//
// Errors: the clients' own, and "VaultDeleterErrorDomain" -7 "abort
// requested", -11 when no notification came within 5 hours, -1 for an
// inventory element that is not an archive object. A failed single archive
// deletion is logged and skipped (the vault deletion then fails with the
// vault service's -21 when archives remain).
//
// Serves one deletion on one thread. The clients and the delegate are
// borrowed and must outlive the deleter.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/glacier/GlacierService.h"
#include "keelson/glacier/SNS.h"
#include "keelson/glacier/SQS.h"
#include "keelson/glacier/Vault.h"
#include "keelson/glacier/VaultDeleterDelegate.h"

class VaultDeleter {
 public:
  static constexpr const char* kErrorDomain = "VaultDeleterErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  static constexpr double kInventoryWaitSeconds = 5 * 3600;
  static constexpr double kMaxPollPauseSeconds = 60;
  static constexpr int kInventoryDownloadAttempts = 10;

  VaultDeleter(Vault vault, const GlacierService& glacier, const SNS& sns, const SQS& sqs,
               VaultDeleterDelegate* delegate)
      : vault_(std::move(vault)), glacier_(glacier), sns_(sns), sqs_(sqs), delegate_(delegate) {}

  bool deleteVault(Error* error);
  bool deleteArchives(Error* error);
  void cleanUp();

  // Seconds on a monotonic clock, for the 5-hour deadline; tests put in
  // their own.
  using Clock = std::function<double()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // The elements of the inventory's "ArchiveList" (an array, or a text
  // holding one); an inventory without it has none. Fails with the JSON
  // layer's error, or -1 when the inventory or its list has another shape.
  static std::optional<std::vector<nlohmann::json>> archiveListOfInventory(const Data& inventory, Error* error);
  // The archive object of one element (a text is read as JSON first).
  static std::optional<nlohmann::json> archiveObjectOfElement(const nlohmann::json& element, Error* error);

  const std::optional<std::string>& topicArn() const { return topicArn_; }
  const std::optional<std::string>& queueURL() const { return queueURL_; }

 private:
  void status(const std::string& text);
  bool waitForNotification(Error* error);
  double now() const;

  const Vault vault_;
  const GlacierService& glacier_;
  const SNS& sns_;
  const SQS& sqs_;
  VaultDeleterDelegate* const delegate_;
  std::optional<std::string> topicArn_;
  std::optional<std::string> queueURL_;
  Clock clock_;
};
