#include "keelson/sftp/SFTPServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "keelson/http/DataTransferDelegate.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/HTTPThrottle.h"
#include "keelson/http/NetMonitor.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/Streams.h"
#include "keelson/shared/UTF8.h"
#include "keelson/sftp/PrivateKeyFile.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/UserLibrary.h"

namespace {

// The buffer of a listing's names.
constexpr size_t kBufferSize = 32768;
// The most bytes one read asks libssh2 for.
constexpr size_t kReadPieceBytes = 1024 * 1024;
// The most bytes a read's buffer is made on the strength of a size the
// server gives; a larger file's buffer grows as its bytes come.
constexpr uint64_t kMaxReservedReadBytes = 64 * 1024 * 1024;
constexpr size_t kRealPathBufferSize = 65536;
constexpr long kSessionTimeoutMilliseconds = 300000;
// What the server creates for us: only the SSH user may read it.
constexpr long kFileMode = 0600;
constexpr long kDirectoryMode = 0700;
// A stored fingerprint longer than this is certainly not the one we hold.
constexpr size_t kMaxStoredFingerprintLength = 64;

constexpr uint64_t kSFTPNoSuchFile = 2;
constexpr uint64_t kSFTPPermissionDenied = 3;
constexpr uint64_t kSFTPFailure = 4;
constexpr uint64_t kSFTPFileAlreadyExists = 11;

Error serverError(int64_t code, std::string description) {
  return Error(SFTPServer::kErrorDomain, code, std::move(description));
}

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The ssh-keygen form of a SHA-1 fingerprint: "SHA1:" and unpadded Base64.
std::string sshKeygenFingerprint(const Data& hash) {
  std::string text = encodeBase64(hash);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA1:" + text;
}

bool methodListContains(const char* list, const std::string& method) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Answers a keyboard-interactive round with the password when the server
// asks exactly one question. libssh2 frees each response text with the
// session's free function, which is free(3) for the default allocators, so
// the copy is made with malloc(3).
void keyboardInteractiveResponder(const char*, int, const char*, int, int numPrompts,
                                  const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                                  LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  if (numPrompts != 1 || !abstract || !*abstract) return;
  const SFTPServer* server = static_cast<const SFTPServer*>(*abstract);
  const std::optional<std::string>& password = server->password();
  if (!password) return;
  char* copy = static_cast<char*>(malloc(password->size() + 1));
  if (!copy) return;
  memcpy(copy, password->data(), password->size());
  copy[password->size()] = '\0';
  responses[0].text = copy;
  responses[0].length = static_cast<unsigned int>(password->size());
}

std::string parentPathOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// A name from a listing that can stand as one component of a path.
bool isUsableEntryName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && isValidUTF8(name);
}

}  // namespace

void SFTPServer::initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    int rc = libssh2_init(0);
    if (rc != 0) VTLogError("libssh2_init failed: %d", rc);
  });
}

