// The byte-count pre-pass over an in-memory backup and a real destination
// folder: what it counts, what it lets the restore skip, and how it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "keelson/shared/ErrorCodes.h"
#include "restore/lib/CalculateItem.h"
#include "restore/support/MemoryRetrieverRepository.h"
#include "restore/support/RecordingRetrieverDelegate.h"

namespace fs = std::filesystem;
using namespace restoretest;

namespace {

// Differs from the repository's own domain, so a not-found answer from the size source can be told
// from one the repository raised.
constexpr const char* kSizeDomain = "StoredSizeErrorDomain";

// The stored sizes of the in-memory backup's objects; an object the
// backup does not hold is reported with -2 in the source's own domain, any
// other read failure passes through as it is.
class StoredSizes : public BlobSizeSource {
 public:
  explicit StoredSizes(MemoryRetrieverRepository& repo) : repo_(repo) {}
  std::optional<uint64_t> sizeOfBlob(const BlobKey& key, Error* error) override {
    Error e;
    std::optional<Data> data = repo_.dataForBlobKey(key, &e);
    if (data) return data->size();
    // Domain and code must both match. A RepoErrorDomain error with another code, such as the -24
    // in FailuresEndTheRun, reaches the caller with its domain and code unchanged.
    if (e.domain() == "RepoErrorDomain" && e.code() == kErrorNotFound) {
      setError(error, Error::make(kSizeDomain, kErrorNotFound, "no stored size for %@", key.sha1()));
    } else {
      setError(error, e);
    }
    return std::nullopt;
  }
  std::string errorDomain() const override { return kSizeDomain; }

 private:
  MemoryRetrieverRepository& repo_;
};

// The sums of one walk. When ok is false, error holds the failure, bytes and skipped cover just
// the items finished before it, and items includes the one that failed.
struct Totals {
  bool ok = true;
  Error error;
  uint64_t bytes = 0;
  std::set<std::string> skipped;
  int items = 0;
};

// Runs the walk as its caller does: every item, then its follow-on items.
Totals walk(std::shared_ptr<CalculateItem> first, MemoryRetrieverRepository& repo) {
  StoredSizes sizes(repo);
  Totals t;
  std::vector<std::shared_ptr<CalculateItem>> pending{std::move(first)};
  while (!pending.empty()) {
    // The local pointer keeps the item alive: pop_back drops the list's reference while the item's
    // results are still to be read. Taking from the back makes the walk depth first, which does
    // not affect the sums of a run that succeeds.
    std::shared_ptr<CalculateItem> item = pending.back();
    pending.pop_back();
    ++t.items;
    // A failed item adds neither bytes nor follow-on items, and whatever is still pending is
    // dropped.
    if (!item->calculateWithRepo(repo, sizes, &t.error)) {
      t.ok = false;
      return t;
    }
    t.bytes += item->bytesToTransfer();
    t.skipped.insert(item->filesToSkip().begin(), item->filesToSkip().end());
    pending.insert(pending.end(), item->nextItems().begin(), item->nextItems().end());
  }
  return t;
}

class CalculateItemTest : public ::testing::Test {
 protected:
  std::string dest() const { return tmp_.path() + "/restored"; }
  std::string at(const std::string& name) const { return dest() + "/" + name; }
  // The key must be readable in the repository, since the result is dereferenced without a check.
  uint64_t stored(const BlobKey& key) { return repo_.dataForBlobKey(key, nullptr)->size(); }
  // Adds the blobs as the node lists them, so a key listed twice counts twice.
  uint64_t storedData(const Node& node) {
    uint64_t n = 0;
    for (const BlobKey& k : node.dataBlobKeys()) n += stored(k);
    return n;
  }
  // Stores the folder and reads it back by its key, so the item under test gets a tree as the
  // repository returns it.
  std::shared_ptr<Tree> tree(const Folder& f) { return repo_.treeForBlobKey(repo_.putTree(f), nullptr, nullptr); }

