/*
 * Serializes the reports of all threads to one delegate, so that each answer is matched to its
 * message. A byte count may leave its answer unread: pending_ then holds it, at most one at a
 * time, and the next caller to take the lock reads it before sending. The waiting worker finds the
 * result in its PendingAnswer, whichever thread read it.
 */
#include "restore/lib/RetrieverDelegateMux.h"

bool RetrieverDelegateMux::retrieverMessageDidChange(const std::optional<std::string>& message) {
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  return delegate_->retrieverMessageDidChange(message);
}

bool RetrieverDelegateMux::retrieverFileBytesRestoredDidChange(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  return delegate_->retrieverFileBytesRestoredDidChange(bytes);
}

bool RetrieverDelegateMux::retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  return delegate_->retrieverTotalFileBytesToRestoreDidChange(bytes);
}

bool RetrieverDelegateMux::retrieverErrorMessage(const std::optional<std::string>& message,
                                                 const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  return delegate_->retrieverErrorMessage(message, path);
}

bool RetrieverDelegateMux::retrieverDidSucceed() {
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  return delegate_->retrieverDidSucceed();
}

bool RetrieverDelegateMux::retrieverDidFail(const Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  return delegate_->retrieverDidFail(error);
}

// The observer runs with lock_ held, so it must not call back into the mux: the mutex is not
// recursive.
void RetrieverDelegateMux::answerLocked(PendingAnswer& pending, bool cancel) {
  pending.cancel = cancel;
  // Stored after cancel, with release order, because awaitAnswer may read cancel without the lock.
  pending.answered.store(true, std::memory_order_release);
  if (observer_) observer_(cancel);
}

void RetrieverDelegateMux::settleLocked() {
  if (!pending_) return;
  std::shared_ptr<PendingAnswer> pending = std::move(pending_);  // leaves pending_ empty
  answerLocked(*pending, delegate_->readAnswer());
}

std::shared_ptr<RetrieverDelegateMux::PendingAnswer> RetrieverDelegateMux::beginFileBytesRestored(
    const std::function<uint64_t()>& total) {
  // Allocated before anything is sent, so running out of memory here cannot leave a message whose
  // answer nobody expects.
  auto pending = std::make_shared<PendingAnswer>();
  std::lock_guard<std::mutex> guard(lock_);
  settleLocked();
  // Without deferred answers the call blocks here, and the caller gets an already answered object.
  if (!delegate_->canAnswerLater()) {
    answerLocked(*pending, delegate_->retrieverFileBytesRestoredDidChange(total()));
    return pending;
  }
  delegate_->sendFileBytesRestored(total());
  pending_ = pending;
  return pending;
}

bool RetrieverDelegateMux::awaitAnswer(PendingAnswer& pending) {
  if (!pending.answered.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(lock_);
    // Either it is the answer still due, or another caller has read it
    // meanwhile.
    if (!pending.answered.load(std::memory_order_acquire)) settleLocked();
  }
  return pending.cancel;
}
