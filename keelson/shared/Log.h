#pragma once
// The call side of logging: the five levelled log macros and the
// process-wide flag word they test before formatting anything.
//
//   VTLogError("failed to open %@: %@", path, error);
//
// Lines carry the tags "ERROR [thread %x] %@", "WARN [thread %x] %@",
// "INFO [thread %x] %@", "DETAIL [thread %x] %@" and
// "DEBUG [thread %x] %p %@:%d %@" (address of the logging object, source file
// name, line). Error lines are handed to the sink synchronously; the sink may
// queue the others. Until the log-file set-up (VTLog) installs its sink, lines
// go to standard error, one line each as in the log file.
#include <atomic>
#include <cstdint>
#include <string>

#include "keelson/shared/StringFormat.h"

// Flag bits of the log calls.
enum VTLogFlag : int64_t {
  kVTLogFlagError = 1,
  kVTLogFlagWarn = 2,
  kVTLogFlagInfo = 4,
  kVTLogFlagDetail = 8,
  kVTLogFlagDebug = 16,
};

// The level flag word: 0, 1, 3, 7, 15 or 31 for levels 0 to 5; 7 (info) from
// process start. Read without a lock by every log call.
extern std::atomic<int64_t> logLevelFlags;

// Receives every line that passes the level test.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // `message` is the tagged line without time stamp or line feed.
  // `synchronous` is true for error lines: the line must be handed on before
  // the call returns.
  virtual void writeLine(int64_t flag, const std::string& message, bool synchronous) = 0;
};

namespace LogOutput {
// Installs the sink (null: standard error again). The sink must outlive all
// later log calls; the process-wide one is never released.
void setSink(LogSink* sink);
void emit(int64_t flag, const std::string& message, bool synchronous);
// The operating system's number of the calling thread.
uint64_t threadNumber();
// Last path component of a source file path.
const char* fileName(const char* path);
}  // namespace LogOutput

#define KIV_LOG_TAGGED_(flag, tag, ...)                                                    \
  do {                                                                                     \
    if (logLevelFlags.load(std::memory_order_relaxed) & (flag)) {                          \
      LogOutput::emit((flag),                                                              \
                      stringWithFormat(tag " [thread %x] %@", LogOutput::threadNumber(),   \
                                       stringWithFormat(__VA_ARGS__)),                     \
                      (flag) == kVTLogFlagError);                                          \
    }                                                                                      \
  } while (0)

#define VTLogError(...) KIV_LOG_TAGGED_(kVTLogFlagError, "ERROR", __VA_ARGS__)
#define VTLogWarn(...) KIV_LOG_TAGGED_(kVTLogFlagWarn, "WARN", __VA_ARGS__)
#define VTLogInfo(...) KIV_LOG_TAGGED_(kVTLogFlagInfo, "INFO", __VA_ARGS__)
#define VTLogDetail(...) KIV_LOG_TAGGED_(kVTLogFlagDetail, "DETAIL", __VA_ARGS__)
// Debug lines name the logging object; VTLogDebug is for code without one.
#define VTLogDebugObj(obj, ...)                                                            \
  do {                                                                                     \
    if (logLevelFlags.load(std::memory_order_relaxed) & kVTLogFlagDebug) {                 \
      LogOutput::emit(kVTLogFlagDebug,                                                     \
                      stringWithFormat("DEBUG [thread %x] %p %@:%d %@",                    \
                                       LogOutput::threadNumber(),                          \
                                       static_cast<const void*>(obj),                      \
                                       LogOutput::fileName(__FILE__), __LINE__,            \
                                       stringWithFormat(__VA_ARGS__)),                     \
                      false);                                                              \
    }                                                                                      \
  } while (0)
#define VTLogDebug(...) VTLogDebugObj(nullptr, __VA_ARGS__)
