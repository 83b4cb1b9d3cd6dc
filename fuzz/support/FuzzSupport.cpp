/*
 * Gives the fuzz targets a temporary home folder, a log sink that discards lines, in-memory
 * readers and a check that aborts. setUpProcess creates the folder and keeps its path in homePath,
 * which home() and the exit handler removeHome share.
 */
#include "support/FuzzSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "keelson/io/DataInputStream.h"
#include "keelson/io/InputStream.h"
#include "keelson/shared/Log.h"

namespace fuzzsupport {

namespace {

class DroppingSink : public LogSink {
 public:
  void writeLine(int64_t, const std::string&, bool) override {}
};

DroppingSink& droppingSink() {
  static DroppingSink* sink = new DroppingSink();  // outlives every log call
  return *sink;
}

std::string& homePath() {
  static std::string path;
  return path;
}

void removeHome() {
  if (homePath().empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(homePath(), ec);
}

// Overrides only read, so it offers no length. Five bytes read four at a time give 4, 1 and then 0
// at the end; pos_ never passes the size, so the subtraction cannot wrap.
class OpaqueInputStream : public InputStream {
 public:
  explicit OpaqueInputStream(Data data) : data_(std::move(data)) {}
  int64_t read(uint8_t* buffer, uint64_t length, Error*) override {
    const size_t n = std::min<size_t>(static_cast<size_t>(length), data_.size() - pos_);
    if (n) memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  Data data_;
  size_t pos_ = 0;
};

}  // namespace

// abort skips atexit handlers, so the temporary home stays on disk after a failed check.
void checkFailed(const char* what, const char* file, int line) {
  fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  abort();
}

void setUpProcess() {
  if (!homePath().empty()) return;
  const char* tmp = getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. An empty TMPDIR
  // counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) checkFailed("mkdtemp", __FILE__, __LINE__);
  homePath() = pattern;
  setenv("HOME", pattern.c_str(), 1);
  // The path string was constructed before this registration, so it is destroyed only after
  // removeHome has run.
  atexit(removeHome);
  dropLogLines();
  logLevelFlags.store(31);
}

const std::string& home() { return homePath(); }

void dropLogLines() { LogOutput::setSink(&droppingSink()); }

std::shared_ptr<BufferedInputStream> memoryReader(Data data) {
  return std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(std::move(data), "fuzz"));
}

std::shared_ptr<BufferedInputStream> pipeReader(Data data) {
  return std::make_shared<BufferedInputStream>(std::make_shared<OpaqueInputStream>(std::move(data)));
}

void writeFile(const std::string& path, const Data& data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered bytes, so the check below also catches a late write error, or a
  // folder that could not be created.
  out.close();
  if (!out) checkFailed("writeFile", __FILE__, __LINE__);
}

}  // namespace fuzzsupport
