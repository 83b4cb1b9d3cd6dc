#pragma once
// The stored bytes of standalone objects fetched from the target ahead of
// their reads, held until a reader takes them, under a byte budget.
//
// Fetchers claim an object (beginFetch), fetch it and hand the bytes in
// (finishFetch); a reader that asks for the object gets
// those bytes, waiting for a fetch on its way rather than making the same
// request again. Nothing here is checked: the bytes are only what the target
// gave, and the reader checks them against the object's id as it checks
// every object it reads.
//
// The budget bounds the bytes held and on their way: a fetch is claimed
// with the size its object is expected to have, and begins only when the
// bytes held, the expected sizes of the fetches on their way and its own
// stay within the budget, or when nothing is held or on its way (so that
// an object larger than the budget is fetched too, alone). Objects that no reader will take must not
// keep the budget: readers say when they are done with an object
// (doneWith), whether or not they took it, and the reads made without a
// fetch ahead are remembered for a while, so that a fetcher that has fallen
// behind the readers does not fetch what was read already.
//
// Threads: every operation may be called from any thread. One lock guards
// the whole state; it is not held during a fetch.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "keelson/shared/Data.h"

class FetchedObjectSet {
 public:
  // How many reads made without a fetch ahead are remembered.
  static constexpr size_t kRememberedReads = 4096;

  explicit FetchedObjectSet(uint64_t byteBudget) : byteBudget_(byteBudget) {}
  FetchedObjectSet(const FetchedObjectSet&) = delete;
  FetchedObjectSet& operator=(const FetchedObjectSet&) = delete;

  // Fetcher side. Claims the fetch of the object, expected to be about
  // `expectedBytes` long, once the budget has room for it (waiting until
  // then): false when it is held or on its way already, was read lately, or
  // the set is stopped.
  bool beginFetch(const std::string& sha1, uint64_t expectedBytes);
  // The claimed fetch's outcome: its bytes, or none when it failed (a reader
  // then reads the object itself).
  void finishFetch(const std::string& sha1, std::optional<Data> bytes);

  // Reader side. The object's bytes moved into `into` (its earlier contents
  // replaced) when they were fetched ahead, after the fetch on its way when
  // there is one; false when there is nothing (the caller reads the object
  // itself).
  bool take(const std::string& sha1, Data& into);
  // The reader will not take the object (any more): bytes held for it go,
  // and a fetch on its way drops its bytes when it ends.
  void doneWith(const std::string& sha1);

  // Drops everything held, ends every wait, and refuses every fetch from
  // now on.
  void stop();

  // For tests: the bytes held now.
  uint64_t bytesHeld() const;

 private:
  struct Entry {
    // The size claimed for a fetch on its way.
    uint64_t expected = 0;
    bool ready = false;
    // Bytes of a ready entry.
    Data bytes;
    // A fetch on its way whose bytes no reader will take.
    bool unwanted = false;
  };
  bool claimableLocked(const std::string& sha1) const;
  bool hasRoomLocked(uint64_t expectedBytes) const;
  void rememberReadLocked(const std::string& sha1);

  const uint64_t byteBudget_;
  mutable std::mutex lock_;  // "FetchedObjectSet lock": guards the fields below
  std::condition_variable changed_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t bytesHeld_ = 0;
  size_t fetchesOnTheirWay_ = 0;
  uint64_t bytesOnTheirWay_ = 0;  // the sizes claimed
  bool stopped_ = false;
  // Reads made without a fetch ahead, oldest first.
  std::deque<std::string> readOrder_;
  std::unordered_set<std::string> read_;
};
