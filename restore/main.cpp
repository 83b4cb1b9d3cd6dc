// retriever: restores one backup item for the desktop application, which
// drives it over standard input and output (see KivRetriever).
#include <signal.h>

#include "keelson/platform/SystemLog.h"
#include "restore/lib/KivRetriever.h"

int main() {
  // A closed pipe must give the frame's exit statuses, not a signal.
  signal(SIGPIPE, SIG_IGN);
  SystemLog::write("retriever started");
  {
    KivRetriever retriever;
  }
  SystemLog::write("retriever finished");
  return 0;
}
