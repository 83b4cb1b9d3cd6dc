/*
 * Turns a bundle folder on disk into a sorted list of entries, writes such a list as manifest
 * text, and reads that text back under strict rules. scan walks the tree through descriptors, with
 * scanFolder calling itself for subfolders and hashFile reading the contents; serialize and parse
 * rest on escape and unescape. linksStayInside works on parsed contents without touching the disk:
 * a LinkResolver builds a tree of the paths and remembers where each link leads. The first failure
 * ends the work and is reported through the caller's Error.
 */
#include "commandline/lib/BundleManifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "commandline/lib/FileTree.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

// Bounds both the nesting of resolve and the chain length kept in a Memo: a chain of 40 links
// passes, one of 41 is refused.
constexpr int kMaxLinkExpansions = 40;

Error manifestError(const char* format, const std::string& a, const std::string& b = "") {
  return Error::make(BundleManifest::errorDomain(), -1, format, a, b);
}

Error unixError(const char* call, const std::string& path, int e) {
  return Error::make(kUnixErrorDomain, e, "%s(%@): %s", call, path, strerror(e));
}

// Entries directly in the bundle get a bare name, "Contents" and not "./Contents", which is the
// form validPath accepts.
std::string joined(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder + "/" + name;
}

// The SHA-256 of the open file of `size` bytes; reads exactly that many.
bool hashFile(int fd, const std::string& path, uint64_t size, std::string* hex, Error* error) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    setError(error, manifestError("SHA-256 is not available for %@", path));
    return false;
  }
  std::vector<uint8_t> buf(1 << 16);
  // For a size of 10 the first read asks for 11 bytes. An unchanged file gives 10, then 0 for the
  // 1 byte asked next; a file that has grown gives 11 and ends the loop.
  uint64_t done = 0;
  for (;;) {
    // One byte more than is left tells a file that has grown.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done + 1));
    ssize_t n = read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setError(error, unixError("read", path, errno));
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (done > size) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  // Catches a file that shrank as well as one that grew, so a digest is returned just for exactly
  // `size` bytes.
  if (done != size) {
    setError(error, manifestError("%@ changed while it was read", path));
    return false;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* digits = "0123456789abcdef";
  hex->clear();
  for (unsigned i = 0; i < len; ++i) {
    hex->push_back(digits[md[i] >> 4]);
    hex->push_back(digits[md[i] & 15]);
  }
  return true;
}

// Compares the whole folder path, so files of the same names elsewhere in the bundle are listed
// like others.
bool isSignatureFile(const std::string& folder, const std::string& name) {
  return folder == BundleManifest::kSignatureFolder &&
         (name == BundleManifest::kManifestName || name == BundleManifest::kSignatureName);
}

// Adds the entries inside the open folder `dirfd` (path `folder` in the
// bundle, `depth` levels below it, `shown` for error texts).
bool scanFolder(int dirfd, const std::string& folder, const std::string& shown, int depth,
                const BundleManifest::ScanOptions& options, std::vector<BundleEntry>* entries, Error* error) {
  // Checked before the folder is read, which bounds the recursion and the descriptors held open
  // along it.
  if (depth >= FileTree::kMaxTreeDepth) {
    setError(error, manifestError("%@ holds entries more than %@ levels deep", shown,
                                  std::to_string(FileTree::kMaxTreeDepth)));
    return false;
  }
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate;
  // `dirfd` is still needed for the entries below and belongs to the caller.
  int listFd = dup(dirfd);
  DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!dir) {
    if (listFd >= 0) close(listFd);
    setError(error, unixError("opendir", shown, errno));
    return false;
  }
  // The names are collected first so that the stream is closed before the recursion and does not
  // cost a second descriptor at each level.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (!options.withSignatureFiles && isSignatureFile(folder, name)) continue;
    std::string path = joined(folder, name);
    std::string shownPath = shown + "/" + name;
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      setError(error, unixError("lstat", shownPath, errno));
      return false;
    }
    BundleEntry entry;
    entry.path = path;
    if (S_ISLNK(st.st_mode)) {
      // Checked before the buffer is allocated, so the reported size cannot ask for more than
      // kMaxLinkTarget + 2 bytes.
      if (static_cast<uint64_t>(st.st_size) > BundleManifest::kMaxLinkTarget) {
        setError(error, unixError("readlink", shownPath, ENAMETOOLONG));
        return false;
      }
      // readlinkat cuts a long target without an error, so a result that fills the buffer is taken
      // as too long. With a reported size of 5 the buffer holds 7: up to 6 bytes are accepted, 7
      // are refused.
      std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        setError(error, unixError("readlink", shownPath, n < 0 ? errno : ENAMETOOLONG));
        return false;
      }
      // The mode stays 0, since the manifest line of a link has no mode field.
      entry.type = 'l';
      entry.target.assign(buf.data(), static_cast<size_t>(n));
      entries->push_back(entry);
    } else if (S_ISDIR(st.st_mode)) {
      int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        setError(error, unixError("open", shownPath, errno));
        return false;
      }
      struct stat opened {};
      // Device and inode show whether the name still refers to the folder seen by fstatat; another
      // one may have been put there between the two calls.
      if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        close(fd);
        setError(error, manifestError("%@ changed while it was read", shownPath));
        return false;
      }
      entry.type = 'd';
      // Taken from the open descriptor, so the mode belongs to the very folder that is scanned
      // next.
      entry.mode = opened.st_mode & 07777;
      entries->push_back(entry);
      bool ok = scanFolder(fd, path, shownPath, depth + 1, options, entries, error);
      close(fd);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since fstatat;
      // the S_ISREG check below then refuses it.
      int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        setError(error, unixError("open", shownPath, errno));
        return false;
      }
      struct stat opened {};
      if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
          opened.st_dev != st.st_dev) {
        close(fd);
        setError(error, manifestError("%@ changed while it was read", shownPath));
        return false;
      }
      entry.type = 'f';
      entry.mode = opened.st_mode & 07777;
      entry.size = static_cast<uint64_t>(opened.st_size);
      bool ok = true;
      // `expected` has no effect without `hashFiles`: nothing is read then, and sha256 stays
      // empty.
      if (options.hashFiles && options.expected) {
        // Only a file the manifest lists with this very size is read.
        auto listed = options.expected->entries.find(path);
        if (listed == options.expected->entries.end() || listed->second.type != 'f' ||
            listed->second.size != entry.size) {
          setError(error, manifestError("%@ changed while it was read", shownPath));
          ok = false;
        }
      }
      if (ok && options.hashFiles) ok = hashFile(fd, shownPath, entry.size, &entry.sha256, error);
      close(fd);
      if (!ok) return false;
      entries->push_back(entry);
    } else {
      setError(error, manifestError("%@ is neither a folder, a regular file nor a symbolic link", shownPath));
      return false;
    }
  }
  return true;
}

// Resolves the links of a bundle the way the kernel would, on a tree of
// its entries (folders the entries imply but do not list count as
// folders), never rising above the bundle folder. Each link is resolved
// once: where it leads is kept and reused by every link that passes
// through it, so the work is linear in the entries and the targets' length.
// A component the tree does not hold leads nowhere, but ".." after it is
// still followed, so that a tree that misses an entry errs on the side of
// refusing.
class LinkResolver {
 public:
  // kDeadEnd means a path that goes on after a regular file. linksStayInside accepts it like
  // kInside, since it cannot lead out.
  enum Outcome { kInside, kEscapes, kDeadEnd, kTooManyLinks };

  // Node 0 is the bundle folder and its own parent. Each path is walked from there, adding missing
  // components as folders: "a/b/c" in an empty tree makes nodes 1, 2 and 3, and the last one then
  // takes the entry's type. The nodes point at the targets inside `contents`, which must outlive
  // the resolver and stay unchanged.
  explicit LinkResolver(const BundleManifestContents& contents) {
    nodes_.push_back(Node{'d', 0, nullptr, {}});
    for (const auto& [path, entry] : contents.entries) {
      if (path == ".") continue;
      int node = 0;
      size_t start = 0;
      for (;;) {
        size_t slash = path.find('/', start);
        std::string_view name = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                 : slash - start);
        auto child = nodes_[node].children.find(name);
        int next;
        if (child == nodes_[node].children.end()) {
          // Nodes refer to each other by index because push_back may move the vector's elements;
          // the child is entered in its parent before the vector grows.
          next = static_cast<int>(nodes_.size());
          nodes_[node].children.emplace(std::string(name), next);
          nodes_.push_back(Node{'d', node, nullptr, {}});
        } else {
          next = child->second;
        }
        node = next;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      nodes_[node].type = entry.type;
      nodes_[node].target = entry.type == 'l' ? &entry.target : nullptr;
    }
    // Sized once the tree is complete: resolve holds references into memo_ across its recursion,
    // and a later resize would break them.
    memo_.resize(nodes_.size());
  }

  // `path` must be "." or an entry the constructor was given, as the result of find is used
  // without a check.
  int nodeOf(const std::string& path) const {
    int node = 0;
    size_t start = 0;
    while (path != ".") {
      size_t slash = path.find('/', start);
      std::string_view name =
          std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      node = nodes_[node].children.find(name)->second;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return node;
  }

  // Where the link `node` leads; `depth` links are being resolved around it.
  // A chain of more links than the kernel follows, counted once per link
  // whatever the order of resolution, is refused as kTooManyLinks.
  Outcome resolve(int node, int depth) {
    Memo& memo = memo_[node];
    if (memo.state == Memo::kDone) return memo.outcome;
    // kBusy means that the resolution has come back to a link it is still working on, which is a
    // loop.
    if (memo.state == Memo::kBusy || depth >= kMaxLinkExpansions) return kTooManyLinks;
    memo.state = Memo::kBusy;
    // A relative target starts from the folder that holds the link, not from the link itself.
    Place place{nodes_[node].parent, 0, false};
    int links = 1;
    Outcome outcome = walk(*nodes_[node].target, depth, &place, &links);
    memo_[node] = Memo{Memo::kDone, outcome, place, links};
    return outcome;
  }

 private:
  struct Node {
    char type;
    int parent;
    const std::string* target;
    std::map<std::string, int, std::less<>> children;
  };
  // A place in the tree: a node, `unknown` components below it that the
  // tree does not hold, and whether the node is a file (nothing can be
  // walked through it).
  struct Place {
    int node;
    uint64_t unknown;
    bool atFile;
  };
  struct Memo {
    enum State { kNew, kBusy, kDone } state = kNew;
    Outcome outcome = kInside;
    Place place{0, 0, false};
    // The longest chain of links its resolution follows, itself included.
    int links = 0;
  };

  // Follows `target` one component at a time, moving `place`. From folder "a", "../../x" goes to
  // node 0 and then kEscapes at the second "..". From the same folder "gone/../b", with no "gone"
  // listed, raises `unknown` to 1, drops it to 0 and looks up "b" in "a".
  Outcome walk(const std::string& target, int depth, Place* place, int* links) {
    // front() needs a target that is not empty; linksStayInside checks that before it resolves
    // anything.
    if (target.front() == '/') return kEscapes;
    size_t start = 0;
    for (;;) {
      size_t slash = target.find('/', start);
      std::string_view name =
          std::string_view(target).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Comes before the component is looked at, so "file/" and "file/.." are dead ends too, as
      // the kernel refuses them.
      if (place->atFile) return kDeadEnd;
      if (name == "..") {
        if (place->unknown > 0) {
          --place->unknown;
        } else if (place->node == 0) {
          return kEscapes;
        } else {
          place->node = nodes_[place->node].parent;
        }
      } else if (!name.empty() && name != ".") {
        // Below an unknown component nothing is looked up: the children of the last known node are
        // not what lies there.
        auto child = place->unknown > 0 ? nodes_[place->node].children.end() : nodes_[place->node].children.find(name);
        if (child == nodes_[place->node].children.end()) {
          ++place->unknown;
        } else if (nodes_[child->second].type == 'l') {
          // The walk goes on from where the link leads, so a ".." after it climbs from the
          // destination and not from the folder holding the link.
          Outcome through = resolve(child->second, depth + 1);
          if (through != kInside) return through;
          *links = std::max(*links, memo_[child->second].links + 1);
          // `depth` alone would miss this: a link already resolved answers from its memo at any
          // depth. Passing through one with 40 links makes 41 here.
          if (*links > kMaxLinkExpansions) return kTooManyLinks;
          *place = memo_[child->second].place;
        } else {
          place->node = child->second;
          place->atFile = nodes_[child->second].type == 'f';
        }
      }
      if (slash == std::string::npos) return kInside;
      start = slash + 1;
    }
  }

  std::vector<Node> nodes_;
  std::vector<Memo> memo_;
};

// Accepts "." alone or a relative path with one spelling: "/a", "a/", "a//b", "a/./b" and "a/../b"
// are refused.
bool validPath(const std::string& path) {
  if (path == ".") return true;
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(start, slash - start);
    // unescape turns "%00" into a NUL byte, which would cut the path short in a system call, so it
    // is refused here.
    if (component.empty() || component == "." || component == ".." ||
        component.find('\0') != std::string::npos) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// "a/b" gives "a", and "a" gives ".", the key under which parse has stored the bundle folder.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Empty parts are kept, so a doubled or trailing blank in a line yields an extra or empty field
// and parse refuses it.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// "0755" gives 7 * 64 + 5 * 8 + 5 = 493. With exactly four octal digits the value cannot exceed
// 07777.
std::optional<mode_t> parseMode(const std::string& text) {
  if (text.size() != 4) return std::nullopt;
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  return mode;
}

// A leading zero is refused so that a size has one spelling; 20 digits are as many as the largest
// uint64_t has.
std::optional<uint64_t> parseSize(const std::string& text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    // Detects overflow: for "18446744073709551616" the last step wraps to 0, and 0 / 10 differs
    // from the value before it.
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

// Uppercase is refused, so a parsed hash can be compared as text with the one hashFile writes.
bool isLowerHex(const std::string& text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The mask keeps the result at the four digits parseMode demands.
std::string octal(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

// "a b%" becomes "a%20b%25". The loop variable is unsigned so that UTF-8 bytes from 0x80 up are
// copied; as negative chars they would pass the test for 0x20.
std::string BundleManifest::escape(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '%') {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Refuses what escape would not write: raw bytes up to 0x20, raw 0x7f, a cut escape such as "%2",
// lowercase hex digits ("%7f"), and "%41" for a plain "A".
std::optional<std::string> BundleManifest::unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto value = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = value(text[i + 1]), lo = value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
    // Only bytes that must be escaped may be; anything else has one spelling.
    if (!(decoded <= 0x20 || decoded == 0x7f || decoded == '%')) return std::nullopt;
    out += static_cast<char>(decoded);
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  return out;
}

std::optional<std::vector<BundleEntry>> BundleManifest::scan(const std::string& bundlePath, Error* error) {
  return scan(bundlePath, ScanOptions{}, error);
}

std::optional<std::vector<BundleEntry>> BundleManifest::scan(const std::string& bundlePath,
                                                             const ScanOptions& options, Error* error) {
  int fd = open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    setError(error, unixError("open", bundlePath, errno));
    return std::nullopt;
  }
  std::vector<BundleEntry> entries;
  struct stat st {};
  fstat(fd, &st);
  BundleEntry root;
  root.type = 'd';
  root.mode = st.st_mode & 07777;
  root.path = ".";
  // Added by hand, since scanFolder lists what is inside a folder and not the folder itself.
  entries.push_back(root);
  bool ok = scanFolder(fd, ".", bundlePath, 0, options, &entries, error);
  close(fd);
  if (!ok) return std::nullopt;
  // readdir gives no fixed order, and a folder-by-folder walk would not give this one either:
  // "a-b" sorts between "a" and "a/b", as "-" comes before "/".
  std::sort(entries.begin(), entries.end(),
            [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
  return entries;
}

// Sorts a copy, so the caller may pass the entries in any order. Hashes are written as they stand:
// files scanned without `hashFiles` give an empty field that parse refuses.
std::string BundleManifest::serialize(const std::string& identifier, const std::vector<BundleEntry>& entriesIn) {
  std::vector<BundleEntry> entries = entriesIn;
  std::sort(entries.begin(), entries.end(),
            [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
  std::string out = std::string(kHeader) + "\nidentifier " + escape(identifier) + "\n";
  for (const BundleEntry& e : entries) {
    switch (e.type) {
      case 'd':
        out += "d " + octal(e.mode) + " " + escape(e.path) + "\n";
        break;
      case 'f':
        out += "f " + octal(e.mode) + " " + std::to_string(e.size) + " " + e.sha256 + " " + escape(e.path) + "\n";
        break;
      case 'l':
        out += "l " + escape(e.target) + " " + escape(e.path) + "\n";
        break;
    }
  }
  return out;
}

std::optional<BundleManifestContents> BundleManifest::parse(const std::string& text, Error* error) {
  auto bad = [&](const std::string& why) {
    setError(error, manifestError("malformed bundle manifest: %@", why));
    return std::nullopt;
  };
  // A text cut off inside its last line is refused here. The final line feed is then removed, or
  // split would return an empty last line.
  if (text.empty() || text.back() != '\n') return bad("it does not end with a line feed");
  std::vector<std::string> lines = split(text.substr(0, text.size() - 1), '\n');
  // Three lines are the least possible: the header, the identifier and the bundle folder.
  if (lines.size() < 3 || lines[0] != kHeader) return bad("unknown header");
  // 11 is the length of "identifier " with its blank.
  if (lines[1].compare(0, 11, "identifier ") != 0) return bad("no identifier line");
  BundleManifestContents contents;
  std::optional<std::string> identifier = unescape(lines[1].substr(11));
  if (!identifier || identifier->empty()) return bad("bad identifier");
  contents.identifier = *identifier;
  std::string previous;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> fields = split(lines[i], ' ');
    BundleEntry entry;
    std::optional<std::string> path;
    if (fields.size() == 3 && fields[0] == "d") {
      std::optional<mode_t> mode = parseMode(fields[1]);
      if (!mode) return bad("bad mode in line " + std::to_string(i + 1));
      entry.type = 'd';
      entry.mode = *mode;
      path = unescape(fields[2]);
    } else if (fields.size() == 5 && fields[0] == "f") {
      std::optional<mode_t> mode = parseMode(fields[1]);
      std::optional<uint64_t> size = parseSize(fields[2]);
      // A SHA-256 has 32 bytes, hence 64 hex digits.
      if (!mode || !size || !isLowerHex(fields[3], 64)) return bad("bad file fields in line " + std::to_string(i + 1));
      entry.type = 'f';
      entry.mode = *mode;
      entry.size = *size;
      entry.sha256 = fields[3];
      path = unescape(fields[4]);
    } else if (fields.size() == 3 && fields[0] == "l") {
      std::optional<std::string> target = unescape(fields[1]);
      if (!target || target->empty()) return bad("bad link target in line " + std::to_string(i + 1));
      entry.type = 'l';
      entry.target = *target;
      path = unescape(fields[2]);
    } else {
      return bad("unknown entry in line " + std::to_string(i + 1));
    }
    if (!path || !validPath(*path)) return bad("bad path in line " + std::to_string(i + 1));
    // A path with n slashes has n + 1 components, so kMaxTreeDepth slashes are already one level
    // too many.
    if (std::count(path->begin(), path->end(), '/') >= FileTree::kMaxTreeDepth) {
      return bad("path more than " + std::to_string(FileTree::kMaxTreeDepth) + " levels deep in line " +
                 std::to_string(i + 1));
    }
    // The first entry must be the bundle folder. The strict comparison also rules out duplicates,
    // so the emplace below does insert.
    if (i == 2 ? (*path != "." || entry.type != 'd') : !(previous < *path)) {
      return bad("entries out of order in line " + std::to_string(i + 1));
    }
    if (*path != ".") {
      // A parent path is a prefix of its children's and sorts before them, so in rising order it
      // has been stored by now.
      auto parent = contents.entries.find(parentOf(*path));
      if (parent == contents.entries.end() || parent->second.type != 'd') {
        return bad("no folder for the entry in line " + std::to_string(i + 1));
      }
    }
    entry.path = *path;
    previous = *path;
    contents.entries.emplace(*path, entry);
  }
  return contents;
}

// Checks the limits on all links first and then resolves them, so that no tree is built for
// contents that exceed them.
bool BundleManifest::linksStayInside(const BundleManifestContents& contents, Error* error) {
  size_t links = 0;
  for (const auto& [path, entry] : contents.entries) {
    if (entry.type != 'l') continue;
    if (++links > kMaxLinks) {
      setError(error, manifestError("the bundle holds more than %@ links", std::to_string(kMaxLinks)));
      return false;
    }
    // An empty target has to stop here because walk reads its first character.
    if (entry.target.empty() || entry.target.size() > kMaxLinkTarget) {
      setError(error, manifestError("the link %@ has a target of more than %@ bytes", path,
                                    std::to_string(kMaxLinkTarget)));
      return false;
    }
  }
  // One resolver serves the whole loop, so a link reached through another one earlier is answered
  // from its memo.
  LinkResolver resolver(contents);
  for (const auto& [path, entry] : contents.entries) {
    if (entry.type != 'l') continue;
    // A link in place of the bundle folder leads wherever it points.
    LinkResolver::Outcome outcome =
        path == "." ? LinkResolver::kEscapes : resolver.resolve(resolver.nodeOf(path), 0);
    if (outcome == LinkResolver::kEscapes) {
      setError(error, manifestError("the link %@ leads out of the bundle (to %@)", path, entry.target));
      return false;
    }
    if (outcome == LinkResolver::kTooManyLinks) {
      setError(error, manifestError("the link %@ leads through a loop or more than %@ links", path,
                                    std::to_string(kMaxLinkExpansions)));
      return false;
    }
  }
  return true;
}
