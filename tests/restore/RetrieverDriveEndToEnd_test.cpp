// Whole restores from the drive services through the real program: a
// folder backed up by the fixture builder through each adapter into the
// service's loopback fake (over TLS, the fixed service hosts reached
// through the connect-to hook, verified against a CA made by the test),
// restored by retriever under the fake parent and compared with the
// original. OneDrive (type 8) and SharePoint (type 15) from the Graph fake,
// Dropbox (type 7) from the Dropbox fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "keelson/dropbox/support/DropboxFake.h"
#include "keelson/onedrive/support/GraphFake.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

// Sets the test hooks of the HTTP layer in this process (the fixture
// builder runs here) for the life of the object, and gives them for
// retriever's environment.
class ScopedServiceHosts {
 public:
  ScopedServiceHosts(const std::vector<std::string>& hosts, int port, const std::string& caFile) {
    for (const std::string& host : hosts) {
      connectTo_ += (connectTo_.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(port);
    }
    caFile_ = caFile;
    setenv("KIV_TEST_CONNECT_TO", connectTo_.c_str(), 1);
    setenv("KIV_TEST_CA_FILE", caFile_.c_str(), 1);
  }
  // Removes the variables instead of putting back earlier values, so the lives of two such objects
  // must not overlap: the end of one would take the hooks from the other.
  ~ScopedServiceHosts() {
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }
  std::vector<std::string> environment() const {
    return {"KIV_TEST_CONNECT_TO=" + connectTo_, "KIV_TEST_CA_FILE=" + caFile_};
  }

 private:
  std::string connectTo_, caFile_;
};

// The work is split in two helpers: backUpThenRestore leaves judging the run to its caller, so a
// test can expect a failure, while backUpAndRestore adds the comparison for restores that must
// succeed.
class RetrieverDriveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    endtoend::PhotosTree tree;
    tree.numbered = 12;
    endtoend::writePhotosTree(source_, tree);
  }

  // Backs the source up to the endpoint with the secret, runs
  // `beforeRestore` (when given), then restores it with retriever into
  // `*destination`. Nothing (and a test failure) when the backup fails.
  std::optional<RetrieverRun> backUpThenRestore(const std::string& endpoint, const std::string& secret,
                                                int32_t expectedType, const std::vector<std::string>& env,
                                                std::string* home, std::string* destination,
                                                const std::function<void()>& beforeRestore = {}) {
    // Each run gets its own home, destination and record. The SharePoint pass, second in its
    // test's loop, works in home2 and restored2 and so meets nothing left by the OneDrive pass.
    const std::string tag = std::to_string(++runs_);
    *home = root_ + "/home" + tag;
    fs::create_directories(*home);
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = endpoint;
    options.secret = secret;
    options.home = *home;
    Error error;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    // An ASSERT macro returns without a value and cannot be used in this function, hence the
    // EXPECT followed by a return of its own.
    EXPECT_TRUE(r) << error.fullDescription();
    if (!r) return std::nullopt;
    EXPECT_EQ(r->bucket->target()->targetType(), expectedType);

    *destination = root_ + "/restored" + tag + "/Photos";
    const std::string record = root_ + "/record" + tag + ".bin";
    endtoend::writeRecord(endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source_), *r, *destination, 5),
                          record);
    // Runs when the backup is complete and retriever has not started, so a fault switched on here
    // touches the restore's requests only.
    if (beforeRestore) beforeRestore();

    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 240;
    script.logLevel = 5;
    script.extraEnv = env;
    // The same folder the builder was given as its home, so both programs work from one home.
    script.extraEnv.push_back("HOME=" + *home);
    return bundle_.run(script);
  }

  // Backs the source up to the endpoint with the secret, restores it with
  // retriever and compares; returns retriever's log files (at debug level)
  // and its standard error.
  std::string backUpAndRestore(const std::string& endpoint, const std::string& secret, int32_t expectedType,
                               const std::vector<std::string>& env) {
    // When the backup fails the log comes back empty; the test has already been marked as failed
    // by then.
    std::string home, destination;
    std::optional<RetrieverRun> run = backUpThenRestore(endpoint, secret, expectedType, env, &home, &destination);
    if (!run) return "";
    endtoend::expectRestored(*run, source_, destination);
    std::string log = run->stderrText;
    // With the error code, a log folder that does not exist gives an empty iteration instead of an
    // exception, and the result is standard error alone.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home + "/Library/Logs", ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      log += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return log;
  }

  RetrieverBundle bundle_;
  std::string root_, source_;
  // Starts at 0 for each test, because GoogleTest builds a new fixture object per test.
  int runs_ = 0;
};

}  // namespace

