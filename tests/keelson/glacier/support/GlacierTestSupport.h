#pragma once
// Pieces the vault tests share: a sleeper that records the client's pauses
// instead of taking them (and can move a test clock along), and the
// clients made for the fake's account.
#include <memory>
#include <mutex>
#include <vector>

#include "keelson/glacier/GlacierRequest.h"
#include "keelson/glacier/GlacierService.h"
#include "keelson/glacier/SNS.h"
#include "keelson/glacier/SQS.h"
#include "keelson/glacier/support/AWSFake.h"

class RecordingSleeper {
 public:
  RecordingSleeper() {
    previous_ = GlacierRequest::setSleeper([this](double s) {
      std::lock_guard<std::mutex> lock(lock_);
      pauses_.push_back(s);
      clock_ += s;
    });
  }
  ~RecordingSleeper() { GlacierRequest::setSleeper(previous_); }
  std::vector<double> pauses() {
    std::lock_guard<std::mutex> lock(lock_);
    return pauses_;
  }
  // Seconds slept so far: a clock that moves only while the code pauses.
  double clock() {
    std::lock_guard<std::mutex> lock(lock_);
    return clock_;
  }

 private:
  std::mutex lock_;
  std::vector<double> pauses_;
  double clock_ = 0;
  GlacierRequest::Sleeper previous_;
};

inline std::shared_ptr<const GlacierAuthorizationProvider> fakeProvider() {
  return std::make_shared<GlacierAuthorizationProvider>(AWSFake::kAccessKey, AWSFake::kSecretKey);
}

inline GlacierService fakeGlacier(bool retryOnTransientError = false) {
  return GlacierService(fakeProvider(), AWSRegion::usEast1(), true, retryOnTransientError);
}
