// Restores through the real program from the drive services whose listings
// continue with an opaque token (Dropbox, OneDrive, Google Drive, Google
// Cloud Storage, Amazon Drive), each from its loopback fake listing in
// pages of 25:
// - over a backup whose blob pack set holds a pack per file, so that its
//   folder lists in many pages, an honest listing and one whose pages
//   overlap by a few entries read whole: the restore is bit-exact;
// - a listing that hands out its first page again under a fresh
//   continuation each time ends the restore by itself with message 6 after
//   a few requests (so its memory cannot grow);
// - a listing that never ends, with fresh entries on every page, keeps the
//   parent hearing from the restore, and a cancel answered to it ends the
//   run with -7.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "keelson/amazondrive/support/AmazonDriveFake.h"
#include "keelson/dropbox/support/DropboxFake.h"
#include "keelson/googlecloudstorage/support/GCSFake.h"
#include "keelson/googledrive/support/GoogleDriveFake.h"
#include "keelson/onedrive/support/GraphFake.h"
#include "keelson/s3/support/TestCertificates.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPageSize = 25;
// Files of the backup, each in a pack of its own: the blob pack set's
// folder holds twice as many entries (pack and index).
constexpr int kFiles = 1000;
constexpr const char* kListingStatus = "Still listing: ";

// One service's fake as the restores below use it.
class ServiceFront {
 public:
  virtual ~ServiceFront() = default;
  virtual std::string endpoint() const = 0;
  virtual std::string secret() const = 0;
  virtual int32_t targetType() const = 0;
  virtual std::string connectTo() const = 0;
  virtual std::string caFile() const = 0;
  virtual void setListingFault(ListingFault fault) = 0;
  // The folder listings the fake has answered (first pages and
  // continuations).
  virtual size_t listingRequests() const = 0;
};

template <typename Predicate>
size_t countRequests(const std::vector<TestHTTPRequest>& requests, Predicate isListing) {
  size_t n = 0;
  for (const TestHTTPRequest& r : requests) n += isListing(r);
  return n;
}

