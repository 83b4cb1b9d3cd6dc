#include "keelson/s3/S3ObjectsLister.h"

#include "keelson/s3/S3Lister.h"
#include "keelson/shared/StringFormat.h"

S3ObjectsLister::S3ObjectsLister(std::shared_ptr<const S3AuthorizationProvider> sap, std::string host,
                                 std::optional<int> port, bool useSSL, std::string path,
                                 TargetConnectionDelegate* delegate)
    : sap_(std::move(sap)),
      host_(std::move(host)),
      port_(port),
      useSSL_(useSSL),
      path_(std::move(path)),
      targetConnectionDelegate_(delegate) {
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
      workers.push_back(
          std::make_unique<S3ObjectsListerWorker>(sap_, host_, port_, useSSL_, targetConnectionDelegate_, *this));
    }
    for (auto& worker : workers) worker->join();
  }
  std::lock_guard<std::mutex> lock(lock_);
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
      s3ObjectsLister_(lister),
      thread_([this] { run(); }) {}

S3ObjectsListerWorker::~S3ObjectsListerWorker() { join(); }

void S3ObjectsListerWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void S3ObjectsListerWorker::run() {
  while (std::optional<std::string> prefix = s3ObjectsLister_.nextPrefix()) {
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
