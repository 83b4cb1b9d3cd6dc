#pragma once
// One authenticated SFTP session with one server for one user name, over
// libssh2 in non-blocking mode. The factory opens the TCP connection, runs the
// SSH handshake, checks the server's host key against the per-user
// fingerprint file, authenticates (keyboard-interactive or password with the
// password, public key with the key file) and opens the SFTP channel. The
// session never reconnects by itself: a broken connection shows as failing
// operations, and the owner (SFTPItemFS) replaces the object.
//
// Host keys: the SHA-1 hash of the server's host key (20 raw bytes, no line
// end) is kept in "<per-user folder>/fingerprintsv2/<host>", one file per
// host name as the endpoint URL gives it (port and user play no part). The
// first connection to a host stores the hash (and logs it at warn level); a
// later connection to a server whose key hashes differently fails with -30
// (kErrorFingerprintChanged) until the owner connects with the update flag.
// A host name that cannot be one path component ("", ".", "..", one holding
// "/" or NUL) is refused before anything is resolved.
//
// Key files: the key file is read by this class (see PrivateKeyFile, with
// the rights of the user the process acts for) and handed to libssh2 from
// memory; its bytes are wiped after the attempt.
//
// Paths are absolute remote paths. One trailing "/" is removed first, except
// by the rename, the existence test and the free-space query.
//
// Errors: "SFTPServerErrorDomain" (errorDomain()). A failed libssh2 request
// becomes an error built from the session's last error (see
// lastErrorWithDescription): when the server answered the failed request
// with a status, the code is that status and the entries
// "libssh2SessionError" (-31) and "libssh2SFTPError" (the status) are set;
// an SFTP protocol failure without a status of its own (too much data, an
// answer at the wrong offset or of an unknown kind, an OK where a result
// was due) is -31 with a text that says what happened; otherwise the code
// is libssh2's error number and "libssh2SessionError" holds it. The transient-error classifier reads those
// entries. Local failures are -1. Resolution and connect failures are in
// "UnixErrorDomain" (EADDRNOTAVAIL for a name that does not resolve, else
// errno). Passwords, pass phrases and keys are never logged.
//
// Waits: every libssh2 step runs in non-blocking mode and waits on the
// socket in steps of at most a quarter second. A step fails as a time-out
// (libssh2's -9, a transient error) when less than
// HTTPConnection::kProgressFloorBytes moved within one "HTTPTimeoutSeconds"
// (90 seconds when unset or 0), and a connect (TCP connect, handshake,
// authentication, SFTP start) fails as one when it outlasts the time the
// caller gave it. Each wait follows the calling thread's wait rule
// (WaitWatch, kind kServer, named by the step), which the WaitScope below
// sets from the storage call's TargetConnectionDelegate
// (TargetConnectionWaitScope): a cancel it reports ends any wait within a
// second, and a wait that lasts longer than the status interval
// (RequestRetryLimit::statusIntervalSeconds()) is told once per interval,
// as its retry question with the wait as the failure ("<step>: timeout
// (still waiting for the server after <n> seconds)") where the delegate has
// no WaitListener face, so the parent hears of it; a no ends the wait with
// the error the delegate left. A session that timed
// out, was cancelled or broke the rules below is ended: the rest of its
// calls fail at once, and it is freed without another word to the server.
//
// What the server sends is bounded by what was asked: the bytes each
// operation receives count against an allowance that grows with each
// request (a reply's worth), with the data its reads deliver (and, while
// they run, the requests they have in flight) and with SSH's framing; a
// server that sends more than kReceiveSlackBytes beyond those allowances
// over the session (replies nobody asked for, which the library would keep)
// ends the session with -1 "... the server sent more than was asked for". Keyboard-interactive is answered for kMaxKeyboardInteractiveRounds
// rounds at most; a server that asks again ends the session with -1.
//
// Short reads: a server may answer a read with fewer bytes than asked; the
// read goes on from where the answer ended, and a whole file on to the
// size the server's FSTAT gave (an end past a short answer is not taken;
// a request at the offset reached that answers EOF ends it). libssh2
// keeps several requests in flight and refuses (and keeps) an answer that
// follows a short one at the wrong offset, so each read that may pass one
// request begins with one request in flight until the first answer's
// length is known, and a session whose server has answered short keeps
// one request in flight from then on. An answer with more data than its
// request asked ends the session. The session's libssh2 memory comes from
// an allocator that notes each block, and what libssh2 1.10 leaves when the
// session ends (handles still open, their requests, refused answers) is
// freed with it.
//
// Algorithms: only those OpenSSH's client offers by default that libssh2
// 1.10 has (and ssh-rsa host keys, as it has no rsa-sha2-*); a server that
// offers none of one kind fails the connect with -1 "ssh session
// handshake with <host>: no <kind> in common: the server offers only ...".
//
// Threads: every operation but fingerprintPath/fingerprintOK/updateFingerprint
// and the class operations holds "SFTP Server lock" (lock_) for its whole
// duration, so several threads may share one session; the lock is not
// re-entrant, and the do* twins that run inside it never take it again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <sys/types.h>

