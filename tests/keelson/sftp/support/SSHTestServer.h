#pragma once
// OpenSSH's sshd as a test peer on 127.0.0.1, and the test user it serves.
//
// SSHTestEnvironment lays out, in one folder of its own: the passwd, group
// and shadow files and a PAM service file in which a test user exists, that
// user's home folder (owned by the user's ids), host keys and user keys
// (made with ssh-keygen) and the authorized-keys file. The system's own
// files are never changed: each SSHTestServer starts sshd through
// `unshare --mount --pid --fork` with a private /run (a tmpfs holding
// /run/sshd) and a private /etc in which those files take the place of
// /etc/passwd, /etc/group, /etc/shadow and /etc/pam.d/sshd, so the test user
// exists only inside that namespace. The server speaks SFTP only (internal-sftp, or the
// program a test names as the subsystem), on a free port,
// with the methods asked for; keyboard-interactive goes through PAM
// (pam_unix against the test shadow file).
//
// Stopping the server (or destroying it) ends sshd and, with the pid
// namespace, every session process it started, so clients see their
// connections drop.
//
// Needs root, /usr/sbin/sshd, ssh-keygen, openssl and unshare; available()
// says why not. Header-only so that the restore tests can use it too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sshtest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0;
}

// Runs a shell command; its standard output, or nothing on a failure.
inline std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

inline bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class SSHTestEnvironment {
 public:
  static constexpr const char* kUserName = "kivsftp";
  static constexpr uid_t kUID = 47011;
  static constexpr gid_t kGID = 47011;
  static constexpr const char* kPassword = "correct horse battery";

  // Empty when the peer can run here, else the reason it cannot.
  static std::string unavailableReason() {
    if (geteuid() != 0) return "needs root for the mount namespace of sshd";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/unshare"}) {
      if (access(tool, X_OK) != 0) return std::string("missing ") + tool;
    }
    if (!shell("command -v openssl")) return "missing openssl";
    if (access("/etc/pam.d/sshd", F_OK) != 0) return "missing /etc/pam.d/sshd";
    return "";
  }

  // Lays out everything under `folder` (made fresh).
  explicit SSHTestEnvironment(std::string folder) : folder_(std::move(folder)) {}

  bool setUp(std::string* why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_ + "/etc", ec);
    fs::create_directories(home(), ec);
    chmod(folder_.c_str(), 0755);
    std::optional<std::string> hash =
        shell("openssl passwd -6 -salt kivsftpsalt " + quoted(kPassword));
    if (!hash) return fail(why, "openssl passwd failed");
    while (!hash->empty() && (hash->back() == '\n' || hash->back() == '\r')) hash->pop_back();
    const std::string user = kUserName;
    const std::string uid = std::to_string(kUID), gid = std::to_string(kGID);
    bool ok =
        writeFile(folder_ + "/etc/passwd",
                  "root:x:0:0:root:/root:/bin/sh\n"
                  "sshd:x:102:65534::/run/sshd:/usr/sbin/nologin\n" +
                      user + ":x:" + uid + ":" + gid + "::" + home() + ":/bin/sh\n",
                  0644) &&
        writeFile(folder_ + "/etc/group", "root:x:0:\nnogroup:x:65534:\n" + user + ":x:" + gid + ":\n",
                  0644) &&
        writeFile(folder_ + "/etc/shadow",
                  "root:*:19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n" + user + ":" + *hash +
                      ":19000:0:99999:7:::\n",
                  0600) &&
        writeFile(folder_ + "/etc/pam-sshd",
                  "auth required pam_unix.so nodelay\n"
                  "account required pam_unix.so\n"
                  "session required pam_permit.so\n"
                  "password required pam_deny.so\n",
                  0644) &&
        writeFile(authorizedKeysPath(), "", 0644);
    if (!ok) return fail(why, "cannot write the user files");
    if (chown(home().c_str(), kUID, kGID) != 0) return fail(why, "cannot chown the home folder");
    chmod(home().c_str(), 0755);
    return true;
  }

  const std::string& folder() const { return folder_; }
  std::string home() const { return folder_ + "/home/" + kUserName; }
  std::string authorizedKeysPath() const { return folder_ + "/authorized_keys"; }
  std::string hostKeyPath(const std::string& name) const { return folder_ + "/" + name; }

  // Makes (once) the host key `name` (ed25519) and returns its path.
  std::string hostKey(const std::string& name) {
    const std::string path = hostKeyPath(name);
    if (access(path.c_str(), F_OK) != 0) {
      shell("ssh-keygen -q -t ed25519 -N '' -C kiv-test-host -f " + quoted(path));
    }
    return path;
  }

  // Makes a user key of type `type` ("ecdsa", "ed25519", "rsa"), in PEM or
  // OpenSSH format, protected by `passphrase`, authorizes it, and returns
  // the private key's path (mode 0600, owned by root).
  std::string userKey(const std::string& name, const std::string& type, bool pem,
                      const std::string& passphrase) {
    const std::string path = folder_ + "/" + name;
    std::string command = "ssh-keygen -q -t " + type + (type == "ecdsa" ? " -b 256" : "") +
                          (pem ? " -m PEM" : "") + " -N " + quoted(passphrase) +
                          " -C kiv-test-user -f " + quoted(path);
    if (!shell(command)) return "";
    std::ofstream(authorizedKeysPath(), std::ios::app) << readFile(path + ".pub");
    return path;
  }

 private:
  static bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }

  std::string folder_;
};

