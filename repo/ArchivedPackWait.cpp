#include "repo/ArchivedPackWait.h"

#include <thread>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

std::optional<Data> ArchivedPackWait::wait(const Fetch& fetch, const AbortRequested& abortRequested,
                                           Error* error) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Error fetchError;
    std::optional<Data> data = fetch(&fetchError);
    if (data) return data;
    if (fetchError.code() != kErrorNotDownloadable) {
      setError(error, std::move(fetchError));
      return std::nullopt;
    }
    if (abortRequested && abortRequested()) {
      setError(error, Error("PackSetErrorDomain", kErrorAbortRequested, "abort requested"));
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - start + interval_ > limit_) {
      VTLogError("gave up waiting for an archived pack: %@", fetchError);
      setError(error, std::move(fetchError));
      return std::nullopt;
    }
    std::this_thread::sleep_for(interval_);
  }
}
