// The SFTP client against OpenSSH's sshd on loopback: authentication by
// password, keyboard-interactive (PAM) and key files, the pinned host key,
// and the file operations the adapter needs.
#include "keelson/sftp/SFTPServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keelson/http/DataTransferDelegate.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/sftp/PrivateKeyFile.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/sftp/support/SSHTestServer.h"

namespace fs = std::filesystem;
using sshtest::SSHTestEnvironment;
using sshtest::SSHTestServer;

namespace {

// Fills n bytes from a linear congruential generator, so the same length and seed give the same
// bytes in each run. A test can therefore compare what it wrote with what it read back, and a
// lost, shifted or swapped piece shows up as a difference.
Data bytesOfLength(size_t n, unsigned seed) {
  Data d(n);
  unsigned x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state. With an odd multiplier and an odd increment the lowest bit
    // merely flips at each step, so the low byte would repeat after 256 bytes and could hide a
    // piece stored at the wrong offset.
    d[i] = static_cast<uint8_t>(x >> 16);
  }
  return d;
}

Data fileBytes(const std::string& path) {
  std::string s = sshtest::readFile(path);
  return Data(s.begin(), s.end());
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits. A failed lstat gives 0, which fails
// a comparison with a real mode such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts the bytes the client reports and can stop a transfer.
class CountingTransferDelegate : public DataTransferDelegate {
 public:
  void dataTransferDidFail() override {}
  bool dataTransferDidDownloadBytes(uint64_t count, std::optional<HTTPThrottle>*, Error* error) override {
    // The count is added before allow() decides, so a transfer that is stopped still shows the
    // piece that was reported last. The test of a stopped read relies on this when it expects more
    // than 0 bytes.
    downloaded += count;
    return allow(error);
  }
  bool dataTransferDidUploadBytes(uint64_t count, std::optional<HTTPThrottle>*, Error* error) override {
    uploaded += count;
    return allow(error);
  }
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  bool stop = false;

 private:
  bool allow(Error* error) {
    if (!stop) return true;
    // The domain and text are the test's own, so finding them in the caller's error proves that
    // the delegate's error was passed on and not replaced by one from the transfer.
    setError(error, Error("TestDomain", -7, "stopped by the test"));
    return false;
  }
};

// Hands back a fixed throttle after every upload and records each count.
class FixedThrottleDelegate : public DataTransferDelegate {
 public:
  explicit FixedThrottleDelegate(uint64_t kbps) : kbps_(kbps) {}
  void dataTransferDidFail() override {}
  // Writes through throttle without a check, so the caller has to supply the optional. Since the
  // answer comes after the bytes it reports, counts[0] belongs to a write made before any limit
  // was known.
  bool dataTransferDidUploadBytes(uint64_t count, std::optional<HTTPThrottle>* throttle, Error*) override {
    counts.push_back(count);
    *throttle = HTTPThrottle(HTTPThrottle::kHTTPThrottleTypeFixed, kbps_);
    return true;
  }
  std::vector<uint64_t> counts;

 private:
  const uint64_t kbps_;
};

}  // namespace

class SFTPServerTest : public ::testing::Test {
 protected:
  // Runs once for the suite and fills the static paths that the tests share. On failure it leaves
  // them empty and relies on reason_ having been set, because SetUp looks at reason_, not at
  // environment_, to decide whether to skip.
  static void SetUpTestSuite() {
    environment_ = sshtest::processEnvironment(&reason_);
    if (!environment_) return;
    root_ = fs::path(environment_->folder()).parent_path();
    hostKeyA_ = environment_->hostKeyPath("host_a");
    hostKeyB_ = environment_->hostKeyPath("host_b");
    ecdsaPEMKey_ = environment_->folder() + "/user_ecdsa_pem";
    ed25519Key_ = environment_->folder() + "/user_ed25519";
  }

