/*
 * Empties a vault and then deletes it. Because archives can only be deleted by id, it first has an
 * inventory job run, with a temporary topic and queue to announce its end, then downloads the
 * inventory and deletes the listed archives one by one. The topic and queue are kept in members so
 * that cleanUp can remove whatever was made, however far the run got.
 */
#include "keelson/glacier/VaultDeleter.h"

#include <algorithm>
#include <chrono>

#include "keelson/glacier/GlacierJSON.h"
#include "keelson/glacier/GlacierRequest.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

// Only differences between two readings have a meaning: the default clock is steady, so changes to
// the system time neither shorten nor stretch the wait.
double VaultDeleter::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void VaultDeleter::status(const std::string& text) {
  if (delegate_) delegate_->vaultDeleterStatusDidChange(text);
}

bool VaultDeleter::deleteVault(Error* error) {
  if (vault_.numberOfArchives() != 0) {
    status("Requesting Glacier inventory");
    VTLogDebugObj(this, "date: %@\n", Date::now());
    VTLogDebugObj(this, "vault %@ has %ld archives; getting inventory\n", vault_.vaultName(),
                  vault_.numberOfArchives());
    Error e;
    bool ok = deleteArchives(&e);
    // Runs before the result is looked at, so a failed run also removes its topic and queue. The
    // failure stays in the local error until then.
    cleanUp();
    if (!ok) {
      setError(error, std::move(e));
      return false;
    }
  }
  return glacier_.deleteVaultWithName(vault_.vaultName(), error);
}

