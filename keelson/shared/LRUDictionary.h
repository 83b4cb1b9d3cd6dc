#pragma once
// A dictionary that holds at most a fixed number of entries. When a new key
// is set while it is full, the key set longest ago goes first. The order is
// that of setting: setting a present key makes it the newest, while looking
// a key up changes nothing.
//
// Not thread-safe: the owner serialises every call.
#include <cassert>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LRUDictionary {
 public:
  // `maximumSize` must be at least 1.
  explicit LRUDictionary(uint64_t maximumSize) : maximumSize_(maximumSize) {
    assert(maximumSize > 0 && "max size must be greater than 0");
  }

  void setObject(Value value, const Key& key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      order_.erase(it->second.position);
      order_.push_back(key);
      it->second.value = std::move(value);
      it->second.position = std::prev(order_.end());
      return;
    }
    while (!order_.empty() && entries_.size() >= maximumSize_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), std::prev(order_.end())});
  }

  // A copy of the value, or nothing when the key is not present.
  std::optional<Value> objectForKey(const Key& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  void removeObjectForKey(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    order_.erase(it->second.position);
    entries_.erase(it);
  }

  size_t count() const { return entries_.size(); }
  uint64_t maximumSize() const { return maximumSize_; }

 private:
  struct Entry {
    Value value;
    typename std::list<Key>::iterator position;
  };
  const uint64_t maximumSize_;
  std::list<Key> order_;  // oldest first
  std::unordered_map<Key, Entry, Hash> entries_;
};
