#pragma once
// Decodes the HTTP/1.1 chunked transfer coding from a buffered stream, which
// it keeps alive. Chunk extensions after the size are ignored; trailer lines
// after the last (zero-size) chunk are not read. A body that ends inside a
// chunk, or before its last chunk, fails ("StreamErrorDomain" -1 or the
// stream's end-of-stream error): a truncated body never reads as complete.
// After the last chunk every read returns 0.
#include <memory>

#include "keelson/io/BufferedInputStream.h"

class ChunkedInputStream : public InputStream {
 public:
  static constexpr uint64_t kMaxLineLength = 1024;

  explicit ChunkedInputStream(std::shared_ptr<BufferedInputStream> underlyingStream);

  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  std::string description() const override;

 private:
  bool readChunkSize(Error* error);

  const std::shared_ptr<BufferedInputStream> underlyingStream_;
  uint64_t chunkLength_ = 0;
  uint64_t received_ = 0;
  bool ended_ = false;
};
