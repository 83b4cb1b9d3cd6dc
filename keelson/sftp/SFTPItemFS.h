#pragma once
// The storage adapter of SFTP targets (target type 1): paths at the target
// are absolute paths on the server. The adapter holds at most one SFTPServer
// session at a time, made on first use and kept while it works.
//
// Every operation that reaches the server runs one loop: connect when there
// is no session, call the session once, and on a transient failure ask the
// TargetConnectionDelegate; yes drops the session and starts over at once,
// no (or no delegate) returns the error. Connecting has its own retry: after
// a transient failure that the delegate lets retry, it pauses 0.5 s, then
// 1.5 times longer each time up to 5 s, and gives up with -37 once more than
// 60 s have passed since the first attempt; each attempt (TCP connect,
// handshake, authentication and SFTP start) is bounded by what is left of
// those 60 s. While an operation or a connect runs, the delegate is the
// sessions' WaitScope: its cancel ends waits, and long waits ask it.
//
// An operation's retries keep the bound the HTTP clients keep
// (RequestRetryLimit, measured on the adapter's clock): once its transient
// failures, reconnects included, have gone on for as long as the bound (or
// nothing has come from the target for that long, TargetFailureStreak), it
// ends with its last error (a connect that it ends, with -37), and no pause
// lasts past the bound. A successful operation, and the data of reads and
// listings as they come, count as the target answering.
//
// Files are written to "<endpoint path>/temp/<random UUID>" ("/temp" for a
// root endpoint) and renamed over their path after the old entry there (a
// file, or an empty folder) is removed, so a reader sees the old file, no
// file, or the complete new one. The server creates files 0600 and folders
// 0700.
//
// Flags: removes folders one by one; path-based; unique names. The
// description is the endpoint URL without any password in it.
//
// Errors: "SFTPItemFSErrorDomain" -37 (gave up connecting; the last connect
// error under "NSUnderlyingError") and -1 ("removeItemById not
// implemented"); everything else comes from the session or the delegate
// unchanged (a changed host key is SFTPServer's -30).
//
// Threads: one instance serves one thread, except that removeFileItem() may
// run on several threads at once (the parallel file deleter): the session
// pointer is guarded by "SFTPItemFS session lock", held only to take, make
// or drop the session, and the session serialises its own calls.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keelson/itemfs/ItemFS.h"
#include "keelson/sftp/SFTPServer.h"
#include "keelson/shared/URL.h"

class RequestRetryLimit;
class Target;

class SFTPItemFS : public ItemFS {
 public:
  static constexpr const char* kErrorDomain = "SFTPItemFSErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  static constexpr int64_t kErrorGaveUpConnecting = -37;
  // The connect retry: first pause, growth, longest pause, time limit.
  static constexpr double kFirstRetryPause = 0.5;
  static constexpr double kRetryPauseGrowth = 1.5;
  static constexpr double kLongestRetryPause = 5.0;
  static constexpr double kConnectTimeLimit = 60.0;

  // What the connect retry measures and pauses with; tests give their own.
  class Clock {
   public:
    virtual ~Clock() = default;
    // Seconds on a clock that only moves forward.
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
    // The steady clock and a real pause of the calling thread.
    static std::shared_ptr<Clock> systemClock();
  };

  // Reads the target's secret (failure: null with that error): when a file
  // exists at the absolute path it names, as the real user sees it, the
  // secret is that private-key file, otherwise the password. Reads the pass
  // phrase: none stored (-2) means no pass phrase; any other failure is
  // returned. Connects to nothing.
  static std::unique_ptr<SFTPItemFS> createWithTarget(const Target& target, Error* error);

  // Keeps the four values; connects to nothing. `clock` null: the system
  // clock.
  SFTPItemFS(URL url, std::optional<std::string> password,
             std::optional<std::string> privateKeyPath, std::optional<std::string> passphrase,
             std::shared_ptr<Clock> clock = nullptr);
  SFTPItemFS(const SFTPItemFS&) = delete;
  SFTPItemFS& operator=(const SFTPItemFS&) = delete;

  const URL& url() const { return url_; }
  const std::string& tempDir() const { return tempDir_; }
  const std::optional<std::string>& privateKeyPath() const { return privateKeyPath_; }
  bool hasPassword() const { return password_.has_value(); }

