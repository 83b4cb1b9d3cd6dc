/*
 * Carries out storage operations on an SFTP server over one shared session that is made on demand
 * and replaced after transient failures. Each operation that needs the server is handed as a
 * callback to run(), which gets a session from session() and decides whether a failure ends the
 * work or starts it again. session() in turn repeats connect(), with pauses between attempts,
 * until one works or a limit is reached. File writes add a second layer inside the callback:
 * upload under a temporary name, clear the final path, rename. The session pointer is the state
 * the threads share, guarded by sessionLock_, while a shared_ptr held by the running operation
 * keeps its session alive after another thread drops it.
 */
#include "keelson/sftp/SFTPItemFS.h"

#include <chrono>
#include <thread>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/http/TargetFailureStreak.h"
#include "keelson/sftp/PrivateKeyFile.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/targets/Target.h"

namespace {

constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

class SystemClock : public SFTPItemFS::Clock {
 public:
  // Counts from an arbitrary starting point, so only differences between two values mean anything.
  // Changes to the wall clock don't disturb the time limits.
  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// Avoids a double slash: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string tempDirForEndpointPath(const std::string& endpointPath) {
  const std::string path = stringByDeletingTrailingSlash(endpointPath);
  // A root path is replaced by an empty string so that the result is "/temp" and not "//temp";
  // "/backups/" gives "/backups/temp".
  return (path == "/" ? std::string() : path) + "/temp";
}

std::string lastPathComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The endpoint text as it may appear in logs and messages: a password
// written into the URL's user part is left out.
std::string descriptionOfEndpoint(const URL& url) {
  const std::string& text = url.absoluteString();
  if (!url.password()) return text;
  size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return text;
  size_t authorityStart = schemeEnd + 3;
  size_t at = text.find('@', authorityStart);
  size_t colon = text.find(':', authorityStart);
  // A first colon behind the at sign belongs to the host part, as in "ann@host:22", so there is
  // nothing to cut between user and host.
  if (at == std::string::npos || colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon) + text.substr(at);
}

}  // namespace

std::shared_ptr<SFTPItemFS::Clock> SFTPItemFS::Clock::systemClock() {
  // A function-local static is built once, even when several threads arrive together, and is then
  // shared by the adapters that were given no clock.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::unique_ptr<SFTPItemFS> SFTPItemFS::createWithTarget(const Target& target, Error* error) {
  std::optional<std::string> secret = target.secret(error);
  if (!secret) return nullptr;
  std::optional<std::string> password;
  std::optional<std::string> privateKeyPath;
  // Existence alone decides. A key file that exists but can't be read is still passed on as a
  // path, so its name is never tried as a password.
  if (PrivateKeyFile::existsForRealUser(*secret)) {
    privateKeyPath = std::move(*secret);
  } else {
    password = std::move(*secret);
  }
  // Kept apart from the caller's error because a pass phrase that isn't stored is a normal case
  // and must not look like a failure.
  Error passphraseError;
  std::optional<std::string> passphrase = target.passphrase(&passphraseError);
  if (!passphrase && passphraseError.code() != kErrorNotFound) {
    setError(error, std::move(passphraseError));
    return nullptr;
  }
  return std::make_unique<SFTPItemFS>(target.endpoint(), std::move(password),
                                      std::move(privateKeyPath), std::move(passphrase));
}

// Members are initialised in the order the class declares them. url_ has to stay ahead of
// description_ and tempDir_, which read the member because the parameter has already been moved
// from.
SFTPItemFS::SFTPItemFS(URL url, std::optional<std::string> password,
                       std::optional<std::string> privateKeyPath,
                       std::optional<std::string> passphrase, std::shared_ptr<Clock> clock)
    : url_(std::move(url)),
      description_(descriptionOfEndpoint(url_)),
      tempDir_(tempDirForEndpointPath(url_.path())),
      password_(std::move(password)),
      privateKeyPath_(std::move(privateKeyPath)),
      passphrase_(std::move(passphrase)),
      clock_(clock ? std::move(clock) : Clock::systemClock()) {
  // The library is set up here, on the thread that makes the first adapter,
  // before any session of any thread.
  SFTPServer::initializeLibrary();
}

