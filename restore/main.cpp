// retriever: restores one backup item for the desktop application, which
// drives it over standard input and output (see KivRetriever).
#include <malloc.h>
#include <signal.h>

#include "keelson/platform/SystemLog.h"
#include "restore/lib/KivRetriever.h"

int main() {
  // A closed pipe must give the frame's exit statuses, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // Every chunk is read, decrypted and uncompressed into fresh buffers of
  // similar sizes: keep freed memory for reuse instead of mapping and
  // zeroing new pages for each one.
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  SystemLog::write("retriever started");
  {
    KivRetriever retriever;
  }
  SystemLog::write("retriever finished");
  return 0;
}
