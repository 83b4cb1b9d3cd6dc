#include "keelson/servicerequest/TargetConnectionWaitScope.h"

#include "keelson/http/RequestRetryLimit.h"

TargetConnectionWaitScope::TargetConnectionWaitScope(TargetConnectionDelegate* delegate, NoDelegate noDelegate) {
  if (!delegate) {
    if (noDelegate == NoDelegate::kQuiet) set(nullptr);
    return;
  }
  if (auto* listener = dynamic_cast<WaitListener*>(delegate)) {
    set(listener);
    return;
  }
  adapter_.emplace([delegate](Error* e) { return delegate->targetConnectionShouldRetryOnTransientError(e); },
                   dynamic_cast<RetryWaitCancellation*>(delegate));
  set(&*adapter_);
}

TargetConnectionWaitScope::TargetConnectionWaitScope(const ServiceRetryQuestions& questions) {
  if (questions.waitListener) {
    set(questions.waitListener);
  } else if (questions.shouldRetry || questions.cancellation) {
    adapter_.emplace(questions.shouldRetry, questions.cancellation);
    set(&*adapter_);
  }
}

void TargetConnectionWaitScope::set(WaitListener* listener) {
  // The thread's rule already names this listener (the restore sets it on
  // every thread of its own): nothing to change, and the user defaults are
  // not read again for every request.
  if (listener && WaitScope::current().listener == listener) return;
  scope_.emplace(listener, RequestRetryLimit::statusIntervalSeconds(), RequestRetryLimit::seconds());
}