std::string SFTPServer::descriptionForSFTPStatusCode(uint64_t code) {
  static const char* const kTexts[] = {
      "OK",
      "EOF",
      "No such file",
      "Permission denied",
      "Failure",
      "Bad message",
      "No connection",
      "Connection lost",
      "Op unsupported",
      "Invalid handle",
      "No such path",
      "File already exists",
      "Write protect",
      "No media",
      "No space on filesystem",
      "Quota exceeded",
      "Unknown principle",
      "Lock conflict",
      "Dir not empty",
      "Not a directory",
      "Invalid filename",
      "Link loop",
  };
  if (code < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[code];
  return "Unknown SFTP error code";
}

SFTPServer::SFTPServer(int port, std::string username, std::optional<std::string> password,
                       std::optional<std::string> privateKeyPath,
                       std::optional<std::string> passphrase, std::string hostname)
    : port_(port),
      username_(std::move(username)),
      password_(std::move(password)),
      privateKeyPath_(std::move(privateKeyPath)),
      passphrase_(std::move(passphrase)),
      hostname_(std::move(hostname)) {}

std::unique_ptr<SFTPServer> SFTPServer::create(const URL& url, std::optional<std::string> password,
                                               std::optional<std::string> privateKeyPath,
                                               std::optional<std::string> passphrase,
                                               bool updateFingerprint, Error* error) {
  initializeLibrary();
  if (!url.user() || url.user()->empty()) {
    setError(error, serverError(-1, stringWithFormat("SFTP: no user name given in %@",
                                                     url.absoluteString())));
    return nullptr;
  }
  if (url.host().empty()) {
    setError(error, serverError(-1, stringWithFormat("SFTP: no host given in %@",
                                                     url.absoluteString())));
    return nullptr;
  }
  // The host names the fingerprint file: refuse it before anything else.
  if (!fingerprintPath(url.host(), error)) return nullptr;
  std::unique_ptr<SFTPServer> server(
      new SFTPServer(url.port().value_or(kDefaultPort), *url.user(), std::move(password),
                     std::move(privateKeyPath), std::move(passphrase), url.host()));
  if (!server->connect(updateFingerprint, error)) return nullptr;
  return server;
}

bool SFTPServer::connect(bool updateFingerprintFirst, Error* error) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port_);
  if (getaddrinfo(hostname_.c_str(), service.c_str(), &hints, &addresses) != 0 || !addresses) {
    if (addresses) freeaddrinfo(addresses);
    setError(error, Error::make(kUnixErrorDomain, EADDRNOTAVAIL, "unable to resolve host %@",
                                hostname_));
    return false;
  }
  sock_ = socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    int err = errno;
    freeaddrinfo(addresses);
    VTLogError("Failed to create socket: %s", strerror(err));
    setError(error, Error::make(kErrorDomain, err, "Failed to create socket: %s", strerror(err)));
    return false;
  }
  int rc = ::connect(sock_, addresses->ai_addr, addresses->ai_addrlen);
  int connectErrno = errno;
  freeaddrinfo(addresses);
  if (rc != 0) {
    VTLogError("Failed to connect to %@ at port %d: %s", hostname_, port_, strerror(connectErrno));
    setError(error, Error::make(kUnixErrorDomain, connectErrno, "Failed to connect to %@ at port %d: %s",
                                hostname_, port_, strerror(connectErrno)));
    return false;
  }

  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!session_) {
    setError(error, serverError(-1, "libssh2_session_init failed"));
    return false;
  }
  libssh2_session_set_blocking(session_, 1);
  libssh2_session_set_timeout(session_, kSessionTimeoutMilliseconds);

  if (libssh2_session_handshake(session_, sock_) != 0) {
    Error e = lastErrorWithDescription("ssh session handshake");
    VTLogError("%@", e);
    setError(error, std::move(e));
    return false;
  }

  const char* rawHash = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA1);
  if (!rawHash) {
    setError(error, serverError(-1, "failed to get host fingerprint"));
    return false;
  }
  const Data hash(rawHash, rawHash + kFingerprintLength);
  if (updateFingerprintFirst && !updateFingerprint(hostname_, hash, error)) return false;
  if (!fingerprintOK(hostname_, hash, error)) return false;

  if (!authenticate(error)) return false;

  sftp_ = libssh2_sftp_init(session_);
  if (!sftp_) {
    Error e = lastErrorWithDescription("sftp init");
    VTLogError("%@", e);
    setError(error, std::move(e));
    return false;
  }
  VTLogDetail("%p: connected SFTP %@:%d (%p)", static_cast<const void*>(this), hostname_, port_,
              static_cast<const void*>(sftp_));
  return true;
}

