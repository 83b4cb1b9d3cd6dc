#pragma once
// The wait rule (WaitListener) of a storage call whose delegate has no
// WaitListener face of its own: a cancel that its RetryWaitCancellation
// face reports ends the wait, and a wait that lasts is told through the
// retry question, with the wait as the failure; a no ends the wait with the
// error the question left there (the wait's failure when it left it as it
// was). `shouldRetry` may be empty (nobody is asked) and `cancellation`
// null; what they refer to must outlive the object.
#include <functional>

#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/shared/WaitListener.h"

class RetryQuestionWaitListener : public WaitListener {
 public:
  RetryQuestionWaitListener(std::function<bool(Error* error)> shouldRetry, RetryWaitCancellation* cancellation)
      : shouldRetry_(std::move(shouldRetry)), cancellation_(cancellation) {}

  bool waitShouldEnd(Error* error) override;
  bool waitIsLasting(const Status& status, Error* error) override;

 private:
  const std::function<bool(Error* error)> shouldRetry_;
  RetryWaitCancellation* const cancellation_;
};