// --- Sessions ---

std::shared_ptr<SFTPServer> SFTPItemFS::connect(bool updateFingerprint, double connectSeconds, Error* error) {
  // Held through the whole connect, so threads that arrive together don't open a session each: the
  // later ones wait here and then take the one just made.
  std::lock_guard<std::mutex> guard(sessionLock_);
  if (updateFingerprint) {
    // The present session goes first, so a failed fingerprint update leaves the adapter with none
    // and the next operation connects again.
    sftpServer_.reset();
  } else if (sftpServer_) {
    return sftpServer_;
  }
  std::unique_ptr<SFTPServer> server =
      SFTPServer::create(url_, password_, privateKeyPath_, passphrase_, updateFingerprint, error, connectSeconds);
  if (!server) return nullptr;
  sftpServer_ = std::move(server);
  return sftpServer_;
}

void SFTPItemFS::disconnect() {
  std::shared_ptr<SFTPServer> dropped;
  {
    std::lock_guard<std::mutex> guard(sessionLock_);
    dropped = std::move(sftpServer_);
  }
  // The session closes outside the lock, when its last user lets go.
}

void SFTPItemFS::disconnect(const std::shared_ptr<SFTPServer>& failed) {
  std::shared_ptr<SFTPServer> dropped;
  {
    std::lock_guard<std::mutex> guard(sessionLock_);
    // When two threads fail on the same session, the first one empties the pointer. The second
    // then finds null or a newer session, which doesn't match, and leaves it alone.
    if (sftpServer_ == failed) dropped = std::move(sftpServer_);
  }
}

void SFTPItemFS::sleepBeforeRetry(double& sleepTime, const RequestRetryLimit& limit) {
  // No pause lasts past the retry bound.
  const double pause = limit.pauseWithinBound(sleepTime);
  VTLogDebugObj(this, "sleeping for %0.1f seconds", pause);
  clock_->sleep(pause);
  // Grows from the uncut value, not from the pause actually taken. The full series is 0.5, 0.75,
  // 1.125, about 1.69, 2.53 and 3.80, then 5 from there on, since 3.80 times 1.5 would be about
  // 5.70.
  sleepTime = std::min(kLongestRetryPause, sleepTime * kRetryPauseGrowth);
}

std::shared_ptr<SFTPServer> SFTPItemFS::session(TargetConnectionDelegate* tcd, bool updateFingerprint,
                                                RequestRetryLimit& limit, Error* error) {
  // Needed here as well as in run(), because connectWithTargetConnectionDelegate() comes to this
  // loop directly.
  SFTPServer::WaitScope scope(tcd);
  double sleepTime = kFirstRetryPause;
  // Taken once before the loop, so attempts and pauses both use up the same 60 seconds. After 20
  // seconds the next attempt is given 40.
  const double start = clock_->now();
  for (;;) {
    Error connectError;
    // Each attempt has what is left of the connect time limit.
    const double left = kConnectTimeLimit - (clock_->now() - start);
    std::shared_ptr<SFTPServer> server = connect(updateFingerprint, left, &connectError);
    if (server) return server;
    // Without a delegate there is nobody to allow a retry, so the first failure is final.
    if (!tcd || !isTransientError(connectError)) {
      setError(error, std::move(connectError));
      return nullptr;
    }
    // The delegate gets a copy that it may replace. If it refuses, whatever is in the copy goes to
    // the caller, while connectError keeps the real cause for the messages below.
    Error slot = connectError;
    if (!tcd->targetConnectionShouldRetryOnTransientError(&slot)) {
      setError(error, std::move(slot));
      return nullptr;
    }
    // The connect limit, and the retry bound of the operation (its failures
    // and reconnects so far, and the target's streak), end the connects.
    const bool pastConnectLimit = clock_->now() - start > kConnectTimeLimit;
    // Once the connect limit has passed, the retry bound is no longer asked.
    if (pastConnectLimit || !limit.allowsRetry("connect to " + description_, connectError)) {
      VTLogError("giving up trying to connect to %@: %@", description_, connectError.description());
      // The text has to be taken before the next line moves connectError away.
      Error gaveUp(kErrorDomain, kErrorGaveUpConnecting, connectError.description());
      gaveUp.setEntry(kUnderlyingErrorKey, std::make_shared<const Error>(std::move(connectError)));
      setError(error, std::move(gaveUp));
      return nullptr;
    }
    VTLogDetail("SFTP error (retrying): %@", connectError);
    sleepBeforeRetry(sleepTime, limit);
  }
}

