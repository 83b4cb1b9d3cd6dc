#pragma once
// The name a program has of its own, fixed in the build: "kiv_updater",
// "kiv_mover", "retriever", each tool its own. Its system-log records are
// tagged with it (SystemLog) and its log folder and log files are named
// after it (VTLog). Argument 0 and the running file's name are never used
// for this: both are the caller's to choose (a link, a renamed or removed
// file, exec with any argument 0), and a set-user-ID run would otherwise
// log as, and into the folder of, whatever its caller names.
//
// Each program sets its name first thing in main, before anything logs.
// Thread-safe to read once set; set it before other threads start.
class ProgramName {
 public:
  ProgramName() = delete;

  // The name that a program without a name of its own (a test program) has.
  static constexpr const char* kUnnamed = "kiv";

  // `name` must have static storage (a string literal): the system log keeps
  // the pointer.
  static void set(const char* name);
  // The name set, or kUnnamed.
  static const char* get();
};
