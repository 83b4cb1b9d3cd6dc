#pragma once
// What a restore reports while it runs. Each operation takes the value to
// report and returns the parent's cancel request from its answer. The frame
// (KivRetriever) turns each call into one numbered message on the parent
// pipe and blocks until the answer has been read.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"

class RetrieverDelegate {
 public:
  virtual ~RetrieverDelegate() = default;
  // Message 1: a status text.
  virtual bool retrieverMessageDidChange(const std::optional<std::string>& message) = 0;
  // Message 2: bytes of file data restored so far (running total).
  virtual bool retrieverFileBytesRestoredDidChange(uint64_t bytes) = 0;
  // Message 3: total bytes of file data to restore.
  virtual bool retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) = 0;
  // Message 4: one item could not be restored.
  virtual bool retrieverErrorMessage(const std::optional<std::string>& message,
                                     const std::optional<std::string>& path) = 0;
  // Message 5: the restore succeeded.
  virtual bool retrieverDidSucceed() = 0;
  // Message 6: the restore failed (null: no error value).
  virtual bool retrieverDidFail(const Error* error) = 0;

  // Message 2 in two steps, for a delegate that can: send it now, and read
  // its answer later with readAnswer, before anything else is sent. A
  // delegate that cannot answers false here, and its message 2 goes through
  // retrieverFileBytesRestoredDidChange.
  virtual bool canAnswerLater() const { return false; }
  virtual void sendFileBytesRestored(uint64_t /*bytes*/) {}
  // The answer to the message sent last: the cancel request.
  virtual bool readAnswer() { return false; }
};

// Message types on the parent pipe.
enum KivRetrieverMessage : uint32_t {
  kKivRetrieverMessageDidChange = 1,
  kKivRetrieverFileBytesRestoredDidChange = 2,
  kKivRetrieverTotalFileBytesToRestoreDidChange = 3,
  kKivRetrieverErrorMessage = 4,
  kKivRetrieverDidSucceed = 5,
  kKivRetrieverDidFail = 6,
  kKivRetrieverEnd = 7,
};