#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/servicerequest/TargetConnectionWaitScope.h"

class DataTransferDelegate;
class WaitWatch;
class TargetConnectionDelegate;
struct addrinfo;

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_SFTP LIBSSH2_SFTP;
typedef struct _LIBSSH2_SFTP_HANDLE LIBSSH2_SFTP_HANDLE;

class SFTPServer {
 public:
  static constexpr const char* kErrorDomain = "SFTPServerErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  // The server's host key differs from the one stored for the host.
  static constexpr int64_t kErrorFingerprintChanged = -30;
  // Length of a stored host-key hash (SHA-1).
  static constexpr size_t kFingerprintLength = 20;
  // Used when the endpoint URL names no port.
  static constexpr int kDefaultPort = 22;
  // The whole-range location (ByteRange::kWholeFile) and the free-space
  // answer.
  static constexpr uint64_t kMaxInt64 = ByteRange::kWholeFile;

  // Runs libssh2_init exactly once in the process; every session is made
  // after it. Safe from any thread; create() calls it.
  static void initializeLibrary();

  // Connects, checks the host key (after first storing the present one when
  // `updateFingerprint` is true), authenticates and opens the SFTP channel.
  // The endpoint must name a user and a host. Null with the error on
  // failure; whatever was opened is closed.
  // `connectSeconds` bounds the whole connect, authentication included
  // (then a time-out error).
  static std::unique_ptr<SFTPServer> create(const URL& url, std::optional<std::string> password,
                                            std::optional<std::string> privateKeyPath,
                                            std::optional<std::string> passphrase,
                                            bool updateFingerprint, Error* error,
                                            double connectSeconds = 60);
  ~SFTPServer();
  SFTPServer(const SFTPServer&) = delete;
  SFTPServer& operator=(const SFTPServer&) = delete;