// One environment per test process, laid out on first use in a new
// temporary folder that is removed when the process exits; its host keys
// "host_a" and "host_b" and the user keys "user_ecdsa_pem" (ECDSA, PEM) and
// "user_ed25519" (ed25519, OpenSSH format), both protected by
// kKeyPassphrase, exist. Null with the reason when sshd cannot run here.
inline constexpr const char* kKeyPassphrase = "key pass phrase";

inline SSHTestEnvironment* processEnvironment(std::string* reason) {
  static std::string why;
  static SSHTestEnvironment* environment = [] () -> SSHTestEnvironment* {
    why = SSHTestEnvironment::unavailableReason();
    if (!why.empty()) return nullptr;
    char tmpl[] = "/tmp/kiv-sftp-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "mkdtemp failed";
      return nullptr;
    }
    static std::string root = tmpl;
    // The SSH user must reach its home below this folder.
    chmod(root.c_str(), 0755);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    auto* made = new SSHTestEnvironment(root + "/ssh");
    if (!made->setUp(&why)) return nullptr;
    made->hostKey("host_a");
    made->hostKey("host_b");
    if (made->userKey("user_ecdsa_pem", "ecdsa", true, kKeyPassphrase).empty() ||
        made->userKey("user_ed25519", "ed25519", false, kKeyPassphrase).empty()) {
      why = "ssh-keygen failed";
      return nullptr;
    }
    return made;
  }();
  if (!environment && reason) *reason = why;
  return environment;
}

class SSHTestServer {
 public:
  struct Methods {
    bool password = true;
    bool keyboardInteractive = false;
    bool publicKey = true;
  };

  SSHTestServer(const SSHTestEnvironment& environment, std::string hostKeyPath, Methods methods,
                int port = 0)
      : environment_(environment), hostKeyPath_(std::move(hostKeyPath)), methods_(methods),
        port_(port) {}
  ~SSHTestServer() { stop(); }
  SSHTestServer(const SSHTestServer&) = delete;
  SSHTestServer& operator=(const SSHTestServer&) = delete;

  // Starts sshd and waits until it accepts connections. With port 0 a free
  // port is chosen (tried again with another one if sshd cannot bind it).
  bool start(std::string* why) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int port = port_ != 0 ? port_ : freePort();
      if (port <= 0) break;
      if (startOn(port, why)) {
        port_ = port;
        return true;
      }
      if (port_ != 0) {
        // A fixed port may still be held by the server stopped just before.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return false;
  }

