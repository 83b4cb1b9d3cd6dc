/*
 * Alternates fetches with pauses cut into short steps, asking the caller between steps whether to
 * go on.
 */
#include "repo/ArchivedPackWait.h"

#include <algorithm>
#include <thread>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

std::optional<Data> ArchivedPackWait::wait(const Fetch& fetch, const KeepWaiting& keepWaiting, Error* error) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Asks whoever waits; false with the error that ends the wait.
  auto goOn = [&]() {
    // An empty callback counts as consent, so then just the limit, a success or another error ends
    // the wait.
    if (!keepWaiting) return true;
    Error stopError;
    if (keepWaiting(&stopError)) return true;
    if (stopError.isEmpty()) stopError = Error("PackSetErrorDomain", kErrorAbortRequested, "abort requested");
    setError(error, std::move(stopError));
    return false;
  };
  for (;;) {
    Error fetchError;
    std::optional<Data> data = fetch(&fetchError);
    if (data) return data;
    if (fetchError.code() != kErrorNotDownloadable) {
      setError(error, std::move(fetchError));
      return std::nullopt;
    }
    if (!goOn()) return std::nullopt;
    // The coming pause is counted in advance: with interval 4 s, limit 10 s and instant fetches at
    // 0, 4 and 8 s, 8 + 4 exceeds 10 and the wait ends at 8.
    if (limit_ && Clock::now() - start + interval_ > *limit_) {
      VTLogError("gave up waiting for an archived pack: %@", fetchError);
      setError(error, std::move(fetchError));
      return std::nullopt;
    }
    // The pause until the next fetch, in steps short enough that a cancel
    // ends it at once.
    const auto nextFetch = Clock::now() + interval_;
    for (auto now = Clock::now(); now < nextFetch; now = Clock::now()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(nextFetch - now, kCheckInterval));
      // After the last step the question is skipped, since the fetch is due.
      if (Clock::now() < nextFetch && !goOn()) return std::nullopt;
    }
  }
}
