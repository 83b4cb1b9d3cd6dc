#include "keelson/platform/LinkRule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace {

void appendComponents(const std::string& path, std::deque<std::string>& out, bool atFront) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (atFront) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// The levels walked so far: a descriptor of "/" and one per level below it.
class Walk {
 public:
  ~Walk() {
    for (int fd : fds_) close(fd);
  }
  int start() {
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    fds_.push_back(fd);
    return 0;
  }
  int top() const { return fds_.back(); }
  void push(int fd, std::string name) {
    fds_.push_back(fd);
    names_.push_back(std::move(name));
  }
  void up() {
    if (fds_.size() <= 1) return;
    close(fds_.back());
    fds_.pop_back();
    names_.pop_back();
  }
  void toRoot() {
    while (fds_.size() > 1) up();
  }
  // Hands the descriptor of the deepest level to the caller.
  int release() {
    int fd = fds_.back();
    fds_.pop_back();
    if (!names_.empty()) names_.pop_back();
    return fd;
  }
  std::string path() const {
    std::string p;
    for (const std::string& n : names_) p += "/" + n;
    return p.empty() ? "/" : p;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
};

std::string readLink(int linkFd, int* err) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlinkat(linkFd, "", buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      return {};
    }
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Walks `path` level by level. 0 when every level was reached (or made);
// ENOENT with `pending` holding the missing level and everything after it
// when a level is missing and `create` is false; another errno otherwise.
int walk(const std::string& path, bool create, mode_t mode, Walk& walk,
         std::deque<std::string>& pending) {
  if (int rc = walk.start()) return rc;
  if (path.empty() || path[0] != '/') {
    // getcwd gives the folder's own path, without links.
    std::vector<char> cwd(PATH_MAX);
    if (!getcwd(cwd.data(), cwd.size())) return errno;
    appendComponents(cwd.data(), pending, false);
  }
  appendComponents(path, pending, false);
  int links = 0;
  while (!pending.empty()) {
    std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      walk.up();
      continue;
    }
    int fd = openat(walk.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(walk.top(), name.c_str(), mode) != 0 && errno != EEXIST) return errno;
      fd = openat(walk.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) pending.push_front(name);
      return err;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      return err;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!LinkRule::mayFollow(st) || ++links > LinkRule::kMaximumLinks) {
        close(fd);
        return ELOOP;
      }
      int err = 0;
      std::string target = readLink(fd, &err);
      close(fd);
      if (err != 0) return err;
      if (target.empty()) return ENOENT;
      if (target[0] == '/') walk.toRoot();
      appendComponents(target, pending, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      return ENOTDIR;
    }
    walk.push(fd, name);
  }
  return 0;
}

}  // namespace

bool LinkRule::mayFollow(const struct stat& linkStat) {
  return geteuid() != 0 || linkStat.st_uid == 0;
}

int LinkRule::resolvePath(const std::string& path, std::string* resolved) {
  Walk w;
  std::deque<std::string> pending;
  int rc = walk(path, false, 0, w, pending);
  if (rc != 0 && rc != ENOENT) return rc;
  std::string out = w.path();
  for (const std::string& name : pending) {
    if (name == ".") continue;
    if (out.back() != '/') out += "/";
    out += name;
  }
  if (resolved) *resolved = out;
  return 0;
}

int LinkRule::openFolder(const std::string& path, bool create, mode_t mode) {
  Walk w;
  std::deque<std::string> pending;
  int rc = walk(path, create, mode, w, pending);
  if (rc != 0) return -rc;
  return w.release();
}