bool SFTPItemFS::connectWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                     bool updateFingerprint, Error* error) {
  // A connect outside an operation gets a fresh bound; inside run() the operation's own bound is
  // passed on instead.
  RequestRetryLimit limit([this] { return clock_->now(); });
  // Only the local reference is dropped here. The session stays in sftpServer_ for the next
  // operation.
  return session(tcd, updateFingerprint, limit, error) != nullptr;
}

// The operation may run several times, each time on a possibly different session, so it must be
// repeatable from its start and must overwrite any result it stored earlier.
bool SFTPItemFS::run(TargetConnectionDelegate* tcd, Error* error, const Operation& operation) {
  SFTPServer::WaitScope scope(tcd);
  // One bound for the operation's retries and its reconnects, measured on
  // the adapter's clock.
  RequestRetryLimit limit([this] { return clock_->now(); });
  for (;;) {
    // This reference keeps the session alive for the length of the call, even if another thread
    // drops it from the adapter. When a session exists already, this returns at once without a
    // connect.
    std::shared_ptr<SFTPServer> server = session(tcd, false, limit, error);
    if (!server) return false;
    // New for each round, so an old failure can't be taken for the present one.
    Error operationError;
    if (operation(*server, &operationError)) {
      // Tells the streak that the target has answered, since a streak of failures also counts
      // against the retry bound.
      TargetFailureStreak::noteData();
      return true;
    }
    if (!isTransientError(operationError) || !tcd) {
      setError(error, std::move(operationError));
      return false;
    }
    // The bound is asked before the delegate, the reverse of session(), so the delegate isn't
    // asked about a retry that can't take place.
    if (!limit.allowsRetry("SFTP operation on " + description_, operationError)) {
      setError(error, std::move(operationError));
      return false;
    }
    Error slot = operationError;
    if (!tcd->targetConnectionShouldRetryOnTransientError(&slot)) {
      setError(error, std::move(slot));
      return false;
    }
    VTLogDetail("SFTP error (retrying): %@", operationError);
    // The next round then has to connect. There is no pause here: pauses come only between failed
    // connects, inside session().
    disconnect(server);
  }
}

// --- ItemFS ---

