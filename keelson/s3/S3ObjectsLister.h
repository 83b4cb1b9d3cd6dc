#pragma once
// Lists every object below a path ("/" bucket "/" key prefix) by splitting
// it into 256 key prefixes, the path followed by "00" to "ff", that six
// worker threads (S3ObjectsListerWorker) take one at a time (from "ff"
// down) and list with an S3Lister without delimiter. The results are
// merged by name (the last path component of each key; a later entry of
// the same name replaces an earlier one). A failed prefix stops its worker;
// the others go on until the prefixes are used up; the listing then fails
// with the most recent worker error and returns no partial result.
// Threads that cannot start leave the prefixes to the ones that did (the
// log says how many); when none starts, the calling thread lists them all.
// An exception that escapes a worker (out of memory) is its failure.
//
// The lister serves one listing: a second itemsByName() finds no prefixes
// and returns what it already holds. The signing provider is shared by the
// workers; the delegate is asked from the worker threads and must outlive
// the call.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keelson/itemfs/Item.h"
#include "keelson/s3/S3AuthorizationProvider.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class S3ObjectsLister {
 public:
  static constexpr int kWorkerCount = 6;

  S3ObjectsLister(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host, std::optional<int> port,
                  bool useSSL, std::string path, TargetConnectionDelegate* delegate);
  S3ObjectsLister(const S3ObjectsLister&) = delete;
  S3ObjectsLister& operator=(const S3ObjectsLister&) = delete;

  std::optional<ItemsByName> itemsByName(Error* error);

  // The workers' calls, each under "S3ObjectsLister lock".
  std::optional<std::string> nextPrefix();
  void workerFoundItemsByName(const ItemsByName& items);
  void workerDidFail(const Error& error);

  // The prefixes not handed out yet, in the order they were made.
  std::vector<std::string> prefixes() const;

 private:
  const std::shared_ptr<const S3AuthorizationProvider> sap_;
  const std::string host_;
  const std::optional<int> port_;
  const bool useSSL_;
  const std::string path_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  mutable std::mutex lock_;  // "S3ObjectsLister lock": guards the three fields below
  std::vector<std::string> prefixes_;
  ItemsByName itemsByName_;
  std::optional<Error> error_;
};

// One worker thread of an S3ObjectsLister: takes prefixes and lists them
// until none is left or one fails. The thread starts at construction (when
// it can: started() tells) and is joined by join() (or the destructor);
// run() is the same work on the calling thread.
class S3ObjectsListerWorker {
 public:
  S3ObjectsListerWorker(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
                        std::optional<int> port, bool useSSL, TargetConnectionDelegate* delegate,
                        S3ObjectsLister& lister);
  ~S3ObjectsListerWorker();
  S3ObjectsListerWorker(const S3ObjectsListerWorker&) = delete;
  S3ObjectsListerWorker& operator=(const S3ObjectsListerWorker&) = delete;

  bool started() const { return thread_.joinable(); }
  void join();
  void run();

 private:
  void listPrefixes();

  const std::shared_ptr<const S3AuthorizationProvider> sap_;
  const std::string host_;
  const std::optional<int> port_;
  const bool useSSL_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  S3ObjectsLister& s3ObjectsLister_;
  std::thread thread_;
};
