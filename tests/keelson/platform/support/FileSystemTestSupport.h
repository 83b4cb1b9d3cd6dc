#pragma once
// Helpers for tests of file metadata on the real file system: a scratch
// folder, raw attribute and inode-flag reads that bypass the code under
// test, a check for user extended attributes, and a child process that
// drops to an unprivileged user for the cases root cannot show.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Log.h"

namespace fstest {

// Collects every log line, at debug level, while it is alive; one at a time.
class LogLines : public LogSink {
 public:
  LogLines() : savedFlags_(logLevelFlags.load()) {
    logLevelFlags.store(31);
    LogOutput::setSink(this);
  }
  ~LogLines() override {
    LogOutput::setSink(nullptr);
    logLevelFlags.store(savedFlags_);
  }
  void writeLine(int64_t, const std::string& message, bool) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(message);
  }
  bool contains(const std::string& part) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  int64_t savedFlags_;
};

// An unprivileged user and group with no passwd entry of their own.
inline constexpr uid_t kOtherUID = 4242;
inline constexpr gid_t kOtherGID = 4343;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-meta-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // never follows links
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  return ok && chmod(path.c_str(), mode) == 0;
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The raw value of an attribute by its full platform name, read without
// following a link; absent when it is not there.
inline std::optional<std::string> rawXattr(const std::string& path, const std::string& name) {
  char buf[65536];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

inline bool setRawXattr(const std::string& path, const std::string& name, const std::string& v) {
  return lsetxattr(path.c_str(), name.c_str(), v.data(), v.size(), 0) == 0;
}

// Every attribute name of the path (all namespaces), without following a link.
inline std::vector<std::string> rawXattrNames(const std::string& path) {
  char buf[65536];
  ssize_t n = llistxattr(path.c_str(), buf, sizeof buf);
  std::vector<std::string> names;
  for (ssize_t pos = 0; pos < n;) {
    std::string name(buf + pos);
    pos += static_cast<ssize_t>(name.size()) + 1;
    names.push_back(name);
  }
  return names;
}

// The inode flags of a regular file or folder; -1 when they cannot be read.
inline long inodeFlags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  close(fd);
  return rc == 0 ? flags : -1;
}

// True when the folder's file system keeps "user." attributes on files.
inline bool supportsUserXattrs(const std::string& folder) {
  std::string probe = folder + "/.xattr-probe";
  if (!writeFile(probe, "")) return false;
  bool ok = setRawXattr(probe, "user.probe", "1");
  unlink(probe.c_str());
  return ok;
}

// True when the folder's file system keeps inode flags (FS_NODUMP_FL).
inline bool supportsInodeFlags(const std::string& folder) {
  std::string probe = folder + "/.flags-probe";
  if (!writeFile(probe, "")) return false;
  bool ok = inodeFlags(probe) >= 0;
  unlink(probe.c_str());
  return ok;
}

// True when every folder above `path` lets other users through, so a child
// that has dropped to kOtherUID can reach a scratch folder handed to it.
inline bool otherUserCanReach(const std::string& path) {
  for (auto p = std::filesystem::path(path).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// Runs `body` in a child process that has given up root for kOtherUID and
// kOtherGID (no supplementary groups). Returns the body's text ("" means
// success) or a text saying why the child failed.
inline std::string runAsOtherUser(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherGID, kOtherGID, kOtherGID) != 0 ||
        setresuid(kOtherUID, kOtherUID, kOtherUID) != 0 || geteuid() != kOtherUID) {
      result = "could not drop privileges";
    } else {
      result = body();
    }
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child process failed";
  return out;
}

}  // namespace fstest