bool SFTPServer::authenticate(Error* error) {
  const bool havePassword = password_ && !password_->empty();
  const bool haveKey = privateKeyPath_ && !privateKeyPath_->empty();
  if (!havePassword && !haveKey) {
    setError(error, serverError(-1, "SFTP: no password or private key path given"));
    return false;
  }
  const unsigned int userLength = static_cast<unsigned int>(username_.size());
  const char* methods = libssh2_userauth_list(session_, username_.c_str(), userLength);
  if (!methods && libssh2_userauth_authenticated(session_)) return true;

  Error lastError;
  if (havePassword && (!methods || methodListContains(methods, "keyboard-interactive"))) {
    if (libssh2_userauth_keyboard_interactive_ex(session_, username_.c_str(), userLength,
                                                 &keyboardInteractiveResponder) == 0) {
      return true;
    }
    lastError = lastErrorWithDescription("ssh userauth keyboard interactive");
    VTLogDebugObj(this, "%@", lastError);
  }
  if (havePassword) {
    if (libssh2_userauth_password_ex(session_, username_.c_str(), userLength, password_->c_str(),
                                     static_cast<unsigned int>(password_->size()), nullptr) == 0) {
      return true;
    }
    lastError = lastErrorWithDescription("ssh userauth password");
  }
  if (haveKey) {
    Error readError;
    std::optional<Data> key = PrivateKeyFile::read(*privateKeyPath_, &readError);
    if (key) {
      int rc = libssh2_userauth_publickey_frommemory(
          session_, username_.c_str(), username_.size(), nullptr, 0,
          reinterpret_cast<const char*>(key->data()), key->size(),
          passphrase_ ? passphrase_->c_str() : nullptr);
      PrivateKeyFile::wipe(*key);
      if (rc == 0) return true;
      lastError = lastErrorWithDescription("userauth publickey");
    } else {
      lastError = std::move(readError);
    }
  }
  VTLogError("SFTP login failed: %@", lastError);
  setError(error, std::move(lastError));
  return false;
}

SFTPServer::~SFTPServer() {
  if (sftp_) {
    if (libssh2_sftp_shutdown(sftp_) != 0) VTLogError("libssh2_sftp_shutdown failed");
    VTLogDetail("%p: disconnected SFTP %@:%d (%p)", static_cast<const void*>(this), hostname_,
                port_, static_cast<const void*>(sftp_));
  }
  if (session_) libssh2_session_free(session_);
  if (sock_ >= 0) close(sock_);
}

Error SFTPServer::lastErrorWithDescription(const std::string& step) const {
  char* message = nullptr;
  int messageLength = 0;
  const int code = libssh2_session_last_error(session_, &message, &messageLength, 0);
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_) {
    const uint64_t status = libssh2_sftp_last_error(sftp_);
    Error e(kErrorDomain, static_cast<int64_t>(status),
            stringWithFormat("%@: %@", step, descriptionForSFTPStatusCode(status)));
    e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(code));
    e.setEntry(kErrorKeyLibssh2SFTPError, static_cast<int64_t>(status));
    return e;
  }
  const std::string text = code == LIBSSH2_ERROR_TIMEOUT
                               ? std::string("timeout")
                               : std::string(message ? message : "", message ? messageLength : 0);
  Error e(kErrorDomain, code, stringWithFormat("%@: %@", step, text));
  e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(code));
  return e;
}

uint64_t SFTPServer::lastSFTPStatus() const {
  if (!sftp_ || libssh2_session_last_errno(session_) != LIBSSH2_ERROR_SFTP_PROTOCOL) return 0;
  return libssh2_sftp_last_error(sftp_);
}

// --- Host keys ---

std::optional<std::string> SFTPServer::fingerprintPath(const std::string& hostname, Error* error) {
  if (hostname.empty() || hostname == "." || hostname == ".." ||
      hostname.find('/') != std::string::npos || hostname.find('\0') != std::string::npos) {
    setError(error, serverError(-1, stringWithFormat("invalid SFTP host name '%@'", hostname)));
    return std::nullopt;
  }
  return stringWithFormat("%@/fingerprintsv2/%@", UserLibrary::kivUserLibraryPath(), hostname);
}

bool SFTPServer::updateFingerprint(const std::string& hostname, const Data& hash, Error* error) {
  std::optional<std::string> path = fingerprintPath(hostname, error);
  if (!path) return false;
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  return FileManagerExtra::ensureParentPathExistsForPath(*path, owner.uid(), owner.gid(), error) &&
         Streams::writeData(hash, *path, owner.uid(), owner.gid(), nullptr, error);
}

