// The SFTP client against servers that misbehave: sshd on loopback with a
// scripted SFTP peer as its "sftp" subsystem (support/sftp_peer.py, written
// from the protocol, version 3), and a paramiko SSH server whose
// keyboard-interactive sign-in never ends (support/kbdint_peer.py). Each
// case must end by itself, or on a cancel, with a clear error and bounded
// memory; a server that answers reads short restores bit-exact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "keelson/http/RequestRetryLimit.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/sftp/SFTPItemFS.h"
#include "keelson/sftp/SFTPServer.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/sftp/support/SSHTestServer.h"

namespace fs = std::filesystem;
using sshtest::SSHTestEnvironment;
using sshtest::SSHTestServer;

namespace {

const std::string kSupport = fs::path(__FILE__).parent_path().string() + "/support";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Data patternBytes(size_t n) {
  Data d(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<uint8_t>(x >> 16);
  }
  return d;
}

// The peak resident memory of this process so far, in bytes.
uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

Error cancelError() { return Error("RetrieverErrorDomain", kErrorAbortRequested, "cancel requested"); }

// The restore's delegate as the adapter sees it: retry questions (counted,
// with the time of the first), a cancel flag that waits poll, and listing
// pages; `cancelAtFirstQuestion` and `cancelAtPage` set the flag.
class WatchingDelegate : public TargetConnectionDelegate,
                         public RetryWaitCancellation,
                         public ListingProgressListener {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    std::lock_guard<std::mutex> guard(lock);
    if (questions++ == 0) {
      firstQuestion = std::chrono::steady_clock::now();
      firstQuestionText = error ? error->description() : "";
    }
    if (cancelAtFirstQuestion) cancelled = true;
    return true;
  }
  bool retryWaitShouldEnd(Error* error) override {
    if (!cancelled) return false;
    setError(error, cancelError());
    return true;
  }
  bool listingDidReceivePage(const std::string&, int page, uint64_t, double, Error* error) override {
    pages = page;
    if (cancelAtPage > 0 && page >= cancelAtPage) {
      cancelled = true;
      setError(error, cancelError());
      return false;
    }
    return true;
  }

  std::mutex lock;
  int questions = 0;
  std::chrono::steady_clock::time_point firstQuestion;
  std::string firstQuestionText;
  bool cancelAtFirstQuestion = false;
  int cancelAtPage = 0;
  int pages = 0;
  std::atomic<bool> cancelled{false};
};

class SFTPMisbehavingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = sshtest::processEnvironment(&reason_);
    if (!environment_) GTEST_SKIP() << reason_;
    const std::string root = fs::path(environment_->folder()).parent_path().string();
    clientHome_ = root + "/client-home-misbehaving";
    fs::remove_all(clientHome_);
    fs::create_directories(clientHome_ + "/Library/Kiv/config");
    setenv("HOME", clientHome_.c_str(), 1);
    work_ = environment_->home() + "/peer";
    fs::remove_all(work_);
    fs::create_directories(work_);
    chown(work_.c_str(), SSHTestEnvironment::kUID, SSHTestEnvironment::kGID);
    modeFile_ = environment_->folder() + "/sftp-peer-mode";
    server_ = std::make_unique<SSHTestServer>(*environment_, environment_->hostKeyPath("host_a"),
                                              SSHTestServer::Methods{true, false, false});
    server_->setSFTPCommand("/usr/bin/python3 " + sshtest::quoted(kSupport + "/sftp_peer.py") + " " +
                            sshtest::quoted(modeFile_));
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
  }

  void setMode(const std::string& mode) { ASSERT_TRUE(sshtest::writeFile(modeFile_, mode + "\n", 0644)); }
  // One "HTTPTimeoutSeconds" for the session's time-out and the status
  // interval.
  void setTimeoutSeconds(double seconds) {
    std::ofstream(clientHome_ + "/Library/Kiv/config/user_defaults.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>HTTPTimeoutSeconds</key><real>" << seconds << "</real></dict></plist>\n";
  }
  std::string writePeerFile(const std::string& name, const Data& bytes) {
    const std::string path = work_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    chown(path.c_str(), SSHTestEnvironment::kUID, SSHTestEnvironment::kGID);
    return path;
  }

  URL endpoint() const {
    return *URL::create("sftp://" + std::string(SSHTestEnvironment::kUserName) + "@127.0.0.1:" +
                        std::to_string(server_->port()) + work_);
  }
  std::unique_ptr<SFTPServer> connect() {
    Error error;
    auto session = SFTPServer::create(endpoint(), std::string(SSHTestEnvironment::kPassword), std::nullopt,
                                      std::nullopt, false, &error);
    EXPECT_TRUE(session) << error.fullDescription() << "\n" << server_->logText();
    return session;
  }
  std::unique_ptr<SFTPItemFS> adapter() {
    return std::make_unique<SFTPItemFS>(endpoint(), std::string(SSHTestEnvironment::kPassword), std::nullopt,
                                        std::nullopt);
  }

  SSHTestEnvironment* environment_ = nullptr;
  std::string reason_;
  std::string clientHome_;
  std::string work_;
  std::string modeFile_;
  std::unique_ptr<SSHTestServer> server_;
};

