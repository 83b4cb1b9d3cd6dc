#pragma once
// A cached value together with the modification time (seconds and
// nanoseconds) of the file it was made from. Made empty, then filled
// through its setters. Every member may be read and written from any thread;
// the value is shared, never copied.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class DatedObject {
 public:
  DatedObject() = default;
  DatedObject(const DatedObject&) = delete;
  DatedObject& operator=(const DatedObject&) = delete;

  std::shared_ptr<void> obj() const;
  void setObj(std::shared_ptr<void> obj);

  int64_t mtime_sec() const { return mtimeSec_.load(); }
  void setMtime_sec(int64_t sec) { mtimeSec_.store(sec); }
  int64_t mtime_nsec() const { return mtimeNsec_.load(); }
  void setMtime_nsec(int64_t nsec) { mtimeNsec_.store(nsec); }

 private:
  mutable std::mutex mutex_;  // guards obj_
  std::shared_ptr<void> obj_;
  std::atomic<int64_t> mtimeSec_{0};
  std::atomic<int64_t> mtimeNsec_{0};
};
