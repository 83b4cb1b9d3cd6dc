/*
 * Looks up one named value in a JSON settings file and hands it back still encoded, or hands back
 * an empty string. Each public getter passes its key to encodedValue, which picks the path, has
 * readSettings check and read the file, then parses the text and checks the value. Nothing is
 * cached, so a changed file is seen at the next call. The only shared state is the test path,
 * guarded by pathLock.
 */
#include "keelson/keychain/EncodedSecrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "keelson/shared/Log.h"

namespace {

std::mutex pathLock;
std::optional<std::string> testingPath;  // guarded by pathLock

// The limit is 65536 bytes; a file of exactly that size is still accepted.
constexpr size_t kMaxFileSize = 64 * 1024;

// Returns a copy, so the lock is not held while the file is opened and read.
std::string settingsPath() {
  std::lock_guard<std::mutex> guard(pathLock);
  return testingPath ? *testingPath : std::string(EncodedSecrets::kDefaultPath);
}

// Digits must come in pairs, two to a byte: "0af1" passes, "abc" fails on its odd length and "0A"
// on its capital. Empty text passes, and the caller then returns the same "" as for a missing key.
bool isLowercaseHex(const std::string& text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file's contents, or nothing (a missing file silently, anything else
// logged).
std::optional<std::string> readSettings(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps a
  // FIFO from stalling the open until a writer appears. The checks that follow use the open
  // descriptor, so they describe the same file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int errnum = errno;
    if (errnum != ENOENT) {
      VTLogError("cannot read OAuth client secrets: open(%@): %s", path, strerror(errnum));
    }
    return std::nullopt;
  }
  std::string text;
  struct stat st;
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = stringWithFormat("fstat(%@): %s", path, strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    refusal = stringWithFormat("%@ is not a regular file", path);
  } else if (st.st_uid != 0) {
    refusal = stringWithFormat("%@ is owned by uid %u, not by root", path,
                               static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type bits and leaves the permissions: 0100664 is shown as 0664,
    // which is refused for its group write bit.
    refusal = stringWithFormat("%@ has mode %04o; group and others must not be able to write it",
                               path, static_cast<unsigned>(st.st_mode & 07777));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    refusal = stringWithFormat("%@ is larger than %zu bytes", path, kMaxFileSize);
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        refusal = stringWithFormat("read(%@): %s", path, strerror(errno));
        break;
      }
      if (n == 0) break;
      // The size is checked again while reading because the file may have grown since fstat. With
      // 61440 bytes held, a read of 4096 just fits, and one further byte is refused.
      if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
        refusal = stringWithFormat("%@ is larger than %zu bytes", path, kMaxFileSize);
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!refusal.empty()) {
    VTLogError("cannot read OAuth client secrets: %@", refusal);
    return std::nullopt;
  }
  return text;
}

std::string encodedValue(const char* key) {
  std::string path = settingsPath();
  std::optional<std::string> text = readSettings(path);
  if (!text) return std::string();
  nlohmann::json root;
  // The handlers for parse_error and bad_alloc must come before the one for std::exception, their
  // common base, or they would never be reached.
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the offset: the parser's message may quote a value.
    VTLogError("cannot read OAuth client secrets: %@ is not valid JSON (error at byte %zu)", path,
               static_cast<size_t>(e.byte));
    return std::string();
  } catch (const std::bad_alloc&) {
    VTLogError("cannot read OAuth client secrets: out of memory while reading %@", path);
    return std::string();
  } catch (const std::exception&) {
    VTLogError("cannot read OAuth client secrets: %@ is not valid JSON", path);
    return std::string();
  }
  if (!root.is_object()) {
    VTLogError("cannot read OAuth client secrets: %@ does not hold a JSON object", path);
    return std::string();
  }
  auto it = root.find(key);
  if (it == root.end()) return std::string();
  // The type is tested first because get_ref throws when the value is not a string. The log line
  // names the key and the path but leaves out the value.
  if (!it->is_string() || !isLowercaseHex(it->get_ref<const std::string&>())) {
    VTLogError("OAuth client secret \"%s\" in %@ is not lowercase hexadecimal text; it is ignored",
               key, path);
    return std::string();
  }
  return it->get<std::string>();
}

}  // namespace

std::string EncodedSecrets::amazonDriveClientSecret() { return encodedValue("amazonDriveClientSecret"); }

std::string EncodedSecrets::googleClientSecret() { return encodedValue("googleClientSecret"); }

std::string EncodedSecrets::dropboxClientSecret() { return encodedValue("dropboxClientSecret"); }

std::string EncodedSecrets::msGraphClientSecret() { return encodedValue("msGraphClientSecret"); }

// Takes effect at the next lookup; a lookup that has already copied its path goes on with the old
// one.
void EncodedSecrets::setPathForTesting(std::optional<std::string> path) {
  std::lock_guard<std::mutex> guard(pathLock);
  testingPath = std::move(path);
}
