#pragma once
// Waits for a pack in archival storage to become downloadable after its
// restore was requested: fetches it again every `interval` while the fetch
// fails with -24 (kErrorNotDownloadable), for at most `limit` in all. The
// abort question is asked before every wait, so a cancel ends the wait at
// once with "PackSetErrorDomain" -7 "abort requested"; once the limit is
// reached the last -24 error is returned. Any other failure ends it with
// that error.
//
// A value holding its two durations; wait() may run on any thread.
#include <chrono>
#include <functional>
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class ArchivedPackWait {
 public:
  using Fetch = std::function<std::optional<Data>(Error* error)>;
  using AbortRequested = std::function<bool()>;

  ArchivedPackWait(std::chrono::milliseconds interval, std::chrono::milliseconds limit)
      : interval_(interval), limit_(limit) {}

  // The pack's bytes once they can be fetched, or nothing with the error.
  std::optional<Data> wait(const Fetch& fetch, const AbortRequested& abortRequested,
                           Error* error) const;

 private:
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds limit_;
};
