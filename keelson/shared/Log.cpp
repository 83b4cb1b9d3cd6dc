#include "keelson/shared/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "keelson/platform/LogLineText.h"

std::atomic<int64_t> logLevelFlags{7};

namespace {

std::atomic<LogSink*> gSink{nullptr};
std::mutex gStderrLock;

}  // namespace

namespace LogOutput {

void setSink(LogSink* sink) { gSink.store(sink); }

void emit(int64_t flag, const std::string& message, bool synchronous) {
  if (LogSink* sink = gSink.load()) {
    sink->writeLine(flag, message, synchronous);
    return;
  }
  // One line, as in the log file: a final line feed ends it, anything
  // else that could break it is escaped.
  std::string_view text = message;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string line = logLineText(text);
  std::lock_guard<std::mutex> lock(gStderrLock);
  fprintf(stderr, "%s\n", line.c_str());
}

uint64_t threadNumber() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

const char* fileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace LogOutput
