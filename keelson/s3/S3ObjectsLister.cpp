/*
 * Drains a shared stack of key prefixes with several threads and merges what they find. The
 * constructor fills the stack; itemsByName() starts the workers, waits for them and then reads the
 * result. Workers call back through nextPrefix(), workerFoundItemsByName() and workerDidFail(),
 * which share one lock with the stack, the merged entries and the error. Network work happens
 * outside that lock.
 */
#include "keelson/s3/S3ObjectsLister.h"

#include "keelson/s3/S3Lister.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/ThreadStart.h"

S3ObjectsLister::S3ObjectsLister(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
                                 std::optional<int> port, bool useSSL, std::string path,
                                 TargetConnectionDelegate* delegate)
    : sap_(std::move(sap)),
      host_(std::move(host)),
      port_(port),
      useSSL_(useSSL),
      path_(std::move(path)),
      targetConnectionDelegate_(delegate) {
  // For "/b/objects/" this gives "/b/objects/00" to "/b/objects/ff". Keys that do not continue the
  // path with two lowercase hex digits match none of these prefixes.
  for (int i = 0; i < 256; ++i) prefixes_.push_back(path_ + stringWithFormat("%02x", i));
}

std::vector<std::string> S3ObjectsLister::prefixes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return prefixes_;
}

std::optional<ItemsByName> S3ObjectsLister::itemsByName(Error* error) {
  {
    std::vector<std::unique_ptr<S3ObjectsListerWorker>> workers;
    for (int i = 0; i < kWorkerCount; ++i) {
      auto worker =
          std::make_unique<S3ObjectsListerWorker>(sap_, host_, port_, useSSL_, targetConnectionDelegate_, *this);
      // A thread stays joinable until joined, so a worker that has already finished its work still
      // counts as started.
      if (!worker->started()) {
        // Without a thread of its own the listing is done here.
        if (workers.empty()) worker->run();
        break;
      }
      workers.push_back(std::move(worker));
    }
    if (workers.size() < static_cast<size_t>(kWorkerCount)) {
      VTLogInfo("S3 objects lister: %d of %d threads started", static_cast<int>(workers.size()), kWorkerCount);
    }
    // Joined without holding lock_, since the workers need it to finish; waiting under the lock
    // would deadlock.
    for (auto& worker : workers) worker->join();
  }
  std::lock_guard<std::mutex> lock(lock_);
  // One failure is enough to withhold the entries that other workers merged.
  if (error_) {
    setError(error, *error_);
    return std::nullopt;
  }
  return itemsByName_;
}

std::optional<std::string> S3ObjectsLister::nextPrefix() {
  std::lock_guard<std::mutex> lock(lock_);
  if (prefixes_.empty()) return std::nullopt;
  std::string prefix = std::move(prefixes_.back());
  prefixes_.pop_back();
  return prefix;
}

void S3ObjectsLister::workerFoundItemsByName(const ItemsByName& items) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [name, item] : items) itemsByName_[name] = item;
}

void S3ObjectsLister::workerDidFail(const Error& error) {
  std::lock_guard<std::mutex> lock(lock_);
  error_ = error;
}

S3ObjectsListerWorker::S3ObjectsListerWorker(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
                                             std::optional<int> port, bool useSSL,
                                             TargetConnectionDelegate* delegate, S3ObjectsLister& lister)
    : sap_(std::move(sap)),
      host_(std::move(host)),
      port_(port),
      useSSL_(useSSL),
      targetConnectionDelegate_(delegate),
      s3ObjectsLister_(lister) {
  // Started in the constructor body, once the members that run() uses are set.
  ThreadStart::start(&thread_, "the S3 objects lister", [this] { run(); }, nullptr);
}

S3ObjectsListerWorker::~S3ObjectsListerWorker() { join(); }

void S3ObjectsListerWorker::join() {
  // The check allows a second join, as when the destructor follows an explicit one, and covers a
  // thread that never started.
  if (thread_.joinable()) thread_.join();
}

void S3ObjectsListerWorker::run() {
  try {
    listPrefixes();
  } catch (...) {
    s3ObjectsLister_.workerDidFail(ExceptionError::fromCurrentException("listing objects"));
  }
}

void S3ObjectsListerWorker::listPrefixes() {
  while (std::optional<std::string> prefix = s3ObjectsLister_.nextPrefix()) {
    // A new S3Lister for each prefix, because one lists a single folder once.
    S3Lister lister(sap_, host_, port_, useSSL_, *prefix, std::nullopt, targetConnectionDelegate_);
    Error error;
    std::optional<ItemsByName> items = lister.itemsByName(&error);
    if (!items) {
      s3ObjectsLister_.workerDidFail(error);
      return;
    }
    s3ObjectsLister_.workerFoundItemsByName(*items);
  }
}
