#include "keelson/sftp/SFTPServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "keelson/http/DataTransferDelegate.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/HTTPThrottle.h"
#include "keelson/http/NetMonitor.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/http/TargetFailureStreak.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/Streams.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/UTF8.h"
#include "keelson/sftp/PrivateKeyFile.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/TextExcerpt.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/shared/WaitWatch.h"

namespace {

// The buffer of a listing's names.
constexpr size_t kBufferSize = 32768;
// The most bytes one read asks libssh2 for.
constexpr size_t kReadPieceBytes = 1024 * 1024;
// The most bytes a read's buffer is made on the strength of a size the
// server gives; a larger file's buffer grows as its bytes come.
constexpr uint64_t kMaxReservedReadBytes = 64 * 1024 * 1024;
constexpr size_t kRealPathBufferSize = 65536;
// The longest single wait on the socket, so a cancel is seen in time.
constexpr int kWaitStepMilliseconds = 250;
// How long the orderly end of a healthy session may take.
constexpr double kTeardownSeconds = 1;
// What one request's reply may take of the receive allowance (a status, a
// handle, attributes, a name), and what a page of a listing takes beyond
// its entries (two names' worth and a few attributes each).
constexpr uint64_t kReplyAllowanceBytes = 4096;
constexpr uint64_t kListingEntryAllowanceBytes = 192;
// SSH's framing of the data a read delivers: far below one part in 64.
constexpr uint64_t kFramingDivisor = 64;
// What a connect may receive: banners, key exchange, host key, sign-in.
constexpr uint64_t kConnectAllowanceBytes = 256 * 1024;
// The most bytes libssh2 asks for in one read request.
constexpr uint64_t kLibraryReadChunkBytes = 30000;
// The piece of a read once the server has answered one short: libssh2
// then keeps a single request in flight (four pieces), so a short answer
// never meets the next request at the wrong offset.
constexpr size_t kShortReadPieceBytes = kLibraryReadChunkBytes / 4;
// libssh2's text of a read answer that does not continue where the last
// one ended (a short read followed by the next request's answer).
constexpr const char* kUnexpectedOffsetMessage = "Read Packet At Unexpected Offset";
// libssh2's text of a read answer with more data than its request asked.
constexpr const char* kTooBigMessage = "FXP_READ response too big";
// What the server creates for us: only the SSH user may read it.
constexpr long kFileMode = 0600;
constexpr long kDirectoryMode = 0700;
// A stored fingerprint longer than this is certainly not the one we hold.
constexpr size_t kMaxStoredFingerprintLength = 64;

constexpr uint64_t kSFTPNoSuchFile = 2;
constexpr uint64_t kSFTPPermissionDenied = 3;
constexpr uint64_t kSFTPFailure = 4;
constexpr uint64_t kSFTPFileAlreadyExists = 11;

// libssh2's texts of the failures that carry the status the server gave
// the failed request; every other SFTP protocol failure carries none (its
// status field may still hold that of an earlier request).
bool messageCarriesStatus(const std::string& message) {
  static const char* const kTexts[] = {
      "SFTP Protocol Error", "Failed opening remote file", "SFTP READ error", "FXP write failed",
      "fsync failed", "Operation Not Supported",
      "File already exists and SSH_FXP_RENAME_OVERWRITE not specified"};
  for (const char* text : kTexts) {
    if (message == text) return true;
  }
  return false;
}

// What an SFTP protocol failure without a status means.
std::string protocolFaultText(const std::string& message) {
  if (message == kTooBigMessage) return "the server sent more data than the read asked for";
  if (message == "SFTP Protocol badness") return "the server's data answer is longer than its packet";
  if (message == kUnexpectedOffsetMessage) return "the server answered a read at an unexpected offset";
  if (message == "Out of sync with the world") return "the server sent an answer of an unknown kind";
  if (message == "SFTP packet too large") return "the server sent an answer larger than 256 KiB";
  return "protocol error: " + message;
}

thread_local TargetConnectionDelegate* currentWaitDelegate = nullptr;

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

// The algorithms the session agrees to: those OpenSSH's client offers by
// default that libssh2 has. libssh2 has no rsa-sha2-* host key type, so
// an RSA host key is taken with its SHA-1 signature (ssh-rsa), after the
// others; the key is still pinned by its fingerprint.
struct MethodPreference {
  int type;
  const char* methods;
  const char* what;
};
constexpr MethodPreference kMethodPreferences[] = {
    {LIBSSH2_METHOD_KEX,
     "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
     "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
     "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256",
     "key exchange method"},
    {LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa",
     "host key type"},
    {LIBSSH2_METHOD_CRYPT_CS, "aes128-ctr,aes192-ctr,aes256-ctr", "cipher (client to server)"},
    {LIBSSH2_METHOD_CRYPT_SC, "aes128-ctr,aes192-ctr,aes256-ctr", "cipher (server to client)"},
    {LIBSSH2_METHOD_MAC_CS, "hmac-sha2-256,hmac-sha2-512,hmac-sha1", "MAC (client to server)"},
    {LIBSSH2_METHOD_MAC_SC, "hmac-sha2-256,hmac-sha2-512,hmac-sha1", "MAC (server to client)"},
};
// The server's key exchange offer comes in the clear right after its
// banner, well within this.
constexpr size_t kHandshakeCaptureBytes = 64 * 1024;

std::vector<std::string> splitNameList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    names.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

// The name lists of the server's key exchange offer (SSH_MSG_KEXINIT:
// key exchange, host key, ciphers and MACs both ways, ...) in what the
// server sent first, or nothing when they are not all there.
std::optional<std::vector<std::string>> serverOfferLists(const std::string& received) {
  // Lines before and including the banner end with a line feed.
  size_t at = 0;
  for (;;) {
    const size_t end = received.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    const bool banner = received.compare(at, 4, "SSH-") == 0;
    at = end + 1;
    if (banner) break;
  }
  auto u32 = [&](size_t offset) -> std::optional<uint32_t> {
    if (offset + 4 > received.size()) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(received.data() + offset);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  std::optional<uint32_t> packetLength = u32(at);
  constexpr uint8_t kMessageKexInit = 20;
  if (!packetLength || at + 4 + *packetLength > received.size() || *packetLength < 2 + 16 ||
      static_cast<uint8_t>(received[at + 5]) != kMessageKexInit) {
    return std::nullopt;
  }
  const size_t end = at + 4 + *packetLength;
  size_t offset = at + 6 + 16;
  std::vector<std::string> lists;
  for (size_t i = 0; i < std::size(kMethodPreferences); ++i) {
    std::optional<uint32_t> length = u32(offset);
    if (!length || offset + 4 + *length > end) return std::nullopt;
    lists.emplace_back(received.substr(offset + 4, *length));
    offset += 4 + *length;
  }
  return lists;
}

// Why a handshake failed when the server offers nothing of what the
// session agrees to in some kind of algorithm, or nothing.
std::optional<std::string> missingAlgorithmText(const std::string& received) {
  std::optional<std::vector<std::string>> offers = serverOfferLists(received);
  if (!offers) return std::nullopt;
  for (size_t i = 0; i < offers->size(); ++i) {
    const std::vector<std::string> ours = splitNameList(kMethodPreferences[i].methods);
    bool common = false;
    for (const std::string& name : splitNameList((*offers)[i])) {
      if (std::find(ours.begin(), ours.end(), name) != ours.end()) common = true;
    }
    if (!common) {
      return stringWithFormat("no %s in common: the server offers only %@ (this client takes %s)",
                              kMethodPreferences[i].what,
                              (*offers)[i].empty() ? std::string("none") : textExcerpt((*offers)[i]),
                              kMethodPreferences[i].methods);
    }
  }
  return std::nullopt;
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

}  // namespace

// The session's transport: libssh2's socket calls and the
// keyboard-interactive responder, all with the session as their abstract.
struct SFTPTransport {
  static ssize_t receive(libssh2_socket_t socket, void* buffer, size_t length, int flags,
                         void** abstract) {
    return static_cast<SFTPServer*>(*abstract)->receive(socket, buffer, length, flags);
  }
  static ssize_t send(libssh2_socket_t socket, const void* buffer, size_t length, int flags,
                      void** abstract) {
    return static_cast<SFTPServer*>(*abstract)->send(socket, buffer, length, flags);
  }
  // The session's allocator: malloc(3) and free(3), with every block
  // libssh2 holds noted, so that what it leaves behind (libssh2 1.10 does
  // not free the handles still open when the session ends, nor an answer
  // it refuses) is freed with the session.
  // No exception may leave these callbacks into libssh2's C code: a block
  // that cannot be noted is not handed out (allocate), or stays unnoted
  // (reallocate: libssh2 frees it itself unless it leaks it).
  static void* allocate(size_t count, void** abstract) {
    void* block = malloc(count);
    if (!block) return nullptr;
    try {
      static_cast<SFTPServer*>(*abstract)->libraryBlocks_.insert(block);
    } catch (...) {
      free(block);
      return nullptr;
    }
    return block;
  }
  static void release(void* block, void** abstract) {
    if (block) static_cast<SFTPServer*>(*abstract)->libraryBlocks_.erase(block);
    free(block);
  }
  static void* reallocate(void* block, size_t count, void** abstract) {
    void* moved = realloc(block, count);
    if (moved) {
      auto& blocks = static_cast<SFTPServer*>(*abstract)->libraryBlocks_;
      if (block) blocks.erase(block);
      try {
        blocks.insert(moved);
      } catch (...) {
      }
    }
    return moved;
  }
  // Answers a keyboard-interactive round with the password when the server
  // asks exactly one question. libssh2 frees each response text with the
  // session's free function (release above, which frees blocks it did not
  // note with free(3)), so the copy is made with malloc(3).
  static void keyboardInteractiveResponder(const char*, int, const char*, int, int numPrompts,
                                           const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                                           LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                                           void** abstract);
};

void SFTPTransport::keyboardInteractiveResponder(const char*, int, const char*, int, int numPrompts,
                                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                                                 void** abstract) {
  if (!abstract || !*abstract) return;
  SFTPServer* server = static_cast<SFTPServer*>(*abstract);
  server->keyboardInteractiveRound();
  if (server->ended() || numPrompts != 1) return;
  const std::optional<std::string>& password = server->password();
  if (!password) return;
  char* copy = static_cast<char*>(malloc(password->size() + 1));
  if (!copy) return;
  memcpy(copy, password->data(), password->size());
  copy[password->size()] = '\0';
  responses[0].text = copy;
  responses[0].length = static_cast<unsigned int>(password->size());
}

namespace {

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
      hostname_(std::move(hostname)),
      timeoutSeconds_(RequestRetryLimit::timeoutSeconds()) {}

SFTPServer::WaitScope::WaitScope(TargetConnectionDelegate* delegate)
    : previous_(currentWaitDelegate), waits_(delegate, TargetConnectionWaitScope::NoDelegate::kQuiet) {
  currentWaitDelegate = delegate;
}

SFTPServer::WaitScope::~WaitScope() { currentWaitDelegate = previous_; }

TargetConnectionDelegate* SFTPServer::WaitScope::current() { return currentWaitDelegate; }

std::unique_ptr<SFTPServer> SFTPServer::create(const URL& url, std::optional<std::string> password,
                                               std::optional<std::string> privateKeyPath,
                                               std::optional<std::string> passphrase,
                                               bool updateFingerprint, Error* error,
                                               double connectSeconds) {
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
  if (!server->connect(updateFingerprint, connectSeconds, error)) return nullptr;
  return server;
}

// --- Transport ---

ssize_t SFTPServer::receive(int socket, void* buffer, size_t length, int flags) {
  if (ended_) return -ECONNABORTED;
  ssize_t n = ::recv(socket, buffer, length, flags);
  if (n < 0) return -errno;
  received_ += static_cast<uint64_t>(n);
  if (capturingHandshake_ && handshakeBytes_.size() < kHandshakeCaptureBytes) {
    handshakeBytes_.append(static_cast<const char*>(buffer),
                           std::min(static_cast<size_t>(n), kHandshakeCaptureBytes - handshakeBytes_.size()));
  }
  const uint64_t allowed = operationAllowance_ + inFlightAllowance_ + (kReceiveSlackBytes - excess_);
  if (received_ - operationStart_ > allowed) {
    endSession(serverError(-1, stringWithFormat("SFTP session with %@: the server sent more than was asked for "
                                                "(%llu bytes received, %llu allowed)",
                                                hostname_,
                                                static_cast<unsigned long long>(received_ - operationStart_),
                                                static_cast<unsigned long long>(allowed))));
    VTLogError("%@", *ended_);
    return -ECONNABORTED;
  }
  return n;
}

ssize_t SFTPServer::send(int socket, const void* buffer, size_t length, int flags) {
  if (ended_) return -ECONNABORTED;
  ssize_t n = ::send(socket, buffer, length, flags);
  if (n < 0) return -errno;
  sent_ += static_cast<uint64_t>(n);
  return n;
}

void SFTPServer::keyboardInteractiveRound() {
  if (++keyboardInteractiveRounds_ <= kMaxKeyboardInteractiveRounds || ended_) return;
  endSession(serverError(-1, stringWithFormat("ssh userauth keyboard interactive: the server asked more than %d "
                                              "rounds of questions",
                                              kMaxKeyboardInteractiveRounds)));
  VTLogError("%@", *ended_);
}

SFTPServer::Operation::Operation(SFTPServer& server, uint64_t allowance) : server_(server) {
  server_.operationStart_ = server_.received_;
  server_.operationAllowance_ = allowance;
  server_.inFlightAllowance_ = 0;
}

SFTPServer::Operation::~Operation() {
  // What came beyond the operation's allowance stays with the session (the
  // library keeps replies nobody asked for); what it did not use expires.
  const uint64_t received = server_.received_ - server_.operationStart_;
  if (received > server_.operationAllowance_) {
    server_.excess_ = std::min(kReceiveSlackBytes, server_.excess_ + (received - server_.operationAllowance_));
  }
  server_.operationStart_ = server_.received_;
  server_.operationAllowance_ = 0;
  server_.inFlightAllowance_ = 0;
}

void SFTPServer::endSession(Error why) {
  if (!ended_) ended_ = std::move(why);
}

// A step's time-out: libssh2's own code, a transient error.
static Error timeoutError(const std::string& step, const std::string& what) {
  Error e(SFTPServer::kErrorDomain, LIBSSH2_ERROR_TIMEOUT, stringWithFormat("%@: timeout (%@)", step, what));
  e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(LIBSSH2_ERROR_TIMEOUT));
  return e;
}

// A wait of `step` told as a retry question carries the time-out it would
// be.
static WaitWatch::ErrorAfter waitFailure(const std::string& step) {
  return [step](double seconds) {
    return timeoutError(step, stringWithFormat("still waiting for the server after %.0f seconds", seconds));
  };
}

bool SFTPServer::waitForSocket(const std::string& step, short events, WaitWatch& watch, double& windowStart,
                               uint64_t& windowBytes) {
  auto timeout = [&](const std::string& what) { return timeoutError(step, what); };
  const double now = monotonicSeconds();
  if (connectDeadline_ > 0 && now >= connectDeadline_) {
    Error e = timeout(closing_ ? "the session did not end in time" : "the connect did not end in time");
    VTLogError("%@", e);
    endSession(e);
    waitError_ = std::move(e);
    return false;
  }
  if (now - windowStart >= timeoutSeconds_) {
    if (received_ + sent_ - windowBytes < HTTPConnection::kProgressFloorBytes) {
      Error e = timeout(stringWithFormat("less than %llu bytes moved in %.0f seconds",
                                         static_cast<unsigned long long>(HTTPConnection::kProgressFloorBytes),
                                         timeoutSeconds_));
      VTLogError("%@", e);
      endSession(e);
      waitError_ = std::move(e);
      return false;
    }
    windowStart = now;
    windowBytes = received_ + sent_;
  }
  // The thread's wait rule, once the step is known to go on: a cancel, and
  // the report of a long wait, whose no ends it (a step that times out now
  // is not told: its failure is).
  Error ended;
  if (!watch.step(&ended)) {
    endSession(ended);
    waitError_ = std::move(ended);
    return false;
  }
  if (sftp_ && !closing_ && libssh2_channel_eof(libssh2_sftp_get_channel(sftp_))) {
    Error e(kErrorDomain, LIBSSH2_ERROR_CHANNEL_CLOSED,
            stringWithFormat("%@: the server closed the SFTP channel", step));
    e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(LIBSSH2_ERROR_CHANNEL_CLOSED));
    VTLogError("%@", e);
    endSession(e);
    waitError_ = std::move(e);
    return false;
  }
  struct pollfd p {};
  p.fd = sock_;
  p.events = events;
  if (poll(&p, 1, kWaitStepMilliseconds) < 0 && errno != EINTR) {
    Error e = Error::make(kUnixErrorDomain, errno, "%@: poll failed: %s", step, strerror(errno));
    endSession(e);
    waitError_ = std::move(e);
    return false;
  }
  return true;
}

template <typename Attempt>
int SFTPServer::await(const std::string& step, uint64_t replyBytes, Attempt attempt) {
  operationAllowance_ += replyBytes;
  if (ended_) {
    waitError_ = *ended_;
    return kWaitFailed;
  }
  WaitWatch watch(WaitListener::Kind::kServer, step);
  watch.setFailure(waitFailure(step));
  double windowStart = monotonicSeconds();
  uint64_t windowBytes = received_ + sent_;
  for (;;) {
    const int rc = static_cast<int>(attempt());
    if (ended_) {
      waitError_ = *ended_;
      return kWaitFailed;
    }
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      libraryReplyTimedOut_ = rc == LIBSSH2_ERROR_TIMEOUT;
      return rc;
    }
    const int directions = libssh2_session_block_directions(session_);
    short events = 0;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (!waitForSocket(step, events ? events : POLLIN, watch, windowStart, windowBytes)) {
      return kWaitFailed;
    }
  }
}

