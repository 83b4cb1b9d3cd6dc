#pragma once
// Runs `retriever` the way the desktop application does: lays out a bundle
// "<tmp>/Kiv.app/Contents/{MacOS/Kiv,Resources/retriever}" with real copies
// of the fake parent and of the freshly built retriever, starts the parent
// with a script, and parses its transcript.
#include <optional>
#include <string>
#include <vector>

struct RetrieverMessage {
  int type = 0;
  // Payload fields as the parent printed them: strings quoted (or "null"),
  // numbers as text.
  std::vector<std::string> fields;
  // The first field with its quotes removed (empty for null).
  std::string text() const;
};

struct RetrieverRun {
  std::vector<std::string> transcript;  // every line the parent printed
  std::vector<RetrieverMessage> messages;
  int exitStatus = -1;                  // retriever's, -1 when unknown
  bool timedOut = false;
  bool pidWritten = false;
  std::string stderrText;               // retriever's standard error (its log lines)
  // Retriever's peak resident size in KiB, from its wait (by the parent, or
  // here when the parent vanished first); none when unknown (a time-out).
  std::optional<long> peakResidentKiB;

  std::vector<int> types() const;
  const RetrieverMessage* first(int type) const;
  std::string describe() const;         // the transcript, for failure output
};

struct RetrieverScript {
  std::string recordPath;      // empty: close stdin after the pid
  int cancelAt = -1;
  int cancelType = -1;
  // Non-empty: cancel from the first message 1 whose text starts with it.
  std::string cancelText;
  // With cancelText: cancel from the N-th such message on.
  int cancelTextCount = 1;
  int logLevel = 3;
  int closeStdinAt = -1;
  int closeStdoutAfter = -1;
  int vanishAt = -1;
  // Kills retriever (SIGKILL) at this message, unanswered.
  int killAt = -1;
  int timeoutSeconds = 60;
  std::vector<std::string> extraEnv;  // "NAME=value" added to the environment
  // Limits retriever starts with (the parent keeps its own): RLIMIT_NPROC
  // and RLIMIT_AS, soft and hard; -1: unchanged.
  long long processLimit = -1;
  long long addressSpaceLimit = -1;
  // A program and its arguments that start the parent (for example
  // setpriv, to run it as another user); empty: the parent is run directly.
  std::vector<std::string> wrapper;
};

class RetrieverBundle {
 public:
  // Makes the bundle in a new temporary folder (removed by the destructor).
  RetrieverBundle();
  ~RetrieverBundle();
  RetrieverBundle(const RetrieverBundle&) = delete;
  RetrieverBundle& operator=(const RetrieverBundle&) = delete;

  const std::string& root() const { return root_; }
  std::string parentPath() const { return root_ + "/Kiv.app/Contents/MacOS/Kiv"; }
  std::string retrieverPath() const { return root_ + "/Kiv.app/Contents/Resources/retriever"; }

  // Runs the parent from the bundle.
  RetrieverRun run(const RetrieverScript& script) const;
  // Runs a parent that lives outside the bundle against the bundle's
  // retriever (the wrong-parent case).
  RetrieverRun runWithParent(const std::string& parentExe, const RetrieverScript& script) const;

 private:
  std::string root_;
};
