#pragma once
// The retry questions of a service client's request loop, taken from the
// TargetConnectionDelegate the client was given: its retry answer, and its
// RetryWaitCancellation face when it has one, so a cancel ends a pause at
// once, and its WaitListener face when it has one, which then hears of
// long waits. No delegate: every question is answered no and no pause is cut.
// The delegate is not owned and must outlive the questions.
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/servicerequest/ServiceRetryLoop.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/WaitListener.h"

inline ServiceRetryQuestions retryQuestionsForDelegate(TargetConnectionDelegate* delegate) {
  ServiceRetryQuestions questions;
  if (delegate) {
    questions.shouldRetry = [delegate](Error* e) { return delegate->targetConnectionShouldRetryOnTransientError(e); };
    questions.cancellation = dynamic_cast<RetryWaitCancellation*>(delegate);
    questions.waitListener = dynamic_cast<WaitListener*>(delegate);
  }
  return questions;
}
