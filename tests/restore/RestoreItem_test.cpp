// The older restore item, driven as its caller drives it, over an
// in-memory backup into a temporary folder on the real file system.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "keelson/io/DataIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "restore/lib/RestoreItem.h"
#include "restore/support/MemoryRetrieverRepository.h"
#include "restore/support/RecordingRetrieverDelegate.h"

namespace fs = std::filesystem;
using namespace restoretest;

namespace {

// Collects the log lines of the test, at every level.
class CapturedLog : public LogSink {
 public:
  // The initializer saves the level flags before the body overwrites them, so the destructor can
  // put back what the test found. Declare the object ahead of the restore whose lines are wanted.
  CapturedLog() : saved_(logLevelFlags.load()) {
    logLevelFlags = 31;
    LogOutput::setSink(this);
  }
  ~CapturedLog() override {
    // The sink is taken away before the members are destroyed, so no later line is sent to a dead
    // object.
    LogOutput::setSink(nullptr);
    logLevelFlags = saved_;
  }
  void writeLine(int64_t, const std::string& message, bool) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(message);
  }
  // Matches a fragment of a line, so a test can give the telling part of a message and leave out
  // whatever stands around it.
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  const int64_t saved_;
  // Mutable so that contains() can lock while const; writeLine() takes the same lock before it
  // appends.
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// The caller's side: stored data from the in-memory backup, with chosen
// paths to skip and blobs that are not downloadable for their first reads.
class TestRestorer : public RestoreItemRestorer {
 public:
  // Keeps a reference, so the repository must outlive the restorer.
  explicit TestRestorer(MemoryRetrieverRepository& repo) : repo_(repo) {}
  std::optional<Data> dataForBlobKey(const BlobKey& key, Error* error) override {
    // A planned failure counts down and returns before the repository is asked. With a count of 1
    // the first read fails with -24 and the second gets the real data.
    auto it = notYet.find(key.sha1());
    if (it != notYet.end() && it->second > 0) {
      --it->second;
      setError(error, Error("RepoErrorDomain", -24, std::string("still being thawed")));
      return std::nullopt;
    }
    return repo_.dataForBlobKey(key, error);
  }
  bool shouldSkipFile(const std::string& path) override { return skip.count(path) > 0; }
  bool useTargetUIDAndGID() override { return useTarget; }
  uint32_t targetUID() override { return uid; }
  uint32_t targetGID() override { return gid; }

  // Full destination paths, compared exactly: skipping a folder's path does not skip what lies
  // below it.
  std::set<std::string> skip;
  std::map<std::string, int> notYet;  // sha1 -> failing reads left
  bool useTarget = false;
  // The owner defaults to the user running the test; the root-only test sets other ids together
  // with useTarget.
  uint32_t uid = getuid();
  uint32_t gid = getgid();

 private:
  MemoryRetrieverRepository& repo_;
};

// One error with the path of the item that reported it. An item can appear twice, once for its
// restore and once for its follow-on items.
struct Failure {
  std::string path;
  Error error;
};

// Runs the items depth first: each item's follow-on items before the items
// that were waiting, in their order.
std::vector<Failure> drive(std::shared_ptr<RestoreItem> first, RetrieverRepository& repo, TestRestorer& restorer,
                           RestoreItem::HardLinks& links) {
  std::vector<Failure> failures;
  // The back of the vector is the next item to run.
  std::vector<std::shared_ptr<RestoreItem>> stack{std::move(first)};
  while (!stack.empty()) {
    std::shared_ptr<RestoreItem> item = stack.back();
    stack.pop_back();
    Error e;
    // A failed restore is noted but the item is still asked for its follow-on items, since that is
    // how a chunk not yet downloadable comes round again. An item that kept failing and kept
    // returning a retry would keep this loop running.
    if (!item->restoreWithHardlinks(links, restorer, &e)) failures.push_back({item->path(), e});
    Error ne;
    auto next = item->nextItemsWithRepo(repo, &ne);
    // No list at all means the expansion failed, which is a failure of its own; an empty list just
    // ends this branch. The items already waiting go on either way.
    if (!next) {
      failures.push_back({item->path(), ne});
      continue;
    }
    // Pushed in reverse so that the first follow-on item ends at the back: for {a, b} the stack
    // gets b, then a, and a runs next, with everything it leads to, before b.
    stack.insert(stack.end(), next->rbegin(), next->rend());
  }
  return failures;
}

// Builds the stored form of an attribute set: the twelve header characters, a 64-bit count, then
// each name as a string and each value as data. The order must match what the restore reads.
Data xattrBlob(const std::vector<std::pair<std::string, std::string>>& attrs) {
  Data d;
  const std::string header = "XAttrSetV002";
  // The header goes in as bare characters, without the framing that StringIO gives the names.
  d.insert(d.end(), header.begin(), header.end());
  IntegerIO::writeUInt64(attrs.size(), d);
  for (const auto& [name, value] : attrs) {
    StringIO::write(name, d);
    DataIO::write(Data(value.begin(), value.end()), d);
  }
  return d;
}

// Uses lstat so that a symbolic link is examined itself, not what it points to. On failure the
// expectation is recorded and a zeroed struct comes back, so later checks fail too instead of
// reading garbage.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> temporaryFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& n : listFolder(folder)) {
    // rfind with position 0 can match at the very start alone, which makes this a prefix test.
    if (n.rfind(".kiv-restore-", 0) == 0) names.push_back(n);
  }
  return names;
}

