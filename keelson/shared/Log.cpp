#include "keelson/shared/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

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
  std::lock_guard<std::mutex> lock(gStderrLock);
  fprintf(stderr, "%s%s", message.c_str(),
          (!message.empty() && message.back() == '\n') ? "" : "\n");
}

uint64_t threadNumber() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

const char* fileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace LogOutput
