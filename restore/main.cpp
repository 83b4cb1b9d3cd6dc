// retriever: restores one backup item for the desktop application, which
// drives it over standard input and output (see KivRetriever).
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>

#include "keelson/platform/ProgramName.h"
#include "keelson/platform/SystemLog.h"
#include "restore/lib/KivRetriever.h"

namespace {

// Free address space the start-up needs once the libraries are mapped: the
// program's static data, the frame's streams and the first steps of the run
// up to its first exchange with the parent take a few hundred KiB; the rest
// is room for the libraries' own first allocations in the run (the locale's
// date formats among them), which do not all survive a failed one.
constexpr size_t kStartUpReserve = 1024 * 1024;

// Ends the process before the parent has been sent anything: the reason on
// standard error, written without allocating.
[[noreturn]] void exitBeforeStart(const char* reason) {
  static const char prefix[] = "retriever exiting: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, reason, strlen(reason));
  (void)!write(2, "\n", 1);
  _exit(1);
}

// Runs before every static initializer of the program. Under an
// address-space limit that leaves almost nothing once the libraries are
// mapped, an allocation of those initializers, or the frame's first one,
// fails where no handler can take it, and with the C++ runtime's reserve
// for exceptions unallocated even a bad_alloc cannot be thrown: the
// program would end by std::terminate. It ends here instead, with a reason.
__attribute__((constructor(101))) void checkStartUpRoom() {
  void* room = mmap(nullptr, kStartUpReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) exitBeforeStart("not enough memory to start");
  munmap(room, kStartUpReserve);
}

}  // namespace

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
  try {
    KivRetriever retriever;
  } catch (const std::bad_alloc&) {
    // The frame's streams could not be had (nothing has reached the parent);
    // whatever escapes the work itself ends with message 6 and 7.
    exitBeforeStart("out of memory while starting");
  } catch (const std::exception& e) {
    exitBeforeStart(e.what());
  }
  SystemLog::write("retriever finished");
  return 0;
}
