/*
 * Looks up one number in an XML property list: the file is read into memory, parsed with libxml2,
 * and its top dict walked as key and value pairs. A missing or unparsable file, an absent key and
 * a value that is no number all end as "no value", which doubleForKey turns into 0. Nothing is
 * cached, so each lookup reads the file again and sees its current content.
 */
#include "keelson/shared/UserDefaults.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"

namespace {

// A defaults file is a few lines; anything much larger is not one.
constexpr off_t kMaxDefaultsFileSize = 4 * 1024 * 1024;

// Accepts null, so a missing root or dict needs no check of its own.
bool isElement(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE &&
         strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Starts at `node` itself and skips the text nodes that the whitespace between elements produces.
const xmlNode* nextElement(const xmlNode* node) {
  while (node && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

std::string textOf(const xmlNode* node) {
  // libxml2 returns an allocated copy here, which must be released with xmlFree once the string
  // has taken its bytes.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// The number in `text` (C locale, surrounding blanks allowed), if it is one.
std::optional<double> parseNumber(const std::string& text) {
  // Plain strtod follows the process locale; under one with a decimal comma, "1.5" would stop at
  // the dot.
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (!c) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = strtod_l(begin, &end, c);
  freelocale(c);
  if (end == begin) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  // The whole text must be the number: " 12 " gives 12, "12px" gives nothing.
  if (*end != 0) return std::nullopt;
  return v;
}

std::optional<std::vector<char>> readDefaultsFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Having no defaults file is an ordinary state and is not logged.
    if (errno != ENOENT && errno != ENOTDIR) {
      VTLogWarn("open(%@): %s", path, strerror(errno));
    }
    return std::nullopt;
  }
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very file being read. The size cap
  // also keeps the length within the int that xmlReadMemory takes.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDefaultsFileSize) {
    VTLogWarn("ignoring user defaults file %@: not a regular file of at most %ld bytes", path,
              static_cast<long>(kMaxDefaultsFileSize));
    close(fd);
    return std::nullopt;
  }
  std::vector<char> bytes(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // If the file shrank after fstat, the read ends early and the resize below drops the unfilled
    // tail.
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
  std::optional<std::vector<char>> bytes = readDefaultsFile(path);
  if (!bytes || bytes->empty()) return std::nullopt;

  static std::once_flag parserSetUp;
  std::call_once(parserSetUp, [] { xmlInitParser(); });
  // No network access and no entity substitution: the file is data only.
  xmlDoc* doc = xmlReadMemory(bytes->data(), static_cast<int>(bytes->size()), path.c_str(),
                              nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    VTLogWarn("failed to parse user defaults file %@", path);
    return std::nullopt;
  }
  std::optional<double> result;
  const xmlNode* root = xmlDocGetRootElement(doc);
  const xmlNode* dict = isElement(root, "plist") ? nextElement(root->children) : nullptr;
  if (isElement(dict, "dict")) {
    for (const xmlNode* k = nextElement(dict->children); k; k = nextElement(k->next)) {
      const xmlNode* value = nextElement(k->next);
      // A last key without a value ends the walk.
      if (!value) break;
      if (isElement(k, "key") && textOf(k) == key) {
        if (isElement(value, "real") || isElement(value, "integer") ||
            isElement(value, "string")) {
          // Text that is not a number clears what an earlier entry of the same key had set.
          result = parseNumber(textOf(value));
        } else if (isElement(value, "true")) {
          result = 1;
        } else if (isElement(value, "false")) {
          result = 0;
        } else {
          result.reset();
        }
        // Later entries of the same key win, as in a dictionary read in order.
      }
      // Moves onto the value so that the loop step lands on the next key; without it values would
      // be examined as keys.
      k = value;
    }
  }
  // The nodes belong to the document, so it is freed only after the walk; the result is a plain
  // number that outlives it.
  xmlFreeDoc(doc);
  return result;
}

double UserDefaults::doubleForKey(const std::string& key) { return numberForKey(key).value_or(0); }