  // Gives each test an empty client home and an empty work folder. Without the first, a host key
  // pinned by an earlier test would still be there, and the tests that expect a first connection
  // would start from a known host.
  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
    clientHome_ = root_ + "/client-home";
    fs::remove_all(clientHome_);
    fs::create_directories(clientHome_);
    // Has to come before any connection: the pins are kept below the user library in HOME, and
    // fingerprintFile() expects them under this folder.
    setenv("HOME", clientHome_.c_str(), 1);
    work_ = environment_->home() + "/work";
    fs::remove_all(work_);
    fs::create_directories(work_);
    // The folder is made by the test process, while sshd acts on files as the SSH user. That user
    // must own it, or uploads, renames and removals in it would be refused.
    chown(work_.c_str(), SSHTestEnvironment::kUID, SSHTestEnvironment::kGID);
  }

  // A server with host key A and every method switched on.
  std::unique_ptr<SSHTestServer> startServer(SSHTestServer::Methods methods = {true, true, true},
                                             const std::string& hostKey = "") {
    auto server = std::make_unique<SSHTestServer>(*environment_, hostKey.empty() ? hostKeyA_ : hostKey,
                                                  methods);
    std::string why;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so only compile
    // in functions that return void.
    EXPECT_TRUE(server->start(&why)) << why;
    return server;
  }

  // An empty path stands for the SSH user's home. The result of URL::create is dereferenced
  // unchecked, so the port and path must form a valid URL.
  static URL endpoint(int port, const std::string& path = "") {
    return *URL::create("sftp://" + std::string(SSHTestEnvironment::kUserName) + "@127.0.0.1:" +
                        std::to_string(port) + (path.empty() ? environment_->home() : path));
  }

  // The false at the end means that a changed host key is not accepted: the call pins the key of
  // an unknown host, but fails if a different one is already stored.
  std::unique_ptr<SFTPServer> connectWithPassword(int port, Error* error) {
    return SFTPServer::create(endpoint(port), std::string(SSHTestEnvironment::kPassword), std::nullopt,
                              std::nullopt, false, error);
  }

  std::string fingerprintFile() const { return clientHome_ + "/Library/Kiv/fingerprintsv2/127.0.0.1"; }

  static constexpr const char* kPassphrase = sshtest::kKeyPassphrase;
  static inline std::string reason_;
  static inline std::string root_;
  static inline SSHTestEnvironment* environment_ = nullptr;
  static inline std::string hostKeyA_, hostKeyB_, ecdsaPEMKey_, ed25519Key_;
  std::string clientHome_;
  std::string work_;
};

