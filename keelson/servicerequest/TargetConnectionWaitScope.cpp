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
  scope_.emplace(listener, RequestRetryLimit::statusIntervalSeconds(), RequestRetryLimit::seconds());
}
