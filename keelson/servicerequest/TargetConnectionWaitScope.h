#pragma once
// Sets the calling thread's wait rule (WaitScope) for one storage call
// while the object lives, so that every wait the call makes (its HTTP
// transfers, an SFTP session's socket waits, a cache lock) answers to the
// call's TargetConnectionDelegate: the delegate's own WaitListener face when
// it has one (the restore engine), else a RetryQuestionWaitListener over its
// retry question and its RetryWaitCancellation face. The status interval is
// RequestRetryLimit::statusIntervalSeconds(), the bound of waits that have
// one RequestRetryLimit::seconds(); where the thread's rule already names
// that listener, it stays as it is.
//
// A null delegate leaves the thread's outer rule in force (kKeepOuter), or
// makes the waits below answer to nobody (kQuiet). The delegate is not
// owned and must outlive the object.
#include <optional>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/servicerequest/RetryQuestionWaitListener.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/shared/WaitScope.h"

class TargetConnectionWaitScope {
 public:
  enum class NoDelegate { kKeepOuter, kQuiet };

  explicit TargetConnectionWaitScope(TargetConnectionDelegate* delegate,
                                     NoDelegate noDelegate = NoDelegate::kKeepOuter);
  // The same from a request loop's questions (their waitListener, else
  // their retry question and cancellation); questions without any keep
  // the outer rule.
  explicit TargetConnectionWaitScope(const ServiceRetryQuestions& questions);
  TargetConnectionWaitScope(const TargetConnectionWaitScope&) = delete;
  TargetConnectionWaitScope& operator=(const TargetConnectionWaitScope&) = delete;

 private:
  void set(WaitListener* listener);

  std::optional<RetryQuestionWaitListener> adapter_;
  std::optional<WaitScope> scope_;
};
