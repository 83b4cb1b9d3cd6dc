#pragma once
// The attached disk images.
//
// Linux stand-in: the attached images are the loop devices that have a
// backing file, read from sysfs (/sys/block/loopN/loop/backing_file, in
// device-number order); an image's entities are the whole device and its
// partitions (/sys/block/loopN/loopNpM), and an entity's mount point is the
// first entry of the mount table (/proc/self/mountinfo) for its device
// number. The image path is the backing file as the kernel names it (with
// " (deleted)" appended by the kernel when the file was removed).
//
// hdiutilOutput is the raw listing of the system's loop tool,
// "losetup --json --list", run from its fixed path with a fixed argument
// list and environment (no shell, no PATH lookup).
//
// Errors: "HDIUtilErrorDomain" -1: "popen failed" when the tool cannot be
// started; "losetup exited with status %d" (a signal counts as 128 plus its
// number); "failed to wait for losetup: %s" when its exit status cannot be
// had; "failed to read %@: %s" when sysfs, the mount table or the
// tool's output cannot be read. A listing cut short by a read error is that
// error, never a shorter listing. Class operations only; no state;
// any thread. Each call blocks until it has its answer.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/HDImage.h"

class HDIUtil {
 public:
  static constexpr const char* kErrorDomain = "HDIUtilErrorDomain";
  static constexpr const char* kSysBlockPath = "/sys/block";

  HDIUtil() = delete;

  static std::string errorDomain() { return kErrorDomain; }

  static std::optional<std::vector<HDImage>> HDImages(Error* error);
  // The same from a sysfs block folder and a mount table of the kernel's
  // forms at other paths (tests).
  static std::optional<std::vector<HDImage>> HDImages(const std::string& sysBlockPath,
                                                      const std::string& mountInfoPath, Error* error);
  // Mount point -> image path, for the images that have both.
  static std::optional<std::map<std::string, std::string>> diskImagePathsByMountPoint(Error* error);
  static std::optional<Data> hdiutilOutput(Error* error);
  // The same with the listing tool at another path (tests).
  static std::optional<Data> hdiutilOutput(const std::string& toolPath, Error* error);
  // Every byte from `fd` up to its end; a read error fails with "failed to
  // read 'losetup --json --list' output: %s" and nothing read before it is
  // returned.
  static std::optional<Data> readToolOutput(int fd, Error* error);
};