// The code of a call that answers a pointer: 0 with one, else the
// session's error (EAGAIN while it goes on).
static int pointerCode(const void* pointer, LIBSSH2_SESSION* session) {
  if (pointer) return 0;
  const int code = libssh2_session_last_errno(session);
  return code == 0 ? -1 : code;
}

bool SFTPServer::connectSocket(const struct addrinfo* address, Error* error) {
  sock_ = socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock_ < 0) {
    int err = errno;
    VTLogError("Failed to create socket: %s", strerror(err));
    setError(error, Error::make(kErrorDomain, err, "Failed to create socket: %s", strerror(err)));
    return false;
  }
  // Every SFTP request is a small packet that waits for its answer; with
  // Nagle's algorithm a request sent while an earlier small one is not yet
  // acknowledged (a file's close after the last read requests) stays in
  // the kernel until the server's delayed acknowledgement comes, some
  // milliseconds a file. A failure here costs only that time.
  const int noDelay = 1;
  if (setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    VTLogWarn("SFTP: could not turn off Nagle's algorithm on the socket: %s", strerror(errno));
  }
  int rc = ::connect(sock_, address->ai_addr, address->ai_addrlen);
  int connectErrno = rc == 0 ? 0 : errno;
  if (rc != 0 && connectErrno == EINPROGRESS) {
    const std::string step = stringWithFormat("connect to %@ at port %d", hostname_, port_);
    WaitWatch watch(WaitListener::Kind::kServer, step);
    watch.setFailure(waitFailure(step));
    double windowStart = monotonicSeconds();
    uint64_t windowBytes = 0;
    for (;;) {
      struct pollfd p {};
      p.fd = sock_;
      p.events = POLLOUT;
      if (poll(&p, 1, 0) > 0) break;
      if (!waitForSocket(step, POLLOUT, watch, windowStart, windowBytes)) {
        setError(error, waitError_);
        return false;
      }
    }
    socklen_t length = sizeof connectErrno;
    if (getsockopt(sock_, SOL_SOCKET, SO_ERROR, &connectErrno, &length) != 0) connectErrno = errno;
  }
  if (connectErrno != 0) {
    VTLogError("Failed to connect to %@ at port %d: %s", hostname_, port_, strerror(connectErrno));
    setError(error, Error::make(kUnixErrorDomain, connectErrno, "Failed to connect to %@ at port %d: %s",
                                hostname_, port_, strerror(connectErrno)));
    return false;
  }
  return true;
}

