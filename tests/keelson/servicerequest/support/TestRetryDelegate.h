#pragma once
// A TargetConnectionDelegate for the service-client tests that answers yes
// or no, counts the questions, and (as RetryWaitCancellation) reports a
// cancel once cancel() was called; after that it answers no too, as the
// restore driver does. A no leaves the cancel error, or the refusal set
// with setRefusal() (set it before the delegate is used). As
// ListingProgressListener it counts the listing pages it hears of, and
// ends a listing with the cancel error once cancelled, or once it has heard
// of the number of pages given to cancelAfterListingPages(). Header-only.
#include <atomic>

#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class TestRetryDelegate : public TargetConnectionDelegate,
                          public RetryWaitCancellation,
                          public ListingProgressListener {
 public:
  static constexpr const char* kCancelDomain = "TestDelegateDomain";

  explicit TestRetryDelegate(bool answer = true) : answer_(answer) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    ++asked;
    if (cancelled_) {
      if (error) *error = Error(kCancelDomain, -7, "cancel requested");
      return false;
    }
    if (!answer_) {
      if (error) *error = refusal_;
      return false;
    }
    return true;
  }
  bool retryWaitShouldEnd(Error* error) override {
    if (!cancelled_) return false;
    if (error) *error = Error(kCancelDomain, -7, "cancel requested");
    return true;
  }
  bool listingDidReceivePage(const std::string&, int, uint64_t, double, Error* error) override {
    if (++listingPages == cancelAfterListingPages_) cancelled_ = true;
    if (!cancelled_) return true;
    if (error) *error = Error(kCancelDomain, -7, "cancel requested");
    return false;
  }
  void cancel() { cancelled_ = true; }
  void cancelAfterListingPages(int pages) { cancelAfterListingPages_ = pages; }
  void setRefusal(Error refusal) { refusal_ = std::move(refusal); }

  std::atomic<int> asked{0};
  std::atomic<int> listingPages{0};

 private:
  const bool answer_;
  Error refusal_{kCancelDomain, -7, "cancel requested"};
  std::atomic<bool> cancelled_{false};
  std::atomic<int> cancelAfterListingPages_{0};
};
