#pragma once
// Captures every log line written while it is alive, at debug level, and
// restores the previous level and standard-error output afterwards. One at a
// time per process.
#include <mutex>
#include <string>
#include <vector>

#include "keelson/shared/Log.h"

class LogCapture : public LogSink {
 public:
  LogCapture() : savedFlags_(logLevelFlags.load()) {
    logLevelFlags.store(31);
    LogOutput::setSink(this);
  }
  ~LogCapture() override {
    LogOutput::setSink(nullptr);
    logLevelFlags.store(savedFlags_);
  }
  void writeLine(int64_t, const std::string& message, bool) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines()) text += line + "\n";
    return text;
  }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  const int64_t savedFlags_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};