bool SFTPServer::connect(bool updateFingerprintFirst, double connectSeconds, Error* error) {
  Operation operation(*this, kConnectAllowanceBytes);
  connectDeadline_ = monotonicSeconds() + std::max(connectSeconds, 0.001);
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
  const bool connected = connectSocket(addresses, error);
  freeaddrinfo(addresses);
  if (!connected) return false;

  session_ = libssh2_session_init_ex(&SFTPTransport::allocate, &SFTPTransport::release,
                                     &SFTPTransport::reallocate, this);
  if (!session_) {
    setError(error, serverError(-1, "libssh2_session_init failed"));
    return false;
  }
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV,
                               reinterpret_cast<void*>(&SFTPTransport::receive));
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND,
                               reinterpret_cast<void*>(&SFTPTransport::send));
  libssh2_session_set_blocking(session_, 0);
  for (const MethodPreference& preference : kMethodPreferences) {
    if (libssh2_session_method_pref(session_, preference.type, preference.methods) != 0) {
      setError(error, lastErrorWithDescription("ssh session method preferences"));
      return false;
    }
  }

  capturingHandshake_ = true;
  int rc = await("ssh session handshake", 0, [&] { return libssh2_session_handshake(session_, sock_); });
  capturingHandshake_ = false;
  std::string handshakeBytes = std::move(handshakeBytes_);
  handshakeBytes_.clear();
  handshakeBytes_.shrink_to_fit();
  if (rc != 0) {
    if (std::optional<std::string> missing = ended_ ? std::nullopt : missingAlgorithmText(handshakeBytes)) {
      // Not a transient failure: the server will offer the same again.
      Error e = serverError(-1, stringWithFormat("ssh session handshake with %@: %@", hostname_, *missing));
      VTLogError("%@", e);
      setError(error, std::move(e));
      return false;
    }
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

  rc = await("sftp init", kReplyAllowanceBytes, [&] {
    sftp_ = libssh2_sftp_init(session_);
    return pointerCode(sftp_, session_);
  });
  if (rc != 0) {
    Error e = lastErrorWithDescription("sftp init");
    VTLogError("%@", e);
    setError(error, std::move(e));
    return false;
  }
  connectDeadline_ = 0;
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
  const char* methods = nullptr;
  int rc = await("ssh userauth list", kReplyAllowanceBytes, [&] {
    methods = libssh2_userauth_list(session_, username_.c_str(), userLength);
    if (!methods && libssh2_userauth_authenticated(session_)) return 0;
    return pointerCode(methods, session_);
  });
  if (rc == kWaitFailed) {
    setError(error, waitError_);
    return false;
  }
  if (!methods && libssh2_userauth_authenticated(session_)) return true;

  Error lastError;
  if (havePassword && (!methods || methodListContains(methods, "keyboard-interactive"))) {
    rc = await("ssh userauth keyboard interactive", kReplyAllowanceBytes, [&] {
      return libssh2_userauth_keyboard_interactive_ex(session_, username_.c_str(), userLength,
                                                      &SFTPTransport::keyboardInteractiveResponder);
    });
    if (rc == 0) return true;
    lastError = lastErrorWithDescription("ssh userauth keyboard interactive");
    VTLogDebugObj(this, "%@", lastError);
  }
  if (havePassword && !ended_) {
    rc = await("ssh userauth password", kReplyAllowanceBytes, [&] {
      return libssh2_userauth_password_ex(session_, username_.c_str(), userLength, password_->c_str(),
                                          static_cast<unsigned int>(password_->size()), nullptr);
    });
    if (rc == 0) return true;
    lastError = lastErrorWithDescription("ssh userauth password");
  }
  if (haveKey && !ended_) {
    Error readError;
    std::optional<Data> key = PrivateKeyFile::read(*privateKeyPath_, &readError);
    if (key) {
      rc = await("userauth publickey", kReplyAllowanceBytes, [&] {
        return libssh2_userauth_publickey_frommemory(
            session_, username_.c_str(), username_.size(), nullptr, 0,
            reinterpret_cast<const char*>(key->data()), key->size(),
            passphrase_ ? passphrase_->c_str() : nullptr);
      });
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
  // No cancel and no status while the session ends.
  WaitScope quiet(nullptr);
  Operation operation(*this, 0);
  if (sftp_) {
    if (!ended_) {
      // A healthy session ends in order, within a short bound.
      closing_ = true;
      connectDeadline_ = monotonicSeconds() + kTeardownSeconds;
      int rc = await("sftp shutdown", kReplyAllowanceBytes, [&] { return libssh2_sftp_shutdown(sftp_); });
      if (rc == 0) {
        sftp_ = nullptr;
      } else if (rc != kWaitFailed) {
        VTLogError("libssh2_sftp_shutdown failed");
      }
    }
    if (sftp_) {
      // What is left is freed without a word to the server: every send and
      // receive of an ended session fails at once.
      endSession(serverError(-1, "the session has ended"));
      for (int i = 0; i < 3 && libssh2_sftp_shutdown(sftp_) == LIBSSH2_ERROR_EAGAIN; ++i) {
      }
    }
    VTLogDetail("%p: disconnected SFTP %@:%d", static_cast<const void*>(this), hostname_, port_);
  }
  if (session_) {
    endSession(serverError(-1, "the session has ended"));
    libssh2_session_free(session_);
  }
  if (!libraryBlocks_.empty()) {
    // Nothing of libssh2's refers to these any more.
    VTLogDetail("%p: freeing %lu blocks that libssh2 left of the session", static_cast<const void*>(this),
                static_cast<unsigned long>(libraryBlocks_.size()));
    for (void* block : libraryBlocks_) free(block);
    libraryBlocks_.clear();
  }
  if (sock_ >= 0) close(sock_);
}

Error SFTPServer::lastErrorWithDescription(const std::string& step) const {
  // A session that was ended (a time-out, a cancel, a flood) fails with why.
  if (ended_) return *ended_;
  // The library's own limit for one reply leaves its last message (a stale
  // "would block") as it was: say what happened instead.
  if (libraryReplyTimedOut_) {
    Error e(kErrorDomain, LIBSSH2_ERROR_TIMEOUT,
            stringWithFormat("%@: timeout (no reply from the server within %d seconds, the SSH library's limit "
                             "for one SFTP reply)",
                             step, kLibraryReplyLimitSeconds));
    e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(LIBSSH2_ERROR_TIMEOUT));
    return e;
  }
  char* message = nullptr;
  int messageLength = 0;
  const int code = libssh2_session_last_error(session_, &message, &messageLength, 0);
  const std::string text = code == LIBSSH2_ERROR_TIMEOUT
                               ? std::string("timeout")
                               : std::string(message ? message : "", message ? messageLength : 0);
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_) {
    const uint64_t status = libssh2_sftp_last_error(sftp_);
    if (messageCarriesStatus(text) && status != 0) {
      Error e(kErrorDomain, static_cast<int64_t>(status),
              stringWithFormat("%@: %@", step, descriptionForSFTPStatusCode(status)));
      e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(code));
      e.setEntry(kErrorKeyLibssh2SFTPError, static_cast<int64_t>(status));
      return e;
    }
    // A status that says OK where the request needed an answer is no
    // reason either.
    Error e(kErrorDomain, code,
            stringWithFormat("%@: %@", step,
                             messageCarriesStatus(text) ? std::string("the server answered OK but gave no result")
                                                        : protocolFaultText(text)));
    e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(code));
    return e;
  }
  Error e(kErrorDomain, code, stringWithFormat("%@: %@", step, text));
  e.setEntry(kErrorKeyLibssh2SessionError, static_cast<int64_t>(code));
  return e;
}

