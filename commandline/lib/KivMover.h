#pragma once
// kiv_mover: installs the application bundle it runs from into
// "/Applications/Kiv.app" and writes one unframed result record to its
// parent (the application of that bundle):
//
//   Int32 process id, Boolean success, String error domain (absent on
//   success), Int32 error code (its low 32 bits; 0 on success), String
//   error description (absent on success)
//
// so a successful run writes 11 bytes. Standard input is never read.
//
// Only a verified bundle is installed. The source bundle is opened once and
// must hold the very files its parent and kiv_mover run; it is measured
// (nothing is written to /Applications unless a copy fits there), copied
// from that descriptor into a private folder inside /Applications (holes of
// sparse files stay holes), given root ownership without group or other
// write bits and its five helpers' set-user-ID bits, and checked there: its
// code signature with exactly those bits, and a version not older than the
// installed one's (both plain dotted numbers,
// KivUpdate::compareWithInstalled). Only then does the run take the
// install lock (InstallLock), compare the versions once more (another run
// may have installed meanwhile), stop the application and the agent, and
// exchange the installed bundle with that copy in one step
// (BundleExchange), so that "/Applications/Kiv.app" is at every instant a
// whole, verified bundle, the old one or the new one; the previous bundle
// is removed from the staging folder afterwards. Each run first removes the private and staging
// folders that killed runs of the mover and the updater left
// (StagingFolder), and ends at once with the reason when its start was not
// clean (CleanStart::failure).
//
// An exception that escapes a step before the exchange (memory that cannot
// be had among them) fails the install like any other failure, with "out
// of memory while <step>" (CaughtException): the installed bundle stays as
// it was, the staging folder goes, and the record is written. After the
// exchange only the removal of the previous bundle is left, whose failure
// is only logged. A record that cannot be made for want of memory is written from
// fixed bytes (writeRecordWithoutMemory).
//
// One thread.
#include <cstdint>
#include <memory>
#include <string>

#include "commandline/lib/FileTree.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class StagingFolder;

class KivMover {
 public:
  static const char* errorDomain() { return "KivMoverErrorDomain"; }

  explicit KivMover(std::string sourceAppBundlePath);
  KivMover(const KivMover&) = delete;
  KivMover& operator=(const KivMover&) = delete;

  // move(), then the result record; pauses 2 seconds before returning.
  void execute();
  bool move(Error* error);

  static Data resultRecord(int32_t pid, bool success, const Error* error);
  // Writes the result record to `bos`, or straight to standard output
  // without one; a record that cannot be made for want of memory is
  // written from fixed bytes (a success, or the failure "UnixErrorDomain"
  // ENOMEM "out of memory"). A failed write is logged.
  static void writeRecord(BufferedOutputStream* bos, bool success, const Error* error) noexcept;

 private:
  // The checked copy of the open source bundle, in a new staging folder.
  bool stageVerifiedCopy(int source, const FileTree::CopyOptions& options, StagingFolder* staging, std::string* copy,
                         Error* error);
  bool checkNotOlderThanInstalled(const std::string& copy, Error* error);
  // Removes the previous bundle from the staging folder, then pauses; a
  // failure (an exception among them) is only logged.
  void removePrevious(const std::string& previous) noexcept;

  const std::string sourceAppBundlePath_;
  std::shared_ptr<BufferedInputStream> bis_;
  std::unique_ptr<BufferedOutputStream> bos_;
  const int32_t ppid_;
  // The step under way, named in the error of an exception that ends it.
  const char* doing_ = "starting the install";
};