bool SFTPServer::fingerprintOK(const std::string& hostname, const Data& hash, Error* error) {
  std::optional<std::string> path = fingerprintPath(hostname, error);
  if (!path) return false;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    if (!updateFingerprint(hostname, hash, error)) return false;
    VTLogWarn("first connection to SFTP host %@: pinned its host key, fingerprint %@ (%@)",
              hostname, sshKeygenFingerprint(hash), hexStringWithData(hash));
    return true;
  }
  Data stored(kMaxStoredFingerprintLength + 1);
  size_t got = 0;
  int err = fd < 0 ? errno : 0;
  while (err == 0 && got < stored.size()) {
    ssize_t n = read(fd, stored.data() + got, stored.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else if (n == 0) {
      break;
    } else {
      got += static_cast<size_t>(n);
    }
  }
  if (fd >= 0) close(fd);
  if (err != 0) {
    Error readError = Error::make(kUnixErrorDomain, err, "failed to read %@: %s", *path,
                                  strerror(err));
    VTLogError("error reading fingerprint from file %@: %@", *path, readError);
    setError(error, std::move(readError));
    return false;
  }
  stored.resize(got);
  if (stored == hash) return true;
  setError(error, serverError(kErrorFingerprintChanged,
                              stringWithFormat("Fingerprint for %@ has changed from %@ to %@",
                                               hostname, hexStringWithData(stored),
                                               hexStringWithData(hash))));
  return false;
}

// --- Operations ---

std::optional<ItemsByName> SFTPServer::itemsByNameInDirectoryItem(const Item*,
                                                                  const std::string& path,
                                                                  Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return doItemsByNameInDirectory(stringByDeletingTrailingSlash(path), error);
}

