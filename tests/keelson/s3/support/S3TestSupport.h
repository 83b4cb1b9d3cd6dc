#pragma once
// Small pieces the S3 tests share: a delegate that counts the questions it
// is asked, a sleeper that records the pauses instead of taking them, and
// a client for a scripted loopback server.
#include <atomic>
#include <mutex>
#include <vector>

#include "keelson/s3/S3AuthorizationProviderFactory.h"
#include "keelson/s3/S3Request.h"
#include "keelson/s3/S3Service.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class CountingDelegate : public TargetConnectionDelegate {
 public:
  explicit CountingDelegate(bool answer = true) : answer_(answer) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    ++asked;
    if (!answer_ && error) *error = Error("TestDelegateDomain", -7, "cancel requested");
    return answer_;
  }
  std::atomic<int> asked{0};

 private:
  const bool answer_;
};

// Installs itself as the S3 request layer's sleeper for its lifetime.
class RecordingSleeper {
 public:
  RecordingSleeper() {
    previous_ = S3Request::setSleeper([this](double s) {
      std::lock_guard<std::mutex> lock(lock_);
      pauses_.push_back(s);
    });
  }
  ~RecordingSleeper() { S3Request::setSleeper(previous_); }
  std::vector<double> pauses() {
    std::lock_guard<std::mutex> lock(lock_);
    return pauses_;
  }

 private:
  std::mutex lock_;
  std::vector<double> pauses_;
  S3Request::Sleeper previous_;
};

inline std::shared_ptr<S3AuthorizationProvider> testProvider(int32_t version, const std::string& access = "AKID",
                                                             const std::string& secret = "SECRET") {
  return S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory().providerForAccessKey(
      access, secret, version, "us-east-1");
}

inline Data dataOf(const std::string& s) { return Data(s.begin(), s.end()); }
inline std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }
