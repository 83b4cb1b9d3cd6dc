/*
 * Looks up one number in the per-user defaults file. A lookup builds the path, reads the bytes,
 * parses them into a dictionary and converts the node under the key according to its type. No
 * state is kept between calls, so the whole chain runs again each time. A failure at any step
 * comes back as an empty optional, which doubleForKey turns into 0.
 */
#include "keelson/plist/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"

namespace {

// A defaults file is a few lines; anything much larger is not one.
constexpr off_t kMaxDefaultsFileSize = 1024 * 1024;

// The number in `text` (C locale, surrounding blanks allowed), if it is one.
std::optional<double> parseNumber(const std::string& text) {
  // Plain strtod follows the process locale, where the decimal point may be a comma; a C locale of
  // its own keeps "0.5" readable whatever the process has set.
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (!c) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = strtod_l(begin, &end, c);
  freelocale(c);
  if (end == begin) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  // Text left over after the blanks rejects the whole string: "1.5 " gives 1.5, but "1.5s" gives
  // nothing.
  if (*end != 0) return std::nullopt;
  return v;
}

// Never through a link at the path, and never blocking on a FIFO or a
// device: only a regular file is read, and no more of it than its size
// allows.
std::optional<Data> readDefaultsFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder is the ordinary case of unset defaults and stays silent; other
    // failures are logged, among them a link at the path.
    if (errno != ENOENT && errno != ENOTDIR) {
      VTLogWarn("open(%@): %s", path, strerror(errno));
    }
    return std::nullopt;
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so the file that is checked is the very file
  // that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDefaultsFileSize) {
    VTLogWarn("ignoring user defaults file %@: not a regular file of at most %ld bytes", path,
              static_cast<long>(kMaxDefaultsFileSize));
    close(fd);
    return std::nullopt;
  }
  Data bytes(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // read may deliver less than was asked for, so the loop goes on until the buffer is full. An
  // interrupted call is repeated; end of file or an error stops it, and the buffer is then cut to
  // the bytes that arrived.
  while (have < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::string UserDefaults::userDefaultsPath() {
  return UserLibrary::kivUserLibraryPath() + "/config/user_defaults.plist";
}

std::optional<double> UserDefaults::numberForKey(const std::string& key) {
  std::string path = userDefaultsPath();
  std::optional<Data> bytes = readDefaultsFile(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  Error error;
  std::shared_ptr<DictNode> defaults = DictNode::dictNodeWithXMLData(*bytes, &error);
  if (!defaults) {
    VTLogWarn("failed to parse user defaults file %@: %@", path, error);
    return std::nullopt;
  }
  std::shared_ptr<PListNode> node = defaults->nodeForKey(key);
  if (!node) return std::nullopt;
  switch (node->type()) {
    case PListNode::kTypeReal:
      return static_cast<const RealNode&>(*node).doubleValue();
    case PListNode::kTypeInteger:
      return static_cast<double>(static_cast<const IntegerNode&>(*node).longlongValue());
    case PListNode::kTypeBoolean:
      return static_cast<const BooleanNode&>(*node).booleanValue() ? 1 : 0;
    case PListNode::kTypeString: {
      const std::optional<std::string>& text = static_cast<const StringNode&>(*node).stringValue();
      return text ? parseNumber(*text) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

double UserDefaults::doubleForKey(const std::string& key) { return numberForKey(key).value_or(0); }