std::optional<Item> SFTPItemFS::rootDirectoryItemWithTargetConnectionDelegate(
    TargetConnectionDelegate*, Error*) {
  // Built without asking the server, so success says nothing about whether the target can be
  // reached.
  Item root;
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

std::optional<ItemsByName> SFTPItemFS::itemsByNameInDirectoryItem(const Item* directoryItem,
                                                                  const std::string& path,
                                                                  TargetConnectionDelegate* tcd,
                                                                  bool* duplicatesWereMerged,
                                                                  Error* error) {
  // Set before the server is contacted, so the flag has a value on failure too. Names in a folder
  // are unique here and nothing is merged.
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  std::optional<ItemsByName> items;
  bool ok = run(tcd, error, [&](SFTPServer& server, Error* e) {
    // Each round replaces the whole result, so a listing is never put together from two attempts.
    items = server.itemsByNameInDirectoryItem(directoryItem, path, e);
    return items.has_value();
  });
  if (!ok) return std::nullopt;
  return items;
}

std::optional<Item> SFTPItemFS::createDirectoryWithName(const std::string& name, const Item*,
                                                        const std::string& itemPath,
                                                        TargetConnectionDelegate* tcd,
                                                        Error* error) {
  bool ok = run(tcd, error, [&](SFTPServer& server, Error* e) {
    return server.createDirectory(itemPath, e);
  });
  if (!ok) return std::nullopt;
  // Put together from the arguments after success; nothing is read back from the server.
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  return item;
}

bool SFTPItemFS::removeDirectoryItem(const Item&, const Item*, const std::string& itemPath,
                                     TargetConnectionDelegate* tcd, Error* error) {
  return run(tcd, error, [&](SFTPServer& server, Error* e) {
    return server.removeDirectoryAtPath(itemPath, e);
  });
}

std::optional<Data> SFTPItemFS::contentsOfRange(const ByteRange& range, const Item* fileItem,
                                                const std::string& itemPath,
                                                DataTransferDelegate* dtd,
                                                TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Data> data;
  bool ok = run(tcd, error, [&](SFTPServer& server, Error* e) {
    data = server.contentsOfRange(range, fileItem, itemPath, dtd, e);
    return data.has_value();
  });
  if (!ok) return std::nullopt;
  return data;
}

std::optional<Item> SFTPItemFS::createFileWithData(const Data& data, const std::string& name,
                                                   const Item*, const Item*,
                                                   const std::string& itemPath,
                                                   DataTransferDelegate* dtd,
                                                   TargetConnectionDelegate* tcd, Error* error) {
  bool ok = run(tcd, error, [&](SFTPServer& server, Error* e) {
    // The whole write is one operation. After a transient failure it starts over with a new
    // temporary name and a new look at the final path, so it copes with an old file that an
    // earlier round already removed.
    return writeDataAtomically(server, data, itemPath, dtd, tcd, e);
  });
  if (!ok) return std::nullopt;
  Item item;
  item.setName(name);
  item.setIsDirectory(false);
  // Size and checksum describe the bytes in memory, and the modification time is the local
  // clock's, not one reported by the server.
  item.setFileSize(data.size());
  item.setFileLastModified(Date::now());
  item.setChecksum("md5:" + MD5Hash::hashData(data));
  return item;
}

bool SFTPItemFS::moveItem(const Item& item, const std::string& toNewName, const Item*,
                          const std::string& fromDirectory, const Item*,
                          const std::string& toDirectory, TargetConnectionDelegate* tcd,
                          Error* error) {
  // The source name comes from the item, so the item must still carry the name it has on the
  // server.
  const std::string from = joinPath(fromDirectory, item.name());
  const std::string to = joinPath(toDirectory, toNewName);
  return run(tcd, error, [&](SFTPServer& server, Error* e) {
    return server.renameItemAtPath(from, to, e);
  });
}

bool SFTPItemFS::removeFileItem(const Item&, const std::string& itemPath,
                                TargetConnectionDelegate* tcd, Error* error) {
  return run(tcd, error, [&](SFTPServer& server, Error* e) {
    return server.removeFileAtPath(itemPath, e);
  });
}

std::optional<uint64_t> SFTPItemFS::freeBytesAtPath(const std::string& path,
                                                    TargetConnectionDelegate* tcd, Error* error) {
  std::optional<uint64_t> free;
  // Goes through the loop like the other operations, so it needs a working session and can fail
  // even though the number itself is fixed.
  bool ok = run(tcd, error, [&](SFTPServer& server, Error* e) {
    free = server.freeBytesAtPath(path, e);
    return free.has_value();
  });
  if (!ok) return std::nullopt;
  return free;
}

bool SFTPItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                               Error* error) {
  // The session made with the new host key stays in the adapter and serves the operations that
  // follow.
  return connectWithTargetConnectionDelegate(tcd, true, error);
}