std::string connectToAll(const std::vector<std::string>& hosts, int port) {
  std::string text;
  for (const std::string& host : hosts) {
    text += (text.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(port);
  }
  return text;
}

class DropboxFront : public ServiceFront {
 public:
  explicit DropboxFront(const std::string& folder) : certificates_(folder, hosts()) {
    DropboxFake::Options options;
    options.accessToken = "dropbox-long-lived-token";
    options.pageSize = kPageSize;
    options.certFile = certificates_.certFile();
    options.keyFile = certificates_.keyFile();
    fake_ = std::make_unique<DropboxFake>(options);
  }
  std::string endpoint() const override { return "dropbox://someone@example.com/Kiv%20Backup%20Data"; }
  std::string secret() const override { return "dropbox-long-lived-token"; }
  int32_t targetType() const override { return kTargetTypeDropbox; }
  std::string connectTo() const override { return connectToAll(hosts(), fake_->port()); }
  std::string caFile() const override { return certificates_.caFile(); }
  void setListingFault(ListingFault fault) override { fake_->setListingFault(fault); }
  size_t listingRequests() const override {
    return countRequests(fake_->requests(),
                         [](const TestHTTPRequest& r) { return r.target.rfind("/2/files/list_folder", 0) == 0; });
  }

 private:
  static std::vector<std::string> hosts() { return {"api.dropboxapi.com", "content.dropboxapi.com"}; }
  TestCertificates certificates_;
  std::unique_ptr<DropboxFake> fake_;
};

class OneDriveFront : public ServiceFront {
 public:
  explicit OneDriveFront(const std::string& folder) : certificates_(folder, hosts()) {
    GraphFake::Options options;
    options.pageSize = kPageSize;
    options.certFile = certificates_.certFile();
    options.keyFile = certificates_.keyFile();
    options.graphRoot = "https://graph.microsoft.com";
    options.contentRoot = "https://content.graph.test";
    fake_ = std::make_unique<GraphFake>(options);
  }
  std::string endpoint() const override { return "onedrive://someone@example.com/Kiv%20Backup%20Data"; }
  std::string secret() const override { return "graph-refresh-token"; }
  int32_t targetType() const override { return kTargetTypeOneDrive; }
  std::string connectTo() const override { return connectToAll(hosts(), fake_->port()); }
  std::string caFile() const override { return certificates_.caFile(); }
  void setListingFault(ListingFault fault) override { fake_->setListingFault(fault); }
  size_t listingRequests() const override {
    return countRequests(fake_->requests(), [](const TestHTTPRequest& r) {
      return r.method == "GET" && r.target.find("children") != std::string::npos;
    });
  }

 private:
  static std::vector<std::string> hosts() {
    return {"graph.microsoft.com", "login.microsoftonline.com", "content.graph.test"};
  }
  TestCertificates certificates_;
  std::unique_ptr<GraphFake> fake_;
};

class GoogleDriveFront : public ServiceFront {
 public:
  explicit GoogleDriveFront(const std::string& folder) : fake_(folder) {
    fake_.tokens().addRefreshToken(secret());
    fake_.setPageLimit(kPageSize);
  }
  std::string endpoint() const override {
    return "googledrive://user%40example.com@www.googleapis.com/Kiv%20Backup%20Data";
  }
  std::string secret() const override { return "1//drive-refresh+token/x"; }
  int32_t targetType() const override { return kTargetTypeGoogleDrive; }
  std::string connectTo() const override { return fake_.connectTo(); }
  std::string caFile() const override { return fake_.certificates().caFile(); }
  void setListingFault(ListingFault fault) override { fake_.setListingFault(fault); }
  size_t listingRequests() const override {
    return countRequests(const_cast<GoogleDriveFake&>(fake_).server().requests(), [](const TestHTTPRequest& r) {
      return r.method == "GET" && r.target.rfind("/drive/v3/files?", 0) == 0;
    });
  }

 private:
  GoogleDriveFake fake_;
};

class GoogleCloudStorageFront : public ServiceFront {
 public:
  explicit GoogleCloudStorageFront(const std::string& folder) : fake_(folder) {
    fake_.tokens().addRefreshToken(secret());
    fake_.addBucket("123456", "kiv-backups");
    fake_.setPageLimit(kPageSize);
  }
  std::string endpoint() const override {
    return "https://user%40example.com@storage.googleapis.com/123456/kiv-backups";
  }
  std::string secret() const override { return "1//gcs-refresh"; }
  int32_t targetType() const override { return kTargetTypeGoogleCloudStorage; }
  std::string connectTo() const override { return fake_.connectTo(); }
  std::string caFile() const override { return fake_.certificates().caFile(); }
  void setListingFault(ListingFault fault) override { fake_.setListingFault(fault); }
  size_t listingRequests() const override {
    return countRequests(const_cast<GCSFake&>(fake_).server().requests(), [](const TestHTTPRequest& r) {
      return r.method == "GET" && r.target.find("/o?") != std::string::npos;
    });
  }

 private:
  GCSFake fake_;
};

class AmazonDriveFront : public ServiceFront {
 public:
  explicit AmazonDriveFront(const std::string& folder) : certificates_(folder, AmazonDriveFake::hosts()) {
    AmazonDriveFake::Options options;
    options.pageSize = kPageSize;
    options.certFile = certificates_.certFile();
    options.keyFile = certificates_.keyFile();
    fake_ = std::make_unique<AmazonDriveFake>(options);
    fake_->addRefreshToken(secret());
  }
  std::string endpoint() const override { return "amazondrive://amazondrive/Kiv%20Backup%20Data"; }
  std::string secret() const override { return "Atzr|paged-listing-refresh-token"; }
  int32_t targetType() const override { return kTargetTypeAmazonDrive; }
  std::string connectTo() const override { return fake_->connectTo(); }
  std::string caFile() const override { return certificates_.caFile(); }
  void setListingFault(ListingFault fault) override { fake_->setListingFault(fault); }
  size_t listingRequests() const override {
    return countRequests(fake_->requests(),
                         [](const TestHTTPRequest& r) { return r.target.find("/children") != std::string::npos; });
  }

 private:
  TestCertificates certificates_;
  std::unique_ptr<AmazonDriveFake> fake_;
};

std::unique_ptr<ServiceFront> makeFront(const std::string& service, const std::string& folder) {
  if (service == "Dropbox") return std::make_unique<DropboxFront>(folder);
  if (service == "OneDrive") return std::make_unique<OneDriveFront>(folder);
  if (service == "GoogleDrive") return std::make_unique<GoogleDriveFront>(folder);
  if (service == "GoogleCloudStorage") return std::make_unique<GoogleCloudStorageFront>(folder);
  if (service == "AmazonDrive") return std::make_unique<AmazonDriveFront>(folder);
  return nullptr;
}

class RetrieverPagedListings : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    root_ = bundle_.root();
    source_ = root_ + "/source/Photos";
    home_ = root_ + "/home";
    front_ = makeFront(GetParam(), root_);
    ASSERT_TRUE(front_);
  }

  // Backs up a tree of `files` small files (and the usual few others)
  // through the service's adapter, each file's data in a pack of its own
  // when `packPerFile` is set.
  void backUp(int files, bool packPerFile) {
    endtoend::PhotosTree tree;
    tree.bigSize = 300 * 1024 + 5;
    tree.numbered = files;
    endtoend::writePhotosTree(source_, tree);
    setenv("KIV_TEST_CONNECT_TO", front_->connectTo().c_str(), 1);
    setenv("KIV_TEST_CA_FILE", front_->caFile().c_str(), 1);
    fixturebuilder::Options options;
    options.sourcePath = source_;
    options.endpoint = front_->endpoint();
    options.secret = front_->secret();
    options.home = home_;
    options.filesPerPack = packPerFile ? 1 : 0;
    Error error;
    std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
    ASSERT_TRUE(r) << error.fullDescription();
    ASSERT_EQ(r->bucket->target()->targetType(), front_->targetType());
    fixture_ = std::move(*r);
  }

  // Runs retriever into a new destination, from a home without caches (so
  // every listing reaches the service), with the fault set.
  RetrieverRun restore(const std::string& name, ListingFault fault, const std::string& cancelText = "") {
    std::error_code ec;
    fs::remove_all(home_ + "/Library/Kiv/Cache.noindex", ec);
    const std::string destination = root_ + "/" + name + "/Photos";
    const std::string record = root_ + "/record-" + name + ".bin";
    EXPECT_TRUE(endtoend::writeRecord(
        endtoend::paramSetForFixture(endtoend::bucketForFixture(fixture_, source_), fixture_, destination, 3),
        record));
    front_->setListingFault(fault);
    RetrieverScript script;
    script.recordPath = record;
    script.timeoutSeconds = 240;
    script.cancelText = cancelText;
    script.extraEnv = {"KIV_TEST_CONNECT_TO=" + front_->connectTo(), "KIV_TEST_CA_FILE=" + front_->caFile(),
                       "HOME=" + home_};
    RetrieverRun run = bundle_.run(script);
    front_->setListingFault(ListingFault::kNone);
    return run;
  }

  static std::string failureText(const RetrieverRun& run) {
    const RetrieverMessage* fail = run.first(6);
    return fail && fail->fields.size() >= 3 ? fail->fields[2] : std::string();
  }

  RetrieverBundle bundle_;
  std::string root_, source_, home_;
  std::unique_ptr<ServiceFront> front_;
  fixturebuilder::Result fixture_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_P(RetrieverPagedListings, APackSetOfManyPagesListsWholeAlsoWhenPagesOverlap) {
  ASSERT_NO_FATAL_FAILURE(backUp(kFiles, true));
  for (ListingFault fault : {ListingFault::kNone, ListingFault::kOverlappingPages}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const size_t before = front_->listingRequests();
    const std::string name = fault == ListingFault::kNone ? "honest" : "overlapping";
    RetrieverRun run = restore(name, fault);
    ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source_, root_ + "/" + name + "/Photos"));
    // The blob pack set's folder alone (a pack and an index per file) lists
    // in more pages than that.
    EXPECT_GT(front_->listingRequests() - before, 2u * kFiles / kPageSize);
  }
}

