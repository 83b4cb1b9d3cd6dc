/*
 * Answers two separate questions about attached images. The image list joins sysfs with the mount
 * table: each loop device's backing file comes from sysfs, and its device number is the key that
 * finds a mount point. The raw listing instead runs a child process, collects its output through a
 * pipe and returns it only after a clean exit. No state is kept between calls, so each one
 * reflects the system as it was while the call ran.
 */
#include "keelson/shared/HDIUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "keelson/platform/MountInfo.h"

namespace {

constexpr const char* kLosetupPaths[] = {"/usr/sbin/losetup", "/sbin/losetup"};
constexpr const char* kToolOutputLabel = "'losetup --json --list' output";

Error readError(const std::string& path, int err) {
  return Error::make(HDIUtil::kErrorDomain, -1, "failed to read %@: %s", path, strerror(err));
}

// A small sysfs file's text without its final line feed; 0 or errno.
int readLine(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return errno ? errno : ENOENT;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return EIO;
  *out = text.str();
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return 0;
}

// N of a name "<prefix>N" (digits only after the prefix), or -1.
long numberAfter(const std::string& name, const std::string& prefix) {
  // At least one digit must follow the prefix: with "loop", "loop12" gives 12, while "loop" and
  // "loop0p1" give -1.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  long n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    // The limit is tested before the multiplication, so n ends at 1000000009 at most, which fits
    // even a 32-bit long.
    if (name[i] < '0' || name[i] > '9' || n > 100000000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The names in `folder` of the form "<prefix>N", by N; errno in `*err`.
std::vector<std::string> numberedNames(const std::string& folder, const std::string& prefix, int* err) {
  std::vector<std::pair<long, std::string>> found;
  *err = 0;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    *err = errno;
    return {};
  }
  while (struct dirent* entry = readdir(dir)) {
    long n = numberAfter(entry->d_name, prefix);
    if (n >= 0) found.emplace_back(n, entry->d_name);
  }
  closedir(dir);
  // Sorting on the number puts loop2 before loop10, which sorting by name would not.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

}  // namespace

std::optional<std::vector<HDImage>> HDIUtil::HDImages(Error* error) {
  return HDImages(kSysBlockPath, MountInfo::kDefaultPath, error);
}

std::optional<std::vector<HDImage>> HDIUtil::HDImages(const std::string& sysBlockPath,
                                                      const std::string& mountInfoPath, Error* error) {
  int err = 0;
  std::vector<std::string> loops = numberedNames(sysBlockPath, "loop", &err);
  if (err != 0) {
    setError(error, readError(sysBlockPath, err));
    return std::nullopt;
  }
  std::optional<std::vector<MountEntry>> table = MountInfo::read(mountInfoPath, &err);
  if (!table) {
    setError(error, readError(mountInfoPath, err));
    return std::nullopt;
  }
  // The first mount of each device number.
  std::map<std::string, std::string> mountPointByDevice;
  for (const MountEntry& e : *table) mountPointByDevice.emplace(e.device, e.mountPoint);

  std::vector<HDImage> images;
  for (const std::string& loop : loops) {
    const std::string folder = sysBlockPath + "/" + loop;
    std::string backing;
    int e = readLine(folder + "/loop/backing_file", &backing);
    if (e == ENOENT || (e == 0 && backing.empty())) continue;  // not attached
    // One unreadable backing file fails the whole call, since leaving that image out would look
    // like a complete list.
    if (e != 0) {
      setError(error, readError(folder + "/loop/backing_file", e));
      return std::nullopt;
    }
    // The order decides the result, because the search below stops at the first mounted entity:
    // for loop0 it tries loop0, then loop0p1, then loop0p2.
    std::vector<std::string> entities{loop};
    for (std::string& p : numberedNames(folder, loop + "p", &err)) entities.push_back(std::move(p));
    std::optional<std::string> device, mountPoint;
    for (const std::string& entity : entities) {
      std::string number;
      // The dev file holds "major:minor", such as "7:0", the same form that keys the mount table.
      // An entity whose number cannot be read is passed over and does not fail the call.
      if (readLine(entity == loop ? folder + "/dev" : folder + "/" + entity + "/dev", &number) != 0) continue;
      auto it = mountPointByDevice.find(number);
      if (it == mountPointByDevice.end()) continue;
      device = "/dev/" + entity;
      mountPoint = it->second;
      break;
    }
    // An attached image with nothing mounted is still listed, with device and mount point both
    // absent.
    images.emplace_back(std::move(device), std::move(mountPoint), std::move(backing));
  }
  return images;
}

std::optional<std::map<std::string, std::string>> HDIUtil::diskImagePathsByMountPoint(Error* error) {
  std::optional<std::vector<HDImage>> images = HDImages(error);
  if (!images) return std::nullopt;
  std::map<std::string, std::string> paths;
  for (const HDImage& image : *images) {
    // When two images share a mount point, the one with the higher loop number replaces the
    // earlier one, as the list runs in device order.
    if (image.mountPoint()) paths[*image.mountPoint()] = image.imagePath();
  }
  return paths;
}

std::optional<Data> HDIUtil::hdiutilOutput(Error* error) {
  for (const char* path : kLosetupPaths) {
    if (access(path, X_OK) == 0) return hdiutilOutput(path, error);
  }
  setError(error, Error(kErrorDomain, -1, std::string("popen failed")));
  return std::nullopt;
}

std::optional<Data> HDIUtil::readToolOutput(int fd, Error* error) {
  Data output;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setError(error, readError(kToolOutputLabel, errno));
      return std::nullopt;
    }
    if (n == 0) return output;
    output.insert(output.end(), buf, buf + n);
  }
}

std::optional<Data> HDIUtil::hdiutilOutput(const std::string& toolPath, Error* error) {
  const char* tool = toolPath.c_str();
  int fds[2];
  // Close-on-exec keeps both pipe ends out of programs that other threads start meanwhile; a stray
  // copy of the write end would hold off end of file. The copy made on the child's standard output
  // does not carry the flag, so the tool can write to it.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    setError(error, Error(kErrorDomain, -1, std::string("popen failed")));
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char* const argv[] = {const_cast<char*>("losetup"), const_cast<char*>("--json"), const_cast<char*>("--list"),
                        nullptr};
  // This is the tool's entire environment; nothing is inherited from the calling process, and the
  // C locale keeps its output independent of the user's language.
  char* const envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t pid = 0;
  int spawnErr = posix_spawn(&pid, tool, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading, or the read loop would never see end of
  // file. This holds whether or not the spawn succeeded.
  close(fds[1]);
  if (spawnErr != 0) {
    close(fds[0]);
    setError(error, Error(kErrorDomain, -1, std::string("popen failed")));
    return std::nullopt;
  }
  Error readFailure;
  std::optional<Data> output = readToolOutput(fds[0], &readFailure);
  // Closed before the wait: a tool still writing ends on a broken pipe.
  close(fds[0]);
  int status = 0;
  pid_t waited;
  // The child is reaped even when reading failed, so no zombie stays behind; only afterwards are
  // the failures reported, the read error first.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int waitErr = waited == pid ? 0 : errno;
  if (!output) {
    setError(error, std::move(readFailure));
    return std::nullopt;
  }
  // Without its exit status the listing is not known to be whole.
  if (waitErr != 0) {
    setError(error, Error::make(kErrorDomain, -1, "failed to wait for losetup: %s", strerror(waitErr)));
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A tool killed by signal 9 is reported as status 137, that is 128 + 9.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    setError(error, Error::make(kErrorDomain, -1, "losetup exited with status %d", code));
    return std::nullopt;
  }
  return output;
}