TEST_F(RetrieverDriveEndToEnd, OneDriveAndSharePointFromTheGraphFake) {
  // The names in graphRoot and contentRoot below must be in this list: it feeds both the
  // certificate and the connect-to hook, and a host left out would not be led to the fake.
  const std::vector<std::string> hosts = {"graph.microsoft.com", "login.microsoftonline.com", "content.graph.test"};
  TestCertificates certificates(root_, hosts);
  ASSERT_TRUE(certificates.ok());
  for (bool sharePoint : {false, true}) {
    SCOPED_TRACE(sharePoint ? "SharePoint" : "OneDrive");
    GraphFake::Options options;
    options.sharePoint = sharePoint;
    options.business = sharePoint;
    options.pageSize = 7;  // the objects folders list in several pages
    // Goes with the check below that no request target the fake received contains "access_token=".
    options.accessTokenInNextLink = true;
    options.certFile = certificates.certFile();
    options.keyFile = certificates.keyFile();
    options.graphRoot = "https://graph.microsoft.com";
    options.contentRoot = "https://content.graph.test";
    GraphFake fake(options);
    // Needs the fake's port, so it is made after the fake; it is therefore destroyed first, and
    // the hooks are gone before the fake is.
    ScopedServiceHosts scoped(hosts, fake.port(), certificates.caFile());
    // The %20 stands for a space: the folder looked up in the fake afterwards is "/Kiv Backup
    // Data".
    const std::string endpoint =
        std::string(sharePoint ? "sharepoint" : "onedrive") + "://someone@example.com/Kiv%20Backup%20Data";
    const std::string log =
        backUpAndRestore(endpoint, "graph-refresh-token", sharePoint ? kTargetTypeSharePoint : kTargetTypeOneDrive,
                         scoped.environment());
    EXPECT_TRUE(fake.isFolder("/Kiv Backup Data"));
    size_t downloads = 0, chunks = 0;
    for (const TestHTTPRequest& r : fake.requests()) {
      EXPECT_EQ(r.target.find("access_token="), std::string::npos) << r.target;
      if (r.target.rfind("/download/", 0) == 0 || r.target.rfind("/upload/", 0) == 0) {
        // The letter after the slash tells the two prefixes apart, and each comparison adds 0 or
        // 1: "/upload/x" leaves downloads alone and adds one to chunks.
        downloads += r.target[1] == 'd';
        chunks += r.target[1] == 'u';
        // Content requests must come without the Authorization header, so that the Graph access
        // token is not handed to the content host.
        EXPECT_EQ(r.headerCount("Authorization"), 0u) << r.target;
        EXPECT_EQ(r.header("Host"), "content.graph.test");
      }
    }
    // Without content requests the checks inside the loop would pass by never running; these two
    // counts rule that out.
    EXPECT_GT(downloads, 0u);
    EXPECT_GT(chunks, 0u);
    // retriever's debug log holds no token.
    EXPECT_NE(log.find("msgraph"), std::string::npos);
    // The search for "msgraph" just before shows that the log has Graph lines, so a missing token
    // does not merely mean an empty log. "graph-access-token-" is a prefix and matches whatever
    // follows the hyphen.
    for (const char* secret : {"graph-refresh-token", "graph-access-token-", "leaked-token", "download-capability"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(RetrieverDriveEndToEnd, DropboxFromTheDropboxFake) {
  const std::vector<std::string> hosts = {"api.dropboxapi.com", "content.dropboxapi.com"};
  TestCertificates certificates(root_, hosts);
  ASSERT_TRUE(certificates.ok());
  DropboxFake::Options options;
  // Must equal the secret given to backUpAndRestore below, and is also the text looked for in the
  // log at the end.
  options.accessToken = "dropbox-long-lived-token";
  // Small enough that listings need the continue call, which is counted below; five entries, for
  // example, take three pages of at most two.
  options.pageSize = 2;
  options.certFile = certificates.certFile();
  options.keyFile = certificates.keyFile();
  DropboxFake fake(options);
  ScopedServiceHosts scoped(hosts, fake.port(), certificates.caFile());
  const std::string log = backUpAndRestore("dropbox://someone@example.com/Kiv%20Backup%20Data",
                                           "dropbox-long-lived-token", kTargetTypeDropbox, scoped.environment());
  EXPECT_TRUE(fake.isFolder("/Kiv Backup Data"));
  size_t downloads = 0, continuations = 0;
  for (const TestHTTPRequest& r : fake.requests()) {
    downloads += r.target == "/2/files/download";
    continuations += r.target == "/2/files/list_folder/continue";
  }
  // Both counts cover the backup and the restore together, since the loop goes through all the
  // requests the fake recorded.
  EXPECT_GT(downloads, 0u);
  EXPECT_GT(continuations, 0u);
  EXPECT_EQ(log.find("dropbox-long-lived-token"), std::string::npos);
}

// Uses backUpThenRestore because the restore has to fail, leaving no complete tree to compare.
TEST_F(RetrieverDriveEndToEnd, AGraphListingThatRepeatsItsFirstPageEndsTheRestoreWithAnError) {
  const std::vector<std::string> hosts = {"graph.microsoft.com", "login.microsoftonline.com", "content.graph.test"};
  TestCertificates certificates(root_, hosts);
  ASSERT_TRUE(certificates.ok());
  GraphFake::Options options;
  options.pageSize = 7;
  options.certFile = certificates.certFile();
  options.keyFile = certificates.keyFile();
  options.graphRoot = "https://graph.microsoft.com";
  options.contentRoot = "https://content.graph.test";
  GraphFake fake(options);
  ScopedServiceHosts scoped(hosts, fake.port(), certificates.caFile());
  std::string home, destination;
  size_t listingsBefore = 0;
  std::optional<RetrieverRun> run = backUpThenRestore(
      "onedrive://someone@example.com/Kiv%20Backup%20Data", "graph-refresh-token", kTargetTypeOneDrive,
      scoped.environment(), &home, &destination, [&] {
        // Counts requests of every kind, not just listings: it is the index at which the restore's
        // own requests begin. It is taken before the fault is set and before retriever runs.
        listingsBefore = fake.requests().size();
        fake.setListingFault(ListingFault::kRepeatFirstPage);
      });
  ASSERT_TRUE(run);
  // Shows that retriever ended by itself and was not stopped at the 240 second limit.
  EXPECT_FALSE(run->timedOut) << run->describe();
  // Type 6 is the failure message and type 5 the success message. The fields of a failure are the
  // error's domain, code and description in that order, so the text is in fields[2].
  const RetrieverMessage* fail = run->first(6);
  ASSERT_NE(fail, nullptr) << run->describe() << run->stderrText;
  ASSERT_GE(fail->fields.size(), 3u);
  EXPECT_NE(fail->fields[2].find("repeats the continuation"), std::string::npos) << run->describe();
  EXPECT_EQ(run->first(5), nullptr) << run->describe();
  size_t listings = 0;
  const std::vector<TestHTTPRequest> requests = fake.requests();
  // Starting at the saved index leaves out the backup's listings, which ran without the fault.
  for (size_t i = listingsBefore; i < requests.size(); ++i) {
    listings += requests[i].target.find("children") != std::string::npos;
  }
  // A loose bound, not an expected count: it only has to tell a restore that stops at the repeated
  // page from one that keeps following it.
  EXPECT_LT(listings, 100u);
}