  // Makes sure there is a session (with `updateFingerprint`, always a new
  // one that stores the server's present host key first), retrying as
  // described above.
  bool connectWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, bool updateFingerprint,
                                           Error* error);
  // Drops the session.
  void disconnect();

  std::string itemFSDescription() const override { return description_; }
  bool canRemoveDirectoriesAtomically() const override { return false; }
  bool usesFolderIds() const override { return false; }
  bool enforcesUniqueFilenames() const override { return true; }

  std::optional<Item> rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                    Error* error) override;
  // A missing or unreadable folder lists as empty.
  std::optional<ItemsByName> itemsByNameInDirectoryItem(const Item* directoryItem,
                                                        const std::string& path,
                                                        TargetConnectionDelegate* tcd,
                                                        bool* duplicatesWereMerged,
                                                        Error* error) override;
  // Creates missing folders above it; an existing folder is success.
  std::optional<Item> createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                              const std::string& itemPath,
                                              TargetConnectionDelegate* tcd, Error* error) override;
  // The folder must be empty.
  bool removeDirectoryItem(const Item& directoryItem, const Item* inDirectoryItem,
                           const std::string& itemPath, TargetConnectionDelegate* tcd,
                           Error* error) override;
  std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem,
                                      const std::string& itemPath, DataTransferDelegate* dtd,
                                      TargetConnectionDelegate* tcd, Error* error) override;
  // Returns name, size, the time of the write and "md5:" with the lowercase
  // hex MD5 of the data.
  std::optional<Item> createFileWithData(const Data& data, const std::string& name,
                                         const Item* inDirectoryItem, const Item* existingItem,
                                         const std::string& itemPath, DataTransferDelegate* dtd,
                                         TargetConnectionDelegate* tcd, Error* error) override;
  bool moveItem(const Item& item, const std::string& toNewName, const Item* fromDirectoryItem,
                const std::string& fromDirectory, const Item* toDirectoryItem,
                const std::string& toDirectory, TargetConnectionDelegate* tcd,
                Error* error) override;
  // An absent file counts as removed.
  bool removeFileItem(const Item& fileItem, const std::string& itemPath,
                      TargetConnectionDelegate* tcd, Error* error) override;
  // Always INT64_MAX.
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error) override;
  // Connects anew and stores the server's present host key.
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                     Error* error) override;
  std::optional<bool> isObjectRestoredAtPath(const std::string& path,
                                             TargetConnectionDelegate* tcd, Error* error) override;
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd,
                           Error* error) override;
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd,
                      Error* error) override;

 private:
  using Operation = std::function<bool(SFTPServer& server, Error* error)>;

  // The operation loop.
  bool run(TargetConnectionDelegate* tcd, Error* error, const Operation& operation);
  // The session to use, connecting with the retry when there is none;
  // `limit` is the bound of the operation the connect serves.
  std::shared_ptr<SFTPServer> session(TargetConnectionDelegate* tcd, bool updateFingerprint,
                                      RequestRetryLimit& limit, Error* error);
  // One connect attempt, bounded by `connectSeconds`.
  std::shared_ptr<SFTPServer> connect(bool updateFingerprint, double connectSeconds, Error* error);
  // Drops `failed` unless another thread has replaced it meanwhile.
  void disconnect(const std::shared_ptr<SFTPServer>& failed);
  // Pauses for `sleepTime`, cut to what is left of `limit`, and lets it
  // grow.
  void sleepBeforeRetry(double& sleepTime, const RequestRetryLimit& limit);
  bool writeDataAtomically(SFTPServer& server, const Data& data, const std::string& path,
                           DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error);
  bool ensureTempDirExists(SFTPServer& server, TargetConnectionDelegate* tcd, Error* error);

  const URL url_;
  const std::string description_;
  const std::string tempDir_;
  const std::optional<std::string> password_;
  const std::optional<std::string> privateKeyPath_;
  const std::optional<std::string> passphrase_;
  const std::shared_ptr<Clock> clock_;
  std::mutex sessionLock_;  // "SFTPItemFS session lock": guards sftpServer_
  std::shared_ptr<SFTPServer> sftpServer_;
  std::atomic<bool> tempDirExists_{false};
};
