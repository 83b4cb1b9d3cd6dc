#pragma once
// kiv_updater's command frame: the parent check, the command dispatch, the
// two permission commands with their framed result record, and the install
// of an update.
//
// The result record sent to the parent: Int32 process id, Boolean success,
// then an error record (NSErrorIO; one 0 byte when there is no error). It
// travels as one DataIO value, after which exactly one DataIO value is read
// back and ignored.
//
// An exception that escapes a command's work (memory that cannot be had
// among them) fails that command like any other failure, with "out of
// memory while <step>" (CaughtException): a permission command answers
// with it, an install logs "update failed: ..." with the installed bundle
// whole, the old one or the new one, and its folders removed.
//
// One thread. The "KivCommitter lock" is held around every exchange on the
// pipes so that a request and its reply are never interleaved.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class KivUpdater {
 public:
  static const char* errorDomain() { return "KivUpdaterErrorDomain"; }

  // `args` holds the command line from argument 1 on, so that args[0] is
  // the command itself. For "installupdate" args[1], args[2] and args[3]
  // are the user id, the group id and "YES" (open the application
  // afterwards) or anything else (open the agent); the caller has checked
  // that they are there and that both ids are ids (idArgument). An id that
  // is not becomes 0, as whom nothing is ever opened.
  KivUpdater(std::string command, std::vector<std::string> args);

  // A user or group id as the command line gives it: decimal digits only
  // (no sign, space or other character), at most 4294967294; nothing for
  // any other text, the empty one included. 4294967295 is no id: the calls
  // that set ids take it as "leave unchanged".
  static std::optional<uint32_t> idArgument(const std::string& text);
  KivUpdater(const KivUpdater&) = delete;
  KivUpdater& operator=(const KivUpdater&) = delete;

  // Parent check, then the command. Exits the process itself with status 2
  // for a wrong parent and 1 for an unknown command or a pipe failure.
  void execute();

  bool setStickyBitOnSelf(Error* error);
  bool clearStickyBitOnSelf(Error* error);
  // The install (see KivUpdaterInstall.cpp).
  bool update(Error* error);
  // Set-user-ID root on the helpers of the new bundle at `bundle` (staged,
  // before it is put in place): the three that always run as root, and
  // kivcommitter ("runAsRoot") and kiv_updater ("autoUpdate") as the
  // system's configuration file "/etc/kiv/app_config.plist" says
  // (RootOnlyFile rules; a missing or refused file sets neither).
  // `setUIDHelpers` gets the paths of those helpers below the bundle
  // ("Contents/Resources/retriever", ...), the bits the bundle must then
  // carry. Failures are only logged (the check of the bundle finds a
  // helper without its bit); always true.
  bool setStickyBits(const std::string& bundle, std::set<std::string>* setUIDHelpers, Error* error);
  // Opens the application (launchKivApp) or the agent after an install,
  // never as root: for uid 0 it only logs that the update was installed
  // and nothing was opened.
  bool openAfterInstall(Error* error);

  // One framed exchange under the lock; a failure ends the process through
  // logAndExitError. Returns a stream over the reply.
  std::unique_ptr<BufferedInputStream> sendToKivAgent(const Data& payload,
                                                     const std::string& messageType);
  [[noreturn]] void logAndExitError(const Error& error, const std::string& description);

  // The result record for the parent.
  static Data resultRecord(int32_t pid, bool success, const Error* error);

  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  bool launchKivApp() const { return launchKivApp_; }

 private:
  void sendResult(bool success, const Error* error, const std::string& messageType);
  // The install's steps (update() turns an exception into its failure).
  bool installUpdate(Error* error);

  std::shared_ptr<BufferedInputStream> pipeBIS_;
  std::unique_ptr<BufferedOutputStream> pipeBOS_;
  const int32_t ppid_;
  std::mutex lock_;  // "KivCommitter lock"
  const std::string command_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  bool launchKivApp_ = false;
  // The step under way, named in the error of an exception that ends it.
  const char* doing_ = "starting";
};
