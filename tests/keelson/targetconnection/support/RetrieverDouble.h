#pragma once
// Stands in for the restore engine's Retriever where the storage and
// repository layers meet it: as the TargetConnectionDelegate (retry
// decisions) and with the answers it gives as the repository's activity
// listener. It answers as the restore engine does: yes to every retry
// question until a cancel was requested, then no with "RetrieverErrorDomain"
// -7 "cancel requested" in the slot. A cancel is requested by the test
// (standing for a parent answer to a status message) or automatically after
// a given number of retry questions. Thread-safe.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ErrorCodes.h"

class RetrieverDouble : public TargetConnectionDelegate {
 public:
  static constexpr const char* kErrorDomain = "RetrieverErrorDomain";

  // The parent asked to cancel.
  void requestCancel() { cancelled_ = true; }
  // Cancel once this many retry questions have been answered yes.
  void cancelAfterQuestions(uint64_t count) { cancelAfter_ = count; }
  uint64_t questions() const { return questions_; }

  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    uint64_t asked = ++questions_;
    if (cancelAfter_ != 0 && asked > cancelAfter_) cancelled_ = true;
    if (!cancelled_) return true;  // the slot is left as it is
    setError(error, Error(kErrorDomain, kErrorAbortRequested, "cancel requested"));
    return false;
  }

  // The activity-listener answers.
  void repoActivity(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    statusMessages_.push_back(text);
  }
  void repoActivityWarning(const std::string&) {}
  bool repoActivityListenerRequestsAbort() const { return cancelled_; }
  std::vector<std::string> statusMessages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statusMessages_;
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> cancelAfter_{0};
  std::atomic<uint64_t> questions_{0};
  mutable std::mutex lock_;
  std::vector<std::string> statusMessages_;
};
