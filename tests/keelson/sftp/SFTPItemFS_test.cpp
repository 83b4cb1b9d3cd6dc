// The SFTP storage adapter: construction from a target and its keychain
// items, the operation loop with its delegate questions, the connect retry
// on a clock of our own, atomic writes through the temporary folder, and the
// table entry for target type 1; against OpenSSH's sshd where a server is
// needed.
#include "keelson/sftp/SFTPItemFS.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/targetconnection/ItemFSRegistry.h"
#include "keelson/targets/Target.h"
#include "keelson/sftp/support/SSHTestServer.h"

namespace fs = std::filesystem;
using sshtest::SSHTestEnvironment;
using sshtest::SSHTestServer;

namespace {

constexpr const char* kTargetUUID = "5A0C3B56-7A7F-4E8B-9C1D-2E3F4A5B6C7D";

// Answers every retry question as told and counts them; a no leaves the
// restore engine's cancel error in the slot.
class CountingDelegate : public TargetConnectionDelegate {
 public:
  explicit CountingDelegate(bool answer) : answer_(answer) {}
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    ++questions;
    if (!answer_) setError(error, Error("RetrieverErrorDomain", kErrorAbortRequested, "cancel requested"));
    return answer_;
  }
  int questions = 0;

 private:
  const bool answer_;
};

// Time moves only when the adapter pauses.
class FakeClock : public SFTPItemFS::Clock {
 public:
  // Readings start at 5000, not 0, so a limit only works out if it is measured from an earlier
  // reading. Compared with the bare clock value, a 60 s limit would be spent before the first
  // pause.
  double now() override { return time; }
  // Returns at once and moves time by exactly the length asked for. The connect attempts
  // themselves take no time on this clock, so the elapsed time is the plain sum of the pauses.
  void sleep(double seconds) override {
    pauses.push_back(seconds);
    time += seconds;
  }
  double time = 5000;
  std::vector<double> pauses;
};

// A memory keychain whose pass-phrase lookups fail with a given error.
class PassphraseFailingKeychain : public MemoryKeychain {
 public:
  // Only the pass-phrase label is made to fail, and only while `failure` is set. Lookups under
  // other labels still reach the memory keychain, so a target's stored secret stays readable and
  // the pass phrase is the one thing that goes wrong.
  std::optional<KeychainItem> existingItemWithLabel(const std::string& label, const std::string& account,
                                                    Error* error) override {
    if (label == Target::kPassphraseLabel && failure) {
      setError(error, *failure);
      return std::nullopt;
    }
    return MemoryKeychain::existingItemWithLabel(label, account, error);
  }
  std::optional<Error> failure;
};

// The endpoint must be a URL that parses, since the result of URL::create is dereferenced
// unchecked.
std::shared_ptr<Target> makeTarget(const std::string& endpoint) {
  return Target::create(kTargetUUID, *URL::create(endpoint), TargetSchedule::withDefaults(), false, 0, 0,
                        false, std::nullopt, false, std::nullopt, false, 4);
}

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

// A folder that cannot be opened gives an empty list instead of an exception, so an empty result
// does not by itself show that the folder exists. The write test checks the mode of the temp
// folder before it relies on this.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  return names;
}

// Keeps the permission bits and drops the file type, so a regular file's 0100600 comes back as
// 0600. lstat does not follow a symbolic link, and a path that cannot be examined gives 0, which
// matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// For tests that need a keychain and a scratch folder but no server. The keychain is installed for
// the whole process, so it has to be in place before a test stores a secret, and TearDown takes it
// out again so that later tests don't find it.
class SFTPItemFSTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<PassphraseFailingKeychain>();
    KeychainFactory::setKeychainForTesting(keychain_);
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kiv-sftpfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    KeychainFactory::setKeychainForTesting(nullptr);
    fs::remove_all(folder_);
  }
  std::shared_ptr<PassphraseFailingKeychain> keychain_;
  std::string folder_;
};

