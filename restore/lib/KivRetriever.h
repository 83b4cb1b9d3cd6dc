#pragma once
// The process frame of `retriever`: the only object that touches the parent
// pipes. Constructing it runs the whole program: in a set-user-ID run (real
// uid not 0, effective uid 0) giving up root for the real user before
// anything else (so no log folder or file is ever made as root; a run that
// cannot give it up ends with status 1 and one system-log line), the parent
// check, the process id, the parameter record, the restore (through
// Retriever, which reports back through the RetrieverDelegate operations
// below), and the closing message 7. Pipe failures and a vanished parent
// end the process with status 1 from inside, from whichever thread meets
// them: with _exit, once every temporary file is removed (exitNow);
// otherwise the constructor returns and the caller exits with status 0.
// An exception that escapes the work after root is given up is a start-up
// or restore failure like any other: message 6 with its cause, then 7.
//
// Messages 1 to 6 may come from several threads, but only through
// RetrieverDelegateMux, which holds one lock across each call; this class
// adds no locking of its own.
//
// A status (message 1), an error text (message 4) and an error's
// description (message 6) may carry what a server sent: each goes on the
// pipe as textExcerpt() of it, at most kMaxTextExcerptBytes.
#include <sys/types.h>

#include <memory>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "restore/lib/RetrieverDelegate.h"

class KivRetriever : public RetrieverDelegate {
 public:
  static const char* errorDomain();

  // Standard input and output are the pipes.
  KivRetriever();
  KivRetriever(const KivRetriever&) = delete;
  KivRetriever& operator=(const KivRetriever&) = delete;

  bool retrieverMessageDidChange(const std::optional<std::string>& message) override;
  bool retrieverFileBytesRestoredDidChange(uint64_t bytes) override;
  bool retrieverTotalFileBytesToRestoreDidChange(uint64_t bytes) override;
  bool retrieverErrorMessage(const std::optional<std::string>& message,
                             const std::optional<std::string>& path) override;
  bool retrieverDidSucceed() override;
  bool retrieverDidFail(const Error* error) override;
  // Message 2 is written and flushed at once; its answer is read when asked.
  bool canAnswerLater() const override { return true; }
  void sendFileBytesRestored(uint64_t bytes) override;
  bool readAnswer() override { return readResponse(); }

 private:
  void run();
  bool run(Error* error);
  // Exits with status 1 when the parent process id has changed.
  void checkForParentProcess();
  // Reads one answer and applies its log level; returns the cancel flag.
  // Exits with status 1 when the answer cannot be read.
  bool readResponse();
  [[noreturn]] void logAndExit(const Error& error);
  // Ends the process at once with `status`, from any thread, leaving no
  // temporary file behind.
  [[noreturn]] static void exitNow(int status);
  // Flushes the message built so far, then reads the answer.
  bool finishMessage(bool written, const Error& error);

  std::shared_ptr<BufferedInputStream> bis_;
  std::unique_ptr<BufferedOutputStream> bos_;
  const pid_t ppid_;
};
