#pragma once
// A RetrieverDelegate that forwards each call to the frame's delegate under
// one lock ("RetrieverDelegateMux lock"), held across the write of the
// message and the blocking read of its answer, so that calls from several
// threads reach the pipe one at a time. The wrapped delegate is not owned
// and must outlive the mux. Callers may hold the Retriever lock when they
// call in; the mux takes no other lock.
#include <mutex>

#include "restore/lib/RetrieverDelegate.h"

class RetrieverDelegateMux : public RetrieverDelegate {
 public:
  explicit RetrieverDelegateMux(RetrieverDelegate* delegate) : delegate_(delegate) {}
  RetrieverDelegateMux(const RetrieverDelegateMux&) = delete;
  RetrieverDelegateMux& operator=(const RetrieverDelegateMux&) = delete;

  bool retrieverMessageDidChange(const std::optional<std::string>& message) override;
  bool retrieverFileBytesRestoredDidChange(uint64_t bytes) override;
  bool retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) override;
  bool retrieverErrorMessage(const std::optional<std::string>& message,
                             const std::optional<std::string>& path) override;
  bool retrieverDidSucceed() override;
  bool retrieverDidFail(const Error* error) override;

 private:
  RetrieverDelegate* const delegate_;
  std::mutex lock_;  // "RetrieverDelegateMux lock"
};
