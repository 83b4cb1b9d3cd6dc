/*
 * Turns a destination string into a held folder and makes symbolic links inside held folders.
 * splitDestination works on the text alone; the folder part it yields can go to openFolder, which
 * reaches it on disk and returns a NoFollowPath. makeLink then works against the descriptor of
 * such a folder, not a path string. No state is kept between calls: a failure comes back as false
 * or null, with the reason in error.
 */
#include "restore/lib/RestorePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "keelson/platform/LinkRule.h"
#include "keelson/shared/UTF8.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"


bool RestorePath::isValidEntryName(const std::string& name) {
  // A std::string can carry a NUL, but a system call given c_str() stops there, so "a\0b" would
  // act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool RestorePath::splitDestination(const std::string& path, std::string* folder, std::string* name,
                                   Error* error) {
  // Trimming a copy keeps the path as given for the error text. One slash is left, so "///" ends
  // as "/" and "/a/b//" as "/a/b".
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

bool RestorePath::makeLink(const NoFollowPath& folder, const std::string& name, const std::string& path,
                           const Data& target, const std::string& errorDomain, Error* error) {
  std::string text(target.begin(), target.end());
  // symlinkat would cut the target at a NUL. The target is not looked up, so a link to nothing is
  // still made.
  if (!isValidUTF8(text) || text.empty() || text.find('\0') != std::string::npos) {
    setError(error, Error::make(errorDomain, -1, "invalid symbolic link target for %@", path));
    return false;
  }
  if (symlinkat(text.c_str(), folder.fd(), name.c_str()) != 0) {
    // Saved at once, since logging may overwrite errno.
    int e = errno;
    VTLogError("symlink(%@, %@) error %d: %s", text, path, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to create symlink %@ to %@: %s", path, text, strerror(e)));
    return false;
  }
  return true;
}

std::shared_ptr<NoFollowPath> RestorePath::openFolder(const std::string& path, uint32_t uid,
                                                      uint32_t gid, Error* error) {
  // Exactly 0755 whatever the file-creation mask, and the owner the
  // parameter record names, as for every folder the process makes.
  auto made = [uid, gid](int fd, const std::string& level) {
    NoFollowPath folder;
    if (int e = folder.openAt(fd, ".")) {
      VTLogError("open(%@) error %d: %s", level, e, strerror(e));
      return;
    }
    // Mode before owner: once another uid owns the folder, an unprivileged process may no longer
    // change its mode. A failure of either is only logged, and the new level stays in use.
    if (int e = folder.changeMode(0755)) VTLogError("chmod(%@) error %d: %s", level, e, strerror(e));
    if (int e = folder.changeOwner(uid, gid)) VTLogError("chown(%@) error %d: %s", level, e, strerror(e));
  };
  LinkRule::Stop stop;
  int fd = LinkRule::openFolder(path, true, 0755, made, &stop);
  if (fd >= 0) {
    auto folder = std::make_shared<NoFollowPath>();
    // Opening "." from the descriptor gets the very folder just reached, without walking the path
    // again.
    int err = folder->openAt(fd, ".");
    close(fd);
    if (err == 0) return folder;
    // Recorded as an open failure so that the default case below reports it.
    stop = {LinkRule::Stop::kOpen, err, path, 0};
  }
  const int err = stop.error;
  Error e;
  switch (stop.kind) {
    case LinkRule::Stop::kCreate:
      VTLogError("mkdir(%@) error %d: %s", stop.level, err, strerror(err));
      e = Error::make(kUnixErrorDomain, err, "failed to create directory %@: %s", stop.level, strerror(err));
      break;
    case LinkRule::Stop::kNotAFolder:
      e = Error::make(kUnixErrorDomain, ENOTDIR, "%@ exists and is not a directory", stop.level);
      break;
    case LinkRule::Stop::kRefusedLink:
      VTLogError("not following symbolic link %@ owned by uid %d", stop.level, static_cast<int>(stop.linkOwner));
      e = Error::make(kUnixErrorDomain, ELOOP, "not following symbolic link %@: it is not owned by root",
                      stop.level);
      break;
    case LinkRule::Stop::kTooManyLinks:
      e = Error::make(kUnixErrorDomain, ELOOP, "failed to open directory %@: %s", stop.level, strerror(ELOOP));
      break;
    default:
      VTLogError("open(%@) error %d: %s", stop.level, err, strerror(err));
      e = Error::make(kUnixErrorDomain, err, "failed to open directory %@: %s", stop.level, strerror(err));
      break;
  }
  setError(error, std::move(e));
  return nullptr;
}
