#pragma once
// The process-wide pool of upload URLs, keyed by key id, bucket id and
// calling thread ("%@:%@:%qu"). Works as B2ConfigFactory does: check-out
// under the pool's lock ("B2UploadConfigFactory lock"), held across the
// get-upload-URL request on a miss (which checks out an account
// authorization in its turn, so this lock is taken before the account
// pool's, never after it) and released only while the thread pauses
// between attempts; the fetched URL goes to the caller; check-in stores it
// for the calling thread, with the application key and authorization host
// it was fetched for (another key or host drops it at check-out).
//
// Created on first use; lives until the process ends.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2UploadConfig.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2UploadConfigFactory {
 public:
  static B2UploadConfigFactory& sharedB2UploadConfigFactory();

  B2UploadConfigFactory(const B2UploadConfigFactory&) = delete;
  B2UploadConfigFactory& operator=(const B2UploadConfigFactory&) = delete;

  std::optional<B2UploadConfig> acquireB2UploadConfigForKeyId(const B2Account& account, const std::string& bucketId,
                                                              TargetConnectionDelegate* delegate, Error* error);
  void releaseB2UploadConfig(const B2UploadConfig& config, const B2Account& account, const std::string& bucketId);

  static std::string keyForKeyId(const std::string& keyId, const std::string& bucketId);

 private:
  B2UploadConfigFactory() = default;
  std::optional<B2UploadConfig> lockedAcquireB2UploadConfigForKeyId(const B2Account& account,
                                                                    const std::string& bucketId,
                                                                    TargetConnectionDelegate* delegate,
                                                                    Error* error);

  struct Pooled {
    B2UploadConfig config;
    std::string key;
    std::string authorizationHost;
  };
  std::mutex lock_;  // "B2UploadConfigFactory lock": guards b2UploadConfigs_
  std::map<std::string, Pooled> b2UploadConfigs_;
};