// The link records belong to the fixture, so two restores within one test share them; a test that
// needs a fresh start makes its own.
class RestoreItemTest : public ::testing::Test {
 protected:
  std::string dest() const { return tmp_.path() + "/restored"; }
  std::string at(const std::string& name) const { return dest() + "/" + name; }
  // The mode includes the file type bits, 0100644 being a regular file with 0644. The owner is the
  // current user, so restoring ownership also works without root.
  EntryOptions mine(int32_t mode = 0100644) const {
    EntryOptions o;
    o.mode = mode;
    o.uid = static_cast<int32_t>(getuid());
    o.gid = static_cast<int32_t>(getgid());
    return o;
  }
  // A folder owned by the current user, for the same reason as mine(); its mode stays at the
  // default until a test changes it.
  Folder folder() const {
    Folder f;
    f.options.uid = static_cast<int32_t>(getuid());
    f.options.gid = static_cast<int32_t>(getgid());
    return f;
  }
  // Stores the folder and reads its tree back, so the item starts from a tree that went through
  // the repository.
  std::shared_ptr<Tree> tree(const Folder& f) { return repo_.treeForBlobKey(repo_.putTree(f), nullptr, nullptr); }
  std::vector<Failure> restore(const Folder& root) {
    return drive(RestoreItem::createWithPathTree(dest(), tree(root)), repo_, restorer_, links_);
  }

  TempFolder tmp_;
  MemoryRetrieverRepository repo_;
  // Initialized from repo_, so it must stay declared after it: members are built in the order of
  // declaration.
  TestRestorer restorer_{repo_};
  RestoreItem::HardLinks links_;
};

std::string describe(const std::vector<Failure>& failures) {
  std::string s;
  for (const auto& f : failures) s += f.path + ": " + f.error.description() + "\n";
  return s;
}