uint64_t SFTPServer::lastSFTPStatus() const {
  if (ended_ || !sftp_) return 0;
  char* message = nullptr;
  int messageLength = 0;
  if (libssh2_session_last_error(session_, &message, &messageLength, 0) != LIBSSH2_ERROR_SFTP_PROTOCOL ||
      !messageCarriesStatus(std::string(message ? message : "", message ? static_cast<size_t>(messageLength) : 0))) {
    return 0;
  }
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
  Operation operation(*this);
  return doItemsByNameInDirectory(stringByDeletingTrailingSlash(path), error);
}

std::optional<ItemsByName> SFTPServer::doItemsByNameInDirectory(const std::string& path,
                                                                Error* error) {
  VTLogDebugObj(this, "sftp opendir(%@)", path);
  const std::string openStep = stringWithFormat("sftp opendir(%@)", path);
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  await(openStep, kReplyAllowanceBytes, [&] {
    handle = libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()), 0, 0,
                                  LIBSSH2_SFTP_OPENDIR);
    return pointerCode(handle, session_);
  });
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
  // The pages of the listing: SFTP has no continuation value but the
  // handle, so a page goes on after its last name. libssh2 hands out one
  // entry at a time and asks for the next page only when the one it holds
  // is used up, so a call that sent a request began a page.
  const std::string readStep = stringWithFormat("sftp readdir(%@)", path);
  ListingContinuationCheck check(kErrorDomain, stringWithFormat("SFTP listing of %@", path),
                                 dynamic_cast<ListingProgressListener*>(WaitScope::current()));
  bool inPage = false;
  size_t pageEntries = 0;
  size_t pageNewEntries = 0;
  std::string pageLastName;
  uint64_t entries = 0;
  uint64_t heldBytes = 0;
  // Names given that are not kept (".", "..", unusable ones), so that a
  // page of them counts as new only once.
  std::unordered_set<std::string> skipped;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs {};
    const uint64_t sentBefore = sent_;
    int rc = await(readStep, 0, [&] {
      return libssh2_sftp_readdir_ex(handle, name, sizeof(name), nullptr, 0, &attrs);
    });
    if (rc == 0) break;
    if (rc < 0) {
      failure = lastErrorWithDescription(readStep);
      VTLogError("%@", *failure);
      break;
    }
    if (sent_ != sentBefore) {
      operationAllowance_ += kReplyAllowanceBytes;
      if (inPage) {
        Error pageError;
        if (!check.acceptPage(pageLastName, pageEntries, pageNewEntries, &pageError)) {
          VTLogError("%@", pageError);
          failure = std::move(pageError);
          break;
        }
      }
      inPage = true;
      pageEntries = 0;
      pageNewEntries = 0;
    }
    std::string entryName(name, static_cast<size_t>(rc));
    TargetFailureStreak::noteData();
    operationAllowance_ += 2 * entryName.size() + kListingEntryAllowanceBytes;
    ++pageEntries;
    pageLastName = entryName;
    ++entries;
    heldBytes += 2 * entryName.size() + kListingEntryOverheadBytes;
    if (heldBytes > kMaxListingBytes) {
      failure = serverError(-1, stringWithFormat("SFTP listing of %@ has gone past its bound of %llu bytes held "
                                                 "(%llu entries), at page %d",
                                                 path, static_cast<unsigned long long>(kMaxListingBytes),
                                                 static_cast<unsigned long long>(entries), check.pages() + 1));
      VTLogError("%@", *failure);
      break;
    }
    if (entryName == "." || entryName == ".." || !isUsableEntryName(entryName)) {
      if (skipped.insert(entryName).second) {
        ++pageNewEntries;
        if (entryName != "." && entryName != "..") {
          VTLogWarn("skipping an entry of %@ whose name cannot be used", path);
        }
      }
      continue;
    }
    if (!items.count(entryName)) ++pageNewEntries;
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
  closeHandle(handle, "libssh2_sftp_closedir()");
  if (failure) {
    setError(error, std::move(*failure));
    return std::nullopt;
  }
  return items;
}