  TempFolder tmp_;
  MemoryRetrieverRepository repo_;
};

TEST_F(CalculateItemTest, CountsEveryStoredBlobOfANewDestination) {
  EntryOptions withMetadata;
  // The attribute blobs are stored without compression, so their stored sizes are the lengths
  // given here and can stand as plain numbers in the expected sum. The file's gzip chunks have to
  // be measured with storedData instead.
  withMetadata.xattrsBlobKey = repo_.putData(Data(30, 'x'), kCompressionTypeNone);
  withMetadata.aclBlobKey = repo_.putData(Data(12, 'a'), kCompressionTypeNone);
  // Cuts the 61 characters of content into several blobs, so the file's share is a sum over more
  // than one key; the check on dataBlobKeys() below makes sure of it.
  withMetadata.chunkSize = 7;
  withMetadata.compression = kCompressionTypeGzip;
  auto file = repo_.file(std::string(40, 'f') + "some more varied text", withMetadata);
  auto link = repo_.link("target/of/link");
  Folder sub;
  sub.options.xattrsBlobKey = repo_.putData(Data(5, 's'), kCompressionTypeNone);
  auto inner = repo_.file("inner file");
  sub.add("inner", inner);
  Folder root;
  root.options.xattrsBlobKey = repo_.putData(Data(9, 'r'), kCompressionTypeNone);
  root.options.aclBlobKey = repo_.putData(Data(3, 'c'), kCompressionTypeNone);
  root.add("file", file).add("link", link).add("sub", repo_.folder(sub));

  auto top = CalculateItem::createWithPathTree(dest(), tree(root));
  StoredSizes sizes(repo_);
  ASSERT_TRUE(top->calculateWithRepo(repo_, sizes, nullptr));
  // A folder item counts its own two blobs and hands on its entries.
  EXPECT_EQ(top->bytesToTransfer(), 9u + 3u);
  EXPECT_EQ(top->nextItems().size(), 3u);

  // Starts over with a new item, so nothing that top has already counted enters the sum.
  Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
  ASSERT_TRUE(t.ok) << t.error.description();
  uint64_t expected = 9 + 3 + 30 + 12 + storedData(*file) + storedData(*link) + 5 + storedData(*inner);
  EXPECT_EQ(t.bytes, expected);
  EXPECT_GT(file->dataBlobKeys().size(), 1u);
  EXPECT_TRUE(t.skipped.empty());
  // root, its three entries, the sub-folder's folder item and its entry
  EXPECT_EQ(t.items, 6);
  EXPECT_FALSE(fs::exists(dest()));  // the pre-pass creates nothing
}

// An entry is skipped when something other than a link is at its path and that is not older than
// the recorded time. Size plays no part, and neither does the type: a newer folder in place of a
// file is skipped as well.
TEST_F(CalculateItemTest, ExistingEntriesAreSkippedUnlessOlderOrALink) {
  struct Case {
    const char* name;
    // What is at the entry's path before the walk.
    std::function<void(const std::string&)> make;
    bool skipped;
  };
  // The time every case is set against. Seconds decide before nanoseconds: (s - 1, ns + 5) is
  // older although its nanoseconds are larger, while (s, ns - 1) is older by the smallest possible
  // step.
  const int64_t s = kRecordedSec, ns = kRecordedNsec;
  std::vector<Case> cases = {
      {"sameTimeOtherSize", [&](const std::string& p) { writeFile(p, "much longer than the backup's"); setMTime(p, s, ns); }, true},
      {"newer", [&](const std::string& p) { writeFile(p, "x"); setMTime(p, s + 100, 0); }, true},
      {"olderByNanoseconds", [&](const std::string& p) { writeFile(p, "x"); setMTime(p, s, ns - 1); }, false},
      {"olderBySeconds", [&](const std::string& p) { writeFile(p, "x"); setMTime(p, s - 1, ns + 5); }, false},
      {"newerLink", [&](const std::string& p) { ASSERT_EQ(symlink("elsewhere", p.c_str()), 0); setMTime(p, s + 100, 0); }, false},
      {"newerFolder", [&](const std::string& p) { fs::create_directory(p); setMTime(p, s + 100, 0); }, true},
      {"absent", [](const std::string&) {}, false},
  };
  EntryOptions o;
  o.xattrsBlobKey = repo_.putData(Data(21, 'x'), kCompressionTypeNone);
  Folder root;
  // Keeps the nodes by case name, because the expected sum needs the data keys of those that are
  // not skipped.
  std::map<std::string, std::shared_ptr<Node>> nodes;
  for (const Case& c : cases) {
    nodes[c.name] = repo_.file(std::string("content of ") + c.name, o);
    root.add(c.name, nodes[c.name]);
  }
  fs::create_directories(dest());
  // The makers set the time as their last step, since writing a file afterwards would move its
  // time to the present.
  for (const Case& c : cases) c.make(at(c.name));

  Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
  ASSERT_TRUE(t.ok) << t.error.description();
  uint64_t expected = 0;
  for (const Case& c : cases) {
    // The skipped set holds full destination paths, not entry names.
    EXPECT_EQ(t.skipped.count(at(c.name)), c.skipped ? 1u : 0u) << c.name;
    // The seven entries share a single attribute blob, yet it counts once for each of them: 7 * 21
    // = 147 bytes.
    expected += 21;  // the attribute blob counts either way
    if (!c.skipped) expected += storedData(*nodes[c.name]);
  }
  EXPECT_EQ(t.bytes, expected);
}

// With an item for a single node, the path given is the entry itself and not a folder to look in.
// "one" is a second newer than recorded, so it is skipped and counts 0; "two" does not exist, so
// the same node counts in full.
TEST_F(CalculateItemTest, AnEntryItemForOnePathExaminesThatPath) {
  auto node = repo_.file("single entry");
  fs::create_directories(dest());
  writeFile(at("one"), "newer");
  setMTime(at("one"), kRecordedSec + 1, 0);
  Totals kept = walk(CalculateItem::createWithPathNode(at("one"), node), repo_);
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.skipped, std::set<std::string>{at("one")});
  EXPECT_EQ(kept.bytes, 0u);

  Totals fresh = walk(CalculateItem::createWithPathNode(at("two"), node), repo_);
  ASSERT_TRUE(fresh.ok);
  EXPECT_TRUE(fresh.skipped.empty());
  EXPECT_EQ(fresh.bytes, storedData(*node));
}

