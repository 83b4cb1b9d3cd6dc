#pragma once
// A RetrieverDelegate that forwards each call to the frame's delegate under
// one lock ("RetrieverDelegateMux lock"), held across the write of the
// message and the blocking read of its answer, so that calls from several
// threads reach the pipe one at a time. The wrapped delegate is not owned
// and must outlive the mux. Callers may hold the Retriever lock when they
// call in; the mux takes no other lock.
//
// Message 2 may also go out without waiting (beginFileBytesRestored), when
// the delegate can read its answer later: the answer is read by the next
// call that needs the pipe, or by awaitAnswer, whichever comes first, so
// there is still one message at a time on the pipe and each is answered
// before the next is sent. Whoever reads such an answer tells the observer
// at once.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "restore/lib/RetrieverDelegate.h"

class RetrieverDelegateMux : public RetrieverDelegate {
 public:
  explicit RetrieverDelegateMux(RetrieverDelegate* delegate) : delegate_(delegate) {}

  // The answer to a message 2 that went out without waiting.
  struct PendingAnswer {
    std::atomic<bool> answered{false};  // set after `cancel`, under the mux lock
    bool cancel = false;
  };
  // Called, under the mux lock, with the cancel request of every answer to
  // a message 2 sent by beginFileBytesRestored; it must take no lock.
  void setAnswerObserver(std::function<void(bool cancel)> observer) { observer_ = std::move(observer); }
  // Sends message 2 with the running total that `total` gives (called under
  // the mux lock, so that the totals go out in the order they grow). Its
  // answer is read now when the delegate cannot read it later.
  std::shared_ptr<PendingAnswer> beginFileBytesRestored(const std::function<uint64_t()>& total);
  // The cancel request of the answer, read now if no one has read it yet.
  bool awaitAnswer(PendingAnswer& pending);
  RetrieverDelegateMux(const RetrieverDelegateMux&) = delete;
  RetrieverDelegateMux& operator=(const RetrieverDelegateMux&) = delete;

  bool retrieverMessageDidChange(const std::optional<std::string>& message) override;
  bool retrieverFileBytesRestoredDidChange(uint64_t bytes) override;
  bool retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) override;
  bool retrieverErrorMessage(const std::optional<std::string>& message,
                             const std::optional<std::string>& path) override;
  bool retrieverDidSucceed() override;
  bool retrieverDidFail(const Error* error) override;

 private:
  // Reads the answer that is still due, if any; with the lock held.
  void settleLocked();
  // Records an answer to a message 2 and tells the observer; with the lock
  // held.
  void answerLocked(PendingAnswer& pending, bool cancel);

  RetrieverDelegate* const delegate_;
  std::mutex lock_;  // "RetrieverDelegateMux lock"
  std::shared_ptr<PendingAnswer> pending_;
  std::function<void(bool)> observer_;
};