bool SFTPServer::createDirectory(const std::string& path, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  Operation operation(*this);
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
  if (await(stringWithFormat("sftp mkdir(%@)", path), kReplyAllowanceBytes, [&] {
        return libssh2_sftp_mkdir_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                                     kDirectoryMode);
      }) == 0) {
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
  Operation operation(*this);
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
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  await(stringWithFormat("sftp open(%@) for reading", path), kReplyAllowanceBytes, [&] {
    handle = libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                                  LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    return pointerCode(handle, session_);
  });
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
  // The size the server's FSTAT gives a whole file (0 when it gives none).
  uint64_t expectedSize = 0;
  if (whole) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (await(stringWithFormat("sftp fstat(%@)", path), kReplyAllowanceBytes,
              [&] { return libssh2_sftp_fstat_ex(handle, &attrs, 0); }) == 0 &&
        (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) {
      expected = attrs.filesize;
    }
    expectedSize = expected;
    if (expected > bound) {
      closeHandle(handle, "libssh2_sftp_close()");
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
  // Where the read begins at the server; the handle's offset is always
  // there plus `filled`.
  const uint64_t start = whole ? 0 : range.location;
  const std::string readStep = stringWithFormat("sftp read(%@)", path);
  // How the read asks libssh2 for its bytes (see noteShortAnswers):
  // pipelined (requests for four pieces in flight), or one request at a
  // time once the server is known to answer short. A read that may go
  // past one request, on a session not yet known to answer short, begins
  // with one request at a time until the first answer's length is known
  // (the probe): a call that sends a new request starts after the last
  // answer was used up, so the handle's offset then is where it ended.
  const uint64_t sizeGiven = whole ? expectedSize : range.length;
  bool probing = !answersShort_ && sizeGiven > kLibraryReadChunkBytes;
  int probeCalls = 0;
  // Reading on, one request at a time, after an end that came early.
  bool readingOn = false;
  size_t want = 0;
  int emptyRestarts = 0;
  while (filled < capacity) {
    if (filled == result.size()) {
      result.resize(static_cast<size_t>(
          std::min<uint64_t>(filled + std::max(filled / 2, kReadPieceBytes), capacity)));
    }
    const bool single = answersShort_ || probing || readingOn;
    if (single) {
      // libssh2 asks for four times the piece in one request: one request
      // of at most its largest size.
      want = std::min(result.size() - filled, kShortReadPieceBytes);
    } else {
      // libssh2 keeps requests for four times the piece in flight: a piece
      // of a quarter of what is left (and, for a whole file, one request
      // more, which finds the end) asks for little beyond what the read
      // needs.
      const uint64_t left = result.size() - filled + (whole ? kLibraryReadChunkBytes : 0);
      want = std::min({result.size() - filled, kReadPieceBytes, static_cast<size_t>((left + 3) / 4)});
    }
    // What the library may have asked for and not yet handed over.
    inFlightAllowance_ = 5 * static_cast<uint64_t>(want) + 2 * kLibraryReadChunkBytes;
    const uint64_t sentBefore = sent_;
    ssize_t n = await(readStep, kReplyAllowanceBytes, [&] {
      return libssh2_sftp_read(handle, reinterpret_cast<char*>(result.data() + filled), want);
    });
    if (probing && n >= 0 && probeCalls++ > 0 && sent_ != sentBefore) {
      // The first answer ended at `filled`; a whole one reaches the
      // request's full size, and one short of it that more bytes follow
      // was short.
      probing = false;
      if (filled < kLibraryReadChunkBytes && n > 0) noteShortAnswers(path);
    }
    if (probing && n > 0 && filled + static_cast<uint64_t>(n) >= kLibraryReadChunkBytes) {
      probing = false;
    }
    bool restarted = false;
    if (n == LIBSSH2_ERROR_SFTP_PROTOCOL && lastLibraryMessage() == kUnexpectedOffsetMessage) {
      // A short answer while more requests were in flight, and the next
      // request's answer did not go on from where it ended (libssh2 keeps
      // the answer it refuses: this happens once a session at most, as it
      // then reads one request at a time). What came before is in the
      // buffer up to the handle's offset (in this call or, when the short
      // answer filled the last one, nothing more). Go on from there; a
      // restart always brings bytes, so two in a row without any are a
      // fault.
      const uint64_t reached = libssh2_sftp_tell64(handle);
      if (reached >= start + filled && reached - (start + filled) <= want &&
          (reached > start + filled || emptyRestarts++ == 0)) {
        restarted = true;
        n = static_cast<ssize_t>(reached - (start + filled));
        operationAllowance_ += 5 * static_cast<uint64_t>(want) + kLibraryReadChunkBytes;
        restartReadAt(handle, reached);
        noteShortAnswers(path);
      }
    }
    if (n < 0) {
      const bool tooBig = n == LIBSSH2_ERROR_SFTP_PROTOCOL && !ended_ && lastLibraryMessage() == kTooBigMessage;
      failure = readFailure(path);
      // An answer larger than its request breaks the protocol, and libssh2
      // keeps it (until the session's end): the session ends, as one whose
      // server sends more than was asked for.
      if (tooBig) endSession(*failure);
      break;
    }
    if (n == 0 && restarted) continue;
    if (n == 0 && whole && !single && filled < expectedSize) {
      // The end came before the size the server gave: a short answer may
      // have been followed by a request past the end, answered EOF. Read
      // on from where the answers ended, one request at a time, until a
      // request there answers EOF (a file that is really shorter ends
      // there).
      restartReadAt(handle, start + filled);
      readingOn = true;
      continue;
    }
    if (n == 0) break;
    // Bytes after an early end: the server answers short.
    if (readingOn) noteShortAnswers(path);
    filled += static_cast<size_t>(n);
    emptyRestarts = 0;
    TargetFailureStreak::noteData();
    operationAllowance_ += static_cast<uint64_t>(n) + static_cast<uint64_t>(n) / kFramingDivisor;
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
  // The requests still in flight, whose answers come before the close's.
  inFlightAllowance_ = 0;
  operationAllowance_ += 5 * static_cast<uint64_t>(want) + 2 * kLibraryReadChunkBytes;
  closeHandle(handle, "libssh2_sftp_close()");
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
  Operation operation(*this);
  return doCreateFileWithData(data, stringByDeletingTrailingSlash(path), dtd, error);
}

bool SFTPServer::doCreateFileWithData(const Data& data, const std::string& path,
                                      DataTransferDelegate* dtd, Error* error) {
  VTLogDebugObj(this, "writing %lu bytes to %@:%@", data.size(), hostname_, path);
  VTLogDebugObj(this, "sftp open(%@)", path);
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  await(stringWithFormat("sftp create(%@) for writing", path), kReplyAllowanceBytes, [&] {
    handle = libssh2_sftp_open_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                                  LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, kFileMode,
                                  LIBSSH2_SFTP_OPENFILE);
    return pointerCode(handle, session_);
  });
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
    ssize_t n = await(stringWithFormat("sftp write(%@)", path),
                      kReplyAllowanceBytes + count / kFramingDivisor, [&] {
                        return libssh2_sftp_write(handle, reinterpret_cast<const char*>(data.data()) + offset,
                                                  count);
                      });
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
  closeHandle(handle, "libssh2_sftp_close()");
  if (failure) {
    setError(error, std::move(*failure));
    return false;
  }
  return true;
}

bool SFTPServer::renameItemAtPath(const std::string& fromPath, const std::string& toPath,
                                  Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  Operation operation(*this);
  if (await(stringWithFormat("sftp rename(%@, %@)", fromPath, toPath), kReplyAllowanceBytes, [&] {
        return libssh2_sftp_rename_ex(sftp_, fromPath.c_str(), static_cast<unsigned int>(fromPath.size()),
                                      toPath.c_str(), static_cast<unsigned int>(toPath.size()),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                          LIBSSH2_SFTP_RENAME_NATIVE);
      }) == 0) {
    return true;
  }
  Error e = lastErrorWithDescription(stringWithFormat("sftp rename(%@, %@)", fromPath, toPath));
  VTLogError("%@", e);
  setError(error, std::move(e));
  return false;
}

bool SFTPServer::removeFileAtPath(const std::string& rawPath, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  Operation operation(*this);
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  if (await(stringWithFormat("sftp unlink(%@)", path), kReplyAllowanceBytes, [&] {
        return libssh2_sftp_unlink_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()));
      }) == 0) {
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
  Operation operation(*this);
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  if (await(stringWithFormat("sftp rmdir(%@)", path), kReplyAllowanceBytes, [&] {
        return libssh2_sftp_rmdir_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()));
      }) == 0) {
    return true;
  }
  Error e = lastErrorWithDescription(stringWithFormat("sftp rmdir(%@)", path));
  VTLogError("%@", e);
  setError(error, std::move(e));
  return false;
}

