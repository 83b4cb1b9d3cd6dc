#pragma once
// Checks a B2 key id and application key by listing the account's buckets
// on a detached thread of its own, and reports the outcome to its delegate
// through a MainThreadExecutor: b2TargetVerifierDidSucceed (bucketNames()
// then holds the names, in the service's order; an account without buckets
// succeeds too) or b2TargetVerifierDidFail with the listing's error,
// unchanged. When the thread cannot start, the delegate hears
// b2TargetVerifierDidFail with that error ("could not start a thread for
// the B2 target verifier: ...") on the calling thread, before create()
// returns. The verifier is its own TargetConnectionDelegate: the
// listing's retries go on until the attempt limit or until cancel().
//
// cancel() may be called at any time from the executor's thread: the
// delegate hears nothing afterwards, and a wait between attempts ends
// early. The thread keeps the verifier alive until it has delivered the
// outcome (or found it cancelled); the delegate is not owned and must
// outlive that, or the cancel.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2TargetVerifierDelegate.h"
#include "keelson/b2/MainThreadExecutor.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2TargetVerifier : public TargetConnectionDelegate {
 public:
  // Starts the check. `authorizationHost` is the client's setting.
  static std::shared_ptr<B2TargetVerifier> create(
      std::string keyId, std::string key, B2TargetVerifierDelegate* delegate,
      std::shared_ptr<MainThreadExecutor> executor,
      std::string authorizationHost = B2Account::kDefaultAuthorizationHost);

  B2TargetVerifier(const B2TargetVerifier&) = delete;
  B2TargetVerifier& operator=(const B2TargetVerifier&) = delete;

  void cancel() { cancelRequested_ = true; }
  std::vector<std::string> bucketNames() const;

  // Yes until cancel(), no afterwards; the error is left as it is.
  bool targetConnectionShouldRetryOnTransientError(Error* error) override;

 private:
  B2TargetVerifier(B2Account account, B2TargetVerifierDelegate* delegate, std::shared_ptr<MainThreadExecutor> executor)
      : account_(std::move(account)), delegate_(delegate), executor_(std::move(executor)) {}
  void verifyMain(std::shared_ptr<B2TargetVerifier> self);
  bool verify(Error* error);
  void verifyDidSucceed();
  void verifyDidFail(const Error& error);

  const B2Account account_;
  B2TargetVerifierDelegate* const delegate_;
  const std::shared_ptr<MainThreadExecutor> executor_;
  std::atomic<bool> cancelRequested_{false};
  mutable std::mutex lock_;  // guards bucketNames_
  std::vector<std::string> bucketNames_;
};
