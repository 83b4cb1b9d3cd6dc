/*
 * Cuts an input stream into chunks whose ends depend on the content, so that equal stretches of
 * data tend to give equal chunks. nextChunk takes the lock and calls lockedNextChunk, which copies
 * bytes one at a time into the caller's buffer and feeds each to roll(), whose s2_ decides where
 * the chunk ends. Window, sums and stream position outlast a call.
 */
#include "repo/RollingChecksumChunker.h"

#include <cstring>
#include <thread>

// The sums start as if the window held 8,192 zero bytes, matching the memset: s1_ is 8,192 * 31 =
// 253,952.
RollingChecksumChunker::RollingChecksumChunker(std::shared_ptr<BufferedInputStream> bis,
                                               uint64_t length)
    : length_(length),
      bis_(std::move(bis)),
      s1_(kWindowSize * kCharOffset),
      s2_(kWindowSize * (kWindowSize - 1) * kCharOffset),
      sleep_([](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }) {
  std::memset(window_, 0, sizeof(window_));
}

void RollingChecksumChunker::setSleepFunction(std::function<void(double)> sleep) {
  std::lock_guard<std::mutex> guard(lock_);
  sleep_ = std::move(sleep);
}

bool RollingChecksumChunker::hasMoreChunks() {
  std::lock_guard<std::mutex> guard(lock_);
  if (boundaryCount_ == 0) return true;
  if (length_ < kSingleChunkLimit) return false;
  return bis_->bytesReceived() < length_;
}

bool RollingChecksumChunker::nextChunk(int32_t cpuUsagePercent, Data& chunkBuffer,
                                       uint64_t* chunkLength, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return lockedNextChunk(cpuUsagePercent, chunkBuffer, chunkLength, error);
}

// Unsigned arithmetic wraps modulo 2^32, as the checksum requires.
void RollingChecksumChunker::roll(uint8_t b) {
  uint32_t d = window_[wofs_];
  s1_ = s1_ + b - d;
  // A first byte of 1 that replaces a 0 takes s1_ from 253,952 to 253,953 and raises s2_ by
  // 253,953 - 8,192 * 31 = 1.
  s2_ = s2_ + s1_ - kWindowSize * (d + kCharOffset);
  window_[wofs_] = b;
  wofs_ = (wofs_ + 1) % static_cast<int32_t>(kWindowSize);
}

bool RollingChecksumChunker::lockedNextChunk(int32_t cpuUsagePercent, Data& chunkBuffer,
                                             uint64_t* chunkLength, Error* error) {
  if (chunkBuffer.size() < kMaxChunkSize) chunkBuffer.resize(kMaxChunkSize);
  boundaryCount_++;
  if (boundaryCount_ == 1 && length_ < kSingleChunkLimit) {
    if (!bis_->readExactly(length_, chunkBuffer.data(), error)) return false;
    *chunkLength = length_;
    return true;
  }
  if (bis_->bytesReceived() >= length_) {
    *chunkLength = 0;
    return true;
  }
  uint64_t i = 0;
  for (;; i++) {
    int byte = bis_->readByte(error);
    if (byte < 0) return false;
    chunkBuffer[i] = static_cast<uint8_t>(byte);
    roll(static_cast<uint8_t>(byte));
    if (i >= kMinBoundaryPosition && (s2_ & kBoundaryMask) == 0) break;
    if (cpuUsagePercent <= 99) {
      int64_t grown = static_cast<int64_t>(bis_->bytesReceived() - bytesReceivedAtLastSleep_);
      // At 50 percent the sleep comes once more than 50 * 30,000 = 1,500,000 bytes were read since
      // the last one.
      if (grown > static_cast<int64_t>(cpuUsagePercent) * kThrottleBytesPerPercent) {
        sleep_(kThrottleSleepSeconds);
        bytesReceivedAtLastSleep_ = bis_->bytesReceived();
      }
    }
    if (i >= kMaxChunkSize - 1) break;
    if (bis_->bytesReceived() >= length_) break;
  }
  *chunkLength = i + 1;
  return true;
}