std::optional<uint64_t> SFTPServer::freeBytesAtPath(const std::string& path, Error*) {
  std::lock_guard<std::mutex> guard(lock_);
  Operation operation(*this);
  LIBSSH2_SFTP_STATVFS st {};
  if (await(stringWithFormat("sftp statvfs(%@)", path), kReplyAllowanceBytes,
            [&] { return libssh2_sftp_statvfs(sftp_, path.c_str(), path.size(), &st); }) == 0) {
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
  Operation operation(*this);
  return doFileExistsAtPath(path, isDirectory, dataSize, lastModifiedDate, error);
}

std::optional<bool> SFTPServer::doFileExistsAtPath(const std::string& path, bool* isDirectory,
                                                   uint64_t* dataSize,
                                                   std::optional<Date>* lastModifiedDate,
                                                   Error* error) {
  LIBSSH2_SFTP_ATTRIBUTES attrs {};
  if (await(stringWithFormat("sftp lstat(%@)", path), kReplyAllowanceBytes, [&] {
        return libssh2_sftp_stat_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()),
                                    LIBSSH2_SFTP_LSTAT, &attrs);
      }) != 0) {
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
  Operation operation(*this);
  const std::string path = stringByDeletingTrailingSlash(rawPath);
  std::string buffer(kRealPathBufferSize, '\0');
  int n = await(stringWithFormat("sftp realpath(%@)", path), kReplyAllowanceBytes + kRealPathBufferSize, [&] {
    return libssh2_sftp_symlink_ex(sftp_, path.c_str(), static_cast<unsigned int>(path.size()), buffer.data(),
                                   static_cast<unsigned int>(buffer.size()), LIBSSH2_SFTP_REALPATH);
  });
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

void SFTPServer::closeHandle(LIBSSH2_SFTP_HANDLE* handle, const char* what) {
  // An ended session's handles go with it: nothing more goes to its
  // server, and their memory is freed with the session's (see release).
  if (ended_) return;
  if (await(what, kReplyAllowanceBytes, [&] { return libssh2_sftp_close_handle(handle); }) != 0) {
    VTLogError("%s failed", what);
  }
}

void SFTPServer::noteShortAnswers(const std::string& path) {
  if (answersShort_) return;
  answersShort_ = true;
  VTLogDetail("sftp read(%@): the server answers reads short; this session reads one request at a time", path);
}

void SFTPServer::restartReadAt(LIBSSH2_SFTP_HANDLE* handle, uint64_t offset) {
  // libssh2 keeps a handle's end-of-file flag when the seek goes where the
  // handle already is: going one byte further first clears it, together
  // with the requests in flight and any answer held.
  libssh2_sftp_seek64(handle, offset + 1);
  libssh2_sftp_seek64(handle, offset);
}

std::string SFTPServer::lastLibraryMessage() const {
  char* message = nullptr;
  int messageLength = 0;
  libssh2_session_last_error(session_, &message, &messageLength, 0);
  return std::string(message ? message : "", message ? static_cast<size_t>(messageLength) : 0);
}
