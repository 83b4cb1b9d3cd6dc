// The parent's answers (RetrieverResponse: Boolean cancel flag, UInt32 log
// level) as KivRetriever reads them from its standard input. Standard input
// becomes a pipe holding the input's whole answers and standard output
// /dev/null; KivRetriever then runs as under a wrong parent (message 6 and
// message 7, two answers) and each further answer is read by one of its
// messages 1 to 6. Every answer's cancel flag must come back as sent and its
// log level must be in force afterwards (off when outside 0 to 5).
//
// An input shorter than two answers is skipped: a short answer ends the
// process by design, which a fuzzer cannot tell from a crash.
#include <fcntl.h>
#include <unistd.h>

#include "keelson/platform/SystemLog.h"
#include "keelson/shared/VTLog.h"
#include "restore/lib/KivRetriever.h"
#include "support/FuzzSupport.h"

namespace {

constexpr size_t kAnswerLength = 5;
// What one pipe holds without a reader; the rest of an input is dropped.
constexpr size_t kMaxAnswers = 60000 / kAnswerLength;

// The process's own standard input and output, put back after each input.
int savedIn = -1;
int savedOut = -1;

int expectedLevel(uint32_t level) { return level <= 5 ? static_cast<int>(level) : 0; }

uint32_t levelAt(const uint8_t* answer) {
  return uint32_t{answer[1]} << 24 | uint32_t{answer[2]} << 16 | uint32_t{answer[3]} << 8 | answer[4];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Standard input and output must exist to be saved and put back (a run
  // without standard input has descriptor 0 closed).
  for (int fd : {0, 1}) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int devNull = open("/dev/null", O_RDWR);
      FUZZ_CHECK(devNull >= 0);
      if (devNull != fd) {
        FUZZ_CHECK(dup2(devNull, fd) == fd);
        close(devNull);
      }
    }
  }
  savedIn = fcntl(0, F_DUPFD_CLOEXEC, 10);
  savedOut = fcntl(1, F_DUPFD_CLOEXEC, 10);
  FUZZ_CHECK(savedIn >= 0 && savedOut >= 0);
  fuzzsupport::setUpProcess();
  SystemLog::setObserverForTesting([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t answers = std::min(size / kAnswerLength, kMaxAnswers);
  if (answers < 2) return 0;
  int pipeFds[2];
  FUZZ_CHECK(pipe(pipeFds) == 0);
  const size_t length = answers * kAnswerLength;
  FUZZ_CHECK(write(pipeFds[1], data, length) == static_cast<ssize_t>(length));
  close(pipeFds[1]);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(devNull >= 0);
  FUZZ_CHECK(dup2(pipeFds[0], 0) == 0 && dup2(devNull, 1) == 1);
  close(pipeFds[0]);
  close(devNull);
  {
    KivRetriever retriever;
    fuzzsupport::dropLogLines();
    FUZZ_CHECK(VTLog::sharedVTLog().vtLogLevel() == expectedLevel(levelAt(data + kAnswerLength)));
    const Error failure("S3ServiceErrorDomain", -51002, std::string("denied"));
    for (size_t i = 2; i < answers; ++i) {
      const uint8_t* answer = data + i * kAnswerLength;
      bool cancel = false;
      switch (i % 6) {
        case 0: cancel = retriever.retrieverMessageDidChange(std::string("Restoring")); break;
        case 1: cancel = retriever.retrieverFileBytesRestoredDidChange(i); break;
        case 2: cancel = retriever.retrieverTotalFileBytesToRestoreDidChange(i * 2); break;
        case 3: cancel = retriever.retrieverErrorMessage(std::string("failed"), std::nullopt); break;
        case 4: cancel = retriever.retrieverDidSucceed(); break;
        default: cancel = retriever.retrieverDidFail(&failure); break;
      }
      FUZZ_CHECK(cancel == (answer[0] != 0));
      FUZZ_CHECK(VTLog::sharedVTLog().vtLogLevel() == expectedLevel(levelAt(answer)));
    }
  }
  FUZZ_CHECK(dup2(savedIn, 0) == 0 && dup2(savedOut, 1) == 1);
  return 0;
}