// One target is used throughout: each setSecret replaces the secret before it, and a new adapter
// is made from the target each time. The host is a reserved example name, so creating an adapter
// has to work without reaching a server.
TEST_F(SFTPItemFSTargetTest, TheSecretIsAKeyFileOnlyWhenItNamesAnExistingFile) {
  const std::string keyPath = folder_ + "/id_test";
  std::ofstream(keyPath) << "not really a key";
  auto target = makeTarget("sftp://backup@example.com:2222/srv/backups");
  // The working folder belongs to the whole process, so it is saved here and put back after the
  // loop. Inside the loop "id_test" really does resolve to the key file, which gives the last case
  // its point: a bare relative name must still be taken as a password.
  const std::string cwd = fs::current_path();
  fs::current_path(folder_);
  struct Case {
    std::string secret;
    bool isKeyFile;
  } cases[] = {
      {keyPath, true},
      {"a password", false},
      {folder_ + "/no_such_key", false},
      {"id_test", false},  // exists relative to the working folder: still a password
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    ASSERT_TRUE(target->setSecret(c.secret, std::nullopt, nullptr));
    Error error;
    auto adapter = SFTPItemFS::createWithTarget(*target, &error);
    ASSERT_TRUE(adapter) << error.fullDescription();
    // The two checks together make the choice exclusive: a secret becomes either the key path or
    // the password, never both and never neither.
    EXPECT_EQ(adapter->privateKeyPath().has_value(), c.isKeyFile);
    EXPECT_EQ(adapter->hasPassword(), !c.isKeyFile);
    if (c.isKeyFile) {
      EXPECT_EQ(adapter->privateKeyPath(), c.secret);
    }
  }
  fs::current_path(cwd);

  // No pass phrase stored is fine; another keychain failure is not.
  keychain_->failure = Error("KeychainErrorDomain", -5, "keychain is locked");
  Error error;
  // The secret from the last case is still stored, so the pass-phrase lookup is the only thing
  // that can fail here, and its error must come through unchanged.
  EXPECT_FALSE(SFTPItemFS::createWithTarget(*target, &error));
  EXPECT_EQ(error.description(), "keychain is locked");

  // No secret at all: the target's -25.
  keychain_->failure.reset();
  // The keychain failure is cleared first; otherwise the pass-phrase error could be what makes
  // creation fail, and the missing secret would go untested.
  ASSERT_TRUE(target->deleteSecret(nullptr));
  Error noSecret;
  EXPECT_FALSE(SFTPItemFS::createWithTarget(*target, &noSecret));
  EXPECT_EQ(noSecret.code(), kErrorSecretNotFound);
}

TEST_F(SFTPItemFSTargetTest, TheTableMakesTheSFTPAdapterForType1) {
  auto target = makeTarget("sftp://backup@example.com:2222/srv/backups");
  ASSERT_EQ(target->targetType(), kTargetTypeSFTP);
  ASSERT_TRUE(target->setSecret("pw", std::nullopt, nullptr));
  ItemFSRegistry::Factory factory = ItemFSRegistry::factoryForTargetType(kTargetTypeSFTP);
  ASSERT_NE(factory, nullptr);
  const std::string secret = "pw";
  const std::optional<std::string> project;
  Error error;
  std::unique_ptr<ItemFS> adapter = factory({*target, secret, project}, &error);
  ASSERT_TRUE(adapter) << error.fullDescription();
  // The factory hands back the base type. The cast shows that the table really chose the SFTP
  // class and gives access to it for the checks below.
  auto* sftp = dynamic_cast<SFTPItemFS*>(adapter.get());
  ASSERT_NE(sftp, nullptr);
  EXPECT_EQ(sftp->itemFSDescription(), "sftp://backup@example.com:2222/srv/backups");
  EXPECT_EQ(sftp->tempDir(), "/srv/backups/temp");
  EXPECT_FALSE(sftp->canRemoveDirectoriesAtomically());
  EXPECT_FALSE(sftp->usesFolderIds());
  EXPECT_TRUE(sftp->enforcesUniqueFilenames());
}

