/*
 * Holds fetched bytes between the threads that fetch and the threads that read. An entry is
 * inserted by beginFetch as a claim, becomes ready in finishFetch, and leaves through take,
 * doneWith or stop, or in finishFetch itself when its bytes are not kept. Claims count in the two
 * on-their-way fields and ready entries in bytesHeld_, so each transition moves the counters under
 * the same lock. Waiting fetchers and waiting readers share changed_, which is why it is signalled
 * with notify_all.
 */
#include "repo/FetchedObjectSet.h"

#include <utility>

bool FetchedObjectSet::claimableLocked(const std::string& sha1) const {
  return !stopped_ && entries_.count(sha1) == 0 && read_.count(sha1) == 0;
}

bool FetchedObjectSet::hasRoomLocked(uint64_t expectedBytes) const {
  if (bytesHeld_ == 0 && fetchesOnTheirWay_ == 0) return true;
  // The sum can pass the budget, as after an oversized object, so it is compared first to keep the
  // unsigned subtraction from wrapping. With a budget of 100 and 90 committed, 10 fits and 11
  // waits.
  const uint64_t committed = bytesHeld_ + bytesOnTheirWay_;
  return committed <= byteBudget_ && expectedBytes <= byteBudget_ - committed;
}

bool FetchedObjectSet::beginFetch(const std::string& sha1, uint64_t expectedBytes) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!claimableLocked(sha1)) return false;
  changed_.wait(guard, [&] { return stopped_ || hasRoomLocked(expectedBytes); });
  // A reader may have read it meanwhile.
  if (!claimableLocked(sha1)) return false;
  Entry entry;
  entry.expected = expectedBytes;
  entries_.emplace(sha1, std::move(entry));
  ++fetchesOnTheirWay_;
  bytesOnTheirWay_ += expectedBytes;
  return true;
}

void FetchedObjectSet::finishFetch(const std::string& sha1, std::optional<Data> bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(sha1);
    if (found != entries_.end()) {
      --fetchesOnTheirWay_;
      // Gives back the size claimed, not the size received: a claim of 10 that brings 14 bytes
      // takes 10 off here and adds 14 below.
      bytesOnTheirWay_ -= found->second.expected;
      if (bytes && !found->second.unwanted && !stopped_) {
        bytesHeld_ += bytes->size();
        found->second.bytes = std::move(*bytes);
        found->second.ready = true;
      } else {
        entries_.erase(found);
      }
    }
  }
  // Bytes nobody takes are freed here, outside the lock.
  bytes.reset();
  changed_.notify_all();
}

bool FetchedObjectSet::take(const std::string& sha1, Data& into) {
  Data earlier;
  {
    std::unique_lock<std::mutex> guard(lock_);
    auto found = entries_.find(sha1);
    if (found == entries_.end()) {
      rememberReadLocked(sha1);
      return false;
    }
    // Wanted again, by this reader.
    found->second.unwanted = false;
    changed_.wait(guard, [&] {
      // Looked up again on each wakeup, since the entry may have been erased during the wait and
      // the old iterator would dangle.
      found = entries_.find(sha1);
      return stopped_ || found == entries_.end() || found->second.ready;
    });
    if (found == entries_.end() || !found->second.ready) return false;
    bytesHeld_ -= found->second.bytes.size();
    earlier.swap(into);
    into = std::move(found->second.bytes);
    entries_.erase(found);
  }
  changed_.notify_all();
  return true;
}

void FetchedObjectSet::doneWith(const std::string& sha1) {
  Data dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(sha1);
    if (found == entries_.end()) {
      rememberReadLocked(sha1);
      return;
    }
    if (!found->second.ready) {
      found->second.unwanted = true;
      return;
    }
    bytesHeld_ -= found->second.bytes.size();
    dropped = std::move(found->second.bytes);
    entries_.erase(found);
  }
  changed_.notify_all();
}

void FetchedObjectSet::stop() {
  std::unordered_map<std::string, Entry> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.ready) {
        bytesHeld_ -= it->second.bytes.size();
        // The iterator steps on before its node leaves the map. Entries still being fetched stay,
        // so that finishFetch can settle their counters.
        dropped.insert(entries_.extract(it++));
      } else {
        it->second.unwanted = true;
        ++it;
      }
    }
  }
  changed_.notify_all();
}

uint64_t FetchedObjectSet::bytesHeld() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytesHeld_;
}

void FetchedObjectSet::rememberReadLocked(const std::string& sha1) {
  // A repeated read keeps its first place in the queue, so set and queue hold the same ids.
  if (!read_.insert(sha1).second) return;
  readOrder_.push_back(sha1);
  if (readOrder_.size() > kRememberedReads) {
    read_.erase(readOrder_.front());
    readOrder_.pop_front();
  }
}