TEST_F(CalculateItemTest, FilesBehindALinkedFolderAreNotTakenForRestored) {
  // The destination's sub-folder is a link to a folder with a newer file of
  // the same name: the restore replaces the link with a folder of its own,
  // so the file behind the link must not make the pre-pass skip the entry.
  fs::create_directories(dest());
  fs::create_directories(tmp_.path() + "/other");
  writeFile(tmp_.path() + "/other/f", "newer");
  setMTime(tmp_.path() + "/other/f", kRecordedSec + 100, 0);
  ASSERT_EQ(symlink((tmp_.path() + "/other").c_str(), at("sub").c_str()), 0);
  Folder sub;
  auto f = repo_.file("file data");
  sub.add("f", f);
  Folder root;
  root.add("sub", repo_.folder(sub));

  Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
  ASSERT_TRUE(t.ok) << t.error.description();
  EXPECT_TRUE(t.skipped.empty());
  // A walk that followed the link would find other/f, 100 seconds newer than recorded, and would
  // skip the entry and count 0.
  EXPECT_EQ(t.bytes, storedData(*f));
}

TEST_F(CalculateItemTest, AnUnknownBlobCountsAsNothing) {
  // A well-formed key under which nothing was stored, so StoredSizes answers with not found in its
  // own domain. The walk takes that as zero bytes and goes on, for the root's attribute blob as
  // well as for the file's second data blob.
  BlobKey missing = *BlobKey::createWithSHA1(std::string(40, 'e'), 1, true, kCompressionTypeNone, nullptr);
  auto known = repo_.file("known bytes");
  auto partlyMissing =
      MemoryRetrieverRepository::fileWithKeys({known->dataBlobKeys()[0], missing}, 100);
  Folder root;
  root.options.xattrsBlobKey = missing;
  root.add("f", partlyMissing);

  Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
  ASSERT_TRUE(t.ok) << t.error.description();
  EXPECT_EQ(t.bytes, stored(known->dataBlobKeys()[0]));
}

// Errors other than a blob unknown to the size source stop the walk and come out with their domain
// and code unchanged, whether they arise from a size, a tree or the destination.
TEST_F(CalculateItemTest, FailuresEndTheRun) {
  auto f = repo_.file("unreadable size");
  repo_.failData(f->dataBlobKeys()[0], Error("RepoErrorDomain", -24, std::string("not downloadable yet")));
  Folder brokenSub;
  BlobKey subKey = repo_.putTree(brokenSub);
  // The error is set for the sub-folder's key, not the root's, so the root still loads and the
  // failure arises one level down.
  repo_.failTreeReads(subKey, {1}, Error("RepoErrorDomain", -5, std::string("tree unreadable")));
  // Longer than the 255 bytes a file name may have on Linux, so lstat fails with ENAMETOOLONG.
  // ENOENT would not do here, as it just means that the entry is absent.
  const std::string longName(300, 'n');

  struct Case {
    const char* name;
    std::shared_ptr<Node> node;
    std::string entryName;
    std::string domain;
    int64_t code;
  };
  std::vector<Case> cases = {
      {"sizeSourceError", f, "f", "RepoErrorDomain", -24},
      {"treeLoadError", MemoryRetrieverRepository::folderWithKey(subKey, 0), "sub", "RepoErrorDomain", -5},
      {"lstatError", repo_.file("x"), longName, kUnixErrorDomain, ENAMETOOLONG},
  };
  // Without this folder, path lookup would end with ENOENT before it reached the overlong name.
  fs::create_directories(dest());
  for (const Case& c : cases) {
    // A root of its own for each case, so the single entry is the one possible source of the
    // error.
    Folder root;
    root.add(c.entryName, c.node);
    Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
    EXPECT_FALSE(t.ok) << c.name;
    EXPECT_EQ(t.error.domain(), c.domain) << c.name;
    EXPECT_EQ(t.error.code(), c.code) << c.name;
  }
  Folder root;
  root.add(longName, repo_.file("x"));
  Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
  EXPECT_EQ(t.error.description(), "lstat(" + dest() + "/" + longName + "): File name too long");
}

TEST_F(CalculateItemTest, EntriesWithInvalidNamesAreLeftOut) {
  fs::create_directories(dest());
  writeFile(tmp_.path() + "/outside", "newer");
  setMTime(tmp_.path() + "/outside", kRecordedSec + 100, 0);
  auto good = repo_.file("good");
  Folder root;
  // Joined to dest(), "../outside" leads to the newer file beside it. Had that entry been
  // examined, its path would turn up in the skipped set.
  root.add("../outside", repo_.file("escaping")).add("..", repo_.file("dots")).add("good", good);
  Totals t = walk(CalculateItem::createWithPathTree(dest(), tree(root)), repo_);
  ASSERT_TRUE(t.ok) << t.error.description();
  EXPECT_TRUE(t.skipped.empty());
  // The sum is that of "good" alone, so the entries left out add no bytes either.
  EXPECT_EQ(t.bytes, storedData(*good));
}

}  // namespace
