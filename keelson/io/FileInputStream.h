#pragma once
// An input stream over bytes offset to offset + length of a file. The file
// is opened at the first read (read-only, never through a symbolic link: a
// link at the path fails to open) and closed by close() or destruction. A
// failed open leaves the stream closed and the next read tries again. A range
// reaching beyond the end of the file yields the bytes that exist, then 0.
#include <string>

#include "keelson/io/InputStream.h"

class FileInputStream : public InputStream {
 public:
  FileInputStream(std::string path, uint64_t offset, uint64_t length);
  ~FileInputStream() override;

  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  void close();
  // "<FileInputStream: offset=%qu,length=%qu,path=%@>" (current position,
  // end position, path).
  std::string description() const override;

 private:
  int fd_ = -1;
  const std::string path_;
  uint64_t fileLength_;  // the end position: offset + length at creation
  uint64_t offset_;      // the current position
};