// One restore covers a chunked and compressed file, an empty file, a link, a pipe, a socket and a
// subfolder, and the result is then checked entry by entry.
TEST_F(RestoreItemTest, RestoresEveryKindOfEntryWithItsMetadata) {
  EntryOptions chunked = mine(0100640);
  // The 44 bytes of content make nine chunks, the last of four bytes, so the data pass through a
  // chain of items.
  chunked.chunkSize = 5;
  chunked.compression = kCompressionTypeGzip;
  chunked.xattrsBlobKey = repo_.putData(xattrBlob({{"colour", "blue"}}), kCompressionTypeNone);
  const std::string content = "several chunks of file data, each five bytes";
  EntryOptions pipe = mine(010620);
  // A time of its own, so the pipe's check cannot pass on the time the other entries carry.
  pipe.mtimeSec = kRecordedSec - 50;
  Folder sub = folder();
  sub.options.mode = 040710;
  sub.add("inner", repo_.file("inner data", mine()));
  Folder root = folder();
  root.add("file", repo_.file(content, chunked))
      .add("empty", repo_.file("", mine(0100600)))
      .add("link", repo_.link("some/target", mine(0120755)))
      .add("pipe", repo_.file("", pipe))
      .add("socket", repo_.file("", mine(0140755)))
      .add("sub", repo_.folder(sub));

  auto failures = restore(root);
  ASSERT_TRUE(failures.empty()) << describe(failures);

  EXPECT_EQ(readFile(at("file")), content);
  struct stat st = lstatOf(at("file"));
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_mtim.tv_sec, kRecordedSec);
  // Integer division drops the last three digits: the time is expected back in whole microseconds,
  // so 123456789 would become 123456000.
  EXPECT_EQ(st.st_mtim.tv_nsec, kRecordedNsec / 1000 * 1000);
  char buf[16] = {};
  // The attribute recorded as "colour" appears under the "user." prefix that Linux requires for
  // ordinary attributes. The value has four bytes and no terminator; the zeroed buffer supplies
  // one for the string comparison.
  EXPECT_EQ(lgetxattr(at("file").c_str(), "user.colour", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "blue");
  EXPECT_EQ(lstatOf(at("empty")).st_mode, 0100600u);
  EXPECT_EQ(lstatOf(at("empty")).st_size, 0);
  EXPECT_EQ(fs::read_symlink(at("link")).string(), "some/target");
  st = lstatOf(at("pipe"));
  EXPECT_EQ(st.st_mode, 010620u);
  EXPECT_EQ(st.st_mtim.tv_sec, kRecordedSec - 50);
  // A socket is left out without counting as a failure. symlink_status keeps exists() from
  // following a link, so even a dangling one would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("socket"))));
  EXPECT_EQ(readFile(at("sub/inner")), "inner data");
  // The folder ends with its recorded mode although a file was written into it during the restore.
  EXPECT_EQ(lstatOf(at("sub")).st_mode, 040710u);
  EXPECT_EQ(lstatOf(dest()).st_mode, 040755u);
  EXPECT_TRUE(temporaryFilesIn(dest()).empty());
}

// The entries are recorded with the current user's ids, so finding 4321 and 4322 on disk shows
// that the target owner took precedence. The link is checked itself, through lstat.
TEST_F(RestoreItemTest, TargetOwnerGoesToEveryEntryAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  restorer_.useTarget = true;
  restorer_.uid = 4321;
  restorer_.gid = 4322;
  Folder root = folder();
  root.add("file", repo_.file("owned data", mine())).add("link", repo_.link("t", mine(0120755)));
  auto failures = restore(root);
  ASSERT_TRUE(failures.empty()) << describe(failures);
  for (const char* name : {"file", "link"}) {
    EXPECT_EQ(lstatOf(at(name)).st_uid, 4321u) << name;
    EXPECT_EQ(lstatOf(at(name)).st_gid, 4322u) << name;
  }
  EXPECT_EQ(lstatOf(dest()).st_uid, 4321u);
}

