/*
 * Records what a restore reports, and runs one against an in-memory repository. The delegate
 * callbacks turn their arguments into a RecordedMessage with a type from 1 to 6 and hand it to
 * record(), which stores it and returns the cancel answer. The query methods work from copies that
 * messages() takes under lock_, so a test can call them while messages still arrive. runRestore()
 * ties repository, request and delegate together; the rest helps with folders and files on disk.
 */
#include "restore/support/RecordingRetrieverDelegate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keelson/targets/Target.h"
#include "restore/lib/Retriever.h"
#include "restore/lib/RetrieverParamSet.h"

namespace restoretest {

bool RecordingRetrieverDelegate::record(RecordedMessage m) {
  // fetch_add returns the value before the addition, so a second thread entering while one is
  // inside gets 1 and adds one to overlaps_. This comes before lock_ is taken, as the lock would
  // queue the callers and hide the overlap.
  if (inCall_.fetch_add(1) != 0) overlaps_.fetch_add(1);
  bool cancel = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // With sticky set, the first cancel decides the later answers and cancelWhen is no longer
    // asked. cancelWhen runs with lock_ held, so it must not call messages() or the queries built
    // on it: the mutex is not recursive.
    if (cancelled_ && sticky) {
      cancel = true;
    } else if (cancelWhen && cancelWhen(m)) {
      cancel = true;
      cancelled_ = true;
    }
    messages_.push_back(std::move(m));
  }
  // Give another thread the chance to call in while this call is still
  // open, as a parent that is slow to answer would.
  std::this_thread::yield();
  inCall_.fetch_sub(1);
  return cancel;
}

std::vector<RecordedMessage> RecordingRetrieverDelegate::messages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

std::vector<int> RecordingRetrieverDelegate::types() const {
  std::vector<int> out;
  for (const auto& m : messages()) out.push_back(m.type);
  return out;
}

std::vector<RecordedMessage> RecordingRetrieverDelegate::ofType(int type) const {
  std::vector<RecordedMessage> out;
  for (const auto& m : messages()) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

std::vector<std::string> RecordingRetrieverDelegate::statusTexts() const {
  std::vector<std::string> out;
  for (const auto& m : ofType(1)) out.push_back(m.text);
  return out;
}

std::string RecordingRetrieverDelegate::transcript() const {
  std::ostringstream out;
  for (const auto& m : messages()) {
    out << m.type;
    // Bytes are printed for these types even when 0, so a count of 4096 restored bytes reads "2
    // 4096"; empty texts and paths are left out.
    if (m.type == 2 || m.type == 3) out << " " << m.bytes;
    if (!m.text.empty()) out << " \"" << m.text << "\"";
    if (!m.path.empty()) out << " " << m.path;
    if (m.type == 6) out << " (" << m.domain << " " << m.code << ")";
    out << "\n";
  }
  return out.str();
}

bool RecordingRetrieverDelegate::retrieverMessageDidChange(const std::optional<std::string>& message) {
  RecordedMessage m;
  m.type = 1;
  m.text = message.value_or("");
  return record(std::move(m));
}

bool RecordingRetrieverDelegate::retrieverFileBytesRestoredDidChange(uint64_t bytes) {
  RecordedMessage m;
  m.type = 2;
  m.bytes = bytes;
  return record(std::move(m));
}

bool RecordingRetrieverDelegate::retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) {
  RecordedMessage m;
  m.type = 3;
  m.bytes = bytes;
  return record(std::move(m));
}

bool RecordingRetrieverDelegate::retrieverErrorMessage(const std::optional<std::string>& message,
                                                       const std::optional<std::string>& path) {
  RecordedMessage m;
  m.type = 4;
  m.text = message.value_or("");
  m.path = path.value_or("");
  return record(std::move(m));
}

bool RecordingRetrieverDelegate::retrieverDidSucceed() {
  RecordedMessage m;
  m.type = 5;
  return record(std::move(m));
}

bool RecordingRetrieverDelegate::retrieverDidFail(const Error* error) {
  RecordedMessage m;
  m.type = 6;
  // A null error leaves text and domain empty and code 0.
  if (error) {
    m.text = error->description();
    m.domain = error->domain();
    m.code = error->code();
  }
  return record(std::move(m));
}

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "restoretest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders a test made unreadable or unwritable are opened up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod comes before the iterator steps into the folder, so a folder of mode 0 can be read by
    // then. Links are passed over because chmod would follow them and change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void runRestore(MemoryRetrieverRepository& repo, const RestoreRequest& request,
                RecordingRetrieverDelegate& delegate) {
  URL endpoint = request.sftpTarget ? *URL::create("sftp://backup.example.com/kiv")
                                    : URL::fileURLWithPath("/Volumes/Backup/kiv");
  auto target = Target::create("7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607", endpoint, TargetSchedule::withDefaults(),
                               false, 0, 0, false, std::nullopt, false, std::nullopt, false, 4);
  auto bucket = std::make_shared<Bucket>(target, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "Documents",
                                         "0F8F7A9C-1D2E-4B3A-8C7D-6E5F4A3B2C1D", "/Users/me/Documents",
                                         std::nullopt, 1);
  BlobKey commitKey = repo.putCommit(request.treeKey, request.commitDate);
  auto paramSet = std::make_shared<RetrieverParamSet>(
      bucket, commitKey, request.rootItemName, 22, request.treeKey, request.nodeName, request.targetUID,
      request.targetGID, request.useTargetUIDAndGID, request.destination, 3);
  // The restore runs within this constructor, as nothing else is called on the object. The opener
  // publishes the Retriever for the hooks, and the pointer is cleared below while the object still
  // exists, so that it does not dangle.
  Retriever retriever(paramSet, &delegate, [&repo](Retriever& r, Error*) {
    repo.retriever.store(&r);
    // Not owned: the repository stays the test's.
    return std::shared_ptr<RetrieverRepository>(&repo, [](RetrieverRepository*) {});
  }, request.treeCacheBytes);
  repo.retriever.store(nullptr);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(),
                                                                static_cast<std::streamsize>(content.size()));
}

void setMTime(const std::string& path, int64_t sec, int64_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(sec);
  times[0].tv_nsec = static_cast<long>(nsec);
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW sets a link's own times and leaves its target's alone.
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of throwing.
  // directory_iterator promises no order, hence the sort below.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace restoretest