TEST_F(SFTPServerTest, AuthenticatesWithEachMethodTheServerOffers) {
  struct Case {
    const char* name;
    SSHTestServer::Methods methods;
    std::optional<std::string> password;
    // Empty means that no key file is used; the loop below turns it into nullopt before calling
    // create.
    std::string key;
    std::optional<std::string> passphrase;
  };
  // Each row switches on exactly one method and passes only the secret for that method, so a
  // sign-in cannot succeed by way of another one.
  const Case cases[] = {
      {"password", {true, false, false}, std::string(SSHTestEnvironment::kPassword), "", std::nullopt},
      // Only PAM's keyboard-interactive is offered: the password must go
      // there as the answer to its one prompt.
      {"keyboard-interactive", {false, true, false}, std::string(SSHTestEnvironment::kPassword), "",
       std::nullopt},
      {"ecdsa key in PEM format", {false, false, true}, std::nullopt, ecdsaPEMKey_, std::string(kPassphrase)},
      {"ed25519 key in OpenSSH format", {false, false, true}, std::nullopt, ed25519Key_,
       std::string(kPassphrase)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts a new server, but with the same host key A. The pin stored in the first
    // round therefore matches in the later ones.
    auto sshd = startServer(c.methods);
    Error error;
    auto server = SFTPServer::create(endpoint(sshd->port()), c.password,
                                     c.key.empty() ? std::nullopt : std::optional<std::string>(c.key),
                                     c.passphrase, false, &error);
    ASSERT_TRUE(server) << error.fullDescription() << "\n" << sshd->logText();
    // Lists a folder as well, since a successful sign-in alone would not show that the SFTP
    // channel works. The entry "work" is there because SetUp creates it.
    auto items = server->itemsByNameInDirectoryItem(nullptr, environment_->home(), &error);
    ASSERT_TRUE(items) << error.fullDescription();
    EXPECT_EQ(items->count("work"), 1u);
  }
}

TEST_F(SFTPServerTest, RefusedCredentialsFailWithTheLastMethodsError) {
  auto sshd = startServer({true, true, true});
  // Without a user name nothing is even connected: no key gets pinned.
  Error noUser;
  EXPECT_FALSE(SFTPServer::create(*URL::create("sftp://127.0.0.1:" + std::to_string(sshd->port()) + "/"),
                                  std::string(SSHTestEnvironment::kPassword), std::nullopt, std::nullopt,
                                  false, &noUser));
  EXPECT_EQ(noUser.code(), -1);
  EXPECT_EQ(noUser.description(), "SFTP: no user name given in sftp://127.0.0.1:" + std::to_string(sshd->port()) + "/");
  // This check has to stay ahead of the attempts below. They do reach the server, and the first
  // contact with a host stores its key.
  EXPECT_FALSE(fs::exists(fingerprintFile()));

  Error error;
  EXPECT_FALSE(SFTPServer::create(endpoint(sshd->port()), std::string("wrong password"), std::nullopt,
                                  std::nullopt, false, &error));
  EXPECT_EQ(error.domain(), SFTPServer::kErrorDomain);
  EXPECT_EQ(error.code(), -18) << error.fullDescription();  // LIBSSH2_ERROR_AUTHENTICATION_FAILED
  // rfind with position 0 can match only at the start, so this is a test for the prefix; the rest
  // of the text may vary.
  EXPECT_EQ(error.description().rfind("ssh userauth password: ", 0), 0u) << error.description();
  EXPECT_EQ(error.integerEntry(kErrorKeyLibssh2SessionError), -18);

  Error keyError;
  EXPECT_FALSE(SFTPServer::create(endpoint(sshd->port()), std::nullopt, ed25519Key_,
                                  std::string("not the pass phrase"), false, &keyError));
  EXPECT_EQ(keyError.description().rfind("userauth publickey: ", 0), 0u) << keyError.description();

  Error noSecret;
  // An empty password counts as none. With no key path either, create reports the missing secret
  // itself and does not send an empty password to the server.
  EXPECT_FALSE(SFTPServer::create(endpoint(sshd->port()), std::string(""), std::nullopt, std::nullopt,
                                  false, &noSecret));
  EXPECT_EQ(noSecret.code(), -1);
  EXPECT_EQ(noSecret.description(), "SFTP: no password or private key path given");

}

// A key file is read with the rights of the user the process acts for: a
// process whose effective ids are root's but whose real user is someone
// else gets nowhere with root's key.
TEST_F(SFTPServerTest, KeyFileIsNeverReadWithBorrowedRights) {
  auto sshd = startServer({false, false, true});
  const int port = sshd->port();
  pid_t child = fork();
  // The child leaves only through _exit. A normal return would run the test's destructors and the
  // rest of the test program a second time, in a copy of the process that shares the parent's
  // server.
  if (child == 0) {
    // Real and saved uid: nobody; effective uid stays root.
    if (setresuid(65534, 0, 0) != 0) _exit(10);
    // Each step that succeeds sets its own bit, so one exit status tells the parent about all
    // three. The highest sum is 7, which keeps the 10 for a failed setresuid distinct.
    int code = 0;
    if (PrivateKeyFile::existsForRealUser(ed25519Key_)) code |= 1;
    Error readError;
    // A plain open would succeed here, because the kernel checks the effective uid and that is
    // still root. The read must fail on account of the real uid.
    if (PrivateKeyFile::read(ed25519Key_, &readError)) code |= 2;
    Error error;
    auto server = SFTPServer::create(endpoint(port), std::nullopt, ed25519Key_, std::string(kPassphrase),
                                     false, &error);
    if (server) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The key folder is open to all, so the file is visible, but never read.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "1: exists, 2: read, 4: signed in";

  // A relative secret is never a key file, even when such a file exists.
  const std::string cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below for the tests that
  // follow. The check in between is an EXPECT, which does not return early and so cannot skip that
  // step.
  fs::current_path(root_);
  EXPECT_FALSE(PrivateKeyFile::existsForRealUser("ssh/user_ed25519"));
  fs::current_path(cwd);
  // The counterpart with the absolute path: it shows that the refusal above is due to the relative
  // path and not to a check that turns everything down.
  EXPECT_TRUE(PrivateKeyFile::existsForRealUser(ed25519Key_));
}

TEST_F(SFTPServerTest, FirstConnectionPinsTheHostKeyAndAChangedKeyFails) {
  auto serverA = startServer();
  Error error;
  ASSERT_TRUE(connectWithPassword(serverA->port(), &error)) << error.fullDescription();
  // Kept as the reference for the rest of the test: it must match the key's published fingerprint,
  // appear in the error text and survive the refused connection.
  const Data pinned = fileBytes(fingerprintFile());
  ASSERT_EQ(pinned.size(), SFTPServer::kFingerprintLength);
  // The pin is the SHA-1 fingerprint that ssh-keygen shows for the key.
  std::optional<std::string> listing = sshtest::shell("ssh-keygen -l -E sha1 -f " + hostKeyA_ + ".pub");
  ASSERT_TRUE(listing);
  // ssh-keygen prints base64 without padding. The pin's 20 bytes encode to 28 characters, the last
  // of them a "=", so 27 are left to compare.
  std::string expected = encodeBase64(pinned);
  while (!expected.empty() && expected.back() == '=') expected.pop_back();
  // The spaces around the fingerprint make the match cover the whole field, not just a part of a
  // longer one.
  EXPECT_NE(listing->find(" SHA1:" + expected + " "), std::string::npos) << *listing;

  // Another server on the same host with another key.
  auto serverB = startServer({true, true, true}, hostKeyB_);
  Error changed;
  EXPECT_FALSE(connectWithPassword(serverB->port(), &changed));
  EXPECT_EQ(changed.domain(), SFTPServer::kErrorDomain);
  EXPECT_EQ(changed.code(), SFTPServer::kErrorFingerprintChanged);
  EXPECT_FALSE(changed.integerEntry(kErrorKeyLibssh2SessionError)) << "must not look transient";
  const std::string prefix = "Fingerprint for 127.0.0.1 has changed from " + hexStringWithData(pinned) + " to ";
  ASSERT_EQ(changed.description().rfind(prefix, 0), 0u) << changed.description();
  // Takes the new fingerprint from the error text. Once the update is allowed, the stored file
  // must hold exactly this value, so the message is proved to name the key that the server really
  // showed.
  const std::string newHex = changed.description().substr(prefix.size());
  // 20 bytes of SHA-1 give 40 hex digits.
  EXPECT_EQ(newHex.size(), 40u);
  EXPECT_EQ(fileBytes(fingerprintFile()), pinned) << "a refused key must not replace the pin";

  // With the update flag the new key is stored and accepted.
  auto updated = SFTPServer::create(endpoint(serverB->port()), std::string(SSHTestEnvironment::kPassword),
                                    std::nullopt, std::nullopt, true, &error);
  ASSERT_TRUE(updated) << error.fullDescription();
  EXPECT_EQ(hexStringWithData(fileBytes(fingerprintFile())), newHex);
  EXPECT_TRUE(connectWithPassword(serverB->port(), &error)) << error.fullDescription();
  // The update replaced the pin and did not add a second one, so server A, accepted at the start,
  // is now the one with the wrong key.
  EXPECT_FALSE(connectWithPassword(serverA->port(), &error));
}

TEST_F(SFTPServerTest, AnUnreadableFingerprintFileStopsEveryConnection) {
  auto sshd = startServer();
  fs::create_directories(fingerprintFile());  // a folder in the file's place
  // The second round shows that the first failure left the obstacle in place. If an unreadable pin
  // were treated as a missing one, a connection would go through and any host key would be
  // accepted.
  for (int i = 0; i < 2; ++i) {
    Error error;
    EXPECT_FALSE(connectWithPassword(sshd->port(), &error));
    EXPECT_EQ(error.domain(), kUnixErrorDomain);
    EXPECT_EQ(error.code(), EISDIR) << error.fullDescription();
  }
}

TEST_F(SFTPServerTest, HostNamesThatCannotNameAFileAreRefused) {
  // The host name becomes the last part of the pin's path. An empty name or a dot name would point
  // at a folder, and a slash would lead to another place: "../../etc" would climb out of the
  // fingerprint folder.
  for (const char* host : {"", ".", "..", "a/b", "../../etc"}) {
    SCOPED_TRACE(host);
    Error error;
    EXPECT_FALSE(SFTPServer::fingerprintPath(host, &error));
    EXPECT_EQ(error.code(), -1);
    // The data has the proper length of 20 bytes, so only the host name can be the reason for the
    // refusal. Passing nullptr also covers a caller that does not want the error.
    EXPECT_FALSE(SFTPServer::updateFingerprint(host, Data(20, 1), nullptr));
  }
  Error error;
  EXPECT_EQ(SFTPServer::fingerprintPath("backup.example.com", &error),
            UserLibrary::kivUserLibraryPath() + "/fingerprintsv2/backup.example.com");
  // A URL whose host is ".." never reaches the resolver.
  Error urlError;
  // User, password and port are all given, which leaves the host as the only thing to object to.
  EXPECT_FALSE(SFTPServer::create(*URL::create("sftp://u@..:22/x"), std::string("pw"), std::nullopt,
                                  std::nullopt, false, &urlError));
  EXPECT_EQ(urlError.domain(), SFTPServer::kErrorDomain);
  EXPECT_EQ(urlError.code(), -1);
}

TEST_F(SFTPServerTest, ReadsWholeFilesAndExactRanges) {
  auto sshd = startServer();
  Error error;
  auto server = connectWithPassword(sshd->port(), &error);
  ASSERT_TRUE(server) << error.fullDescription();

  const Data small = bytesOfLength(105, 1);
  // Several pieces of a read (1 MiB).
  const Data large = bytesOfLength(2 * 1024 * 1024 + 200 * 1024 + 3, 2);
  ASSERT_TRUE(server->createFileWithData(small, work_ + "/small", nullptr, &error)) << error.fullDescription();
  // The large file has 2301955 bytes, so at 1 MiB for each read it takes at least three, the last
  // one short.
  ASSERT_TRUE(server->createFileWithData(large, work_ + "/large", nullptr, &error)) << error.fullDescription();
  ASSERT_TRUE(server->createFileWithData(Data(), work_ + "/empty", nullptr, &error)) << error.fullDescription();
  // The work folder is on the local disk, so the uploads are checked there directly. Reading them
  // back through the client could hide a mistake made the same way in both directions.
  EXPECT_EQ(fileBytes(work_ + "/small"), small);
  EXPECT_EQ(fileBytes(work_ + "/large"), large);
  EXPECT_TRUE(fs::exists(work_ + "/empty"));
  EXPECT_EQ(fs::file_size(work_ + "/empty"), 0u);
  EXPECT_EQ(modeOf(work_ + "/large"), 0600u);

  auto whole = server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/large", nullptr, &error);
  ASSERT_TRUE(whole) << error.fullDescription();
  EXPECT_EQ(*whole, large);
  // A trailing "/" names the same file.
  auto slashed = server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/small/", nullptr, &error);
  ASSERT_TRUE(slashed) << error.fullDescription();
  EXPECT_EQ(*slashed, small);

  // The ranges cover a single byte, two bytes on either side of offset 32768, a longer stretch
  // from an odd start, the very end of the file, and a length of 0, which must give empty data and
  // not an error.
  struct RangeCase {
    uint64_t location, length;
  } ranges[] = {{0, 1}, {32767, 2}, {1000, 100000}, {large.size() - 10, 10}, {5, 0}};
  for (const RangeCase& r : ranges) {
    SCOPED_TRACE(testing::Message() << r.location << "+" << r.length);
    auto got = server->contentsOfRange(ByteRange{r.location, r.length}, nullptr, work_ + "/large", nullptr, &error);
    ASSERT_TRUE(got) << error.fullDescription();
    EXPECT_EQ(*got, Data(large.begin() + r.location, large.begin() + r.location + r.length));
  }

  // The small file has 105 bytes, so a range of 10 from offset 100 finds only 5. A range is all or
  // nothing: the short result becomes an error and is not handed back as if it were complete.
  Error shortRead;
  EXPECT_FALSE(server->contentsOfRange(ByteRange{100, 10}, nullptr, work_ + "/small", nullptr, &shortRead));
  EXPECT_EQ(shortRead.code(), -1);
  EXPECT_EQ(shortRead.description(), "requested bytes at 100 length 10 but got 5 bytes");

  auto empty = server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/empty", nullptr, &error);
  // The optional tells success from failure, and the data inside it may be empty. Testing only for
  // emptiness would confuse an empty file with a failed read.
  ASSERT_TRUE(empty) << error.fullDescription();
  EXPECT_TRUE(empty->empty());

  Error missing;
  EXPECT_FALSE(server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/nothing", nullptr, &missing));
  // An absent file has a code of its own, unlike the -1 of the other failures here, so callers can
  // tell it apart without reading the text.
  EXPECT_EQ(missing.code(), kErrorNotFound);
  EXPECT_EQ(missing.description(), work_ + "/nothing not found");

  Error folder;
  EXPECT_FALSE(server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_, nullptr, &folder));
  EXPECT_EQ(folder.code(), -1);
  EXPECT_EQ(folder.description(), "failed to read " + work_ + " because it's a directory");

  // The transfer delegate hears of every piece and can stop the read.
  CountingTransferDelegate counter;
  ASSERT_TRUE(server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/large", &counter, &error));
  EXPECT_EQ(counter.downloaded, large.size());
  CountingTransferDelegate stopper;
  stopper.stop = true;
  Error stopped;
  EXPECT_FALSE(server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/large", &stopper, &stopped));
  EXPECT_EQ(stopped.description(), "stopped by the test");
  // Stopped after the first piece, of at most one read (1 MiB).
  EXPECT_GT(stopper.downloaded, 0u);
  EXPECT_LE(stopper.downloaded, 1024u * 1024u);
  EXPECT_LT(stopper.downloaded, large.size());

  CountingTransferDelegate uploads;
  ASSERT_TRUE(server->createFileWithData(large, work_ + "/copy", &uploads, &error));
  EXPECT_EQ(uploads.uploaded, large.size());
  // Writing again truncates.
  ASSERT_TRUE(server->createFileWithData(small, work_ + "/copy", nullptr, &error));
  // Without truncation the file would keep its 2301955 bytes, with only the first 105 of them
  // replaced.
  EXPECT_EQ(fileBytes(work_ + "/copy"), small);
}

TEST_F(SFTPServerTest, ListsFoldersAndTestsEntries) {
  auto sshd = startServer();
  Error error;
  auto server = connectWithPassword(sshd->port(), &error);
  ASSERT_TRUE(server) << error.fullDescription();
  ASSERT_TRUE(server->createFileWithData(bytesOfLength(42, 3), work_ + "/file", nullptr, &error));
  ASSERT_TRUE(server->createDirectory(work_ + "/sub", &error));
  // A fixed moment in the past, in whole seconds, so that the dates read below can neither be the
  // current time by accident nor differ by a fraction.
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (work_ + "/file").c_str(), times, AT_SYMLINK_NOFOLLOW);

  for (const std::string& path : {work_, work_ + "/"}) {
    auto items = server->itemsByNameInDirectoryItem(nullptr, path, &error);
    ASSERT_TRUE(items) << error.fullDescription();
    // Exactly the two entries made above: the "." and ".." that a server lists as well must have
    // been left out.
    ASSERT_EQ(items->size(), 2u);
    const Item& file = items->at("file");
    EXPECT_FALSE(file.isDirectory());
    EXPECT_EQ(file.fileSize(), 42u);
    EXPECT_EQ(file.fileLastModified(), Date(1500000000));
    EXPECT_TRUE(items->at("sub").isDirectory());
  }
  // Missing, and not readable by the SSH user: empty, without an error.
  fs::create_directories(work_ + "/closed/inside");
  // Its owner is the test process, so mode 0700 shuts the SSH user out. The folder inside makes
  // sure that an empty result comes from the refused access and not from an empty folder.
  chmod((work_ + "/closed").c_str(), 0700);  // root's
  for (const std::string& path : {work_ + "/missing", work_ + "/closed"}) {
    Error listError;
    auto items = server->itemsByNameInDirectoryItem(nullptr, path, &listError);
    ASSERT_TRUE(items) << listError.fullDescription();
    EXPECT_TRUE(items->empty());
  }

  // Starts as true, the opposite of the expected answer, so the check fails if the call leaves the
  // variable untouched.
  bool isDirectory = true;
  uint64_t size = 0;
  std::optional<Date> date;
  auto exists = server->fileExistsAtPath(work_ + "/file", &isDirectory, &size, &date, &error);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_FALSE(isDirectory);
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(date, Date(1500000000));
  exists = server->fileExistsAtPath(work_ + "/sub", &isDirectory, nullptr, nullptr, &error);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists && isDirectory);
  // The answer has two layers: the outer optional says whether the question could be answered, the
  // inner bool whether the entry exists. A missing entry is an answer, not an error. The output
  // pointers may be null.
  exists = server->fileExistsAtPath(work_ + "/missing", nullptr, nullptr, nullptr, &error);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  // The largest signed 64-bit value stands in for a real figure, so a caller that compares it with
  // a needed size finds enough room.
  EXPECT_EQ(server->freeBytesAtPath(work_, &error), uint64_t(INT64_MAX));
  EXPECT_EQ(server->realPathForPath(work_ + "/sub/../file", &error), work_ + "/file");
}

TEST_F(SFTPServerTest, CreatesFolderChainsAndRemovesEntries) {
  auto sshd = startServer();
  Error error;
  auto server = connectWithPassword(sshd->port(), &error);
  ASSERT_TRUE(server) << error.fullDescription();

  ASSERT_TRUE(server->createDirectory(work_ + "/a", &error));
  // Only "a" exists at this point, so the call has to create "b" before "c". The mode checks below
  // cover both, because a parent made along the way must be as private as the folder asked for.
  ASSERT_TRUE(server->createDirectory(work_ + "/a/b/c", &error)) << error.fullDescription();
  EXPECT_TRUE(fs::is_directory(work_ + "/a/b/c"));
  EXPECT_EQ(modeOf(work_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(work_ + "/a/b/c"), 0700u);
  // An existing folder counts as success, so callers may ask for a folder without testing for it
  // first. An existing file of that name does not, as the case further down shows.
  EXPECT_TRUE(server->createDirectory(work_ + "/a/b/c", &error)) << "again";
  EXPECT_TRUE(server->createDirectory(work_ + "/a/b/c/", &error)) << "trailing slash";

  Error relative;
  EXPECT_FALSE(server->createDirectory("a/b", &relative));
  EXPECT_EQ(relative.code(), -1);
  EXPECT_EQ(relative.description(), "can't create directory (doesn't begin with a slash): a/b");

  ASSERT_TRUE(server->createFileWithData(Data(3, 'x'), work_ + "/a/f", nullptr, &error));
  Error onFile;
  EXPECT_FALSE(server->createDirectory(work_ + "/a/f", &onFile));
  EXPECT_EQ(onFile.description(), work_ + "/a/f already exists and is not a directory");
  Error underFile;
  // Here the obstacle is one level up: "f" is a file, so the message names the parent and not the
  // folder that was asked for.
  EXPECT_FALSE(server->createDirectory(work_ + "/a/f/g", &underFile));
  EXPECT_EQ(underFile.description(), "parent directory " + work_ + "/a/f is not a directory");

  // Rename, then the removals, with and without a trailing "/".
  ASSERT_TRUE(server->renameItemAtPath(work_ + "/a/f", work_ + "/a/g", &error)) << error.fullDescription();
  EXPECT_FALSE(fs::exists(work_ + "/a/f"));
  EXPECT_TRUE(server->removeFileAtPath(work_ + "/a/g/", &error)) << error.fullDescription();
  EXPECT_FALSE(fs::exists(work_ + "/a/g"));
  EXPECT_TRUE(server->removeFileAtPath(work_ + "/a/g", &error)) << "an absent file counts as removed";
  EXPECT_TRUE(server->removeDirectoryAtPath(work_ + "/a/b/c/", &error)) << error.fullDescription();
  EXPECT_FALSE(fs::exists(work_ + "/a/b/c"));
  Error absentFolder;
  // Unlike a missing file, a missing folder is an error on removal.
  EXPECT_FALSE(server->removeDirectoryAtPath(work_ + "/a/b/c", &absentFolder));
  // The code is the SFTP status, 2 for "No such file". The error also carries the status and the
  // session's own error number as separate entries, so that callers can look at either.
  EXPECT_EQ(absentFolder.code(), 2);
  EXPECT_EQ(absentFolder.integerEntry(kErrorKeyLibssh2SFTPError), 2);
  EXPECT_EQ(absentFolder.integerEntry(kErrorKeyLibssh2SessionError), -31);
  EXPECT_EQ(absentFolder.description(), "sftp rmdir(" + work_ + "/a/b/c): No such file");
}

// A whole-file read takes no more than its bound: the caller's scope (here
// above the default, as a large pack's is), else the default bound, and a
// listed size narrows it. A file the server gives as larger fails before
// any byte is read; a server that sends without end (a link to /dev/zero,
// whose size is 0) is stopped one byte past the bound. The largest honest
// file reads whole.
TEST_F(SFTPServerTest, WholeFileReadsStopAtTheirBound) {
  auto sshd = startServer();
  Error error;
  auto server = connectWithPassword(sshd->port(), &error);
  ASSERT_TRUE(server) << error.fullDescription();

  // 41943043 bytes, above the default bound of 33554432. The file can therefore be read whole only
  // if the caller's scope really takes effect.
  const uint64_t bound = 40ull * 1024 * 1024 + 3;
  const Data atBound = bytesOfLength(static_cast<size_t>(bound), 3);
  {
    // Written straight to the disk and not through the server. The inner block closes both streams
    // at its end, so all buffered bytes are in the files before the server reads them.
    std::ofstream out(work_ + "/at-bound", std::ios::binary);
    out.write(reinterpret_cast<const char*>(atBound.data()), static_cast<std::streamsize>(atBound.size()));
    out.close();
    std::ofstream over(work_ + "/over-bound", std::ios::binary);
    over.write(reinterpret_cast<const char*>(atBound.data()), static_cast<std::streamsize>(atBound.size()));
    over.put('x');
  }
  fs::create_symlink("/dev/zero", work_ + "/endless");

  // Expects the read to fail with the client's own domain and code, and returns the text. The
  // texts tell the two kinds of refusal apart: by the announced size, or by the count of bytes
  // received.
  auto refusal = [&](const std::string& name, const Item* item) {
    Error e;
    std::optional<Data> got = server->contentsOfRange(ByteRange::wholeFile(), item, work_ + "/" + name, nullptr, &e);
    EXPECT_FALSE(got) << name << " read " << (got ? got->size() : 0) << " bytes";
    EXPECT_EQ(e.domain(), SFTPServer::errorDomain());
    EXPECT_EQ(e.code(), -1);
    return e.description();
  };
  const std::string prefix = "sftp read(" + work_ + "/";
  {
    // The raised bound holds until the end of this block. The same read of "endless" is repeated
    // after it to show that the default is back.
    ResponseBodyLimitScope scope(bound);
    auto whole = server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/at-bound", nullptr, &error);
    ASSERT_TRUE(whole) << error.fullDescription();
    EXPECT_TRUE(*whole == atBound);
    EXPECT_EQ(refusal("over-bound", nullptr),
              prefix + "over-bound): the server announces 41943044 bytes, more than the 41943043 it may have");
    EXPECT_EQ(refusal("endless", nullptr),
              prefix + "endless): the file has reached 41943044 bytes, more than the 41943043 it may have");
    // The scope would allow this file, but the listing gave 5 MiB. The smaller bound wins, so
    // 41943043 announced bytes are refused against 5242880.
    Item listed;
    listed.setName("at-bound");
    listed.setFileSize(5 * 1024 * 1024);
    EXPECT_EQ(refusal("at-bound", &listed),
              prefix + "at-bound): the server announces 41943043 bytes, more than the 5242880 it may have");
    // A range is bounded by its own length.
    auto tail = server->contentsOfRange(ByteRange{bound - 5, 6}, nullptr, work_ + "/over-bound", nullptr, &error);
    // The range starts at 41943038 and has 6 bytes, so it ends with the byte at offset 41943043,
    // the "x" beyond the bound. It passes because only its 6 bytes count, not its position or the
    // size of the file.
    ASSERT_TRUE(tail) << error.fullDescription();
    EXPECT_EQ(tail->back(), 'x');
  }
  EXPECT_EQ(refusal("endless", nullptr),
            prefix + "endless): the file has reached 33554433 bytes, more than the 33554432 it may have");
  EXPECT_EQ(HTTPConnection::kDefaultMaxResponseBodySize, 33554432u);
  // The session still serves reads afterwards.
  auto again = server->contentsOfRange(ByteRange{0, 16}, nullptr, work_ + "/at-bound", nullptr, &error);
  ASSERT_TRUE(again) << error.fullDescription();
  EXPECT_TRUE(*again == Data(atBound.begin(), atBound.begin() + 16));
}

// Threads that share one session take turns; without the session lock
// libssh2 would interleave their packets.
TEST_F(SFTPServerTest, ConcurrentCallsOnOneSessionAreSerialised) {
  auto sshd = startServer();
  Error error;
  auto server = connectWithPassword(sshd->port(), &error);
  ASSERT_TRUE(server) << error.fullDescription();
  std::vector<Data> contents;
  for (int i = 0; i < 4; ++i) {
    // Lengths from 70000 to 70003 and seeds from 10 to 13 make the four files differ in size and
    // content, so a reply that reaches the wrong thread cannot pass as the right one.
    contents.push_back(bytesOfLength(70000 + i, 10 + i));
    ASSERT_TRUE(server->createFileWithData(contents[i], work_ + "/f" + std::to_string(i), nullptr, &error));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because all threads are joined before these variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Each call has its own Error; the shared one outside would be written by several threads
        // at once.
        Error e;
        auto got = server->contentsOfRange(ByteRange::wholeFile(), nullptr, work_ + "/f" + std::to_string(t),
                                           nullptr, &e);
        bool isDirectory = true;
        auto exists = server->fileExistsAtPath(work_ + "/f" + std::to_string(t), &isDirectory, nullptr, nullptr, &e);
        // Failures are only counted here and checked after the join, so one bad round does not end
        // the thread and the total shows how many went wrong. The counter is atomic because all
        // four threads may raise it.
        if (!got || *got != contents[t] || !exists || !*exists || isDirectory) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST(SFTPServerStatusTexts, NameEveryStatusAndFallBackForOthers) {
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(0), "OK");
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(2), "No such file");
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(11), "File already exists");
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(21), "Link loop");
  // 22 is the first value past the last named status, 21, and so checks the edge of the range. The
  // largest 64-bit value checks that a code far outside it gets the fallback text too.
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(22), "Unknown SFTP error code");
  EXPECT_EQ(SFTPServer::descriptionForSFTPStatusCode(UINT64_MAX), "Unknown SFTP error code");
}

