#pragma once
// The kernel's table of mounted file systems, as /proc/self/mountinfo gives
// it (one line per mount: ids, device, root, mount point, options, optional
// fields, "-", type, source, super-block options). Reading it never waits for
// a file system that does not answer.
//
// Mount points and sources are unescaped (the kernel writes space, tab, line
// feed and backslash as \040, \011, \012 and \134). Lines that do not have
// the kernel's shape are skipped. Thread-safe; no state.
#include <optional>
#include <string>
#include <vector>

struct MountEntry {
  std::string device;        // the mounted device's "major:minor"
  std::string mountPoint;
  std::string source;        // the mounted-from name, e.g. "/dev/sda1", "server:/export"
  std::string fsType;        // e.g. "ext4", "nfs4", "fuse.sshfs"
  std::string mountOptions;  // per-mount options, e.g. "rw,relatime"
  std::string superOptions;  // per-file-system options, e.g. "rw,user_id=1000"
};

class MountInfo {
 public:
  static constexpr const char* kDefaultPath = "/proc/self/mountinfo";

  MountInfo() = delete;

  // The entries of the file at `path`, in the kernel's order (later mounts
  // on the same mount point come later), or nothing with `errnoOut` set.
  static std::optional<std::vector<MountEntry>> read(const std::string& path, int* errnoOut);
  static std::vector<MountEntry> parse(const std::string& text);
  // The value of "key=value" in a comma-separated option list.
  static std::optional<std::string> option(const std::string& options, const std::string& key);
  // The file-system label of a block device source, from the links that
  // udev keeps in `byLabelFolder` (names with "\xHH" escapes); nothing when
  // the source is not a device or has no label.
  static std::optional<std::string> labelForSource(
      const std::string& source, const std::string& byLabelFolder = "/dev/disk/by-label");
};