// The temp folder is the endpoint's path plus "temp" with a single slash between: "/" gives
// "/temp", and "/backup/" gives the same "/backup/temp" as "/backup". The description, in
// contrast, keeps a trailing slash as it was written.
TEST(SFTPItemFSPlain, TempFolderAndDescriptionFollowTheEndpoint) {
  struct Case {
    const char* endpoint;
    const char* tempDir;
    const char* description;
  } cases[] = {
      {"sftp://u@h:22/", "/temp", "sftp://u@h:22/"},
      {"sftp://u@h:22/backup", "/backup/temp", "sftp://u@h:22/backup"},
      {"sftp://u@h:22/backup/", "/backup/temp", "sftp://u@h:22/backup/"},
      // A password written into the URL never shows.
      {"sftp://u:hunter2@h:22/backup", "/backup/temp", "sftp://u@h:22/backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    SFTPItemFS adapter(*URL::create(c.endpoint), std::string("pw"), std::nullopt, std::nullopt);
    EXPECT_EQ(adapter.tempDir(), c.tempDir);
    EXPECT_EQ(adapter.itemFSDescription(), c.description);
  }
  // No server stands behind host "h", so the calls below have to give their answers without a
  // connection.
  SFTPItemFS adapter(*URL::create("sftp://u@h:22/x"), std::string("pw"), std::nullopt, std::nullopt);
  Error error;
  EXPECT_FALSE(adapter.removeItemById("id", nullptr, &error));
  EXPECT_EQ(error.domain(), SFTPItemFS::kErrorDomain);
  EXPECT_EQ(error.description(), "removeItemById not implemented");
  EXPECT_EQ(adapter.isObjectRestoredAtPath("/x", nullptr, nullptr), true);
  bool flag = false;
  EXPECT_TRUE(adapter.restoreObjectAtPath("/x", 10, 2, &flag, nullptr, nullptr));
  EXPECT_FALSE(flag);
  auto root = adapter.rootDirectoryItemWithTargetConnectionDelegate(nullptr, nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name(), "/");
  EXPECT_TRUE(root->isDirectory());
}

// A server that refuses every connection, and a delegate that always lets
// the adapter go on: pauses of 0.5 s growing by half up to 5 s, then -37
// once more than 60 s have passed.
TEST(SFTPItemFSPlain, GivesUpConnectingAfterSixtySecondsOfRefusals) {
  // Nothing listens on a port that was just found free, so each connect on loopback is refused
  // straight away instead of timing out.
  const int port = sshtest::freePort();
  ASSERT_GT(port, 0);
  const URL url = *URL::create("sftp://u@127.0.0.1:" + std::to_string(port) + "/backup");
  auto clock = std::make_shared<FakeClock>();
  SFTPItemFS adapter(url, std::string("pw"), std::nullopt, std::nullopt, clock);
  CountingDelegate yes(true);
  Error error;
  EXPECT_FALSE(adapter.itemsByNameInDirectoryItem(nullptr, "/backup", &yes, nullptr, &error));
  EXPECT_EQ(error.domain(), SFTPItemFS::kErrorDomain);
  EXPECT_EQ(error.code(), SFTPItemFS::kErrorGaveUpConnecting);
  const std::string refused = "Failed to connect to 127.0.0.1 at port " + std::to_string(port) + ": " +
                              strerror(ECONNREFUSED);
  EXPECT_EQ(error.description(), refused);
  // The give-up error has its own domain and code but keeps the text of the last connect failure.
  // The failure itself, with its errno, travels underneath for callers that need the real cause.
  const ErrorValue* underlying = error.entry("NSUnderlyingError");
  ASSERT_NE(underlying, nullptr);
  const auto& cause = std::get<std::shared_ptr<const Error>>(*underlying);
  EXPECT_EQ(cause->domain(), kUnixErrorDomain);
  EXPECT_EQ(cause->code(), ECONNREFUSED);

  // Each pause is 1.5 times the one before: 3.796875 would grow to 5.695, so it is cut to 5. The
  // first six add up to 10.390625 s and nine pauses of 5 s reach 55.39 s, still within the limit;
  // the tenth reaches 60.39 s and the next failure ends it. These values are exact in binary, so
  // they can be compared for equality.
  std::vector<double> expected = {0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875};
  expected.insert(expected.end(), 10, 5.0);
  EXPECT_EQ(clock->pauses, expected);
  // The delegate is asked after every failed attempt, the last one included: 17 attempts and
  // questions with 16 pauses between them.
  EXPECT_EQ(yes.questions, static_cast<int>(expected.size()) + 1);

  // A delegate that says no stops after the first attempt with its error;
  // without a delegate the connect error itself comes back.
  CountingDelegate no(false);
  // Emptied here so that the final check covers both calls below: neither a refusing delegate nor
  // a missing one may lead to a pause. The same adapter is used again, so having given up once
  // must not stop it from making a new attempt.
  clock->pauses.clear();
  Error cancelled;
  EXPECT_FALSE(adapter.contentsOfRange(ByteRange::wholeFile(), nullptr, "/backup/x", nullptr, &no, &cancelled));
  EXPECT_EQ(no.questions, 1);
  EXPECT_EQ(cancelled.description(), "cancel requested");
  Error plain;
  EXPECT_FALSE(adapter.freeBytesAtPath("/backup", nullptr, &plain));
  EXPECT_EQ(plain.code(), ECONNREFUSED);
  EXPECT_TRUE(clock->pauses.empty());
}

// The same refusals with a retry bound shorter than the connect limit: the
// connects end with -37 once the bound is spent, and the last pause is cut
// to what is left of it.
TEST(SFTPItemFSPlain, ConnectRetriesEndAtTheRetryBound) {
  // The environment belongs to the whole process. The variable is set before the operation starts
  // and removed as soon as it returns, ahead of the checks, so the short bound does not reach
  // other tests.
  setenv(RequestRetryLimit::kTestSecondsVariable, "10", 1);
  const int port = sshtest::freePort();
  ASSERT_GT(port, 0);
  const URL url = *URL::create("sftp://u@127.0.0.1:" + std::to_string(port) + "/backup");
  auto clock = std::make_shared<FakeClock>();
  SFTPItemFS adapter(url, std::string("pw"), std::nullopt, std::nullopt, clock);
  CountingDelegate yes(true);
  Error error;
  EXPECT_FALSE(adapter.contentsOfRange(ByteRange::wholeFile(), nullptr, "/backup/x", nullptr, &yes, &error));
  unsetenv(RequestRetryLimit::kTestSecondsVariable);
  EXPECT_EQ(error.domain(), SFTPItemFS::kErrorDomain);
  EXPECT_EQ(error.code(), SFTPItemFS::kErrorGaveUpConnecting) << error.fullDescription();
  // The first five pauses add up to 6.59375 s, which leaves 3.40625 s of the ten. The regular
  // sixth pause of 3.796875 s would overrun the bound, so it is shortened to that rest.
  const std::vector<double> expected = {0.5, 0.75, 1.125, 1.6875, 2.53125, 10 - 6.59375};
  // The sizes must match before the loop, which indexes both lists by the same count.
  ASSERT_EQ(clock->pauses.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(clock->pauses[i], expected[i], 1e-9) << i;
  // Seven questions for six pauses: the attempt made when the bound is reached still fails and is
  // still asked about.
  EXPECT_EQ(yes.questions, static_cast<int>(expected.size()) + 1);
}

// For tests against a running sshd. Each test gets an emptied client home, an emptied backup
// folder and a server of its own; SetUp clears what an earlier run left behind, so there is no
// TearDown.
class SFTPItemFSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is shared by the process and not owned by the fixture. When it cannot be set
    // up, the tests are skipped with the reason instead of failing.
    environment_ = sshtest::processEnvironment(&reason_);
    if (!environment_) GTEST_SKIP() << reason_;
    clientHome_ = fs::path(environment_->folder()).parent_path().string() + "/client-home-itemfs";
    fs::remove_all(clientHome_);
    fs::create_directories(clientHome_);
    // Set before any adapter exists, so that nothing an earlier test stored under the client's
    // home, such as an accepted host key, can affect this one.
    setenv("HOME", clientHome_.c_str(), 1);
    backup_ = environment_->home() + "/backup";
    fs::remove_all(backup_);
    fs::create_directories(backup_);
    // The test process creates the folder, but the adapter's writes arrive through sshd as the
    // sign-in user, who must own the folder to create files in it.
    chown(backup_.c_str(), SSHTestEnvironment::kUID, SSHTestEnvironment::kGID);
    server_ = std::make_unique<SSHTestServer>(*environment_, environment_->hostKeyPath("host_a"),
                                              SSHTestServer::Methods{true, false, true});
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
  }

  // The port is a parameter because a test may run a second server beside `server_`; user, host
  // and folder stay the same.
  URL endpoint(int port) const {
    return *URL::create("sftp://" + std::string(SSHTestEnvironment::kUserName) + "@127.0.0.1:" +
                        std::to_string(port) + backup_);
  }
  std::unique_ptr<SFTPItemFS> adapterFor(int port) {
    return std::make_unique<SFTPItemFS>(endpoint(port), std::string(SSHTestEnvironment::kPassword),
                                        std::nullopt, std::nullopt);
  }

  SSHTestEnvironment* environment_ = nullptr;
  std::string reason_;
  std::string clientHome_;
  std::string backup_;
  std::unique_ptr<SSHTestServer> server_;
};

