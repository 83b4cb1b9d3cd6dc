/*
 * Runs one bucket listing on a detached thread and turns its result into at most one delegate
 * call, normally made on the executor's thread. verify() stores the names under lock_, then
 * verifyMain() passes the outcome through performAndWait. cancelRequested_ links the threads: it
 * stops the listing's retries and silences the delegate.
 */
#include "keelson/b2/B2TargetVerifier.h"

#include "keelson/b2/B2.h"
#include "keelson/shared/ThreadStart.h"

std::shared_ptr<B2TargetVerifier> B2TargetVerifier::create(std::string keyId, std::string key,
                                                           B2TargetVerifierDelegate* delegate,
                                                           std::shared_ptr<MainThreadExecutor> executor,
                                                           std::string authorizationHost) {
  std::shared_ptr<B2TargetVerifier> verifier(new B2TargetVerifier(
      B2Account{std::move(keyId), std::move(key), std::move(authorizationHost)}, delegate, std::move(executor)));
  Error startError;
  // The closure has its own reference, so the verifier lives on even if the caller drops the
  // returned pointer at once; verifyMain takes that reference over.
  if (!ThreadStart::startDetached(
          "the B2 target verifier", [verifier]() mutable { verifier->verifyMain(std::move(verifier)); },
          &startError)) {
    // The check cannot run: its outcome is that error, told at once.
    verifier->verifyDidFail(startError);
  }
  return verifier;
}

std::vector<std::string> B2TargetVerifier::bucketNames() const {
  std::lock_guard<std::mutex> lock(lock_);
  return bucketNames_;
}

bool B2TargetVerifier::targetConnectionShouldRetryOnTransientError(Error*) { return !cancelRequested_; }

bool B2TargetVerifier::verify(Error* error) {
  B2 b2(account_.keyId, account_.key, account_.authorizationHost);
  std::optional<std::vector<B2Bucket>> buckets = b2.bucketsWithTargetConnectionDelegate(this, error);
  if (!buckets) return false;
  // The lock is released before the outcome is delivered, so the delegate can call bucketNames()
  // from its callback without a deadlock.
  std::lock_guard<std::mutex> lock(lock_);
  bucketNames_.clear();
  for (const B2Bucket& b : *buckets) bucketNames_.push_back(b.bucketName());
  return true;
}

void B2TargetVerifier::verifyMain(std::shared_ptr<B2TargetVerifier> self) {
  Error error;
  const bool ok = verify(&error);
  if (!cancelRequested_) {
    // Capturing the locals by reference works only because performAndWait returns after the work
    // has run.
    executor_->performAndWait([&] {
      if (ok) {
        verifyDidSucceed();
      } else {
        verifyDidFail(error);
      }
    });
  }
  // The thread's hold on the verifier ends here.
  self.reset();
}

void B2TargetVerifier::verifyDidSucceed() {
  // Asked again on the delegate's thread, because cancel() may have come after verifyMain's own
  // test.
  if (!cancelRequested_) delegate_->b2TargetVerifierDidSucceed(*this);
}

void B2TargetVerifier::verifyDidFail(const Error& error) {
  if (!cancelRequested_) delegate_->b2TargetVerifierDidFail(*this, error);
}