// Once the delegate asks for a fixed rate of R KB/s, each write passes at
// most 100 R bytes (the first write, before any answer, is not limited).
TEST_F(SFTPServerTest, AFixedThrottleLimitsEachWrite) {
  auto sshd = startServer();
  Error error;
  auto server = connectWithPassword(sshd->port(), &error);
  ASSERT_TRUE(server) << error.fullDescription();
  const Data data = bytesOfLength(1000000, 21);
  // A rate of 1000 gives a limit of 100 * 1000 = 100000 bytes for each write, a tenth of what may
  // pass in one second.
  FixedThrottleDelegate delegate(1000);
  ASSERT_TRUE(server->createFileWithData(data, work_ + "/throttled", &delegate, &error)) << error.fullDescription();
  EXPECT_EQ(fileBytes(work_ + "/throttled"), data);
  // The first write is exempt, so with a single one the loop below would check no limit at all and
  // the test would pass without showing anything.
  ASSERT_GE(delegate.counts.size(), 2u) << "libssh2 took everything in one write";
  uint64_t total = 0;
  for (size_t i = 0; i < delegate.counts.size(); ++i) {
    total += delegate.counts[i];
    if (i > 0) {
      EXPECT_LE(delegate.counts[i], 100000u) << "write " << i;
    }
  }
  // The counts must add up to the 1000000 bytes of the file: when a write is cut short by the
  // limit, its remainder is neither lost nor reported twice.
  EXPECT_EQ(total, data.size());
}