  // Ends sshd and every session it serves.
  void stop() {
    if (pid_ <= 0) return;
    // unshare waits for its child and ignores SIGTERM itself: end sshd (the
    // first process of the pid namespace, so every session goes with it)
    // and let unshare exit on its own. Should the child not be found, the
    // kill of unshare hands sshd a SIGTERM through --kill-child.
    std::istringstream children(
        readFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    pid_t child = 0;
    if (children >> child && child > 0) {
      kill(child, SIGTERM);
    } else {
      kill(pid_, SIGKILL);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The program sshd runs as the "sftp" subsystem from the next start on
  // (a command line the test user can run, e.g. a scripted peer); empty,
  // as at first: internal-sftp.
  void setSFTPCommand(std::string command) { sftpCommand_ = std::move(command); }

  int port() const { return port_; }
  std::string logText() const { return readFile(logPath()); }

 private:
  std::string base() const {
    return environment_.folder() + "/sshd-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  }
  std::string logPath() const { return base() + ".log"; }

  bool startOn(int port, std::string* why) {
    const std::string& folder = environment_.folder();
    auto yesNo = [](bool v) { return std::string(v ? "yes" : "no"); };
    const std::string config =
        "ListenAddress 127.0.0.1:" + std::to_string(port) + "\n" +
        "HostKey " + hostKeyPath_ + "\n" +
        "PidFile none\n"
        "UsePAM yes\n"
        "KbdInteractiveAuthentication " + yesNo(methods_.keyboardInteractive) + "\n" +
        "PasswordAuthentication " + yesNo(methods_.password) + "\n" +
        "PubkeyAuthentication " + yesNo(methods_.publicKey) + "\n" +
        "AuthorizedKeysFile " + environment_.authorizedKeysPath() + "\n" +
        "AllowUsers " + SSHTestEnvironment::kUserName + "\n"
        "PermitRootLogin no\n"
        "StrictModes no\n"
        "MaxAuthTries 20\n" +
        (sftpCommand_.empty() ? std::string("Subsystem sftp internal-sftp\nForceCommand internal-sftp\n")
                              : "Subsystem sftp " + sftpCommand_ + "\n") +
        "LogLevel VERBOSE\n";
    const std::string configPath = base() + ".conf";
    // A new /etc for the namespace, built in the private /run: links to
    // the real entries (reached through one bind of the real /etc) with
    // real copies of our user files and PAM service in their place.
    // Binding single files over the real /etc would not last: a tool that
    // replaces /etc/passwd by a rename (useradd, run on the host)
    // detaches such mounts in every namespace.
    const std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 kiv-test-run /run\n"
        "mkdir -m 0755 /run/sshd /run/kiv-real-etc /run/kiv-etc\n"
        "mount --bind /etc /run/kiv-real-etc\n"
        "E=/run/kiv-etc\n"
        "cp -rs /run/kiv-real-etc/. \"$E/\"\n"
        "rm -f \"$E/passwd\" \"$E/group\" \"$E/shadow\" \"$E/pam.d/sshd\"\n"
        "cp " + quoted(folder + "/etc/passwd") + " \"$E/passwd\"\n"
        "cp " + quoted(folder + "/etc/group") + " \"$E/group\"\n"
        "cp " + quoted(folder + "/etc/shadow") + " \"$E/shadow\"\n"
        "chmod 0600 \"$E/shadow\"\n"
        "cp " + quoted(folder + "/etc/pam-sshd") + " \"$E/pam.d/sshd\"\n"
        "mount --rbind \"$E\" /etc\n"
        "exec /usr/sbin/sshd -D -e -f " + quoted(configPath) + "\n";
    const std::string scriptPath = base() + ".sh";
    if (!writeFile(configPath, config, 0644) || !writeFile(scriptPath, script, 0755)) {
      if (why) *why = "cannot write the sshd files";
      return false;
    }
    const std::string log = logPath();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "--pid",
            "--fork", "--kill-child=SIGTERM", "/bin/sh", scriptPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      if (why) *why = "fork failed";
      return false;
    }
    pid_ = pid;
    for (int i = 0; i < 100; ++i) {
      if (acceptsConnections(port)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    if (why) *why = "sshd did not start:\n" + logText();
    return false;
  }

  const SSHTestEnvironment& environment_;
  const std::string hostKeyPath_;
  const Methods methods_;
  std::string sftpCommand_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace sshtest
