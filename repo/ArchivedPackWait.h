#pragma once
// Waits for a pack in archival storage to become downloadable after its
// restore was requested: fetches it again every `interval` while the fetch
// fails with -24 (kErrorNotDownloadable). A restore from the archive classes
// takes from minutes to two days, so by default the wait has no time limit
// of its own: whoever waits is asked before the first pause and then at
// least every kCheckInterval whether to go on (the restore tells its parent
// of the wait there, and the parent's cancel ends it), so neither a cancel
// nor the pause between two fetches keeps the wait going. Given a `limit`,
// the wait ends once that has passed, with the last -24 error. Any other
// failure of a fetch ends it with that error.
//
// A value holding its durations; wait() may run on any thread.
#include <chrono>
#include <functional>
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class ArchivedPackWait {
 public:
  using Fetch = std::function<std::optional<Data>(Error* error)>;
  // True goes on waiting; false ends the wait with the error it left in
  // `error` ("PackSetErrorDomain" -7 "abort requested" when it left none).
  using KeepWaiting = std::function<bool(Error* error)>;

  // The longest pause between two questions to KeepWaiting.
  static constexpr std::chrono::milliseconds kCheckInterval{250};

  explicit ArchivedPackWait(std::chrono::milliseconds interval,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : interval_(interval), limit_(limit) {}

  // The pack's bytes once they can be fetched, or nothing with the error.
  std::optional<Data> wait(const Fetch& fetch, const KeepWaiting& keepWaiting, Error* error) const;

 private:
  const std::chrono::milliseconds interval_;
  const std::optional<std::chrono::milliseconds> limit_;
};
