#pragma once
// The system log: a few messages are written there directly, outside the log
// file (log-file set-up problems, start and end lines of the programs).
// Messages go to syslog(3) at LOG_NOTICE, tagged with the program's own
// name (ProgramName, never argument 0), each as one line: control
// characters in it are written escaped (logLineText).
//
// Thread-safe. Secrets must never be passed here.
#include <functional>
#include <string>

class SystemLog {
 public:
  SystemLog() = delete;

  // Writes one message (sent as data, never as a format).
  static void write(const std::string& message);

  // Test seam: while an observer is set, messages go to it, escaped as the
  // system log gets them, instead of the system log. Null restores the
  // system log.
  static void setObserverForTesting(std::function<void(const std::string&)> observer);
};
