/*
 * Keeps trees by SHA-1 within a byte budget, dropping the earliest stored first; lookups do not
 * renew an entry. One mutex guards the map, the order and the total, which change together.
 */
#include "restore/lib/TreeCache.h"

#include <utility>

std::shared_ptr<Tree> TreeCache::treeForSHA1(const std::string& sha1) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(sha1);
  return it == entries_.end() ? nullptr : it->second.tree;
}

void TreeCache::setTree(std::shared_ptr<Tree> tree, const std::string& sha1, uint64_t recordBytes) {
  if (!tree || maxRecordBytes_ == 0 || recordBytes > maxRecordBytes_) return;
  std::lock_guard<std::mutex> guard(lock_);
  // A second order_ entry for one key would outlive its map entry.
  if (entries_.count(sha1)) return;
  // Limit 100, holding 40 then 50: adding 30 evicts the 40.
  while (!order_.empty() && recordBytes_ + recordBytes > maxRecordBytes_) {
    auto oldest = entries_.find(order_.front());
    recordBytes_ -= oldest->second.recordBytes;
    entries_.erase(oldest);
    order_.pop_front();
  }
  order_.push_back(sha1);
  entries_.emplace(sha1, Entry{std::move(tree), recordBytes});
  recordBytes_ += recordBytes;
}

uint64_t TreeCache::recordBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return recordBytes_;
}

size_t TreeCache::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}