std::optional<ItemsByName> SFTPServer::doItemsByNameInDirectory(const std::string& path,
                                                                Error* error) {
  VTLogDebugObj(this, "sftp opendir(%@)", path);
  LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(
      sftp_, path.c_str(), static_cast<unsigned int>(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!handle) {
    const uint64_t status = lastSFTPStatus();
    if (status == kSFTPNoSuchFile || status == kSFTPPermissionDenied) return ItemsByName();
    Error e = lastErrorWithDescription(stringWithFormat("sftp opendir(%@)", path));
    VTLogError("%@", e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  ItemsByName items;
  std::optional<Error> failure;
  char name[kBufferSize];
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs {};
    int rc = libssh2_sftp_readdir_ex(handle, name, sizeof(name), nullptr, 0, &attrs);
    if (rc == 0) break;
    if (rc < 0) {
      failure = lastErrorWithDescription(stringWithFormat("sftp readdir(%@)", path));
      VTLogError("%@", *failure);
      break;
    }
    std::string entryName(name, static_cast<size_t>(rc));
    if (entryName == "." || entryName == "..") continue;
    if (!isUsableEntryName(entryName)) {
      VTLogWarn("skipping an entry of %@ whose name cannot be used", path);
      continue;
    }
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) {
      failure = serverError(-1, "Permissions attribute not available");
      break;
    }
    Item item;
    item.setName(entryName);
    item.setIsDirectory((attrs.permissions & 0xF000) == 0x4000);
    if (!item.isDirectory()) {
      if (!(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) {
        failure = serverError(-1, "Size attribute not available");
        break;
      }
      if (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) {
        failure = serverError(-1, "Last modified time not available");
        break;
      }
      item.setFileSize(attrs.filesize);
      item.setFileLastModified(Date(static_cast<double>(attrs.mtime)));
    }
    items.emplace(std::move(entryName), std::move(item));
  }
  if (libssh2_sftp_closedir(handle) != 0) VTLogError("libssh2_sftp_closedir() failed");
  if (failure) {
    setError(error, std::move(*failure));
    return std::nullopt;
  }
  return items;
}

bool SFTPServer::createDirectory(const std::string& path, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return doCreateDirectory(path, error);
}

bool SFTPServer::doCreateDirectory(const std::string& rawPath, Error* error) {
  if (rawPath.empty() || rawPath[0] != '/') {
    setError(error, serverError(-1, stringWithFormat(
                                        "can't create directory (doesn't begin with a slash): %@",
                                        rawPath)));
    return false;
  }
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  bool isDirectory = false;
  std::optional<bool> exists = doFileExistsAtPath(path, &isDirectory, nullptr, nullptr, error);
  if (!exists) return false;
  if (*exists) {
    if (isDirectory) return true;
    setError(error, serverError(-1, stringWithFormat("%@ already exists and is not a directory", path)));
    return false;
  }
  const std::string parent = parentPathOf(path);
  bool parentIsDirectory = false;
  std::optional<bool> parentExists =
      doFileExistsAtPath(parent, &parentIsDirectory, nullptr, nullptr, error);
  if (!parentExists) return false;
  if (*parentExists && !parentIsDirectory) {
    setError(error, serverError(-1, stringWithFormat("parent directory %@ is not a directory", parent)));
    return false;
  }
  if (!*parentExists && !doCreateDirectory(parent, error)) return false;

  VTLogDebugObj(this, "sftp mkdir(%@)", path);
  if (libssh2_sftp_mkdir_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                            kDirectoryMode) == 0) {
    return true;
  }
  const uint64_t status = lastSFTPStatus();
  Error mkdirError = lastErrorWithDescription(stringWithFormat("sftp mkdir(%@)", path));
  // OpenSSH's server answers a plain failure where a newer protocol version
  // would say "File already exists": a folder made meanwhile by another
  // client is success in both cases.
  if (status == kSFTPFileAlreadyExists || status == kSFTPFailure) {
    bool nowDirectory = false;
    std::optional<bool> nowExists = doFileExistsAtPath(path, &nowDirectory, nullptr, nullptr, nullptr);
    if (status == kSFTPFileAlreadyExists || (nowExists && *nowExists && nowDirectory)) {
      VTLogDebugObj(this, "directory %@ already exists", path);
      return true;
    }
  }
  VTLogError("%@", mkdirError);
  setError(error, std::move(mkdirError));
  return false;
}

std::optional<Data> SFTPServer::contentsOfRange(const ByteRange& range, const Item* fileItem,
                                                const std::string& itemPath,
                                                DataTransferDelegate* dtd, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return doContentsOfRange(range, wholeFileReadBound(fileItem), stringByDeletingTrailingSlash(itemPath),
                           dtd, error);
}

uint64_t SFTPServer::wholeFileReadBound(const Item* fileItem) {
  uint64_t bound = ResponseBodyLimitScope::current().value_or(HTTPConnection::kDefaultMaxResponseBodySize);
  // A listing that gives the file's size narrows the bound (never below
  // the bound of a small answer), it does not widen it.
  if (fileItem && fileItem->fileSize() > 0) {
    bound = std::min(bound, std::max(fileItem->fileSize(), HTTPConnection::kMaxSmallResponseBodySize));
  }
  return bound;
}

bool SFTPServer::explainReadFailure(const std::string& path, Error* error) {
  bool isDirectory = false;
  Error existsError;
  std::optional<bool> exists = doFileExistsAtPath(path, &isDirectory, nullptr, nullptr, &existsError);
  if (!exists) {
    VTLogError("failed to read file %@ and failed to check if it exists: %@", path, existsError);
    return false;
  }
  if (!*exists) {
    setError(error, serverError(kErrorNotFound, stringWithFormat("%@ not found", path)));
    return true;
  }
  if (isDirectory) {
    setError(error, serverError(-1, stringWithFormat("failed to read %@ because it's a directory", path)));
    return true;
  }
  return false;
}

Error SFTPServer::readFailure(const std::string& path) {
  const uint64_t status = lastSFTPStatus();
  Error readError = lastErrorWithDescription(stringWithFormat("sftp read(%@)", path));
  // OpenSSH opens a folder for reading and fails the first read instead.
  Error explained;
  if (status == kSFTPFailure && explainReadFailure(path, &explained)) return explained;
  VTLogError("%@", readError);
  return readError;
}

std::optional<Data> SFTPServer::doContentsOfRange(const ByteRange& range, uint64_t wholeFileBound,
                                                  const std::string& path, DataTransferDelegate* dtd,
                                                  Error* error) {
  VTLogDebugObj(this, "sftp open(%@) for reading", path);
  LIBSSH2_SFTP_HANDLE* handle =
      libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                           LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  if (!handle) {
    const uint64_t status = lastSFTPStatus();
    Error openError = lastErrorWithDescription(stringWithFormat("sftp open(%@) for reading", path));
    if (status == kSFTPNoSuchFile || status == kSFTPPermissionDenied) {
      setError(error, serverError(kErrorNotFound, stringWithFormat("%@ not found", path)));
      return std::nullopt;
    }
    if (status == kSFTPFailure && explainReadFailure(path, error)) return std::nullopt;
    VTLogError("%@", openError);
    setError(error, std::move(openError));
    return std::nullopt;
  }

  // The bytes go straight into the result, in large pieces: libssh2 keeps
  // read requests for about four times the piece asked for in flight, so
  // the server keeps sending instead of answering one 32 KiB request at a
  // time. A whole file's buffer is made its size once (as the server gives
  // it, up to a bound; one byte more for the read that finds the end).
  //
  // A whole file has no more bytes than its bound allows (see
  // wholeFileReadBound), as over HTTP: a file the server says is larger
  // fails at once, and a server that keeps sending past the bound is
  // stopped one byte after it, so memory stays within the bound.
  Data result;
  size_t filled = 0;
  std::optional<Error> failure;
  const bool whole = range.isWholeFile();
  const uint64_t bound = whole ? wholeFileBound : range.length;
  uint64_t expected = whole ? 0 : range.length;
  if (whole) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_fstat_ex(handle, &attrs, 0) == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) {
      expected = attrs.filesize;
    }
    if (expected > bound) {
      if (libssh2_sftp_close(handle) != 0) VTLogError("libssh2_sftp_close() failed");
      Error e = serverError(-1, stringWithFormat("sftp read(%@): the server announces %llu bytes, more than the %llu it may have",
                                                 path, static_cast<unsigned long long>(expected),
                                                 static_cast<unsigned long long>(bound)));
      VTLogError("%@", e);
      setError(error, std::move(e));
      return std::nullopt;
    }
    expected = std::min<uint64_t>(expected, kMaxReservedReadBytes) + 1;
  } else {
    libssh2_sftp_seek64(handle, range.location);
    expected = std::min<uint64_t>(expected, kMaxReservedReadBytes);
  }
  // The most bytes the buffer may hold: the bound and, for a whole file,
  // the one byte that shows a server sending past it.
  const uint64_t capacity = whole && bound < UINT64_MAX ? bound + 1 : bound;
  result.resize(static_cast<size_t>(expected));
  while (filled < capacity) {
    if (filled == result.size()) {
      result.resize(static_cast<size_t>(
          std::min<uint64_t>(filled + std::max(filled / 2, kReadPieceBytes), capacity)));
    }
    size_t want = std::min(result.size() - filled, kReadPieceBytes);
    ssize_t n = libssh2_sftp_read(handle, reinterpret_cast<char*>(result.data() + filled), want);
    if (n < 0) {
      failure = readFailure(path);
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (whole && filled > bound) {
      failure = serverError(-1, stringWithFormat("sftp read(%@): the file has reached %llu bytes, more than the %llu it may have",
                                                 path, static_cast<unsigned long long>(filled),
                                                 static_cast<unsigned long long>(bound)));
      VTLogError("%@", *failure);
      break;
    }
    if (dtd && (whole || filled < range.length)) {
      std::optional<HTTPThrottle> throttle;
      Error delegateError;
      if (!dtd->dataTransferDidDownloadBytes(static_cast<uint64_t>(n), &throttle, &delegateError)) {
        failure = std::move(delegateError);
        break;
      }
    }
  }
  result.resize(filled);
  if (libssh2_sftp_close(handle) != 0) VTLogError("libssh2_sftp_close() failed");
  if (failure) {
    setError(error, std::move(*failure));
    return std::nullopt;
  }
  if (result.empty()) {
    std::optional<bool> exists = doFileExistsAtPath(path, nullptr, nullptr, nullptr, nullptr);
    if (exists && !*exists) {
      setError(error, serverError(kErrorNotFound, stringWithFormat("%@ not found", path)));
      return std::nullopt;
    }
  }
  if (!range.isWholeFile() && result.size() != range.length) {
    setError(error, serverError(-1, stringWithFormat("requested bytes at %ld length %ld but got %ld bytes",
                                                     range.location, range.length, result.size())));
    return std::nullopt;
  }
  return result;
}