bool VaultDeleter::deleteArchives(Error* error) {
  // One random id names both, so runs at the same time do not share a topic or queue.
  const std::string uuid = stringWithRandomUUID();
  topicArn_ = sns_.createTopic(uuid + "_topic", error);
  if (!topicArn_) return false;
  queueURL_ = sqs_.createQueueWithName(uuid + "_queue", error);
  if (!queueURL_) return false;
  std::optional<std::string> queueArn = sqs_.queueArnForQueueURL(*queueURL_, error);
  if (!queueArn) return false;
  if (!sqs_.setSendMessagePermissionToQueueURL(*queueURL_, *queueArn, *topicArn_, error)) return false;
  if (!sns_.subscribeQueueArn(*queueArn, *topicArn_, error)) return false;

  // Started only once the queue may receive from the topic and is subscribed to it; a notice
  // published earlier would have no queue to land in, and the wait would run to its limit.
  std::optional<std::string> jobId = glacier_.initiateInventoryJobForVaultName(vault_.vaultName(), topicArn_, error);
  if (!jobId) return false;
  status("Waiting (up to 5 hours) for Glacier inventory");
  if (!waitForNotification(error)) return false;

  std::optional<Data> inventory =
      glacier_.dataForVaultName(vault_.vaultName(), *jobId, kInventoryDownloadAttempts, error);
  if (!inventory) return false;
  VTLogDebugObj(this, "inventoryString = %@", std::string(inventory->begin(), inventory->end()));
  std::optional<std::vector<nlohmann::json>> archives = archiveListOfInventory(*inventory, error);
  if (!archives) return false;
  if (delegate_) delegate_->vaultDeleterDidRetrieveArchiveCount(archives->size());

  // Stops at an element that is not an archive object, with the earlier deletions already done. A
  // missing id or a refused deletion is only logged and the loop goes on.
  for (const nlohmann::json& element : *archives) {
    std::optional<nlohmann::json> archive = archiveObjectOfElement(element, error);
    if (!archive) return false;
    VTLogDebugObj(this, "archiveDict: %@", archive->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto id = archive->find("ArchiveId");
    if (id == archive->end() || !id->is_string()) {
      VTLogError("error deleting archive %@: %@", std::string("(none)"), std::string("no ArchiveId"));
    } else {
      const std::string archiveId = id->get<std::string>();
      Error e;
      if (!glacier_.deleteArchive(archiveId, vault_.vaultName(), &e)) {
        VTLogError("error deleting archive %@: %@", archiveId, e);
      }
    }
    // Called for failed deletions too, so the calls add up to the count announced before the loop.
    if (delegate_) delegate_->vaultDeleterDidDeleteArchive();
  }
  return true;
}

// Any message ends the wait, its body being logged but not examined. A failed receive is logged
// and retried like an empty one, and an abort request is noticed once per round, before the
// receive.
bool VaultDeleter::waitForNotification(Error* error) {
  const double start = now();
  double pause = 0.5;
  for (;;) {
    if (delegate_ && delegate_->vaultDeleterAbortRequestedForVaultName(vault_.vaultName())) {
      setError(error, Error(kErrorDomain, kErrorAbortRequested, "abort requested"));
      return false;
    }
    Error e;
    std::optional<SQSReceiveMessageResponse> answer = sqs_.receiveMessagesForQueueURL(*queueURL_, 1, &e);
    if (!answer) VTLogError("error receiving message from queue: %@", e);
    if (answer && !answer->messages.empty()) {
      VTLogDebugObj(this, "got %lu messages from queue", answer->messages.size());
      for (const SQSMessage& m : answer->messages) VTLogDebugObj(this, "message from queue: %@\n", m.body);
      return true;
    }
    // Doubled before it is used, so the sleeps last 1, 2, 4 seconds and so on until the cap takes
    // over.
    pause = std::min(kMaxPollPauseSeconds, pause * 2);
    GlacierRequest::sleepFor(pause);
    if (now() - start >= kInventoryWaitSeconds) {
      setError(error, Error(kErrorDomain, kErrorTimeout,
                            "The Glacier inventory did not arrive within 5 hours; please try again later."));
      return false;
    }
  }
}

// Failures are only logged, so they do not replace the result of the run, and a topic that cannot
// be deleted does not keep the queue from being tried.
void VaultDeleter::cleanUp() {
  if (topicArn_) {
    Error e;
    if (!sns_.deleteTopicWithArn(*topicArn_, &e)) VTLogError("failed to delete topic %@: %@", *topicArn_, e);
  }
  if (queueURL_) {
    Error e;
    if (!sqs_.deleteQueue(*queueURL_, &e)) VTLogError("failed to delete queue %@: %@", *queueURL_, e);
  }
}

std::optional<std::vector<nlohmann::json>> VaultDeleter::archiveListOfInventory(const Data& inventory,
                                                                                 Error* error) {
  std::optional<nlohmann::json> json = GlacierJSON::parse(inventory, error);
  if (!json) return std::nullopt;
  if (!json->is_object()) {
    setError(error, Error(kErrorDomain, -1, "unexpected Glacier inventory: not an object"));
    return std::nullopt;
  }
  auto list = json->find("ArchiveList");
  // A vault with nothing listed is a success with no archives, not an error.
  if (list == json->end() || list->is_null()) return std::vector<nlohmann::json>();
  nlohmann::json array = *list;
  // The list may come as a text that itself holds JSON, such as "[{\"ArchiveId\":\"a\"}]"; it is
  // parsed once more, and the array test below then covers both forms.
  if (array.is_string()) {
    std::optional<nlohmann::json> inner = GlacierJSON::parse(array.get<std::string>(), error);
    if (!inner) return std::nullopt;
    array = std::move(*inner);
  }
  if (!array.is_array()) {
    setError(error, Error(kErrorDomain, -1, "unexpected ArchiveList in Glacier inventory"));
    return std::nullopt;
  }
  return array.get<std::vector<nlohmann::json>>();
}

// Elements get the same treatment as the list: an object is taken as it is, a text is parsed once,
// and a result of another type is an error.
std::optional<nlohmann::json> VaultDeleter::archiveObjectOfElement(const nlohmann::json& element, Error* error) {
  nlohmann::json archive = element;
  if (element.is_string()) {
    std::optional<nlohmann::json> inner = GlacierJSON::parse(element.get<std::string>(), error);
    if (!inner) return std::nullopt;
    archive = std::move(*inner);
  }
  if (!archive.is_object()) {
    VTLogError("unexpected object in ArchiveList");
    setError(error, Error::make(kErrorDomain, -1, "unexpected object in ArchiveList: %@",
                                archive.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return std::nullopt;
  }
  return archive;
}