// The first case must give one inode with two names. Each of the others spoils the match in its
// own way and must give two separate files, each with its own content.
TEST_F(RestoreItemTest, HardLinksRestoreAsLinksOnlyWhenTheRecordsAgree) {
  struct Case {
    const char* name;
    // Changes the second entry's options or its content, both of which start as copies of the
    // first's.
    std::function<void(EntryOptions&, std::string&)> second;  // how the second entry differs
    bool linked;
  };
  std::vector<Case> cases = {
      {"same", [](EntryOptions&, std::string&) {}, true},
      {"notLinked", [](EntryOptions& o, std::string&) { o.st_nlink = 1; }, false},
      {"inodeZero", [](EntryOptions& o, std::string&) { o.st_ino = 0; }, false},
      {"otherMTime", [](EntryOptions& o, std::string&) { o.mtimeNsec += 1; }, false},
      {"otherSize", [](EntryOptions&, std::string& c) { c += "!"; }, false},
      {"otherKeys", [](EntryOptions&, std::string& c) { c[0] = 'X'; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and new link records for each case; otherwise inode 555 from an earlier case
    // could be taken for a partner.
    TempFolder tmp;
    RestoreItem::HardLinks links;
    EntryOptions first = mine();
    // Both records must hold zero here: the inode numbers then agree, yet zero must not count as
    // an identity. std::string makes this a comparison of text, not of pointers.
    first.st_ino = c.name == std::string("inodeZero") ? 0 : 555;
    first.st_nlink = 2;
    EntryOptions second = first;
    std::string content = "hard-linked file data";
    std::string secondContent = content;
    c.second(second, secondContent);
    auto a = repo_.file(content, first);
    // "same" shares the stored data as one inode's two records do.
    auto b = c.linked ? MemoryRetrieverRepository::fileWithKeys(a->dataBlobKeys(), content.size(), second)
                      : repo_.file(secondContent, second);
    Folder root = folder();
    root.add("a", a).add("b", b);
    std::string to = tmp.path() + "/r";
    auto failures = drive(RestoreItem::createWithPathTree(to, tree(root)), repo_, restorer_, links);
    ASSERT_TRUE(failures.empty()) << describe(failures);
    EXPECT_EQ(readFile(to + "/a"), content);
    EXPECT_EQ(readFile(to + "/b"), secondContent);
    struct stat sa = lstatOf(to + "/a"), sb = lstatOf(to + "/b");
    // The same inode number on disk is what tells a real hard link from a copy with equal content.
    EXPECT_EQ(sa.st_ino == sb.st_ino, c.linked);
    if (c.linked) {
      EXPECT_EQ(sa.st_nlink, 2u);
      EXPECT_EQ(repo_.dataReads(a->dataBlobKeys()[0]), 1);  // no data read for the link
    }
  }
}

// The folder and the file both record inode 900 and the folder comes first, so a match on the
// number alone would try to link the file to a folder.
TEST_F(RestoreItemTest, AFileIsNeverLinkedToAFolderOfTheSameInode) {
  Folder sub = folder();
  sub.options.st_ino = 900;
  EntryOptions o = mine();
  o.st_ino = 900;
  o.st_nlink = 2;
  Folder root = folder();
  root.add("a-folder", repo_.folder(sub)).add("b-file", repo_.file("file data", o));
  auto failures = restore(root);
  ASSERT_TRUE(failures.empty()) << describe(failures);
  EXPECT_EQ(readFile(at("b-file")), "file data");
  EXPECT_TRUE(fs::is_directory(at("a-folder")));
}

TEST_F(RestoreItemTest, ALinkIsOnlyMadeToTheEntryThatWasRestored) {
  // The first path is replaced behind the restore's back: the second path
  // must not become a link to whatever is there now.
  EntryOptions o = mine();
  // The link records in links_ outlive the first restore, so the second one still knows path a as
  // the partner for inode 700.
  o.st_ino = 700;
  o.st_nlink = 2;
  auto a = repo_.file("original", o);
  auto b = MemoryRetrieverRepository::fileWithKeys(a->dataBlobKeys(), 8, o);
  Folder root = folder();
  root.add("a", a);
  ASSERT_TRUE(restore(root).empty());
  // Removed first, so that the write makes a new file instead of refilling the restored one. Both
  // texts are eight bytes long, so the size does not give the replacement away.
  fs::remove(at("a"));
  writeFile(at("a"), "impostor");
  Folder later = folder();
  later.add("b", b);
  auto failures = drive(RestoreItem::createWithPathTree(dest(), tree(later)), repo_, restorer_, links_);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error.domain(), RestoreItem::errorDomain());
  EXPECT_EQ(failures[0].error.code(), -1);
  // The text is the system's message for ESTALE, while the code is -1 in the item's own domain, so
  // callers cannot read the errno from the code.
  EXPECT_EQ(failures[0].error.description(), "link(" + at("a") + "," + at("b") + "): Stale file handle");
  // After the refusal the entry is not restored from its data either; the name stays free.
  EXPECT_FALSE(fs::exists(at("b")));
}

// Steps through the chain by hand, because drive() would run the retry at once and hide the state
// between the two attempts.
TEST_F(RestoreItemTest, AChunkThatIsNotDownloadableYetIsTriedAgainByTheFollowOnItem) {
  EntryOptions o = mine();
  o.chunkSize = 4;
  auto node = repo_.file("aaaabbbbcccc", o);
  // The second chunk fails on its first read and is there on the next.
  restorer_.notYet[node->dataBlobKeys()[1].sha1()] = 1;
  Folder root = folder();
  root.add("f", node);
  auto top = RestoreItem::createWithPathTree(dest(), tree(root));
  ASSERT_TRUE(top->restoreWithHardlinks(links_, restorer_, nullptr));
  auto entries = top->nextItemsWithRepo(repo_, nullptr);
  // A folder with one entry yields two follow-on items; the file's comes first.
  ASSERT_TRUE(entries && entries->size() == 2u);
  std::shared_ptr<RestoreItem> item = (*entries)[0];
  ASSERT_TRUE(item->restoreWithHardlinks(links_, restorer_, nullptr));  // chunk 0
  item = (*item->nextItemsWithRepo(repo_, nullptr))[0];
  EXPECT_EQ(item->restoreAction(), RestoreItem::kRestoreData);
  Error e;
  EXPECT_FALSE(item->restoreWithHardlinks(links_, restorer_, &e));
  EXPECT_EQ(e.domain(), RestoreItem::errorDomain());
  // The code -24 from the restorer is passed on, but under the item's own domain and with a text
  // that names the blob.
  EXPECT_EQ(e.code(), -24);
  EXPECT_EQ(e.description(), "blob " + node->dataBlobKeys()[1].sha1() + " not downloadable");
  // The partial data wait in the temporary file, not under the name.
  EXPECT_EQ(temporaryFilesIn(dest()).size(), 1u);
  EXPECT_FALSE(fs::exists(at("f")));
  auto retry = item->nextItemsWithRepo(repo_, nullptr);
  ASSERT_TRUE(retry && retry->size() == 1u);
  EXPECT_EQ((*retry)[0]->restoreAction(), RestoreItem::kRestoreData);
  // The retry stands at chunk 1 again, neither back at 0 nor on to 2, so "aaaa" is not written
  // twice and "bbbb" is not lost.
  EXPECT_EQ((*retry)[0]->dataBlobKeyIndex(), 1u);
  auto failures = drive((*retry)[0], repo_, restorer_, links_);
  ASSERT_TRUE(failures.empty()) << describe(failures);
  EXPECT_EQ(readFile(at("f")), "aaaabbbbcccc");
  EXPECT_TRUE(temporaryFilesIn(dest()).empty());
}

// The temporary file lives as long as some item of the chain does. Letting go of the last one must
// remove it, even though the file was never finished.
TEST_F(RestoreItemTest, ADroppedChainLeavesNoTemporaryFile) {
  EntryOptions o = mine();
  o.chunkSize = 4;
  auto node = repo_.file("aaaabbbb", o);
  restorer_.notYet[node->dataBlobKeys()[1].sha1()] = 1;
  Folder root = folder();
  root.add("f", node);
  auto top = RestoreItem::createWithPathTree(dest(), tree(root));
  ASSERT_TRUE(top->restoreWithHardlinks(links_, restorer_, nullptr));
  {
    std::shared_ptr<RestoreItem> item = (*top->nextItemsWithRepo(repo_, nullptr))[0];
    ASSERT_TRUE(item->restoreWithHardlinks(links_, restorer_, nullptr));
    // The assignment releases the item that wrote chunk 0, yet the temporary file survives: its
    // follow-on item has taken it over.
    item = (*item->nextItemsWithRepo(repo_, nullptr))[0];
    EXPECT_FALSE(item->restoreWithHardlinks(links_, restorer_, nullptr));
    EXPECT_EQ(temporaryFilesIn(dest()).size(), 1u);
  }  // the caller gives up on the file
  // The top item still exists at this point, so it is the end of the file's own item that cleans
  // up.
  EXPECT_TRUE(temporaryFilesIn(dest()).empty());
  EXPECT_FALSE(fs::exists(at("f")));
}

// Unlike a chunk that is still to come, these failures give no retry: one failure per file,
// nothing under its name and no temporary file.
TEST_F(RestoreItemTest, AChunkThatFailsForGoodEndsTheChainWithoutAFile) {
  CapturedLog log;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Node>()> make;
    std::string description;
  };
  std::vector<Case> cases = {
      {"missing",
       [&] {
         EntryOptions o = mine();
         o.chunkSize = 3;
         auto n = repo_.file("abcdef", o);
         // Chunk 0, "abc", is readable, so the failure strikes when part of the file has already
         // been written.
         repo_.failData(n->dataBlobKeys()[1], Error("RepoErrorDomain", -2, std::string("object gone")));
         return n;
       },
       "object gone"},
      {"corrupt",
       [&] {
         BlobKey good = repo_.putData(Data{'a', 'b', 'c'}, kCompressionTypeNone);
         // Ten bytes of 0x55 lack the gzip signature, so this chunk is read without error and
         // fails when it is uncompressed.
         BlobKey bad = repo_.putStored(Data(10, 0x55), kCompressionTypeGzip);
         return MemoryRetrieverRepository::fileWithKeys({good, bad}, 6, mine());
       },
       ""},
      {"tooLong",
       [&] {
         BlobKey k = repo_.putData(Data(20, 'z'), kCompressionTypeNone);
         // The blob holds 20 bytes against a recorded size of 10; the next two cases fall short of
         // it, with 4 bytes and with none.
         return MemoryRetrieverRepository::fileWithKeys({k}, 10, mine());
       },
       "the backup holds more than the 10 bytes recorded for "},
      {"tooShort",
       [&] {
         BlobKey k = repo_.putData(Data(4, 'z'), kCompressionTypeNone);
         return MemoryRetrieverRepository::fileWithKeys({k}, 10, mine());
       },
       "the backup holds 4 bytes of the 10 bytes recorded for "},
      {"noKeys", [&] { return MemoryRetrieverRepository::fileWithKeys({}, 10, mine()); },
       "the backup holds 0 bytes of the 10 bytes recorded for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder root = folder();
    root.add(c.name, c.make());
    auto failures = restore(root);
    // Exactly one failure also shows that the folder's own item still succeeds after its file has
    // failed.
    ASSERT_EQ(failures.size(), 1u) << describe(failures);
    EXPECT_EQ(failures[0].path, at(c.name));
    EXPECT_NE(failures[0].error.description().find(c.description), std::string::npos)
        << failures[0].error.description();
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(c.name))));
  }
  // One check after the loop is enough, as every case restores into the same folder.
  EXPECT_TRUE(temporaryFilesIn(dest()).empty());
  EXPECT_TRUE(log.contains("deleted incomplete file " + at("missing")));
  EXPECT_TRUE(log.contains("failed to uncompress "));
}