bool SFTPServer::createFileWithData(const Data& data, const std::string& path,
                                    DataTransferDelegate* dtd, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return doCreateFileWithData(data, stringByDeletingTrailingSlash(path), dtd, error);
}

bool SFTPServer::doCreateFileWithData(const Data& data, const std::string& path,
                                      DataTransferDelegate* dtd, Error* error) {
  VTLogDebugObj(this, "writing %lu bytes to %@:%@", data.size(), hostname_, path);
  VTLogDebugObj(this, "sftp open(%@)", path);
  LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(
      sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, kFileMode, LIBSSH2_SFTP_OPENFILE);
  if (!handle) {
    Error e = lastErrorWithDescription(stringWithFormat("sftp create(%@) for writing", path));
    VTLogError("%@", e);
    setError(error, std::move(e));
    return false;
  }
  std::optional<Error> failure;
  size_t offset = 0;
  size_t lastSize = 0;
  double lastStart = 0;
  std::optional<HTTPThrottle> throttle;
  std::unique_ptr<NetMonitor> netMonitor;
  bool triedNetMonitor = false;
  while (offset < data.size()) {
    size_t count = data.size() - offset;
    const int32_t throttleType = throttle ? throttle->throttleType() : HTTPThrottle::kHTTPThrottleTypeNone;
    if (throttleType == HTTPThrottle::kHTTPThrottleTypeFixed && throttle->throttleKBPS() > 0) {
      const uint64_t rate = throttle->throttleKBPS();
      count = static_cast<size_t>(std::min<uint64_t>(count, 100 * rate));
      if (lastStart > 0) {
        const double interval = static_cast<double>(lastSize) / (static_cast<double>(rate) * 500.0);
        const double since = monotonicSeconds() - lastStart;
        if (since < interval) sleepSeconds(interval - since);
      }
    } else if (throttleType == HTTPThrottle::kHTTPThrottleTypeAutomatic && lastSize > 0) {
      const double elapsed = monotonicSeconds() - lastStart;
      if (!triedNetMonitor) {
        netMonitor = NetMonitor::create();
        triedNetMonitor = true;
      }
      if (netMonitor && elapsed > 0) {
        const double factor = netMonitor->sample(static_cast<double>(lastSize) / elapsed);
        if (factor < 1) VTLogDebugObj(this, "throttle = %f", factor);
        double pause = factor == 0 ? 0.5 : elapsed / factor - elapsed;
        if (pause > 0) {
          pause = std::min(pause, 0.5);
          VTLogDebugObj(this, "auto-throttle: sleeping %f seconds", pause);
          sleepSeconds(pause);
        }
      }
    }
    const double start = monotonicSeconds();
    VTLogDebugObj(this, "attempting to SFTP write bytes %ld to %ld to %@", offset, offset + count, path);
    ssize_t n = libssh2_sftp_write(handle, reinterpret_cast<const char*>(data.data()) + offset, count);
    if (n < 0) {
      failure = lastErrorWithDescription(stringWithFormat("sftp write(%@)", path));
      VTLogError("%@", *failure);
      break;
    }
    if (n == 0) {
      // A blocking write that accepts nothing would never finish.
      failure = serverError(-1, stringWithFormat("sftp write(%@): no bytes written", path));
      VTLogError("%@", *failure);
      break;
    }
    offset += static_cast<size_t>(n);
    lastSize = static_cast<size_t>(n);
    lastStart = start;
    if (dtd) {
      std::optional<HTTPThrottle> next;
      Error delegateError;
      if (!dtd->dataTransferDidUploadBytes(static_cast<uint64_t>(n), &next, &delegateError)) {
        failure = std::move(delegateError);
        break;
      }
      throttle = next;
    }
  }
  if (libssh2_sftp_close(handle) != 0) VTLogError("libssh2_sftp_close() failed");
  if (failure) {
    setError(error, std::move(*failure));
    return false;
  }
  return true;
}