// Runs one adapter through a whole sequence in which later steps use the files that earlier ones
// left, so the order matters. The delegate would agree to any retry, and its count must still be
// zero at the end.
TEST_F(SFTPItemFSServerTest, WritesReplaceFilesAndEmptyFoldersThroughTheTempFolder) {
  auto adapter = adapterFor(server_->port());
  CountingDelegate yes(true);
  Error error;
  const Data first = dataFromString("first contents");
  auto item = adapter->createFileWithData(first, "blob", nullptr, nullptr, backup_ + "/blob", nullptr, &yes, &error);
  ASSERT_TRUE(item) << error.fullDescription();
  EXPECT_EQ(item->name(), "blob");
  EXPECT_FALSE(item->isDirectory());
  EXPECT_EQ(item->fileSize(), first.size());
  EXPECT_EQ(item->checksum(), "md5:" + MD5Hash::hashData(first));
  ASSERT_TRUE(item->fileLastModified());
  // The time is set on the server's side, and SFTP version 3 carries it in whole seconds, so it is
  // only checked to be recent.
  EXPECT_NEAR(item->fileLastModified()->timeIntervalSince1970(), Date::now().timeIntervalSince1970(), 60);
  EXPECT_EQ(sshtest::readFile(backup_ + "/blob"), "first contents");
  // Files are private to their owner, and so is the temp folder, which the first write creates.
  // That the folder is empty afterwards shows the temporary file was moved into place and not
  // copied.
  EXPECT_EQ(modeOf(backup_ + "/blob"), 0600u);
  EXPECT_EQ(modeOf(backup_ + "/temp"), 0700u);
  EXPECT_TRUE(namesIn(backup_ + "/temp").empty());

  // Over an existing file, and over an empty folder.
  ASSERT_TRUE(adapter->createFileWithData(dataFromString("second"), "blob", nullptr, nullptr, backup_ + "/blob",
                                          nullptr, &yes, &error));
  EXPECT_EQ(sshtest::readFile(backup_ + "/blob"), "second");
  // A rename cannot put a file over a folder, even an empty one, so the adapter has to clear the
  // folder out of the way before the file can take its name.
  fs::create_directory(backup_ + "/was-a-folder");
  ASSERT_TRUE(adapter->createFileWithData(dataFromString("third"), "was-a-folder", nullptr, nullptr,
                                          backup_ + "/was-a-folder", nullptr, &yes, &error))
      << error.fullDescription();
  EXPECT_EQ(sshtest::readFile(backup_ + "/was-a-folder"), "third");

  // The rename fails (no such folder): the temporary file goes too.
  Error renameError;
  // Writing a file does not create missing parent folders, unlike createDirectoryWithName below.
  EXPECT_FALSE(adapter->createFileWithData(dataFromString("lost"), "x", nullptr, nullptr,
                                           backup_ + "/missing-folder/x", nullptr, &yes, &renameError));
  // Status 2 is "no such file" in the SFTP protocol. It is read from its own entry, where the
  // server's status is kept whatever the error's main code is.
  EXPECT_EQ(renameError.integerEntry(kErrorKeyLibssh2SFTPError), 2) << renameError.fullDescription();
  EXPECT_EQ(yes.questions, 0) << "not a transient failure";
  EXPECT_TRUE(namesIn(backup_ + "/temp").empty());

  // The other operations on paths.
  auto made = adapter->createDirectoryWithName("c", nullptr, backup_ + "/a/b/c", &yes, &error);
  ASSERT_TRUE(made) << error.fullDescription();
  EXPECT_EQ(made->name(), "c");
  EXPECT_TRUE(made->isDirectory());
  EXPECT_TRUE(fs::is_directory(backup_ + "/a/b/c"));
  // Starts as true so that the false expected below can only have been written by the call.
  bool merged = true;
  auto items = adapter->itemsByNameInDirectoryItem(nullptr, backup_, &yes, &merged, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  EXPECT_FALSE(merged);
  // The listing covers one level: "a" counts once and what is inside it does not, "." and ".." are
  // left out, and the failed write left no "missing-folder" behind.
  EXPECT_EQ(items->size(), 4u);  // blob, was-a-folder, temp, a
  EXPECT_EQ(items->at("blob").fileSize(), 6u);
  // Offset 1 and length 3 of "second" are the bytes "eco".
  auto range = adapter->contentsOfRange(ByteRange{1, 3}, nullptr, backup_ + "/blob", nullptr, &yes, &error);
  ASSERT_TRUE(range) << error.fullDescription();
  EXPECT_EQ(text(*range), "eco");
  Error missing;
  EXPECT_FALSE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, backup_ + "/nope", nullptr, &yes, &missing));
  EXPECT_EQ(missing.code(), kErrorNotFound);

  // For the move, the source is the old parent path joined with the item's name, so the name is
  // all that has to be set. The removals below go by the path they are given: the item is still
  // called "blob" while "moved" is deleted.
  Item blob;
  blob.setName("blob");
  ASSERT_TRUE(adapter->moveItem(blob, "moved", nullptr, backup_, nullptr, backup_ + "/a", &yes, &error))
      << error.fullDescription();
  EXPECT_EQ(sshtest::readFile(backup_ + "/a/moved"), "second");
  EXPECT_TRUE(adapter->removeFileItem(blob, backup_ + "/a/moved", &yes, &error));
  EXPECT_TRUE(adapter->removeFileItem(blob, backup_ + "/a/moved", &yes, &error)) << "absent counts as removed";
  Item folder;
  folder.setIsDirectory(true);
  EXPECT_TRUE(adapter->removeDirectoryItem(folder, nullptr, backup_ + "/a/b/c", &yes, &error));
  EXPECT_FALSE(fs::exists(backup_ + "/a/b/c"));
  // Free space is reported as the largest signed 64-bit number, which to a caller comparing sizes
  // amounts to no limit.
  EXPECT_EQ(adapter->freeBytesAtPath(backup_, &yes, &error), uint64_t(INT64_MAX));
  EXPECT_EQ(yes.questions, 0);
}

