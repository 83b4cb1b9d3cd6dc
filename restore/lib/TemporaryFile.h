#pragma once
// The file a restored file's data are written to before it takes its name:
// ".kiv-restore-<16 hex digits>" in the same held folder, created new
// (O_CREAT|O_EXCL|O_NOFOLLOW) with mode 0600, so that its bytes are never
// readable by anyone else while they are written, and renamed over the
// final name only once whole (an older copy there stays intact until then).
//
// Every temporary file of the process is known to one registry, so that no
// exit path leaves one behind: the destructor removes a file that was not
// moved into place, and removeAllBeforeExit removes all that exist when the
// process must end at once (a vanished parent, a broken pipe), from
// whichever thread notices it. Creation, the move into place and removal
// run under the registry's lock ("TemporaryFile lock"), held shared by them
// (so that workers create and move their files at the same time) and
// exclusively by removeAllBeforeExit and, for each leftover it removes, by
// removeLeftovers; it is held only for those calls and never while another
// lock is taken.
//
// An object is used by one thread; the registry by all.
#include <memory>
#include <string>

#include "keelson/platform/NoFollowPath.h"
#include "keelson/shared/Error.h"

class TemporaryFile {
 public:
  static constexpr const char* kNamePrefix = ".kiv-restore-";

  // A new temporary file in `folder`, open for writing; null with the errno
  // value in `*err`.
  static std::unique_ptr<TemporaryFile> create(std::shared_ptr<const NoFollowPath> folder, int* err);
  // The same for a restored file shown as `path`, with a second descriptor
  // of it in `*metadataEntry`, so that the metadata can be set after the
  // writing descriptor is closed (and its error seen). A failure is logged
  // and is a "UnixErrorDomain" error "failed to open %@: %s".
  static std::unique_ptr<TemporaryFile> createWithMetadataEntry(std::shared_ptr<const NoFollowPath> folder,
                                                                const std::string& path,
                                                                std::shared_ptr<NoFollowPath>* metadataEntry,
                                                                Error* error);
  // Removes the file unless it was moved into place, and closes it.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // The descriptor for writing; -1 once closed.
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes the descriptor now (the file itself stays in the registry until
  // it is moved or removed): 0, or the errno value of a close that failed,
  // which means the data may not have been written.
  int closeDescriptor();
  // Renames the file to `finalName` in its folder (replacing what is there);
  // 0 or the errno value. After success the file is no longer temporary.
  int moveTo(const std::string& finalName);

  // Whether `name` is exactly a temporary file's name: kNamePrefix and 16
  // lowercase hexadecimal digits.
  static bool isTemporaryName(const char* name);
  // Removes from `folder` (shown as `path`) the regular files with a
  // temporary file's name that an earlier run left there when it ended
  // mid-file. A link, a folder or any other entry with such a name, and a
  // name that only looks alike, stay; so does every temporary file of this
  // process. Failures are logged and change nothing else. Called for a
  // folder before the restore writes into it.
  static void removeLeftovers(const NoFollowPath& folder, const std::string& path);

  // Removes every temporary file that still exists and keeps the registry
  // locked, so that no new one can appear: for the moment just before the
  // process ends with _exit.
  static void removeAllBeforeExit();

 private:
  TemporaryFile(std::shared_ptr<const NoFollowPath> folder, int fd, std::string name);

  const std::shared_ptr<const NoFollowPath> folder_;
  int fd_;
  const std::string name_;
  bool registered_ = true;
};
