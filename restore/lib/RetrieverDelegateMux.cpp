#include "restore/lib/RetrieverDelegateMux.h"

bool RetrieverDelegateMux::retrieverMessageDidChange(const std::optional<std::string>& message) {
  std::lock_guard<std::mutex> guard(lock_);
  return delegate_->retrieverMessageDidChange(message);
}

bool RetrieverDelegateMux::retrieverFileBytesRestoredDidChange(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  return delegate_->retrieverFileBytesRestoredDidChange(bytes);
}

bool RetrieverDelegateMux::retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  return delegate_->retrieverTotalFileBytesToRestoreDidChange(bytes);
}

bool RetrieverDelegateMux::retrieverErrorMessage(const std::optional<std::string>& message,
                                                 const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return delegate_->retrieverErrorMessage(message, path);
}

bool RetrieverDelegateMux::retrieverDidSucceed() {
  std::lock_guard<std::mutex> guard(lock_);
  return delegate_->retrieverDidSucceed();
}

bool RetrieverDelegateMux::retrieverDidFail(const Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return delegate_->retrieverDidFail(error);
}
