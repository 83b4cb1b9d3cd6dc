/*
 * Keeps registrations in a map by token; a post copies the matching callbacks, then runs them in
 * order of registration, because tokens only grow.
 */
#include "keelson/shared/NotificationCenter.h"

#include <utility>
#include <vector>

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never deleted, so code that runs during static destruction can still use it.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t token = nextToken_++;
  observers_[token] = Registration{name, std::move(observer)};
  return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
  std::lock_guard<std::mutex> guard(lock_);
  observers_.erase(token);
}

void NotificationCenter::postNotification(const std::string& name, const UserInfo& userInfo) {
  // An observer removed after this copy is made is still called for this post.
  std::vector<Observer> matching;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [token, registration] : observers_) {
      if (registration.name == name) matching.push_back(registration.observer);
    }
  }
  for (const Observer& observer : matching) observer(name, userInfo);
}
