#pragma once
// The process-wide pool of account authorizations, keyed by key id and
// calling thread ("%@:%qu": key id, thread identity), so an entry is only
// ever used again by the thread that checked it in: one authorization per
// key id and thread, reused until the service refuses its token.
//
// Check-out takes the pool's lock ("B2ConfigFactory lock") and holds it for
// the whole operation, an authorization exchange included, so threads
// authorize one after another; the lock is released only while a thread
// pauses between attempts (B2RequestLoop). A check-out that finds the
// thread's entry removes it from the pool and returns it; otherwise it
// authorizes, and the new authorization goes to the caller, not the pool.
// Check-in stores the config under the thread's key, with the application
// key and authorization host it was made for: a later check-out for the
// same key id with another key (or host) drops it and authorizes anew, so
// a pooled authorization never vouches for a key the service has not
// seen (a thread's handle may be reused by a later thread). Lock order: the upload
// pool's lock (B2UploadConfigFactory) may be held when this one is taken,
// never the reverse.
//
// Created on first use; lives until the process ends; nothing expires.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class B2ConfigFactory {
 public:
  static B2ConfigFactory& sharedB2ConfigFactory();

  B2ConfigFactory(const B2ConfigFactory&) = delete;
  B2ConfigFactory& operator=(const B2ConfigFactory&) = delete;

  // The calling thread's authorization for the key id; nothing with the
  // authorization's error.
  std::optional<B2Config> acquireB2ConfigForKeyId(const B2Account& account, TargetConnectionDelegate* delegate,
                                                  Error* error);
  // Checks the config in for the calling thread, replacing what is there.
  void releaseB2Config(const B2Config& config, const B2Account& account);

  // The pool key of the calling thread.
  static std::string keyForKeyId(const std::string& keyId);

 private:
  B2ConfigFactory() = default;
  std::optional<B2Config> lockedAcquireB2ConfigForKeyId(const B2Account& account,
                                                        TargetConnectionDelegate* delegate, Error* error);

  struct Pooled {
    B2Config config;
    std::string key;
    std::string authorizationHost;
  };
  std::mutex lock_;  // "B2ConfigFactory lock": guards b2Configs_
  std::map<std::string, Pooled> b2Configs_;
};