// Anything standing at an entry's path gives way to the backup, unless the restorer says to skip
// that path.
TEST_F(RestoreItemTest, WhatIsInTheWayIsRemovedAndASkippedFileIsLeftAlone) {
  CapturedLog log;
  fs::create_directories(at("folder-in-way/deep"));
  writeFile(at("folder-in-way/deep/x"), "old");
  writeFile(tmp_.path() + "/outside", "not to be touched");
  // The link must be removed, not followed: writing through it would overwrite the file outside
  // the destination.
  ASSERT_EQ(symlink((tmp_.path() + "/outside").c_str(), at("link-in-way").c_str()), 0);
  writeFile(at("kept"), "the user's newer copy");
  // Time and mode both differ from the recorded ones, so metadata applied to the skipped file by
  // mistake would show.
  setMTime(at("kept"), kRecordedSec + 10, 0);
  chmod(at("kept").c_str(), 0604);
  writeFile(at("pipe-over-kept"), "also kept");
  restorer_.skip = {at("kept"), at("pipe-over-kept")};
  Folder root = folder();
  root.add("folder-in-way", repo_.file("now a file", mine()))
      .add("link-in-way", repo_.file("now a file too", mine()))
      .add("kept", repo_.file("backup copy", mine()))
      .add("pipe-over-kept", repo_.file("", mine(010644)));
  auto failures = restore(root);
  ASSERT_EQ(failures.size(), 1u) << describe(failures);
  EXPECT_EQ(failures[0].path, at("pipe-over-kept"));
  // A skipped path is not cleared, but the pipe is still attempted and meets the file there. Here
  // the code is the errno itself.
  EXPECT_EQ(failures[0].error.code(), EEXIST);
  EXPECT_EQ(failures[0].error.description(), "mkfifo(" + at("pipe-over-kept") + "): File exists");

  EXPECT_EQ(readFile(at("folder-in-way")), "now a file");
  EXPECT_TRUE(log.contains("removing " + at("folder-in-way") + " because it's in the way"));
  EXPECT_EQ(readFile(at("link-in-way")), "now a file too");
  EXPECT_EQ(readFile(tmp_.path() + "/outside"), "not to be touched");
  // The kept file keeps its data and its own metadata.
  EXPECT_EQ(readFile(at("kept")), "the user's newer copy");
  struct stat st = lstatOf(at("kept"));
  EXPECT_EQ(st.st_mtim.tv_sec, kRecordedSec + 10);
  // The mask removes the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_TRUE(log.contains("skipped restoring " + at("kept")));
  EXPECT_EQ(readFile(at("pipe-over-kept")), "also kept");
}