TEST_F(SFTPMisbehavingServerTest, ListingsThatNeverEndFailWithTheListingErrorOrEndOnACancel) {
  // The same page for ever: the continuation check's error, naming the
  // listing.
  setMode("listing-repeat");
  auto session = connect();
  ASSERT_TRUE(session);
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(session->itemsByNameInDirectoryItem(nullptr, work_, &error));
  EXPECT_EQ(error.domain(), SFTPServer::kErrorDomain);
  EXPECT_EQ(error.code(), -1);
  EXPECT_NE(error.description().find("SFTP listing of " + work_ + " repeats the continuation"), std::string::npos)
      << error.fullDescription();
  EXPECT_LT(secondsSince(start), 10);

  // Fresh names for ever: every page is told to the caller's listener,
  // whose cancel ends the listing at once.
  setMode("listing-fresh");
  auto target = adapter();
  WatchingDelegate delegate;
  delegate.cancelAtPage = 3;
  error = Error();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(target->itemsByNameInDirectoryItem(nullptr, work_, &delegate, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorAbortRequested) << error.fullDescription();
  EXPECT_EQ(delegate.pages, 3);
  EXPECT_LT(secondsSince(start), 10);
}

TEST_F(SFTPMisbehavingServerTest, AFloodOfRepliesNobodyAskedForEndsTheSessionWithinAMemoryBound) {
  setMode("flood");
  writePeerFile("pack", patternBytes(100000));
  auto session = connect();
  ASSERT_TRUE(session);
  const uint64_t peakBefore = peakResidentBytes();
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(session->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/pack", nullptr, &error));
  EXPECT_NE(error.description().find("the server sent more than was asked for"), std::string::npos) << error.fullDescription();
  EXPECT_FALSE(isTransientError(error));
  EXPECT_LT(secondsSince(start), 60);
  // The replies kept stay within the slack (and what the read asked for);
  // AddressSanitizer's red zones about each of the small blocks libssh2
  // keeps them in double that.
#if defined(__SANITIZE_ADDRESS__)
  constexpr uint64_t kBlockOverhead = 2;
#else
  constexpr uint64_t kBlockOverhead = 1;
#endif
  EXPECT_LT(peakResidentBytes(), peakBefore + kBlockOverhead * 3 * SFTPServer::kReceiveSlackBytes);
  // The ended session fails at once, without going back to the server.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(session->fileExistsAtPath(work_ + "/pack", nullptr, nullptr, nullptr, &error));
  EXPECT_LT(secondsSince(start), 1);
  session.reset();
  EXPECT_LT(secondsSince(start), 1);
}

TEST_F(SFTPMisbehavingServerTest, AStalledReadIsToldToTheCallerAndACancelEndsItWithinASecond) {
  setMode("stall");
  setTimeoutSeconds(2);
  writePeerFile("pack", patternBytes(100000));
  auto target = adapter();
  WatchingDelegate delegate;
  delegate.cancelAtFirstQuestion = true;
  Error error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(target->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/pack", nullptr, &delegate, &error));
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(error.code(), kErrorAbortRequested) << error.fullDescription();
  ASSERT_GE(delegate.questions, 1);
  // The caller heard of the wait within an interval (two seconds here),
  // naming the read, and the cancel it gave then ended the run within a
  // second, the dead session's teardown included.
  EXPECT_LT(std::chrono::duration<double>(delegate.firstQuestion - start).count(), 3.0);
  EXPECT_NE(delegate.firstQuestionText.find("sftp read(" + work_ + "/pack)"), std::string::npos)
      << delegate.firstQuestionText;
  EXPECT_LT(std::chrono::duration<double>(end - delegate.firstQuestion).count(), 1.0);
}

// A server that answers everything but reads, and a delegate that always
// lets the adapter go on: each read ends on the stall rule, a new session
// reads again, and the operation ends with the read's error once its
// failures have gone on for the retry bound, instead of for ever.
TEST_F(SFTPMisbehavingServerTest, ReadsThatAreNeverAnsweredEndAtTheRetryBound) {
  setMode("stall");
  setTimeoutSeconds(1);
  setenv(RequestRetryLimit::kTestSecondsVariable, "3", 1);
  writePeerFile("pack", patternBytes(100000));
  auto target = adapter();
  WatchingDelegate delegate;
  Error error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(target->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/pack", nullptr, &delegate, &error));
  const double seconds = secondsSince(start);
  unsetenv(RequestRetryLimit::kTestSecondsVariable);
  EXPECT_NE(error.description().find("sftp read(" + work_ + "/pack)"), std::string::npos) << error.fullDescription();
  EXPECT_TRUE(isTransientError(error)) << error.fullDescription();
  // Retried on new sessions (each retry asks first), then the bound: three
  // seconds of failures and the one-second read that ends them.
  EXPECT_GE(delegate.questions, 2);
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 9.0);
}

TEST_F(SFTPMisbehavingServerTest, ReadsThatTheServerAnswersShortAreReadOnBitExact) {
  setMode("half");
  const Data bytes = patternBytes(3 * 1024 * 1024 + 4321);
  writePeerFile("pack", bytes);
  auto session = connect();
  ASSERT_TRUE(session);
  Error error;
  std::optional<Data> whole =
      session->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/pack", nullptr, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_TRUE(*whole == bytes);
  const ByteRange range{123457, 1024 * 1024 + 17};
  std::optional<Data> part = session->contentsOfRange(range, nullptr, work_ + "/pack", nullptr, &error);
  ASSERT_TRUE(part) << error.fullDescription();
  EXPECT_TRUE(*part == Data(bytes.begin() + 123457, bytes.begin() + 123457 + 1024 * 1024 + 17));
}

TEST_F(SFTPMisbehavingServerTest, ServersThatAnswerReadsShortAreReadToTheSizeTheyGaveBitExact) {
  // Sizes about the cap (a short answer, then a request past the end),
  // about one request of libssh2's, and a large one; the first read of a
  // session is a small file in one order and the large one in the other.
  const std::vector<size_t> sizes = {20000, 16385, 29999, 30001, 2 * 1024 * 1024 + 77, 5000, 20000};
  for (const char* mode : {"cap16k", "half"}) {
    for (bool largeFirst : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (largeFirst ? ", large file first" : ", small file first"));
      setMode(mode);
      std::vector<size_t> order = sizes;
      if (largeFirst) std::rotate(order.begin(), order.begin() + 4, order.end());
      auto session = connect();
      ASSERT_TRUE(session);
      for (size_t i = 0; i < order.size(); ++i) {
        const Data bytes = patternBytes(order[i] + i);
        const std::string name = "file" + std::to_string(i);
        writePeerFile(name, bytes);
        Error error;
        std::optional<Data> whole =
            session->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/" + name, nullptr, &error);
        ASSERT_TRUE(whole) << order[i] << ": " << error.fullDescription();
        EXPECT_EQ(whole->size(), bytes.size());
        EXPECT_TRUE(*whole == bytes) << order[i];
      }
      // A range keeps failing when the file does not hold all of it.
      writePeerFile("short", patternBytes(25000));
      Error error;
      EXPECT_FALSE(session->contentsOfRange(ByteRange{10000, 20000}, nullptr, work_ + "/short", nullptr, &error));
      EXPECT_NE(error.description().find("requested bytes at 10000 length 20000 but got"), std::string::npos)
          << error.fullDescription();
    }
  }
}

TEST_F(SFTPMisbehavingServerTest, AListingOfMoreThanAMillionNamesEndsWithItsEOFAndIsUsed) {
  // Pack and index names of a pack set of 550,000 packs: no bound on the
  // count of entries stops it, and it is not retried.
  constexpr size_t kNames = 1100000;
  setMode("listing-many " + std::to_string(kNames));
  writePeerFile("real-file", patternBytes(10));
  auto target = adapter();
  WatchingDelegate delegate;
  const uint64_t peakBefore = peakResidentBytes();
  Error error;
  const auto start = std::chrono::steady_clock::now();
  std::optional<ItemsByName> items = target->itemsByNameInDirectoryItem(nullptr, work_, &delegate, nullptr, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  const double seconds = secondsSince(start);
  const uint64_t peakGrowth = peakResidentBytes() - peakBefore;
  EXPECT_EQ(items->size(), kNames + 1);
  EXPECT_TRUE(items->count("real-file"));
  auto last = items->find(stringWithFormat("%040x.index", static_cast<unsigned>(kNames / 2 - 1)));
  ASSERT_NE(last, items->end());
  EXPECT_EQ(last->second.fileSize(), 5000000u);
  EXPECT_FALSE(last->second.isDirectory());
  EXPECT_TRUE(items->count(std::string(40, '0') + ".pack"));
  EXPECT_GE(delegate.pages, static_cast<int>(kNames / 1000));
  std::printf("listing of %zu entries: %.1f s, peak resident memory grew by %llu MiB (%llu bytes an entry)\n",
              items->size(), seconds, static_cast<unsigned long long>(peakGrowth >> 20),
              static_cast<unsigned long long>(peakGrowth / items->size()));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakGrowth, 1024ull * 1024 * 1024);
#endif
}

TEST_F(SFTPMisbehavingServerTest, AFailureWithoutAStatusSaysWhatHappenedNotAnEarlierRequestsStatus) {
  struct Case {
    const char* mode;
    const char* text;
  };
  for (const Case& c : {Case{"oversize", "the server sent more data than the read asked for"},
                        Case{"exit", "the server closed the SFTP channel"}}) {
    SCOPED_TRACE(c.mode);
    setMode(c.mode);
    writePeerFile("pack", patternBytes(5000));
    auto session = connect();
    ASSERT_TRUE(session);
    Error error;
    // A missing file leaves "No such file" as the session's last status.
    EXPECT_EQ(session->fileExistsAtPath(work_ + "/missing", nullptr, nullptr, nullptr, &error), false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->contentsOfRange(ByteRange{0, 4000}, nullptr, work_ + "/pack", nullptr, &error));
    EXPECT_LT(secondsSince(start), 10);
    EXPECT_NE(error.code(), 2);
    EXPECT_NE(error.description().find("sftp read(" + work_ + "/pack): " + c.text), std::string::npos)
        << error.fullDescription();
  }
}

// A paramiko server of the support folder, run while the object lives:
// started with its script and arguments, it says "READY <port> …" on its
// first line; the rest of that line is the script's own.
class ParamikoPeer {
 public:
  bool start(const std::string& script, const std::vector<std::string>& arguments, std::string* why) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return fail(why, "pipe failed");
    const std::string scriptPath = kSupport + "/" + script;
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(scriptPath.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    FILE* out = fdopen(fromChild[0], "r");
    char line[4096] = {};
    if (!out || !fgets(line, sizeof line, out)) return fail(why, "the peer did not start");
    fclose(out);
    char rest[4000] = {};
    const int fields = sscanf(line, "READY %d %3999s", &port_, rest);
    if (fields < 1) return fail(why, std::string("peer said ") + line);
    rest_ = rest;
    return true;
  }
  ~ParamikoPeer() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // The word after the port on the first line ("" when none).
  const std::string& rest() const { return rest_; }

 private:
  static bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  std::string rest_;
};

// The keyboard-interactive peer names the file of the rounds it asked.
class KeyboardInteractivePeer : public ParamikoPeer {
 public:
  bool start(const std::string& keyPath, std::string* why) {
    if (!ParamikoPeer::start("kbdint_peer.py", {keyPath}, why)) return false;
    if (!rest().empty()) return true;
    *why = "the peer named no rounds file";
    return false;
  }
  int rounds() const {
    std::ifstream in(rest());
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
};

TEST_F(SFTPMisbehavingServerTest, AnAnswerLargerThanItsRequestEndsTheSession) {
  setMode("oversize");
  writePeerFile("pack", patternBytes(5000));
  auto session = connect();
  ASSERT_TRUE(session);
  Error error;
  EXPECT_FALSE(session->contentsOfRange(ByteRange{0, 4000}, nullptr, work_ + "/pack", nullptr, &error));
  EXPECT_NE(error.description().find("the server sent more data than the read asked for"), std::string::npos)
      << error.fullDescription();
  // The session keeps nothing more of such a server: its later calls fail
  // at once with that error.
  Error later;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(session->fileExistsAtPath(work_ + "/pack", nullptr, nullptr, nullptr, &later));
  EXPECT_EQ(later.description(), error.description());
  EXPECT_LT(secondsSince(start), 1);
}

// The paramiko server that offers only the algorithms it is given (key
// exchange, cipher, MAC, host key), while the object lives.
class AlgorithmsPeer : public ParamikoPeer {
 public:
  bool start(const std::string& folder, const std::vector<std::string>& lists, std::string* why) {
    return ParamikoPeer::start("algorithms_peer.py", {folder, lists[0], lists[1], lists[2], lists[3]}, why);
  }
};

TEST(SFTPAlgorithms, AServerThatOffersOnlyBrokenAlgorithmsIsRefusedNamingWhatIsMissing) {
  if (!sshtest::shell("/usr/bin/python3 -c 'import paramiko' 2>/dev/null")) {
    GTEST_SKIP() << "python3-paramiko is not installed";
  }
  char folder[] = "/tmp/kiv-algorithms-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  setenv("HOME", folder, 1);
  const std::string kex = "curve25519-sha256@libssh.org", cipher = "aes128-ctr", mac = "hmac-sha2-256",
                    key = "ecdsa-sha2-nistp256";
  struct Case {
    std::vector<std::string> lists;  // key exchange, ciphers, MACs, host key types
    const char* text;                // empty: the handshake passes
  };
  const Case cases[] = {
      {{"diffie-hellman-group1-sha1", "3des-cbc", "hmac-md5", "ssh-dss"},
       "no key exchange method in common: the server offers only diffie-hellman-group1-sha1"},
      {{"diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", cipher, mac, key},
       "no key exchange method in common: the server offers only diffie-hellman-group1-sha1,diffie-hellman-group14-sha1"},
      {{kex, cipher, mac, "ssh-dss"}, "no host key type in common: the server offers only ssh-dss"},
      {{kex, "3des-cbc", mac, key}, "no cipher (client to server) in common: the server offers only 3des-cbc"},
      {{kex, cipher, "hmac-md5,hmac-md5-96", key},
       "no MAC (client to server) in common: the server offers only hmac-md5,hmac-md5-96"},
      {{kex + ",diffie-hellman-group1-sha1", "3des-cbc," + cipher, "hmac-md5," + mac, "ssh-dss," + key}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists[0] + " " + c.lists[1] + " " + c.lists[2] + " " + c.lists[3]);
    AlgorithmsPeer peer;
    std::string why;
    ASSERT_TRUE(peer.start(folder, c.lists, &why)) << why;
    const URL url = *URL::create("sftp://someone@127.0.0.1:" + std::to_string(peer.port()) + "/backup");
    Error error;
    const auto start = std::chrono::steady_clock::now();
    if (*c.text) {
      SFTPItemFS target(url, std::string("a password"), std::nullopt, std::nullopt);
      WatchingDelegate delegate;
      EXPECT_FALSE(target.connectWithTargetConnectionDelegate(&delegate, false, &error));
      // Refused at once, not retried: the server offers the same again.
      EXPECT_NE(error.description().find(std::string("ssh session handshake with 127.0.0.1: ") + c.text),
                std::string::npos)
          << error.fullDescription();
      EXPECT_FALSE(isTransientError(error));
      EXPECT_EQ(delegate.questions, 0);
      EXPECT_LT(secondsSince(start), 10);
    } else {
      // The old ones beside modern ones: the modern ones are taken, and
      // the connect gets past the handshake (this peer has no SFTP).
      EXPECT_FALSE(SFTPServer::create(url, std::string("a password"), std::nullopt, std::nullopt, false, &error, 10));
      EXPECT_NE(error.description(), "");
      EXPECT_EQ(error.description().find("ssh session handshake"), std::string::npos) << error.fullDescription();
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST(SFTPKeyboardInteractive, ASignInThatNeverStopsAskingFailsWithinTheConnectLimit) {
  if (!sshtest::shell("/usr/bin/python3 -c 'import paramiko' 2>/dev/null")) {
    GTEST_SKIP() << "python3-paramiko is not installed";
  }
  char folder[] = "/tmp/kiv-kbdint-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  setenv("HOME", folder, 1);
  KeyboardInteractivePeer peer;
  std::string why;
  ASSERT_TRUE(peer.start(std::string(folder) + "/host_key", &why)) << why;
  const URL url = *URL::create("sftp://someone@127.0.0.1:" + std::to_string(peer.port()) + "/backup");
  SFTPItemFS target(url, std::string("a password"), std::nullopt, std::nullopt);
  WatchingDelegate delegate;
  Error error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(target.connectWithTargetConnectionDelegate(&delegate, false, &error));
  EXPECT_LT(secondsSince(start), SFTPItemFS::kConnectTimeLimit);
  EXPECT_NE(error.description().find("the server asked more than 5 rounds of questions"), std::string::npos)
      << error.fullDescription();
  EXPECT_FALSE(isTransientError(error));
  EXPECT_LE(peer.rounds(), SFTPServer::kMaxKeyboardInteractiveRounds + 1);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