bool SFTPServer::renameItemAtPath(const std::string& fromPath, const std::string& toPath,
                                  Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (libssh2_sftp_rename_ex(sftp_, fromPath.c_str(), static_cast<unsigned int>(fromPath.size()),
                             toPath.c_str(), static_cast<unsigned int>(toPath.size()),
                             LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                 LIBSSH2_SFTP_RENAME_NATIVE) == 0) {
    return true;
  }
  Error e = lastErrorWithDescription(stringWithFormat("sftp rename(%@, %@)", fromPath, toPath));
  VTLogError("%@", e);
  setError(error, std::move(e));
  return false;
}

bool SFTPServer::removeFileAtPath(const std::string& rawPath, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  if (libssh2_sftp_unlink_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size())) == 0) {
    return true;
  }
  if (lastSFTPStatus() == kSFTPNoSuchFile) {
    VTLogDebugObj(this, "unlink ok; file doesn't exist: %@", path);
    return true;
  }
  Error e = lastErrorWithDescription(stringWithFormat("sftp unlink(%@)", path));
  VTLogError("%@", e);
  setError(error, std::move(e));
  return false;
}

bool SFTPServer::removeDirectoryAtPath(const std::string& rawPath, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  if (libssh2_sftp_rmdir_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size())) == 0) {
    return true;
  }
  Error e = lastErrorWithDescription(stringWithFormat("sftp rmdir(%@)", path));
  VTLogError("%@", e);
  setError(error, std::move(e));
  return false;
}