TEST_F(RestoreItemTest, AFileInThePlaceOfTheFolderIsReplaced) {
  fs::create_directories(dest());
  writeFile(at("sub"), "a file where the folder goes");
  Folder sub = folder();
  sub.add("inner", repo_.file("inner", mine()));
  Folder root = folder();
  root.add("sub", repo_.folder(sub));
  auto failures = restore(root);
  ASSERT_TRUE(failures.empty()) << describe(failures);
  EXPECT_EQ(readFile(at("sub/inner")), "inner");
}

// The attribute blob lacks the expected header, so the folder's metadata cannot be applied. The
// failure carries the folder's path, and the file inside is restored all the same.
TEST_F(RestoreItemTest, FolderMetadataFailuresFailTheApplyTreeItem) {
  Folder root = folder();
  root.options.xattrsBlobKey = repo_.putData(Data{'n', 'o', 't', ' ', 'a', ' ', 's', 'e', 't'}, kCompressionTypeNone);
  root.add("f", repo_.file("data", mine()));
  auto failures = restore(root);
  ASSERT_EQ(failures.size(), 1u) << describe(failures);
  EXPECT_EQ(failures[0].path, dest());
  EXPECT_EQ(readFile(at("f")), "data");
}

// Each bad entry costs its own failure, and the good file beside them is still restored.
TEST_F(RestoreItemTest, BadNamesAndUnreadableFoldersFailAlone) {
  Folder broken = folder();
  BlobKey brokenKey = repo_.putTree(broken);
  repo_.failTreeReads(brokenKey, {1}, Error("RepoErrorDomain", -5, std::string("tree unreadable")));
  Folder holder = folder();
  holder.add("broken", MemoryRetrieverRepository::folderWithKey(brokenKey, 0)).add("sibling", repo_.file("s", mine()));
  Folder root = folder();
  root.add("../escape", repo_.file("outside", mine())).add("holder", repo_.folder(holder)).add("ok", repo_.file("ok", mine()));
  auto failures = restore(root);
  ASSERT_EQ(failures.size(), 2u) << describe(failures);
  std::map<std::string, std::string> byPath;
  for (const auto& f : failures) byPath[f.path] = f.error.description();
  EXPECT_EQ(byPath[at("../escape")], "invalid file name ../escape");
  // The error appears under the parent: the subfolder's tree is read while holder is being
  // expanded, so its sibling is lost with it.
  EXPECT_EQ(byPath[at("holder")], "tree unreadable");
  // This is where "../escape" would have landed, one level above the destination.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/escape"));
  EXPECT_FALSE(fs::exists(at("holder/sibling")));  // the folder's expansion returned nothing
  EXPECT_EQ(readFile(at("ok")), "ok");
}

