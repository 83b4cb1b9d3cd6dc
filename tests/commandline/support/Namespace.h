#pragma once
// Tests that install bundles, stop processes or change set-user-ID bits run
// inside a private mount and pid namespace ("unshare -m -p -f --mount-proc")
// whose root is a tmpfs holding bind mounts of the host's top-level folders
// plus fresh tmpfs mounts on /Applications, /tmp and /run (where the root
// programs keep their install lock), so the host's files
// and processes are never touched. /proc there shows only the namespace's
// processes. /etc there is a tmpfs with the host's entries bound in, an
// empty root-only folder /etc/kiv (for the root programs' test hooks file,
// Fixtures.h) and a passwd of its own in which user 65534 has the home
// folder /tmp/home and root the home folder /tmp/root-home (made, 0700),
// where root runs of kiv_updater and kiv_mover log and find their
// settings.
//
// Use at the top of a test body:
//
//   TEST(Suite, Name) {
//     KIV_RUN_IN_NAMESPACE();
//     ... runs inside the namespace, as root ...
//   }
//
// Outside the namespace the macro runs the test binary again inside a new
// namespace with a filter for this one test, expects it to pass, and
// returns; without root or unshare it skips the test.
#include <gtest/gtest.h>

#include <string>

namespace nstest {

// True inside the namespace made for the test.
bool insideNamespace();
// Why the namespace cannot be made here (empty when it can).
std::string unavailableReason();
// Runs the current test inside a new namespace; its exit status (0: passed).
int rerunCurrentTestInNamespace();

}  // namespace nstest

#define KIV_RUN_IN_NAMESPACE()                                                   \
  do {                                                                           \
    if (!nstest::insideNamespace()) {                                            \
      std::string reason_ = nstest::unavailableReason();                         \
      if (!reason_.empty()) GTEST_SKIP() << reason_;                             \
      EXPECT_EQ(nstest::rerunCurrentTestInNamespace(), 0)                        \
          << "the test failed inside its namespace (see the output above)";      \
      return;                                                                    \
    }                                                                            \
  } while (0)
