/*
 * Reads the target of a process's exe link and hands it out only when it is whole and valid UTF-8.
 * The public calls differ just in the link they choose, while readExeLink does the reading and
 * checking. Failures are logged where they are found, so the caller gets an empty optional and no
 * reason.
 */
#include "keelson/shared/ExePath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "keelson/shared/Log.h"

namespace {

constexpr size_t kPathBufferSize = 4096;

bool isUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the string
    // must fail before the loop reads it: a lone C3 gives 0 + 1 >= 1.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF decode to 0x2F, which is below kMinimum[1] = 0x80, so this second spelling
    // of "/" is refused.
    if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> readExeLink(const std::string& link) {
  char buffer[kPathBufferSize];
  ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer));
  if (n < 0) {
    VTLogError("proc_pidpath failed: %s", strerror(errno));
    return std::nullopt;
  }
  if (static_cast<size_t>(n) >= sizeof(buffer)) {
    // readlink fills the whole buffer when the path may have been cut.
    VTLogError("proc_pidpath failed: %s", strerror(ENAMETOOLONG));
    return std::nullopt;
  }
  std::string path(buffer, static_cast<size_t>(n));
  if (!isUTF8(path)) {
    VTLogError("proc_pidpath failed: %s", strerror(EILSEQ));
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<std::string> ExePath::pathOfExe() { return readExeLink("/proc/self/exe"); }

std::optional<std::string> ExePath::pathOfParentExe() { return pathForPid(getppid()); }

std::optional<std::string> ExePath::pathForPid(int32_t pid) {
  // getppid returns 0 when the parent lives outside this PID namespace, so pathOfParentExe can
  // arrive here with 0.
  if (pid <= 0) {
    VTLogError("proc_pidpath failed: %s", strerror(ESRCH));
    return std::nullopt;
  }
  return readExeLink(stringWithFormat("/proc/%d/exe", pid));
}