std::optional<bool> SFTPItemFS::isObjectRestoredAtPath(const std::string&,
                                                       TargetConnectionDelegate*, Error*) {
  // Files on the server need no restoring before they are read, so the answer comes without a
  // connection.
  return true;
}

bool SFTPItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*,
                                     TargetConnectionDelegate*, Error*) {
  return true;
}

bool SFTPItemFS::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  // Items are addressed by path here, so an id can't be resolved and the call fails without
  // contacting the server.
  setError(error, Error(kErrorDomain, -1, "removeItemById not implemented"));
  return false;
}

// --- Atomic write ---

bool SFTPItemFS::ensureTempDirExists(SFTPServer& server, TargetConnectionDelegate* tcd,
                                     Error* error) {
  // Remembered for the life of the adapter, so that later writes skip the round trip. The flag is
  // set only after a success, so a failure is tried again by the next write.
  if (tempDirExists_) return true;
  Error createError;
  // The first call goes through run() and so has its own retries and may replace the adapter's
  // session. If it fails, one direct try follows on the session of the write, which the outer
  // run() still holds.
  if (createDirectoryWithName(lastPathComponent(tempDir_), nullptr, tempDir_, tcd, &createError) ||
      server.createDirectory(tempDir_, &createError)) {
    tempDirExists_ = true;
    return true;
  }
  VTLogError("error ensuring temp dir %@ exists: %@", tempDir_, createError);
  setError(error, std::move(createError));
  return false;
}

bool SFTPItemFS::writeDataAtomically(SFTPServer& server, const Data& data, const std::string& path,
                                     DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                     Error* error) {
  if (!ensureTempDirExists(server, tcd, error)) return false;

  bool isDirectory = false;
  Error existsError;
  // Asked before the upload, so that a failure here costs no transfer and leaves no temporary
  // file.
  std::optional<bool> exists = server.fileExistsAtPath(path, &isDirectory, nullptr, nullptr, &existsError);
  if (!exists) {
    VTLogError("error checking whether %@ exists: %@", path, existsError);
    setError(error, std::move(existsError));
    return false;
  }

  // A random name for each attempt keeps writes from colliding with each other or with a leftover
  // of an earlier attempt.
  const std::string tempPath = joinPath(tempDir_, stringWithRandomUUID());
  // Uses an error of its own and only logs it, so a failed cleanup can't replace the error that
  // ended the write.
  auto removeTempFile = [&] {
    Error removeError;
    if (!server.removeFileAtPath(tempPath, &removeError)) {
      VTLogDebugObj(this, "failed to delete temp file %@: %@", tempPath, removeError);
    }
  };
  Error writeError;
  if (!server.createFileWithData(data, tempPath, dtd, &writeError)) {
    VTLogError("error creating temp file %@: %@", tempPath, writeError);
    // A failed upload may have left part of the file behind, so the cleanup runs here too.
    removeTempFile();
    setError(error, std::move(writeError));
    return false;
  }
  // The old entry is touched only once the new data is complete on the server; up to this point a
  // failure leaves it as it was. Removing it frees the name for the rename.
  if (*exists) {
    Error removeError;
    if (isDirectory) {
      // A folder that still has entries makes this fail, and the write ends without replacing it.
      if (!server.removeDirectoryAtPath(path, &removeError)) {
        VTLogError("error removing existing directory %@: %@", path, removeError);
        removeTempFile();
        setError(error, std::move(removeError));
        return false;
      }
    } else if (!server.removeFileAtPath(path, &removeError)) {
      VTLogError("error removing existing file %@: %@", path, removeError);
      removeTempFile();
      setError(error, std::move(removeError));
      return false;
    }
  }
  Error renameError;
  // Only this step makes the data visible under its final path, already complete.
  if (!server.renameItemAtPath(tempPath, path, &renameError)) {
    VTLogError("error renaming %@ to %@: %@", tempPath, path, renameError);
    removeTempFile();
    setError(error, std::move(renameError));
    return false;
  }
  return true;
}