  // Every entry of the folder but "." and "..", by name. A missing folder,
  // or one the user may not read, is an empty listing. Entries whose names
  // are not UTF-8 or could not be one path component are skipped. The
  // pages of a listing pass the listing continuation check ("SFTP listing
  // of <path>"; a page goes on after its last name) and are told to the
  // WaitScope's listing listener, whose no ends the listing; a listing
  // whose entries pass kMaxListingBytes fails with -1 (not a transient
  // error).
  std::optional<ItemsByName> itemsByNameInDirectoryItem(const Item* directoryItem,
                                                        const std::string& path, Error* error);
  // Creates the folder (mode 0700) and any missing folders above it; an
  // existing folder is success. The path must begin with "/".
  bool createDirectory(const std::string& path, Error* error);
  // The bytes of the range, or of the whole file for ByteRange::wholeFile().
  // A missing file is -2 "%@ not found"; a range the file does not hold is
  // -1 "requested bytes at %ld length %ld but got %ld bytes". A whole file
  // has at most the bound of wholeFileReadBound: one whose size the server
  // gives as larger is -1 "sftp read(%@): the server announces %llu bytes,
  // more than the %llu it may have", and a read that passes the bound stops one
  // byte after it with -1 "sftp read(%@): the file has reached %llu bytes,
  // more than the %llu it may have".
  std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem,
                                      const std::string& itemPath, DataTransferDelegate* dtd,
                                      Error* error);
  // Creates or truncates the file (mode 0600) and writes the bytes.
  bool createFileWithData(const Data& data, const std::string& path, DataTransferDelegate* dtd,
                          Error* error);
  bool renameItemAtPath(const std::string& fromPath, const std::string& toPath, Error* error);
  // An absent file counts as removed.
  bool removeFileAtPath(const std::string& path, Error* error);
  bool removeDirectoryAtPath(const std::string& path, Error* error);
  // Always INT64_MAX; the server's answer is only logged.
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, Error* error);
  // Whether an entry exists at the path (a symbolic link is not followed);
  // for an existing entry the optional outputs get its folder flag, its size
  // (files only) and its modification date. Nothing on error.
  std::optional<bool> fileExistsAtPath(const std::string& path, bool* isDirectory,
                                       uint64_t* dataSize, std::optional<Date>* lastModifiedDate,
                                       Error* error);
  // The server's canonical form of the path.
  std::optional<std::string> realPathForPath(const std::string& path, Error* error);

  // The password, which also answers keyboard-interactive prompts.
  const std::optional<std::string>& password() const { return password_; }
  const std::string& hostname() const { return hostname_; }
  int port() const { return port_; }

  // The fingerprint file of a host, or nothing (-1) for a host name that
  // cannot be a path component.
  static std::optional<std::string> fingerprintPath(const std::string& hostname, Error* error);
  // Stores the hash for the host unconditionally.
  static bool updateFingerprint(const std::string& hostname, const Data& hash, Error* error);
  // Accepts the hash when the stored one is equal, or when none is stored
  // yet (then stores it); -30 when they differ; the read error when the file
  // cannot be read.
  static bool fingerprintOK(const std::string& hostname, const Data& hash, Error* error);

  // The SFTP status texts ("No such file", ...); "Unknown SFTP error code"
  // for others.
  static std::string descriptionForSFTPStatusCode(uint64_t code);

  // The most rounds of keyboard-interactive questions answered.
  static constexpr int kMaxKeyboardInteractiveRounds = 5;
  // How far beyond their allowances the server may send, over the whole
  // session.
  static constexpr uint64_t kReceiveSlackBytes = 1024 * 1024;
  // The bound of one listing: the memory its entries hold, reckoned as
  // twice a name's length (the key and the item's name) and
  // kListingEntryOverheadBytes each (the map's node with its item). It
  // has no bound on the number of entries: a pack set keeps each pack and
  // its index in one folder, and 4 GiB holds about ten million of them.
  static constexpr uint64_t kMaxListingBytes = 4ull * 1024 * 1024 * 1024;
  static constexpr uint64_t kListingEntryOverheadBytes = 384;

  // The storage call that the calling thread makes on sessions while the
  // scope lives, through its delegate (may be null: then the waits answer
  // to nobody; not owned): the thread's wait rule is the delegate's
  // (TargetConnectionWaitScope), and its listing listener
  // (ListingProgressListener) hears of listing pages. Scopes nest; the
  // innermost holds.
  class WaitScope {
   public:
    explicit WaitScope(TargetConnectionDelegate* delegate);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    static TargetConnectionDelegate* current();

   private:
    TargetConnectionDelegate* previous_;
    TargetConnectionWaitScope waits_;
  };

 private:
  SFTPServer(int port, std::string username, std::optional<std::string> password,
             std::optional<std::string> privateKeyPath, std::optional<std::string> passphrase,
             std::string hostname);
  bool connect(bool updateFingerprint, double connectSeconds, Error* error);
  bool connectSocket(const struct addrinfo* address, Error* error);
  bool authenticate(Error* error);
  // The session's last error as an error value whose description is
  // "<step>: <libssh2's or the SFTP status text>"; the error that ended the
  // session or a wait, when one did.
  Error lastErrorWithDescription(const std::string& step) const;
  // The SFTP status the server gave the failed request, or 0 when the
  // failure carried none.
  uint64_t lastSFTPStatus() const;

  // Runs one libssh2 step to its end: `attempt` is called until it returns
  // anything but LIBSSH2_ERROR_EAGAIN, with waits on the socket between
  // (see Waits above). `replyBytes` is added to the receive allowance.
  // Returns the step's code, or kWaitFailed when the wait ended it (the
  // error is then in waitError_).
  static constexpr int kWaitFailed = -10000;
  // libssh2 1.10 ends a wait for one SFTP reply after this many seconds
  // (LIBSSH2_READ_TIMEOUT, fixed when the library is built; this version
  // has no call to change it, in blocking or non-blocking mode): a reply
  // that takes longer, even one that is moving, fails its step with
  // LIBSSH2_ERROR_TIMEOUT, whatever the session's own time-out.
  static constexpr int kLibraryReplyLimitSeconds = 60;
  template <typename Attempt>
  int await(const std::string& step, uint64_t replyBytes, Attempt attempt);
  // One step of a wait for `events` on the socket (at most a quarter
  // second), after the checks of the time-outs and the wait rule (`watch`);
  // false when the wait must end (the error is then in waitError_).
  bool waitForSocket(const std::string& step, short events, WaitWatch& watch, double& windowStart,
                     uint64_t& windowBytes);
  // Closes the handle unless the session has ended (then it goes with
  // the session).
  void closeHandle(LIBSSH2_SFTP_HANDLE* handle, const char* what);
  // Remembers that the server answers reads with fewer bytes than asked:
  // the session's reads then keep one request in flight.
  void noteShortAnswers(const std::string& path);
  // Makes the handle read on from `offset`, with no request in flight.
  static void restartReadAt(LIBSSH2_SFTP_HANDLE* handle, uint64_t offset);
  // libssh2's text of the session's last error.
  std::string lastLibraryMessage() const;
  // Ends the session for `why`: every later step fails at once with it.
  void endSession(Error why);
  bool ended() const { return ended_.has_value(); }

  // One public operation (or the connect, or the end): its receive
  // allowance starts at `allowance` and grows with its requests.
  class Operation {
   public:
    explicit Operation(SFTPServer& server, uint64_t allowance = 0);
    ~Operation();

   private:
    SFTPServer& server_;
  };

  friend struct SFTPTransport;
  ssize_t receive(int socket, void* buffer, size_t length, int flags);
  ssize_t send(int socket, const void* buffer, size_t length, int flags);
  void keyboardInteractiveRound();

  std::optional<ItemsByName> doItemsByNameInDirectory(const std::string& path, Error* error);
  bool doCreateDirectory(const std::string& path, Error* error);
  // After a plain failure (status 4) to open or read `path`: -2 when
  // nothing is there, -1 "failed to read %@ because it's a directory" for a
  // folder (true); false when neither explains the failure.
  bool explainReadFailure(const std::string& path, Error* error);
  // The error of a failed read of `path`, explained where possible.
  Error readFailure(const std::string& path);
  // The most bytes a whole-file read may take, as over HTTP: the bound of
  // the calling thread's ResponseBodyLimitScope (what the caller knows the
  // file may hold), else HTTPConnection::kDefaultMaxResponseBodySize;
  // narrowed to the size a listing gave the item, if any (never below
  // HTTPConnection::kMaxSmallResponseBodySize).
  static uint64_t wholeFileReadBound(const Item* fileItem);
  std::optional<Data> doContentsOfRange(const ByteRange& range, uint64_t wholeFileBound,
                                        const std::string& path, DataTransferDelegate* dtd,
                                        Error* error);
  bool doCreateFileWithData(const Data& data, const std::string& path, DataTransferDelegate* dtd,
                            Error* error);
  std::optional<bool> doFileExistsAtPath(const std::string& path, bool* isDirectory,
                                         uint64_t* dataSize, std::optional<Date>* lastModifiedDate,
                                         Error* error);

  const int port_;
  const std::string username_;
  const std::optional<std::string> password_;
  const std::optional<std::string> privateKeyPath_;
  const std::optional<std::string> passphrase_;
  const std::string hostname_;
  int sock_ = -1;
  const double timeoutSeconds_;
  // Seconds on the steady clock by which the connect must end (0: none).
  double connectDeadline_ = 0;
  // The session is ending in order (the server's end of the channel is
  // then expected).
  bool closing_ = false;
  // Bytes received and sent; what the operation under way may receive
  // (for good, and while reads are in flight) and where it began; what
  // earlier operations received beyond theirs.
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
  uint64_t operationStart_ = 0;
  uint64_t operationAllowance_ = 0;
  uint64_t inFlightAllowance_ = 0;
  uint64_t excess_ = 0;
  int keyboardInteractiveRounds_ = 0;
  // The server has answered a read with fewer bytes than asked, short of
  // the end (see the read).
  bool answersShort_ = false;
  // While the handshake runs, its first bytes received are kept, so a
  // failure can name the algorithms the server offers.
  bool capturingHandshake_ = false;
  std::string handshakeBytes_;
  std::optional<Error> ended_;
  Error waitError_;
  // The last step ended on the library's own limit for one reply.
  bool libraryReplyTimedOut_ = false;
  // The blocks libssh2 holds of the session's allocator (see
  // SFTPTransport).
  std::unordered_set<void*> libraryBlocks_;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_SFTP* sftp_ = nullptr;
  std::mutex lock_;  // "SFTP Server lock"
};
