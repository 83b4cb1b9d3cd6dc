// retriever: restores one backup item for the desktop application, which
// drives it over standard input and output (see KivRetriever).
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include "keelson/platform/ProgramName.h"
#include "keelson/platform/SystemLog.h"
#include "restore/lib/KivRetriever.h"

int main() {
  // Its logs and system-log records carry this name, whatever name it was
  // started by.
  ProgramName::set("retriever");
  // A closed pipe must give the frame's exit statuses, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // Every chunk is read, decrypted and uncompressed into fresh buffers of
  // similar sizes: keep freed memory for reuse instead of mapping and
  // zeroing new pages for each one.
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  // Each thread's own malloc arena reserves 64 MiB of address space (and
  // 128 MiB while it is made). Under an address-space limit that reservation
  // fails sooner or later, and a thread whose arena could not be made tries
  // again at every allocation and maps each one on its own: a restore then
  // spends minutes in mmap and munmap. With a limit, every thread shares the
  // main arena, which grows only by what is used.
  struct rlimit addressSpace {};
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
  }
  SystemLog::write("retriever started");
  {
    KivRetriever retriever;
  }
  SystemLog::write("retriever finished");
  return 0;
}
