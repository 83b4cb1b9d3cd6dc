#pragma once
// Parsed trees of one restore, by the SHA-1 of their keys. The folder
// skeleton, the workers' expansion of each folder and the final folder pass
// all need the same trees; a record read and checked against its id once
// need not be fetched, decrypted and parsed again. A tree is the same
// whatever key names it, since its SHA-1 is that of its plaintext.
//
// The cache holds at most `maxRecordBytes` of tree records (their length as
// stored, uncompressed); when a new tree does not fit, the trees kept
// longest go first, and a tree larger than the whole budget is not kept. A
// limit of 0 keeps nothing. Trees are never changed once parsed, so one
// copy serves every thread.
//
// Thread-safe: one lock, held only to look up, add or drop entries, never
// while a tree is read.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "repo/Tree.h"

class TreeCache {
 public:
  explicit TreeCache(uint64_t maxRecordBytes) : maxRecordBytes_(maxRecordBytes) {}
  TreeCache(const TreeCache&) = delete;
  TreeCache& operator=(const TreeCache&) = delete;

  // The kept tree, or null.
  std::shared_ptr<Tree> treeForSHA1(const std::string& sha1) const;
  // Keeps `tree`, whose record has `recordBytes` bytes, unless it is larger
  // than the whole budget; a tree already kept under `sha1` stays as it is.
  void setTree(std::shared_ptr<Tree> tree, const std::string& sha1, uint64_t recordBytes);

  uint64_t recordBytes() const;
  size_t count() const;

 private:
  struct Entry {
    std::shared_ptr<Tree> tree;
    uint64_t recordBytes;
  };
  const uint64_t maxRecordBytes_;
  mutable std::mutex lock_;  // "Retriever tree cache lock"
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, Entry> entries_;
  uint64_t recordBytes_ = 0;
};
