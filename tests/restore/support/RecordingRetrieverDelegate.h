#pragma once
// A RetrieverDelegate that records every message a restore sends, answers
// cancel when the test says so, and notices calls that overlap (the driver's
// mux must let only one through at a time). Plus RestoreRun, which runs one
// restore of an in-memory backup into a folder on the real file system.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "restore/lib/Retriever.h"
#include "restore/lib/RetrieverDelegate.h"
#include "restore/support/MemoryRetrieverRepository.h"

namespace restoretest {

struct RecordedMessage {
  int type = 0;
  std::string text;      // message 1 and 4: the text; 6: the error's description
  std::string path;      // message 4
  uint64_t bytes = 0;    // messages 2 and 3
  std::string domain;    // message 6
  int64_t code = 0;      // message 6
};

class RecordingRetrieverDelegate : public RetrieverDelegate {
 public:
  // Decides whether the answer to a message asks to cancel. With `sticky`,
  // every message after the first cancelled one is answered cancel too, as
  // the application does once its user has cancelled.
  std::function<bool(const RecordedMessage&)> cancelWhen;
  bool sticky = false;

  std::vector<RecordedMessage> messages() const;
  std::vector<int> types() const;
  std::vector<RecordedMessage> ofType(int type) const;
  // The texts of message 1, in order.
  std::vector<std::string> statusTexts() const;
  // One line per message, for failure output.
  std::string transcript() const;
  int overlappingCalls() const { return overlaps_.load(); }

  bool retrieverMessageDidChange(const std::optional<std::string>& message) override;
  bool retrieverFileBytesRestoredDidChange(uint64_t bytes) override;
  bool retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) override;
  bool retrieverErrorMessage(const std::optional<std::string>& message,
                             const std::optional<std::string>& path) override;
  bool retrieverDidSucceed() override;
  bool retrieverDidFail(const Error* error) override;

 private:
  bool record(RecordedMessage m);

  mutable std::mutex lock_;
  std::vector<RecordedMessage> messages_;
  bool cancelled_ = false;
  std::atomic<int> inCall_{0};
  std::atomic<int> overlaps_{0};
};

// A folder under the system's temporary folder, removed with everything in
// it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RestoreRequest {
  RestoreRequest(BlobKey tree, std::string to) : treeKey(std::move(tree)), destination(std::move(to)) {}

  BlobKey treeKey;
  std::string destination;
  std::optional<std::string> nodeName;  // none: the whole tree
  std::string rootItemName = "Documents";
  bool sftpTarget = false;
  bool useTargetUIDAndGID = false;
  uint32_t targetUID = 0;
  uint32_t targetGID = 0;
  std::optional<Date> commitDate = Date(1600000000.0);  // none: a commit without a date
  // 0: every pass reads its trees from the repository again.
  uint64_t treeCacheBytes = Retriever::kTreeCacheBytes;
};

// Runs one restore through Retriever against the repository (which stays
// the caller's) and returns when the restore has ended.
void runRestore(MemoryRetrieverRepository& repo, const RestoreRequest& request,
                RecordingRetrieverDelegate& delegate);

// --- Small file-system helpers for checks ---------------------------------
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Sets the modification (and access) time of the path itself.
void setMTime(const std::string& path, int64_t sec, int64_t nsec);
// Names in a folder, sorted, "." and ".." left out.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace restoretest
