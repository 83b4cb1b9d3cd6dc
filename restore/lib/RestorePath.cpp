#include "restore/lib/RestorePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinksFollowed = 40;

struct Level {
  std::string name;   // one component
  std::string shown;  // the path up to and including it, for messages
};

// The components of `path` with the path up to each; "." and empty ones
// are left out.
std::vector<Level> levelsOf(const std::string& path, std::string shown) {
  std::vector<Level> levels;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(pos, slash - pos);
    if (!name.empty() && name != ".") {
      shown = (shown.empty() || shown == "/") ? shown + name : shown + "/" + name;
      levels.push_back({name, shown});
    }
    pos = slash + 1;
  }
  return levels;
}

std::shared_ptr<NoFollowPath> failWith(Error* error, Error e) {
  setError(error, std::move(e));
  return nullptr;
}

std::shared_ptr<NoFollowPath> openStart(bool absolute, Error* error) {
  auto start = std::make_shared<NoFollowPath>();
  const char* where = absolute ? "/" : ".";
  if (int err = start->open(where)) {
    return failWith(error, Error::make(kUnixErrorDomain, err, "failed to open directory %@: %s",
                                       std::string(where), strerror(err)));
  }
  return start;
}

}  // namespace

bool RestorePath::isValidEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool RestorePath::splitDestination(const std::string& path, std::string* folder, std::string* name,
                                   Error* error) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (p.empty() || last == "." || last == ".." || p.find('\0') != std::string::npos) {
    setError(error, Error::make("RetrieverErrorDomain", -1, "invalid destination path %@", path));
    return false;
  }
  if (p == "/") {
    *folder = "/";
    name->clear();
  } else if (slash == std::string::npos) {
    *folder = ".";
    *name = p;
  } else {
    *folder = slash == 0 ? std::string("/") : p.substr(0, slash);
    *name = last;
  }
  return true;
}

std::shared_ptr<NoFollowPath> RestorePath::openFolder(const std::string& path, uint32_t uid,
                                                      uint32_t gid, Error* error) {
  const bool rootRun = geteuid() == 0;
  const bool absolute = !path.empty() && path[0] == '/';
  std::shared_ptr<NoFollowPath> current = openStart(absolute, error);
  if (!current) return nullptr;
  std::vector<Level> initial = levelsOf(path, absolute ? "/" : "");
  std::deque<Level> pending(initial.begin(), initial.end());
  int linksFollowed = 0;
  while (!pending.empty()) {
    Level level = std::move(pending.front());
    pending.pop_front();
    auto next = std::make_shared<NoFollowPath>();
    int err = next->openAt(current->fd(), level.name);
    if (err == ENOENT && level.name != "..") {
      if (mkdirat(current->fd(), level.name.c_str(), 0755) == 0) {
        err = next->openAt(current->fd(), level.name);
        if (err == 0 && next->isDirectory()) {
          // Exactly 0755 whatever the file-creation mask; the owner the
          // parameter record names, as for every folder the process makes.
          if (int e = next->changeMode(0755)) VTLogError("chmod(%@) error %d: %s", level.shown, e, strerror(e));
          if (int e = next->changeOwner(uid, gid)) {
            VTLogError("chown(%@) error %d: %s", level.shown, e, strerror(e));
          }
        }
      } else if (errno != EEXIST) {
        int e = errno;
        VTLogError("mkdir(%@) error %d: %s", level.shown, e, strerror(e));
        return failWith(error, Error::make(kUnixErrorDomain, e, "failed to create directory %@: %s",
                                           level.shown, strerror(e)));
      } else {
        // Made by someone else meanwhile: taken by the same rules as any
        // level that was there.
        err = next->openAt(current->fd(), level.name);
      }
    }
    if (err != 0) {
      VTLogError("open(%@) error %d: %s", level.shown, err, strerror(err));
      return failWith(error, Error::make(kUnixErrorDomain, err, "failed to open directory %@: %s",
                                         level.shown, strerror(err)));
    }
    if (next->isDirectory()) {
      current = std::move(next);
      continue;
    }
    if (!next->isSymbolicLink()) {
      return failWith(error,
                      Error::make(kUnixErrorDomain, ENOTDIR, "%@ exists and is not a directory", level.shown));
    }
    struct stat st {};
    if (int e = next->stat(&st)) {
      return failWith(error, Error::make(kUnixErrorDomain, e, "failed to open directory %@: %s",
                                         level.shown, strerror(e)));
    }
    if (rootRun && st.st_uid != 0) {
      VTLogError("not following symbolic link %@ owned by uid %d", level.shown, static_cast<int>(st.st_uid));
      return failWith(error, Error::make(kUnixErrorDomain, ELOOP,
                                         "not following symbolic link %@: it is not owned by root", level.shown));
    }
    if (++linksFollowed > kMaxLinksFollowed) {
      return failWith(error, Error::make(kUnixErrorDomain, ELOOP, "failed to open directory %@: %s",
                                         level.shown, strerror(ELOOP)));
    }
    // The link's own text, read through the descriptor that was checked.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
    ssize_t n = readlinkat(next->fd(), "", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
      int e = n < 0 ? errno : ENOENT;
      return failWith(error, Error::make(kUnixErrorDomain, e, "failed to open directory %@: %s",
                                         level.shown, strerror(e)));
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    const bool targetAbsolute = target[0] == '/';
    if (targetAbsolute) {
      current = openStart(true, error);
      if (!current) return nullptr;
    }
    size_t cut = level.shown.rfind('/');
    std::string base = targetAbsolute ? "/" : (cut == std::string::npos ? "" : level.shown.substr(0, cut));
    if (!targetAbsolute && cut == 0) base = "/";
    std::vector<Level> resolved = levelsOf(target, base);
    pending.insert(pending.begin(), resolved.begin(), resolved.end());
  }
  return current;
}
