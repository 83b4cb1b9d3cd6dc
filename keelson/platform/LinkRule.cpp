#include "keelson/platform/LinkRule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace {

// One component still to walk, with the path shown for it.
struct Level {
  std::string name;
  std::string shown;
};

// The components of `path` ("." and empty ones left out), each with the
// path up to it, continuing `shown`.
std::vector<Level> levelsOf(const std::string& path, std::string shown) {
  std::vector<Level> levels;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(pos, slash - pos);
    if (!name.empty() && name != ".") {
      shown = (shown.empty() || shown == "/") ? shown + name : shown + "/" + name;
      levels.push_back({std::move(name), shown});
    }
    pos = slash + 1;
  }
  return levels;
}

// The folder that holds the level `shown`, as a base for a relative link
// target found there.
std::string folderOf(const std::string& shown) {
  size_t cut = shown.rfind('/');
  if (cut == std::string::npos) return "";
  return cut == 0 ? "/" : shown.substr(0, cut);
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
// when a level is missing and `create` is false; another errno otherwise,
// with `stop` saying where.
int walk(const std::string& path, bool create, mode_t mode, const LinkRule::MadeLevel& madeLevel, Walk& walk,
         std::deque<Level>& pending, LinkRule::Stop& stop) {
  auto fail = [&stop](LinkRule::Stop::Kind kind, int err, const std::string& level) {
    stop.kind = kind;
    stop.error = err;
    stop.level = level;
    return err;
  };
  if (int rc = walk.start()) return fail(LinkRule::Stop::kOpen, rc, "/");
  const bool absolute = !path.empty() && path[0] == '/';
  if (!absolute) {
    // getcwd gives the folder's own path, without links; the levels below
    // it are shown as written.
    std::vector<char> cwd(PATH_MAX);
    if (!getcwd(cwd.data(), cwd.size())) return fail(LinkRule::Stop::kOpen, errno, ".");
    std::vector<Level> here = levelsOf(cwd.data(), "/");
    pending.insert(pending.end(), here.begin(), here.end());
  }
  std::vector<Level> levels = levelsOf(path, absolute ? "/" : "");
  pending.insert(pending.end(), levels.begin(), levels.end());
  int links = 0;
  while (!pending.empty()) {
    Level level = std::move(pending.front());
    pending.pop_front();
    if (level.name == "..") {
      walk.up();
      continue;
    }
    const char* name = level.name.c_str();
    bool made = false;
    int fd = openat(walk.top(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(walk.top(), name, mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return fail(LinkRule::Stop::kCreate, errno, level.shown);
      }
      // A level another process made at the same moment is taken by the
      // same rules as one that was there.
      fd = openat(walk.top(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) pending.push_front(level);
      return fail(LinkRule::Stop::kOpen, err, level.shown);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      return fail(LinkRule::Stop::kOpen, err, level.shown);
    }
    if (S_ISLNK(st.st_mode)) {
      if (!LinkRule::mayFollow(st)) {
        close(fd);
        stop.linkOwner = st.st_uid;
        return fail(LinkRule::Stop::kRefusedLink, ELOOP, level.shown);
      }
      if (++links > LinkRule::kMaximumLinks) {
        close(fd);
        return fail(LinkRule::Stop::kTooManyLinks, ELOOP, level.shown);
      }
      int err = 0;
      std::string target = readLink(fd, &err);
      close(fd);
      if (err == 0 && target.empty()) err = ENOENT;
      if (err != 0) return fail(LinkRule::Stop::kOpen, err, level.shown);
      const bool targetAbsolute = target[0] == '/';
      if (targetAbsolute) walk.toRoot();
      std::vector<Level> resolved = levelsOf(target, targetAbsolute ? "/" : folderOf(level.shown));
      pending.insert(pending.begin(), resolved.begin(), resolved.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      return fail(LinkRule::Stop::kNotAFolder, ENOTDIR, level.shown);
    }
    if (made && madeLevel) madeLevel(fd, level.shown);
    walk.push(fd, level.name);
  }
  return 0;
}

}  // namespace

bool LinkRule::mayFollow(const struct stat& linkStat) {
  return geteuid() != 0 || linkStat.st_uid == 0;
}

int LinkRule::resolvePath(const std::string& path, std::string* resolved) {
  Walk w;
  std::deque<Level> pending;
  Stop stop;
  int rc = walk(path, false, 0, nullptr, w, pending, stop);
  if (rc != 0 && rc != ENOENT) return rc;
  std::string out = w.path();
  for (const Level& level : pending) {
    if (out.back() != '/') out += "/";
    out += level.name;
  }
  if (resolved) *resolved = out;
  return 0;
}

int LinkRule::openFolder(const std::string& path, bool create, mode_t mode) {
  return openFolder(path, create, mode, nullptr, nullptr);
}

int LinkRule::openFolder(const std::string& path, bool create, mode_t mode, const MadeLevel& madeLevel,
                         Stop* stop) {
  Walk w;
  std::deque<Level> pending;
  Stop here;
  int rc = walk(path, create, mode, madeLevel, w, pending, here);
  if (stop) *stop = std::move(here);
  if (rc != 0) return -rc;
  return w.release();
}
