#pragma once
// A content-defined chunker: ends a chunk where a rolling checksum over the
// last 8,192 bytes has its low 24 bits zero, once the chunk holds more than
// 1,000,000 bytes, and at 15,000,000 bytes in any case. Inputs shorter than
// 2,500,000 bytes are one chunk, copied without any checksum work. The
// checksum state carries on from one chunk to the next, so the same input
// is always cut at the same places.
//
// Reads its stream once, from where it stands to `length` bytes; the
// stream is held for the chunker's life. nextChunk() runs under the
// "RollingChecksumChunker lock", so two threads get consecutive chunks,
// never interleaved bytes; the throttling sleep happens with the lock held.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "keelson/io/BufferedInputStream.h"
#include "repo/Chunker.h"
#include "repo/ObjectLimits.h"

class RollingChecksumChunker : public Chunker {
 public:
  static constexpr uint32_t kWindowSize = 8192;
  static constexpr uint32_t kCharOffset = 31;
  static constexpr uint32_t kBoundaryMask = 0xFFFFFF;
  // A boundary may follow the byte at this position of the chunk or later.
  static constexpr uint64_t kMinBoundaryPosition = 1000000;
  static constexpr uint64_t kMaxChunkSize = ObjectLimits::kMaxDataChunkLength;
  static constexpr uint64_t kSingleChunkLimit = 2500000;
  static constexpr int64_t kThrottleBytesPerPercent = 30000;
  static constexpr double kThrottleSleepSeconds = 0.1;

  RollingChecksumChunker(std::shared_ptr<BufferedInputStream> bis, uint64_t length);
  RollingChecksumChunker(const RollingChecksumChunker&) = delete;
  RollingChecksumChunker& operator=(const RollingChecksumChunker&) = delete;

  uint64_t maxChunkSize() const override { return kMaxChunkSize; }
  // True before the first call; after it, false for an input shorter than
  // 2,500,000 bytes, else true while fewer than `length` bytes were read.
  bool hasMoreChunks() override;
  // After the last chunk a further call stores length 0.
  bool nextChunk(int32_t cpuUsagePercent, Data& chunkBuffer, uint64_t* chunkLength,
                 Error* error) override;

  // Replaces the throttling sleep (seconds), for tests.
  void setSleepFunction(std::function<void(double)> sleep);

 private:
  bool lockedNextChunk(int32_t cpuUsagePercent, Data& chunkBuffer, uint64_t* chunkLength,
                       Error* error);
  void roll(uint8_t b);

  const uint64_t length_;
  uint64_t bytesReceivedAtLastSleep_ = 0;
  const std::shared_ptr<BufferedInputStream> bis_;
  uint32_t s1_;
  uint32_t s2_;
  uint8_t window_[kWindowSize];
  int32_t wofs_ = 0;
  uint64_t boundaryCount_ = 0;
  std::mutex lock_;  // "RollingChecksumChunker lock"
  std::function<void(double)> sleep_;
};
