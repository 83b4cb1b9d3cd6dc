#pragma once
// The process-local notification center: observers registered for a
// notification name are called synchronously, on the posting thread, with
// the notification's user-info entries. Nothing in the helper programs
// observes anything; the desktop application's side registers observers.
//
// Made on first use, lives until exit. Thread-safe: observers may be added,
// removed and notified from any thread; an observer is called without the
// center's lock held, so it may add or remove observers itself.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class NotificationCenter {
 public:
  using UserInfo = std::map<std::string, std::string>;
  using Observer = std::function<void(const std::string& name, const UserInfo& userInfo)>;

  static NotificationCenter& defaultCenter();

  // The returned token removes the observer again.
  uint64_t addObserver(const std::string& name, Observer observer);
  void removeObserver(uint64_t token);
  void postNotification(const std::string& name, const UserInfo& userInfo);

  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

 private:
  NotificationCenter() = default;

  struct Registration {
    std::string name;
    Observer observer;
  };
  std::mutex lock_;  // guards the next two
  std::map<uint64_t, Registration> observers_;
  uint64_t nextToken_ = 1;
};
