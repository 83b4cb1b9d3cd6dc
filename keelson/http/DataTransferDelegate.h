#pragma once
// Callbacks of one HTTP transfer, offered to the callers of
// HTTPConnectionFactory. The connection calls them on the thread that
// executes the request; the delegate is not owned and must outlive the
// connection's execution.
#include <cstdint>
#include <optional>

#include "keelson/http/HTTPThrottle.h"
#include "keelson/shared/Error.h"

class DataTransferDelegate {
 public:
  virtual ~DataTransferDelegate() = default;

  // The request failed (transport error, time-out or a stop by the delegate).
  virtual void dataTransferDidFail() = 0;

  // `count` response bytes have just arrived. Returning false stops the
  // transfer; the request then fails with the error placed in `error`.
  // A throttle placed in `throttle` is handed to the request body stream.
  // The default lets the transfer go on.
  virtual bool dataTransferDidDownloadBytes(uint64_t count, std::optional<HTTPThrottle>* throttle,
                                            Error* error) {
    (void)count, (void)throttle, (void)error;
    return true;
  }

  // `count` request body bytes have been written since the previous call;
  // otherwise as dataTransferDidDownloadBytes.
  virtual bool dataTransferDidUploadBytes(uint64_t count, std::optional<HTTPThrottle>* throttle,
                                          Error* error) {
    (void)count, (void)throttle, (void)error;
    return true;
  }
};
