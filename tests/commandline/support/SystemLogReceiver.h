#pragma once
// A system log of the test's own, inside the namespace of Namespace.h: the
// namespace gets a /dev of its own (a tmpfs with the host's entries bound
// in, the host's log socket left out) and a unix datagram socket bound at
// /dev/log, which a thread reads while the object lives. So the records
// that the programs send through syslog(3) come here, as the C library
// wrote them, and never reach the host's log.
//
// Use inside the namespace only, one object per test.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixtures {

class SystemLogReceiver {
 public:
  // One record: "<priority>Mmm dd hh:mm:ss tag: message".
  struct Record {
    std::string raw;
    std::string tag;
    std::string message;
    bool parsed = false;  // the record has that form
  };

  SystemLogReceiver();
  ~SystemLogReceiver();
  SystemLogReceiver(const SystemLogReceiver&) = delete;
  SystemLogReceiver& operator=(const SystemLogReceiver&) = delete;

  // Empty once /dev/log is the test's; else why it is not.
  const std::string& failure() const { return failure_; }
  // Every record received so far, those still queued included (call it once
  // the programs that send them have ended).
  std::vector<Record> records();
  void clear();

 private:
  void drainLocked();

  std::string failure_;
  int fd_ = -1;
  std::mutex lock_;
  std::vector<Record> records_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace fixtures