TEST_P(RetrieverPagedListings, ListingsThatNeverEndEndTheRestoreByThemselvesOrByACancel) {
  ASSERT_NO_FATAL_FAILURE(backUp(12, false));
  {
    SCOPED_TRACE("the first page again under fresh continuations");
    const size_t before = front_->listingRequests();
    const auto start = std::chrono::steady_clock::now();
    RetrieverRun run = restore("repeating", ListingFault::kRepeatFirstPageUnderFreshContinuations);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_LT(secondsSince(start), 60) << run.describe();
    ASSERT_NE(run.first(6), nullptr) << run.describe() << run.stderrText;
    EXPECT_NE(failureText(run).find("repeats entries it already gave"), std::string::npos) << run.describe();
    EXPECT_EQ(run.first(5), nullptr) << run.describe();
    EXPECT_EQ(run.exitStatus, 0);
    // The listing ended after a handful of pages: what the run held of them
    // stayed as small.
    EXPECT_LT(front_->listingRequests() - before, 20u);
  }
  {
    SCOPED_TRACE("fresh entries forever, cancelled");
    // A short time-out: the parent hears of the listing every 2 seconds.
    endtoend::writeHTTPTimeout(home_, 2);
    const auto start = std::chrono::steady_clock::now();
    RetrieverRun run = restore("cancelled", ListingFault::kFreshEntriesForever, kListingStatus);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_LT(secondsSince(start), 60) << run.describe();
    bool heard = false;
    for (const RetrieverMessage& m : run.messages) {
      heard = heard || (m.type == 1 && m.text().rfind(kListingStatus, 0) == 0);
    }
    EXPECT_TRUE(heard) << run.describe();
    const RetrieverMessage* fail = run.first(6);
    ASSERT_NE(fail, nullptr) << run.describe() << run.stderrText;
    ASSERT_GE(fail->fields.size(), 3u);
    EXPECT_EQ(fail->fields[1], "-7") << run.describe();
    EXPECT_EQ(run.first(5), nullptr) << run.describe();
    EXPECT_EQ(run.exitStatus, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Services, RetrieverPagedListings,
                         ::testing::Values("Dropbox", "OneDrive", "GoogleDrive", "GoogleCloudStorage", "AmazonDrive"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