// The server goes away under a working session: the next operation fails
// with a session error, and a yes from the delegate makes the adapter start
// over with a new session.
TEST_F(SFTPItemFSServerTest, TransientFailuresAreRetriedOnANewSessionOnlyWithConsent) {
  // The adapter's URL is fixed when it is made, so each restarted server must come back on this
  // same port.
  const int port = server_->port();
  auto adapter = adapterFor(port);
  std::ofstream(backup_ + "/file") << "contents";
  Error error;
  // This first read opens the session. Without it the restart would break nothing, and the next
  // read would simply connect.
  ASSERT_TRUE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, backup_ + "/file", nullptr, nullptr, &error))
      << error.fullDescription();

  // The old server must be stopped first to free the port. The host key stays the same, so a new
  // session passes the fingerprint check and the broken connection is the only failure the adapter
  // sees.
  auto restartServer = [&] {
    server_->stop();
    server_ = std::make_unique<SSHTestServer>(*environment_, environment_->hostKeyPath("host_a"),
                                              SSHTestServer::Methods{true, false, true}, port);
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
  };

  restartServer();
  CountingDelegate yes(true);
  auto data = adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, backup_ + "/file", nullptr, &yes, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(text(*data), "contents");
  // One question exactly: the read fails on the dead session, the delegate agrees, and the new
  // session succeeds at its first attempt.
  EXPECT_EQ(yes.questions, 1);

  restartServer();
  CountingDelegate no(false);
  Error cancelled;
  EXPECT_FALSE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, backup_ + "/file", nullptr, &no, &cancelled));
  EXPECT_EQ(no.questions, 1);
  // The delegate's error takes the place of the session's, so the caller sees a cancel and not a
  // connection failure.
  EXPECT_EQ(cancelled.code(), kErrorAbortRequested);
  EXPECT_EQ(cancelled.description(), "cancel requested");

  // That session was kept: without a delegate its own error comes back,
  // and it is one the classifier calls transient.
  Error own;
  EXPECT_FALSE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, backup_ + "/file", nullptr, nullptr, &own));
  EXPECT_EQ(own.domain(), SFTPServer::kErrorDomain);
  EXPECT_TRUE(own.integerEntry(kErrorKeyLibssh2SessionError)) << own.fullDescription();

  // An explicit reconnect brings it back.
  adapter->disconnect();
  EXPECT_TRUE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, backup_ + "/file", nullptr, nullptr, &error))
      << error.fullDescription();
}

