#include "commandline/support/Namespace.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace nstest {
namespace {

constexpr const char* kMarkerVariable = "KIV_TEST_IN_NAMESPACE";

// Run by sh as pid 1 of the new pid namespace, in the new mount namespace:
// $1 the folder to build the new root in, $2 a folder below /tmp to keep
// visible in the new root's fresh /tmp (the checkout that holds the test
// program, when it lies there; empty otherwise), the rest the command to
// run there.
const char* const kEnterScript = R"SH(
set -eu
R="$1"; KEEP="$2"; shift 2
mount -t tmpfs -o mode=0755 tmpfs "$R"
for e in /* /.[!.]*; do
  [ -e "$e" ] || [ -L "$e" ] || continue
  n=${e#/}
  case "$n" in proc|tmp|Applications|etc|run) continue;; esac
  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$R/$n"
  elif [ -d "$e" ]; then mkdir "$R/$n"; mount --rbind "$e" "$R/$n"
  else touch "$R/$n"; mount --bind "$e" "$R/$n"; fi
done
mkdir "$R/proc" "$R/tmp" "$R/Applications" "$R/etc" "$R/run"
# /etc: the host's entries bound in one by one on a tmpfs, so the test may
# add /etc/kiv (the root programs' test hooks) and its own passwd: there
# user 65534 has /tmp/home as its home folder and root /tmp/root-home.
mount -t tmpfs -o mode=0755 tmpfs "$R/etc"
for e in /etc/* /etc/.[!.]*; do
  [ -e "$e" ] || [ -L "$e" ] || continue
  n=${e#/etc/}
  case "$n" in passwd|kiv) continue;; esac
  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$R/etc/$n"
  elif [ -d "$e" ]; then mkdir "$R/etc/$n"; mount --rbind "$e" "$R/etc/$n"
  else touch "$R/etc/$n"; mount --bind "$e" "$R/etc/$n"; fi
done
awk -F: 'BEGIN { OFS = ":" } $3 == 0 { $6 = "/tmp/root-home" } $3 == 65534 { $6 = "/tmp/home"; seen[$3] = 1 } { print }
  END { if (!seen[65534]) print "nobody", "x", 65534, 65534, "nobody", "/tmp/home", "/usr/sbin/nologin" }' \
  /etc/passwd > "$R/etc/passwd"
chmod 0644 "$R/etc/passwd"
mkdir -m 0755 "$R/etc/kiv"
mount -t proc proc "$R/proc"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
mkdir -m 0700 "$R/tmp/root-home"
if [ -n "$KEEP" ]; then mkdir -p "$R$KEEP"; mount --rbind "$KEEP" "$R$KEEP"; fi
mount -t tmpfs -o mode=0755 tmpfs "$R/Applications"
# /run: the root programs' install lock of this namespace alone.
mount -t tmpfs -o mode=0755 tmpfs "$R/run"
status=0
chroot "$R" "$@" || status=$?
exit $status
)SH";

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool insideNamespace() {
  const char* v = getenv(kMarkerVariable);
  return v && strcmp(v, "1") == 0;
}

std::string unavailableReason() {
  if (geteuid() != 0) return "needs root for a private mount and pid namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) return "needs unshare (util-linux)";
  return "";
}

int rerunCurrentTestInNamespace() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char rootTemplate[] = "/tmp/kiv-namespace-root.XXXXXX";
  if (!mkdtemp(rootTemplate)) return -1;
  std::string self = selfExe();
  // A test program below /tmp (a checkout there) stays reachable in the new
  // root: its first folder below /tmp is kept.
  std::string keep;
  if (self.rfind("/tmp/", 0) == 0) {
    const size_t end = self.find('/', 5);
    if (end != std::string::npos) keep = self.substr(0, end);
  }
  std::vector<std::string> args = {"unshare", "-m", "-p", "-f", "--mount-proc", "sh", "-c",
                                   kEnterScript, "sh", rootTemplate, keep, self, filter};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, kMarkerVariable, strlen(kMarkerVariable)) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kMarkerVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  // The rerun starts as a fresh process would: descriptors that earlier
  // tests of this process left open would count against the descriptor
  // limits the tests set.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/usr/bin/unshare", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  rmdir(rootTemplate);
  if (rc != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace nstest
