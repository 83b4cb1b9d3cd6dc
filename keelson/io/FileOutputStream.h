#pragma once
// An output stream into a file. The file is opened at the first write of at
// least one byte, or at the first seek, not at creation, so a stream that is
// never written to never creates its file. The open is write-only, creates
// the file when missing with mode 0644 (less the process's umask), appends
// (append true) or truncates (append false), and never follows a symbolic
// link at the path (O_NOFOLLOW: a link there fails the open). Right after
// opening, the file is given the owner targetUID:targetGID through the
// descriptor; a failure of that is only logged. A failed open leaves the
// stream closed and the next call tries again. close() or destruction closes
// the descriptor.
#include <string>

#include "keelson/io/OutputStream.h"

class FileOutputStream : public OutputStream {
 public:
  FileOutputStream(std::string path, uint32_t targetUID, uint32_t targetGID, bool append);
  ~FileOutputStream() override;

  // Writes all of the bytes (repeating partial and interrupted writes);
  // returns the count, or -1 with "UnixErrorDomain" errno filled.
  int64_t write(const uint8_t* bytes, uint64_t length, Error* error) override;
  uint64_t bytesWritten() const override { return bytesWritten_; }
  // Moves the file position to an absolute offset (opening the file first).
  bool seekTo(uint64_t offset, Error* error);
  const std::string& path() const { return path_; }
  void close();
  // "<FileOutputStream: path=%@>"
  std::string description() const override;

 private:
  bool open(Error* error);

  const uint32_t targetUID_;
  const uint32_t targetGID_;
  const bool append_;
  int fd_ = -1;
  const std::string path_;
  uint64_t bytesWritten_ = 0;
};