// The client home is empty at the start, so the first connect accepts and records host_a's key,
// and that record is what the second server is measured against.
TEST_F(SFTPItemFSServerTest, AChangedHostKeyFailsAtOnceUntilTheFingerprintIsUpdated) {
  auto pinned = adapterFor(server_->port());
  Error error;
  ASSERT_TRUE(pinned->itemsByNameInDirectoryItem(nullptr, backup_, nullptr, nullptr, &error))
      << error.fullDescription();

  SSHTestServer other(*environment_, environment_->hostKeyPath("host_b"), SSHTestServer::Methods{true, false, true});
  std::string why;
  ASSERT_TRUE(other.start(&why)) << why;
  // This adapter has never connected and uses another port, yet it must notice the change. The
  // recorded fingerprint is therefore shared between adapters and not tied to the port.
  auto adapter = adapterFor(other.port());
  CountingDelegate yes(true);
  Error changed;
  EXPECT_FALSE(adapter->itemsByNameInDirectoryItem(nullptr, backup_, &yes, nullptr, &changed));
  EXPECT_EQ(changed.code(), SFTPServer::kErrorFingerprintChanged);
  // Not a matter for the delegate: a retry would meet the same key again, so even a delegate that
  // always agrees is not asked.
  EXPECT_EQ(yes.questions, 0);

  // Replaces the recorded fingerprint with the one this server shows, after which the same adapter
  // can list the folder.
  ASSERT_TRUE(adapter->updateFingerprintWithTargetConnectionDelegate(&yes, &error)) << error.fullDescription();
  EXPECT_TRUE(adapter->itemsByNameInDirectoryItem(nullptr, backup_, &yes, nullptr, &error))
      << error.fullDescription();
}
