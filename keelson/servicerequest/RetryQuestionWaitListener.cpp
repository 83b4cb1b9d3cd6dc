/*
 * Answers a waiting loop from the caller's cancellation and retry question; true means stop in
 * waitShouldEnd but carry on in waitIsLasting.
 */
#include "keelson/servicerequest/RetryQuestionWaitListener.h"

bool RetryQuestionWaitListener::waitShouldEnd(Error* error) {
  return cancellation_ && cancellation_->retryWaitShouldEnd(error);
}

bool RetryQuestionWaitListener::waitIsLasting(const Status& status, Error* error) {
  if (!shouldRetry_) return true;
  // A copy, because the question may rewrite the error and status is const.
  Error answer = status.failure;
  if (shouldRetry_(&answer)) return true;
  setError(error, std::move(answer));
  return false;
}