std::optional<uint64_t> SFTPServer::freeBytesAtPath(const std::string& path, Error*) {
  std::lock_guard<std::mutex> guard(lock_);
  LIBSSH2_SFTP_STATVFS st {};
  if (libssh2_sftp_statvfs(sftp_, path.c_str(), path.size(), &st) == 0) {
    VTLogDebugObj(this, "free space at %@: %@", path, st.f_frsize * st.f_bavail);
  } else {
    VTLogError("%@", lastErrorWithDescription(stringWithFormat("sftp statvfs(%@)", path)));
  }
  return kMaxInt64;
}

std::optional<bool> SFTPServer::fileExistsAtPath(const std::string& path, bool* isDirectory,
                                                 uint64_t* dataSize,
                                                 std::optional<Date>* lastModifiedDate,
                                                 Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return doFileExistsAtPath(path, isDirectory, dataSize, lastModifiedDate, error);
}

std::optional<bool> SFTPServer::doFileExistsAtPath(const std::string& path, bool* isDirectory,
                                                   uint64_t* dataSize,
                                                   std::optional<Date>* lastModifiedDate,
                                                   Error* error) {
  LIBSSH2_SFTP_ATTRIBUTES attrs {};
  if (libssh2_sftp_stat_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                           LIBSSH2_SFTP_LSTAT, &attrs) != 0) {
    const uint64_t status = lastSFTPStatus();
    if (status == kSFTPNoSuchFile || status == kSFTPPermissionDenied) return false;
    Error e = lastErrorWithDescription(stringWithFormat("sftp lstat(%@)", path));
    VTLogError("%@", e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) {
    setError(error, serverError(-1, "Permissions attribute not available"));
    return std::nullopt;
  }
  const bool directory = (attrs.permissions & 0xF000) == 0x4000;
  if (isDirectory) *isDirectory = directory;
  if (dataSize && !directory) {
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) {
      setError(error, serverError(-1, "Size attribute not available"));
      return std::nullopt;
    }
    *dataSize = attrs.filesize;
  }
  if (lastModifiedDate) {
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) {
      setError(error, serverError(-1, "Last modified time not available"));
      return std::nullopt;
    }
    *lastModifiedDate = Date(static_cast<double>(attrs.mtime));
  }
  return true;
}

std::optional<std::string> SFTPServer::realPathForPath(const std::string& rawPath, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  std::string buffer(kRealPathBufferSize, '\0');
  int n = libssh2_sftp_symlink_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                                  buffer.data(), static_cast<unsigned int>(buffer.size()),
                                  LIBSSH2_SFTP_REALPATH);
  if (n < 0) {
    setError(error, lastErrorWithDescription(stringWithFormat("sftp realpath(%@)", path)));
    return std::nullopt;
  }
  buffer.resize(static_cast<size_t>(n));
  if (!isValidUTF8(buffer)) {
    setError(error, serverError(-1, stringWithFormat("sftp realpath(%@): the answer is not UTF-8", path)));
    return std::nullopt;
  }
  return buffer;
}