TEST_F(RestoreItemTest, ItemsMadeForOnePathReachItThroughItsFolder) {
  // The caller makes an entry item and its apply-node item by path alone;
  // missing folders above the entry are made.
  auto node = repo_.file("single", mine(0100604));
  // The tree given here is empty; the item works from the node and the path, without looking the
  // entry up by name.
  auto item = RestoreItem::createWithPathTreeNode(dest() + "/a/b/one", tree(folder()), node);
  EXPECT_EQ(item->description(), "<RestoreItem " + dest() + "/a/b/one>");
  auto failures = drive(item, repo_, restorer_, links_);
  ASSERT_TRUE(failures.empty()) << describe(failures);
  EXPECT_EQ(readFile(dest() + "/a/b/one"), "single");
  EXPECT_EQ(lstatOf(dest() + "/a/b/one").st_mode, 0100604u);

  // Moves the mode away from the recorded 0604, so that the check below proves the apply-node item
  // set it again.
  chmod((dest() + "/a/b/one").c_str(), 0600);
  ASSERT_TRUE(RestoreItem::createApplyNodeItem(tree(folder()), node, dest() + "/a/b/one")
                  ->restoreWithHardlinks(links_, restorer_, nullptr));
  EXPECT_EQ(lstatOf(dest() + "/a/b/one").st_mode, 0100604u);
  // Nothing at the path: nothing to apply.
  EXPECT_TRUE(RestoreItem::createApplyNodeItem(tree(folder()), node, dest() + "/a/b/none")
                  ->restoreWithHardlinks(links_, restorer_, nullptr));
}

}  // namespace
