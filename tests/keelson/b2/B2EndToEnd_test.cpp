// A whole restore from a B2 target through the real program: the fixture
// builder backs a folder up through the B2 adapter into the loopback fake,
// and retriever, started by the fake parent, restores it while the fake
// refuses a token once and is busy once; the result is compared with the
// original byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keelson/b2/support/B2Fake.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

using Call = B2Fake::Call;

class B2EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    fs::create_directories(home_);
    endtoend::PhotosTree tree;
    tree.bigSize = 5 * 1024 * 1024 + 3;
    tree.oddName = "a b+c&d@e=f.jpg";
    endtoend::writePhotosTree(source_, tree);
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
};

}  // namespace

TEST_F(B2EndToEnd, ABackupWrittenThroughTheAdapterIsRestoredBitExact) {
  B2Fake fake;
  ASSERT_TRUE(fake.ok());
  fake.exportEnvironment();  // the builder runs in this process
  const std::string keyId = "0012a3b4c5d6e7f0000000001";
  const std::string key = "K001restore-application-key";
  const std::string bucket = "kiv-restore-e2e";
  fake.addKey(keyId, key);
  fake.addBucket(bucket);

  fixturebuilder::Options options;
  options.sourcePath = source_;
  options.endpoint = "b2://" + keyId + "@api.backblazeb2.com/" + bucket;
  options.secret = key;
  options.home = home_;
  Error error;
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
  ASSERT_TRUE(r) << error.fullDescription();
  ASSERT_EQ(r->bucket->target()->targetType(), kTargetTypeB2);
  const std::vector<std::string> stored = fake.fileNames(bucket);
  ASSERT_FALSE(stored.empty());
  for (const std::string& name : stored) EXPECT_EQ(name.rfind(r->computerUUID + "/", 0), 0u) << name;

  const std::string destination = root_ + "/restored/Photos";
  const std::string record = root_ + "/record.bin";
  ASSERT_TRUE(endtoend::writeRecord(endtoend::paramSetForFixture(r->bucket, *r, destination, 3), record));

  // Along the way: the first download's token is refused, the second
  // download finds the service busy for a second.
  fake.failNext(Call::Download, B2Fake::errorReply(401, "expired_auth_token", "Authorization token has expired"));
  fake.failNext(Call::Download, B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "1"}}));
  const size_t callsBefore = fake.calls().size();

  // The user agent names the version of the bundle retriever runs from.
  std::ofstream(root_ + "/Kiv.app/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.kiv</string>"
         "<key>CFBundleVersion</key><string>1234.5</string></dict></plist>\n";

  RetrieverScript script;
  script.recordPath = record;
  script.timeoutSeconds = 180;
  script.extraEnv = fake.environment();
  script.extraEnv.push_back("HOME=" + home_);
  RetrieverRun run = bundle_.run(script);
  ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, destination));

  // Both faults were met, and the refused token was followed by a new
  // authorization and a retry that succeeded.
  EXPECT_EQ(fake.pendingFaults(), 0u);
  std::vector<B2Fake::Recorded> calls = fake.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
  size_t refused = calls.size(), busy = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == Call::Download && calls[i].faulted && calls[i].status == 401) refused = i;
    if (calls[i].call == Call::Download && calls[i].faulted && calls[i].status == 503) busy = i;
  }
  ASSERT_LT(refused, calls.size());
  ASSERT_LT(busy, calls.size());
  const std::string refusedPath = calls[refused].request.target;
  bool reauthorized = false, retried = false;
  for (size_t i = refused + 1; i < calls.size(); ++i) {
    if (calls[i].call == Call::Authorize && calls[i].status == 200) reauthorized = true;
    if (reauthorized && calls[i].call == Call::Download && calls[i].request.target == refusedPath &&
        calls[i].status / 100 == 2) {
      retried = true;
      break;
    }
  }
  EXPECT_TRUE(reauthorized);
  EXPECT_TRUE(retried);
  // Nothing else was refused; the 404s are the repository's probes for
  // objects that do not exist (the all-zero key, older index forms).
  for (const B2Fake::Recorded& c : calls) {
    EXPECT_EQ(c.request.header("User-Agent"), "Kiv/1234.5");
    EXPECT_TRUE(c.faulted || c.status / 100 == 2 || (c.call == Call::Download && c.status == 404))
        << c.request.target << " " << c.status;
  }
}
