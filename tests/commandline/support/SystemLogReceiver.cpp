/*
 * Gives the mount namespace a /dev without the host's log socket, binds a datagram socket at
 * /dev/log there and splits each datagram into tag and message. The constructor takes these steps
 * in order and stops at the first failure, leaving the reason in failure_ and no thread running.
 * Afterwards the reader thread and the callers of records() and clear() empty the same socket,
 * each holding lock_, so records_ keeps the order of arrival.
 */
#include "commandline/support/SystemLogReceiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fixtures {
namespace {

constexpr const char* kStage = "/tmp/kiv-test-dev";

std::string failed(const std::string& what) { return what + ": " + strerror(errno); }

// /dev becomes a tmpfs of the namespace with every entry of the host's
// bound in (links copied), except its log socket.
std::string giveTheNamespaceItsOwnDev() {
  // A folder that already exists will do, as the tmpfs mounted next covers what it holds.
  if (mkdir(kStage, 0755) != 0 && errno != EEXIST) return failed(std::string("mkdir ") + kStage);
  if (mount("tmpfs", kStage, "tmpfs", 0, "mode=0755") != 0) return failed("mount tmpfs");
  DIR* dir = opendir("/dev");
  if (!dir) return failed("opendir /dev");
  std::string failure;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "log") continue;
    const std::string from = "/dev/" + name;
    const std::string to = std::string(kStage) + "/" + name;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
      if (n < 0 || symlink(std::string(target, static_cast<size_t>(n)).c_str(), to.c_str()) != 0) {
        failure = failed("copying the link " + from);
      }
      continue;
    }
    // A bind mount needs a target of the same kind: a folder for a folder, while an empty file
    // serves for device nodes and sockets.
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(to.c_str(), st.st_mode & 07777) != 0) failure = failed("mkdir " + to);
    } else {
      int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) failure = failed("creating " + to);
      if (fd >= 0) close(fd);
    }
    if (failure.empty() && mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      failure = failed("binding " + from);
    }
    if (!failure.empty()) break;
  }
  closedir(dir);
  if (!failure.empty()) return failure;
  // Moved last, so an earlier failure leaves /dev as it was; the binds below the stage move along.
  if (mount(kStage, "/dev", nullptr, MS_MOVE, nullptr) != 0) return failed("moving the new /dev in place");
  return "";
}

SystemLogReceiver::Record parse(std::string raw) {
  SystemLogReceiver::Record record;
  record.raw = std::move(raw);
  // "<13>" + "Dec 17 22:10:01 " + "tag: message"
  const size_t close = record.raw.find('>');
  if (record.raw.empty() || record.raw[0] != '<' || close == std::string::npos) return record;
  // The time takes 15 characters and a space: in "<13>Dec 17 22:10:01 tag: message" close is 3,
  // the space is at 19 and the tag starts at 20.
  const size_t tagStart = close + 1 + 16;
  if (record.raw.size() < tagStart || record.raw[tagStart - 1] != ' ') return record;
  const size_t colon = record.raw.find(": ", tagStart);
  if (colon == std::string::npos) return record;
  record.tag = record.raw.substr(tagStart, colon - tagStart);
  record.message = record.raw.substr(colon + 2);
  record.parsed = true;
  return record;
}

}  // namespace

SystemLogReceiver::SystemLogReceiver() {
  failure_ = giveTheNamespaceItsOwnDev();
  if (!failure_.empty()) return;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  // The mode that bind gives depends on the umask; 0666 lets programs of other users send too.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod("/dev/log", 0666) != 0) {
    failure_ = failed("binding /dev/log");
    return;
  }
  reader_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when nothing arrives.
      if (poll(&p, 1, 50) > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        drainLocked();
      }
    }
  });
}

SystemLogReceiver::~SystemLogReceiver() {
  stop_.store(true);
  // Joined before the close, because the thread still polls fd_.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

// The caller holds lock_. Each recv takes one whole datagram, and an empty queue ends the loop
// with an error instead of blocking.
void SystemLogReceiver::drainLocked() {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return;
    records_.push_back(parse(std::string(buffer.data(), static_cast<size_t>(n))));
  }
}

std::vector<SystemLogReceiver::Record> SystemLogReceiver::records() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) drainLocked();
  return records_;
}

void SystemLogReceiver::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes in queued records first, or they would turn up after the clearing.
  if (fd_ >= 0) drainLocked();
  records_.clear();
}

}  // namespace fixtures
