// The restore driver run against an in-memory backup, restoring into a
// temporary folder on the real file system: message order, single-entry
// restores, cancels, the folder skeleton, folders that cannot be expanded,
// the folder-times pass and the worker threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/ThreadStart.h"
#include "restore/lib/Retriever.h"
#include "restore/support/MemoryRetrieverRepository.h"
#include "restore/support/RecordingRetrieverDelegate.h"

namespace fs = std::filesystem;
using namespace restoretest;

namespace {

// Each test builds a small backup tree in a memory repository, hands it to the restore driver
// through runRestore, and then checks the messages the delegate recorded and the files on disk.
// Trees are put together from the leaves up, because a folder's node must exist before its parent
// can hold it. Hooks on the repository and the delegate are set before the run; they cancel, fail
// or question the running Retriever from inside it. Table tests give each case its own folder,
// repository and delegate, so that one case's messages and files cannot count for another.
class RetrieverTest : public ::testing::Test {
 protected:
  // The path is named here, not made: making it is the restore's work, and several tests check
  // that it is still missing after an early failure.
  std::string dest() const { return tmp_.path() + "/restored"; }

  // Entries are recorded as owned by the running user, so that putting the owner back needs no
  // rights the test process lacks.
  EntryOptions mine() const {
    EntryOptions o;
    o.uid = static_cast<int32_t>(getuid());
    o.gid = static_cast<int32_t>(getgid());
    return o;
  }
  FolderOptions myFolder() const {
    FolderOptions o;
    o.uid = static_cast<int32_t>(getuid());
    o.gid = static_cast<int32_t>(getgid());
    return o;
  }
  Folder folder() const {
    Folder f;
    f.options = myFolder();
    return f;
  }

  // No nodeName is set, which makes this a restore of the whole tree. Tests of a single entry take
  // the returned request and set nodeName, and mostly the destination too, before they run it.
  RestoreRequest wholeTree(const BlobKey& treeKey) const {
    return RestoreRequest(treeKey, dest());
  }
  void run(const RestoreRequest& request) { runRestore(repo_, request, delegate_); }

  // The message-1 texts as tags, so that the locale's date text does not
  // matter.
  std::vector<std::string> statusTags() const {
    std::vector<std::string> tags;
    for (const std::string& t : delegate_.statusTexts()) {
      // Activity texts match no branch and stand for themselves, so tests expect them word for
      // word. For "restoring-from" the text must start with "Restoring Documents from " (25
      // characters) and end with " to " (4) and the destination, which gives the 29; the date in
      // between is not looked at.
      if (t.rfind("Caching object list from ", 0) == 0) tags.push_back("caching");
      else if (t == "Creating directory structure for Documents") tags.push_back("creating");
      else if (t == "Restoring Documents to " + dest()) tags.push_back("restoring");
      else if (t.rfind("Restoring Documents from ", 0) == 0 && t.size() > 29 &&
               t.compare(t.size() - dest().size() - 4, std::string::npos, " to " + dest()) == 0)
        tags.push_back("restoring-from");
      else if (t == "Restoring modification times") tags.push_back("mtimes");
      else tags.push_back(t);
    }
    return tags;
  }

  // The regular files below the destination, as paths relative to it.
  std::set<std::string> restoredFiles() const {
    std::set<std::string> out;
    std::error_code ec;
    // A restore that ended early may have made no destination; that counts as no files, not as an
    // error.
    if (!fs::exists(dest(), ec)) return out;
    // The error_code forms keep the walk from throwing. An error ends the loop, so the set then
    // holds what was found up to there.
    for (auto it = fs::recursive_directory_iterator(dest(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // is_regular_file() follows links, so a restored link to a file would be taken for a file
      // without the second test.
      if (it->is_regular_file() && !it->is_symlink()) out.insert(fs::relative(it->path(), dest()).string());
    }
    return out;
  }

  // The walk covers the whole temporary folder, not just the destination, so a temporary file put
  // beside the destination is found as well. The prefix alone decides; the digits after it are not
  // checked.
  bool anyTemporaryFileLeft() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind(".kiv-restore-", 0) == 0) return true;
    }
    return false;
  }

  // gtest makes a new fixture object for each TEST_F, so each test starts with a folder, a
  // repository and a message list of its own.
  TempFolder tmp_;
  MemoryRetrieverRepository repo_;
  RecordingRetrieverDelegate delegate_;
};

// rfind with position 0 can match at the start and nowhere else, which makes it a prefix test that
// does not search the rest of the text.
bool isStatus(const RecordedMessage& m, const std::string& prefix) {
  return m.type == 1 && m.text.rfind(prefix, 0) == 0;
}

}  // namespace

// The tree has a file that restores, a sub-folder with one good and one failing file, and a link.
// One run thus shows the message order, the two ways of counting bytes, and that a single failed
// file does not fail the restore.
TEST_F(RetrieverTest, WholeTreeRestoreSendsMessagesInOrder) {
  repo_.activityTexts = {"Loading pack index 1 of 2", "Loading pack index 2 of 2"};
  Folder sub = folder();
  sub.add("b.txt", repo_.file("world!!", mine()));
  sub.add("c.txt", MemoryRetrieverRepository::fileWithKeys({repo_.putData(Data{1}, 0)}, 1, mine()));
  // c.txt was added last, so the last entry is its node, and its first key is the one data blob it
  // has. Failing that blob makes c.txt fail while b.txt beside it is restored.
  BlobKey missing = sub.entries.back().second->dataBlobKeys()[0];
  repo_.failData(missing, Error("RepoErrorDomain", kErrorNotFound, std::string("object not found for c")));
  Folder root = folder();
  root.add("a.txt", repo_.file("hello", mine()));
  root.add("sub", repo_.folder(sub));
  root.add("link", repo_.link("a.txt", mine()));
  run(wholeTree(repo_.putTree(root)));

  std::vector<int> types = delegate_.types();
  // The checks below take the first seven messages and the last two by position. Ten or more keep
  // the two ranges apart, with at least one worker message between them, and the ASSERT stops the
  // test before an iterator could leave the vector.
  ASSERT_GE(types.size(), 10u) << delegate_.transcript();
  EXPECT_EQ(statusTags(), (std::vector<std::string>{"caching", "Loading pack index 1 of 2",
                                                     "Loading pack index 2 of 2", "restoring", "creating",
                                                     "restoring-from", "mtimes"}))
      << delegate_.transcript();
  // 1 caching, 1 and 1 activity, 1 finished, 3, 1 creating, 1 restoring ...
  EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 7), (std::vector<int>{1, 1, 1, 1, 3, 1, 1}))
      << delegate_.transcript();
  // ... the workers' 2s and 4s, then 1 modification times and 5.
  EXPECT_EQ(std::vector<int>(types.end() - 2, types.end()), (std::vector<int>{1, 5})) << delegate_.transcript();
  // Four workers send these in an order that changes from run to run, so the type is checked and
  // not the sequence. Writing i + 2 < size avoids a subtraction that could wrap on an unsigned
  // size.
  for (size_t i = 7; i + 2 < types.size(); ++i) EXPECT_TRUE(types[i] == 2 || types[i] == 4) << i;

  // The total counts the root's entries (the folder entry with its size);
  // the link's bytes are in the total but never in message 2.
  EXPECT_EQ(delegate_.ofType(3).at(0).bytes, 5u + 8u + 5u);
  // The total is 18: 5 for a.txt, 8 for sub (7 and 1) and 5 for the link's target text. The
  // running count stops at 12, because neither the link nor the unreadable byte of c.txt is ever
  // counted.
  EXPECT_EQ(delegate_.ofType(2).back().bytes, 5u + 7u);
  auto failures = delegate_.ofType(4);
  ASSERT_EQ(failures.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(failures[0].path, dest() + "/sub/c.txt");
  EXPECT_EQ(failures[0].text, "object not found for c");

  EXPECT_EQ(readFile(dest() + "/a.txt"), "hello");
  EXPECT_EQ(readFile(dest() + "/sub/b.txt"), "world!!");
  EXPECT_EQ(fs::read_symlink(dest() + "/link"), "a.txt");
  EXPECT_FALSE(fs::exists(dest() + "/sub/c.txt"));
  // Workers and the driver share one delegate; the count shows that no call began while another
  // was still going on.
  EXPECT_EQ(delegate_.overlappingCalls(), 0);
}

// With a node name the request's destination is the path of the entry itself, so the file can get
// a new name. The folder "out" does not exist beforehand and is made on the way.
TEST_F(RetrieverTest, SingleFileRestoreMakesNoSkeletonAndNoFolderTimesPass) {
  Folder sub = folder();
  sub.add("inner.txt", repo_.file("inner", mine()));
  Folder root = folder();
  root.add("a.txt", repo_.file("aaa", mine()));
  root.add("b.txt", repo_.file("the b file", mine()));
  root.add("sub", repo_.folder(sub));
  RestoreRequest r = wholeTree(repo_.putTree(root));
  r.nodeName = "b.txt";
  r.destination = tmp_.path() + "/out/b-restored.txt";
  run(r);

  // No activity texts are set here, so a single status comes before the total, where the
  // whole-tree test has four. The file's 10 bytes arrive in one count, and 5 follows directly,
  // with no modification-times status between.
  EXPECT_EQ(delegate_.types(), (std::vector<int>{1, 3, 1, 1, 2, 5})) << delegate_.transcript();
  // The total is that of the chosen entry, 10 bytes for "the b file"; the 3 bytes of a.txt and the
  // 5 of inner.txt are left out.
  EXPECT_EQ(delegate_.ofType(3).at(0).bytes, 10u);
  EXPECT_EQ(delegate_.ofType(2).at(0).bytes, 10u);
  // The listing shows two things at once: no folder "sub" was made beside the file, and no
  // temporary file stayed behind.
  EXPECT_EQ(listFolder(tmp_.path() + "/out"), (std::vector<std::string>{"b-restored.txt"}));
  EXPECT_EQ(readFile(r.destination), "the b file");
}

// A tree whose one entry is "." gives that entry for whatever name is asked. As soon as there is
// another entry the name must match exactly, and a name that is not found ends the restore before
// anything is written.
TEST_F(RetrieverTest, NodeNameChoosesTheEntryAndTheDotRootRule) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // entries of the root tree
    std::string nodeName;
    bool succeeds;
    std::string restored;  // content expected at the destination
  };
  const Case cases[] = {
      {"a backup of one file: the '.' entry whatever the name", {"."}, "Report.pdf", true, "content of ."},
      {"the named entry", {"x", "y"}, "y", true, "content of y"},
      {"a '.' entry among others is not taken for another name", {".", "x"}, "y", false, ""},
      {"no such entry", {"x"}, "y", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder root = folder();
    for (const std::string& n : c.names) root.add(n, repo.file("content of " + n, mine()));
    RestoreRequest r = wholeTree(repo.putTree(root));
    r.nodeName = c.nodeName;
    // The distance of the case from the start of the array is its index, so the cases write to
    // 0/file, 1/file and so on inside the one temporary folder.
    r.destination = tmp_.path() + "/" + std::to_string(&c - cases) + "/file";
    runRestore(repo, r, delegate);
    if (c.succeeds) {
      EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
      EXPECT_EQ(readFile(r.destination), c.restored);
    } else {
      // The entry is looked up before the total is sent, so a failed lookup gives one message 6,
      // no message 3 and no file.
      auto fail = delegate.ofType(6);
      ASSERT_EQ(fail.size(), 1u) << delegate.transcript();
      EXPECT_EQ(fail[0].domain, "RetrieverErrorDomain");
      EXPECT_EQ(fail[0].text, "node may not be nil");
      EXPECT_TRUE(delegate.ofType(3).empty());
      EXPECT_FALSE(fs::exists(r.destination));
    }
  }
}

// A single-entry restore that names a folder does nothing and still ends with 5, without a message
// 4. The destination stays as it was: missing if it was missing, empty if it was an empty folder.
TEST_F(RetrieverTest, SingleEntryRestoreOfAFolderIsSkipped) {
  // Whether or not something is at the destination already.
  for (bool occupied : {false, true}) {
    SCOPED_TRACE(occupied ? "destination exists" : "destination free");
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder sub = folder();
    sub.add("inner.txt", repo.file("inner", mine()));
    Folder root = folder();
    root.add("sub", repo.folder(sub));
    std::string d = tmp.path() + "/sub";
    if (occupied) fs::create_directories(d);
    RestoreRequest r{repo.putTree(root), d};
    r.nodeName = "sub";
    runRestore(repo, r, delegate);
    EXPECT_TRUE(delegate.ofType(4).empty()) << delegate.transcript();
    EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
    EXPECT_EQ(fs::exists(d), occupied);
    if (occupied) {
      EXPECT_TRUE(listFolder(d).empty());
    }
    EXPECT_EQ(listFolder(tmp.path()), occupied ? std::vector<std::string>{"sub"} : std::vector<std::string>{});
  }
}

// Each case answers one chosen message with a cancel and then checks how far the restore got:
// which statuses still went out, whether the folders were made, how many items failed with the
// cancel and how many files exist.
TEST_F(RetrieverTest, CancelAtEachPoint) {
  struct Case {
    const char* what;
    std::function<bool(const RecordedMessage&)> when;
    // When set, the delegate goes on answering cancel after the first match. When not set, the one
    // answer is a cancel and later questions are answered normally, which is the difference
    // between the two "first byte count" cases.
    bool sticky;
    bool singleEntry;
    int outcome;                      // 5 or 6
    std::vector<std::string> status;  // the message-1 tags
    bool skeletonMade;
    int itemsCancelled;               // "cancel requested" messages 4; -1: one or more
    size_t maxFiles;                  // files restored at most
  };
  auto at = [](const std::string& prefix) {
    return [prefix](const RecordedMessage& m) { return isStatus(m, prefix); };
  };
  // Only the first message 2 is answered cancel (each call makes its own
  // state).
  auto firstBytes = [] {
    // std::function copies what it holds, and the cases are copied into the vector. The flag lives
    // behind a shared_ptr so that all copies see the same one; a flag held by value would let a
    // copy fire again.
    auto seen = std::make_shared<bool>(false);
    return [seen](const RecordedMessage& m) {
      if (m.type != 2 || *seen) return false;
      *seen = true;
      return true;
    };
  };
  auto total = [](const RecordedMessage& m) { return m.type == 3; };
  // A cancel at a repository activity still lets the "restoring" status out, but no folder is
  // made. After a cancel at the first byte count at most 3 files exist: no file can be complete
  // before that count, one of the four workers loses its file, and the other three may finish what
  // they hold. The single entry ends with 5 even though the cancel stays, because the item fails
  // alone and no folder-times pass follows.
  const std::vector<Case> cases = {
      {"caching", at("Caching object list"), true, false, 6, {"caching"}, false, 0, 0},
      {"repository activity", at("Loading pack index"), true, false, 6, {"caching", "activity", "restoring"},
       false, 0, 0},
      {"total bytes", total, true, false, 6, {"caching", "activity", "restoring"}, false, 0, 0},
      {"creating directory structure", at("Creating directory structure"), true, false, 6,
       {"caching", "activity", "restoring", "creating"}, false, 0, 0},
      {"restoring from", at("Restoring Documents from"), true, false, 6,
       {"caching", "activity", "restoring", "creating", "restoring-from"}, true, 0, 0},
      {"first byte count, then go on", firstBytes(), false, false, 5,
       {"caching", "activity", "restoring", "creating", "restoring-from", "mtimes"}, true, 1, 3},
      {"first byte count, and stay cancelled", firstBytes(), true, false, 6,
       {"caching", "activity", "restoring", "creating", "restoring-from", "mtimes"}, true, -1, 3},
      {"modification times", at("Restoring modification times"), true, false, 6,
       {"caching", "activity", "restoring", "creating", "restoring-from", "mtimes"}, true, 0, 7},
      {"single entry, first byte count", firstBytes(), true, true, 5,
       {"caching", "activity", "restoring", "creating", "restoring-from"}, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    repo.activityTexts = {"Loading pack index 1 of 1"};
    delegate.cancelWhen = c.when;
    delegate.sticky = c.sticky;
    EntryOptions o = mine();
    // Three bytes a chunk give several byte counts per file: "file number 0" has 13 bytes and so 5
    // chunks. A cancel can then reach a worker in the middle of a file, which is when a temporary
    // file could be left behind.
    o.chunkSize = 3;
    Folder sub = folder();
    sub.add("g", repo.file("gggggggg", o));
    Folder root = folder();
    for (int i = 0; i < 6; ++i) root.add("f" + std::to_string(i), repo.file("file number " + std::to_string(i), o));
    root.add("sub", repo.folder(sub));
    std::string destination = tmp.path() + "/restored";
    RestoreRequest r{repo.putTree(root), destination};
    if (c.singleEntry) {
      r.nodeName = "f0";
      r.destination = tmp.path() + "/f0";
    }
    runRestore(repo, r, delegate);

    std::vector<std::string> tags;
    for (const std::string& t : delegate.statusTexts()) {
      if (t.rfind("Caching object list from ", 0) == 0) tags.push_back("caching");
      else if (t.rfind("Loading pack index", 0) == 0) tags.push_back("activity");
      else if (t == "Restoring Documents to " + r.destination) tags.push_back("restoring");
      else if (t == "Creating directory structure for Documents") tags.push_back("creating");
      else if (t.rfind("Restoring Documents from ", 0) == 0) tags.push_back("restoring-from");
      else if (t == "Restoring modification times") tags.push_back("mtimes");
      else tags.push_back(t);
    }
    EXPECT_EQ(tags, c.status) << delegate.transcript();
    ASSERT_FALSE(delegate.types().empty());
    EXPECT_EQ(delegate.types().back(), c.outcome) << delegate.transcript();
    // Wherever the cancel was given, the restore ends with the same domain, code and text, so the
    // parent can tell it from a failure by the code.
    if (c.outcome == 6) {
      auto fail = delegate.ofType(6).at(0);
      EXPECT_EQ(fail.domain, "RetrieverErrorDomain");
      EXPECT_EQ(fail.code, kErrorAbortRequested);
      EXPECT_EQ(fail.text, "cancel requested");
    }
    if (!c.singleEntry) {
      EXPECT_EQ(fs::is_directory(destination + "/sub"), c.skeletonMade);
      // If the folders were not made, the destination itself must be missing too, not just its
      // sub-folder.
      if (!c.skeletonMade) {
        EXPECT_FALSE(fs::exists(destination));
      }
    }
    size_t cancelledItems = 0;
    for (const auto& m : delegate.ofType(4)) {
      EXPECT_EQ(m.text, "cancel requested") << delegate.transcript();
      ++cancelledItems;
    }
    // With a cancel that stays, the number of workers that ask again before they stop depends on
    // timing, so at least one is all that can be required.
    if (c.itemsCancelled < 0) {
      EXPECT_GE(cancelledItems, 1u) << delegate.transcript();
    } else {
      EXPECT_EQ(cancelledItems, static_cast<size_t>(c.itemsCancelled)) << delegate.transcript();
    }
    size_t files = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // The walk covers the case's whole folder, so for a single entry it also sees a temporary
      // file written next to the destination.
      if (it->is_regular_file()) {
        ++files;
        EXPECT_EQ(it->path().filename().string().rfind(".kiv-restore-", 0), std::string::npos) << it->path();
      }
    }
    EXPECT_LE(files, c.maxFiles) << delegate.transcript();
    // The cancel at the modification times comes after the workers are done, so here the upper
    // limit is also the exact number: six files in the root and one in sub.
    if (c.maxFiles == 7) {
      EXPECT_EQ(files, 7u);
    }
    if (c.singleEntry) {
      EXPECT_FALSE(fs::exists(r.destination));
    }
    // A cancelled folder-times pass leaves the folders' times as the writes
    // made them.
    if (c.skeletonMade && c.outcome == 6) {
      struct stat st {};
      ASSERT_EQ(lstat((destination + "/sub").c_str(), &st), 0);
      EXPECT_NE(st.st_mtim.tv_sec, myFolder().mtimeSec);
    }
  }
}

// The same three questions are put to the running Retriever twice, once from a data read before
// the cancel and once from a tree read after it. Before, it allows the retry and lets the wait go
// on; after, it refuses both and asks the repository to abort.
TEST_F(RetrieverTest, AfterACancelRetriesAreRefusedAndTheRepositoryIsToldToAbort) {
  repo_.activityTexts = {"Loading pack index 1 of 1"};
  delegate_.cancelWhen = [](const RecordedMessage& m) { return isStatus(m, "Loading pack index"); };
  // Empty means that the hook did not run, which a plain bool could not tell from the answer no.
  // The hooks also use the first optional as a guard, so that just one call is recorded.
  std::optional<bool> retryBefore, retryAfter, abortBefore, abortAfter, waitEndsBefore, waitEndsAfter;
  Error retryError("TestDomain", 1, std::string("transient"));
  Error waitError;
  repo_.beforeDataRead = [&](const BlobKey&) {
    Retriever* r = repo_.retriever.load();
    // The pointer can still be null when the hook is called, since reads may come before the
    // Retriever is in place; such reads are passed over without recording anything.
    if (!r || retryBefore) return;
    Error e("TestDomain", 1, std::string("transient"));
    retryBefore = r->targetConnectionShouldRetryOnTransientError(&e);
    abortBefore = r->repoActivityListenerRequestsAbort();
    waitEndsBefore = r->retryWaitShouldEnd(&e);
  };
  repo_.beforeTreeRead = [&](const BlobKey&) {
    Retriever* r = repo_.retriever.load();
    if (!r || retryAfter) return;
    // The error is passed by address because a refusal overwrites it: it goes in as "transient"
    // and must come back as the cancel error.
    retryAfter = r->targetConnectionShouldRetryOnTransientError(&retryError);
    abortAfter = r->repoActivityListenerRequestsAbort();
    waitEndsAfter = r->retryWaitShouldEnd(&waitError);
  };
  Folder root = folder();
  root.add("a", repo_.file("aaaa", mine()));
  run(wholeTree(repo_.putTree(root)));

  // This also proves the order the test rests on, a data read before the cancel and a tree read
  // after it. The other four values are set in the same hook calls, so checking these two covers
  // them before they are dereferenced.
  ASSERT_TRUE(retryBefore && retryAfter);
  EXPECT_TRUE(*retryBefore);
  EXPECT_FALSE(*abortBefore);
  EXPECT_FALSE(*retryAfter);
  EXPECT_TRUE(*abortAfter);
  EXPECT_EQ(retryError.domain(), "RetrieverErrorDomain");
  EXPECT_EQ(retryError.code(), kErrorAbortRequested);
  EXPECT_EQ(retryError.description(), "cancel requested");
  // The service clients' pauses between attempts end with the cancel.
  EXPECT_FALSE(*waitEndsBefore);
  EXPECT_TRUE(*waitEndsAfter);
  // waitError went in empty and retryError with a transient failure; both must come out as the
  // same cancel error.
  EXPECT_EQ(waitError, retryError);
  // Once cancelled, no item is handed out.
  EXPECT_TRUE(delegate_.ofType(2).empty()) << delegate_.transcript();
  EXPECT_FALSE(fs::exists(dest() + "/a"));
}

// Whatever stands where a folder is needed must be a real folder. A link is refused even when it
// leads to one, since following it would put the backup's files somewhere else.
TEST_F(RetrieverTest, SkeletonFailsWhereAFolderIsNeeded) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dest)> prepare;
    std::string failingPath;  // relative to the destination; "" for itself
  };
  const Case cases[] = {
      {"a file where a sub-folder goes",
       [](const std::string& d) {
         fs::create_directories(d);
         writeFile(d + "/sub", "in the way");
       },
       "/sub"},
      {"a link to a folder where a sub-folder goes",
       [](const std::string& d) {
         fs::create_directories(d);
         fs::create_directories(d + "-elsewhere");
         fs::create_directory_symlink(d + "-elsewhere", d + "/sub");
       },
       "/sub"},
      {"a link to a folder at the destination",
       [](const std::string& d) {
         fs::create_directories(d + "-elsewhere");
         fs::create_directory_symlink(d + "-elsewhere", d);
       },
       ""},
      {"a file at the destination", [](const std::string& d) { writeFile(d, "in the way"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    // The tree holds "deeper" inside sub and "a" in the root so that a followed link would leave a
    // trace: "deeper" in the other folder for a link at sub, and "a" there for a link at the
    // destination.
    Folder deeper = folder();
    deeper.add("x", repo.file("xx", mine()));
    Folder sub = folder();
    sub.add("deeper", repo.folder(deeper));
    Folder root = folder();
    root.add("a", repo.file("aaaa", mine()));
    root.add("sub", repo.folder(sub));
    std::string d = tmp.path() + "/restored";
    c.prepare(d);
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    auto fail = delegate.ofType(6);
    ASSERT_EQ(fail.size(), 1u) << delegate.transcript();
    EXPECT_EQ(fail[0].domain, "RetrieverErrorDomain");
    EXPECT_EQ(fail[0].code, -1);
    EXPECT_EQ(fail[0].text, d + c.failingPath + " exists and is not a directory");
    // No worker ran.
    EXPECT_TRUE(delegate.ofType(2).empty());
    EXPECT_TRUE(delegate.ofType(4).empty());
    // These two would appear if the restore had gone through one of the links.
    EXPECT_FALSE(fs::exists(d + "-elsewhere/deeper"));
    EXPECT_FALSE(fs::exists(d + "-elsewhere/a"));
  }
}

// The skeleton pass has to read each folder's tree to make the folders below it. A tree that
// cannot be read there ends the whole restore with the repository's own error, unlike a failure in
// a later pass, which costs one folder.
TEST_F(RetrieverTest, UnreadableSubFolderFailsTheSkeletonBeforeAnyWorker) {
  Folder sub = folder();
  sub.add("x", repo_.file("xx", mine()));
  Folder root = folder();
  root.add("a", repo_.file("aaaa", mine()));
  auto subNode = repo_.folder(sub);
  root.add("sub", subNode);
  // The first read already ends the restore. Failing four of them keeps the tree unreadable if it
  // should be asked for again.
  repo_.failTreeReads(*subNode->treeBlobKey(), {1, 2, 3, 4},
                      Error("RepoErrorDomain", -1, std::string("pack unreadable")));
  run(wholeTree(repo_.putTree(root)));
  EXPECT_EQ(delegate_.types().back(), 6) << delegate_.transcript();
  EXPECT_EQ(delegate_.ofType(6).at(0).text, "pack unreadable");
  EXPECT_TRUE(delegate_.ofType(2).empty());
  EXPECT_FALSE(fs::exists(dest() + "/a"));
}

TEST_F(RetrieverTest, AFolderWhoseTreeRecordIsAboveTheBoundEndsTheRestoreNamingTheFolder) {
  // The repository refuses the record with the tree and the bound; the
  // restore ends before any file, with the folder in front.
  const std::string refusal = "the record of tree %@ is above the 268435456 bytes (256 MiB) that a tree record may have";
  // The words in front depend on where the refused tree sits: below the destination, at the
  // destination itself, or as the folder that holds the one file wanted.
  struct Case {
    const char* what;
    bool rootTooLarge;
    bool singleFile;
    std::string folderText;  // the words before the refusal, %@ the destination
  };
  const Case cases[] = {
      {"a sub-folder", false, false, "cannot restore the folder %@/big: "},
      {"the folder restored", true, false, "cannot restore the folder %@: "},
      {"the folder of the one file restored", true, true, "cannot restore %@ from its folder: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder big = folder();
    big.add("y", repo.file("yy", mine()));
    auto bigNode = repo.folder(big);
    Folder root = folder();
    root.add("f", repo.file("ff", mine())).add("big", bigNode);
    BlobKey rootKey = repo.putTree(root);
    const BlobKey& tooLarge = c.rootTooLarge ? rootKey : *bigNode->treeBlobKey();
    repo.failTreeReads(tooLarge, {1, 2, 3},
                       Error::make("RepoErrorDomain", kErrorAbsurdLength, refusal.c_str(), tooLarge.sha1()));
    // For one file the destination is the file's own path, so the message names that file and not
    // the folder whose tree was refused.
    RestoreRequest request{rootKey, tmp.path() + (c.singleFile ? "/f" : "/restored")};
    if (c.singleFile) request.nodeName = "f";
    runRestore(repo, request, delegate);

    ASSERT_EQ(delegate.types().back(), 6) << delegate.transcript();
    const RecordedMessage failure = delegate.ofType(6).at(0);
    EXPECT_EQ(failure.code, kErrorAbsurdLength);
    // The two halves are formatted apart because each has its own %@: the first takes the
    // destination and the second the key of the tree. The sub-folder case reads "cannot restore
    // the folder", the destination with "/big", and then the refusal.
    EXPECT_EQ(failure.text, stringWithFormat(c.folderText.c_str(), request.destination) +
                                stringWithFormat(refusal.c_str(), tooLarge.sha1()));
    EXPECT_TRUE(delegate.ofType(2).empty()) << delegate.transcript();
    // In the single-file case the destination is the file; in the others the file would be "f"
    // below it.
    EXPECT_FALSE(fs::exists(request.destination + (c.singleFile ? "" : "/f")));
  }
}

// An expansion hands out a folder's entries together or not at all. When the tree of "bad" fails
// while "p" is expanded, the good entries x and q are dropped along with it, and the one message 4
// names p, not bad.
TEST_F(RetrieverTest, FolderThatCannotBeExpandedLaterIsSkippedWhole) {
  // Without the tree cache (as for trees beyond its budget), the reads of
  // "bad"'s tree are: 1 skeleton, 2 the expansion of "p", 3 the
  // folder-times pass.
  struct Case {
    const char* what;
    std::set<int> failingReads;
    int outcome;
  };
  // Read 1 succeeds in both cases, so the folders are made. Failing read 2 costs p alone; failing
  // read 3 as well makes the folder-times pass end the restore with 6, although the files
  // elsewhere are already in place.
  const Case cases[] = {
      {"readable again for the folder-times pass", {2}, 5},
      {"still unreadable for the folder-times pass", {2, 3}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder bad = folder();
    bad.add("y", repo.file("yy", mine()));
    Folder q = folder();
    q.add("z", repo.file("zz", mine()));
    Folder p = folder();
    // The mode must differ from the 0700 a folder is made with, or the last check could not tell
    // whether p's metadata had been applied.
    p.options.mode = 040755;
    auto badNode = repo.folder(bad);
    p.add("x", repo.file("xx", mine())).add("bad", badNode).add("q", repo.folder(q));
    Folder root = folder();
    root.add("top", repo.file("top", mine())).add("p", repo.folder(p));
    repo.failTreeReads(*badNode->treeBlobKey(), c.failingReads,
                       Error("RepoErrorDomain", -1, std::string("target went away")));
    std::string d = tmp.path() + "/restored";
    RestoreRequest request{repo.putTree(root), d};
    // With no room in the cache each pass goes back to the repository, which is what makes the
    // read numbers 2 and 3 stand for the later passes.
    request.treeCacheBytes = 0;
    runRestore(repo, request, delegate);

    EXPECT_EQ(delegate.types().back(), c.outcome) << delegate.transcript();
    if (c.outcome == 6) {
      EXPECT_EQ(delegate.ofType(6).at(0).text, "target went away");
    }
    // One message 4 for p, whose entries and own metadata were not
    // restored; the rest was.
    auto fails = delegate.ofType(4);
    ASSERT_EQ(fails.size(), 1u) << delegate.transcript();
    EXPECT_EQ(fails[0].path, d + "/p");
    EXPECT_EQ(fails[0].text, "target went away");
    // top lies outside p and is restored even though p was given up.
    EXPECT_EQ(readFile(d + "/top"), "top");
    EXPECT_FALSE(fs::exists(d + "/p/x"));
    EXPECT_FALSE(fs::exists(d + "/p/q/z"));
    EXPECT_FALSE(fs::exists(d + "/p/bad/y"));
    struct stat st {};
    ASSERT_EQ(lstat((d + "/p").c_str(), &st), 0);
    // p's own metadata were not applied: it keeps the mode it was made with.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}


TEST_F(RetrieverTest, EachTreeIsReadOnceWhileTheTreeCacheHoldsIt) {
  // The skeleton's read of a tree serves the expansion and the folder-times
  // pass: reads that would fail later are never made. With a cache too
  // small for any tree, every pass reads again and the restore is the same.
  struct Case {
    const char* what;
    uint64_t cacheBytes;
    int readsOfEachTree;
  };
  // The three reads without a usable cache are those of the skeleton, the expansion and the
  // folder-times pass. A cache of 1 byte is on but holds no tree, which differs from the 0 used in
  // the test before.
  const Case cases[] = {{"cache holds every tree", Retriever::kTreeCacheBytes, 1}, {"no tree fits", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder inner = folder();
    inner.options.mode = 040750;
    inner.options.mtimeSec = 1400000000;
    inner.add("deep", repo.file("deep", mine()));
    Folder p = folder();
    auto innerNode = repo.folder(inner);
    p.add("x", repo.file("xx", mine())).add("inner", innerNode);
    Folder root = folder();
    auto pNode = repo.folder(p);
    root.add("top", repo.file("top", mine())).add("p", pNode);
    // In the cached case a second or third read would fail, so a restore that ends well shows that
    // none was made. Without the cache those reads are needed, so they must be allowed to succeed.
    if (c.readsOfEachTree == 1) {
      repo.failTreeReads(*innerNode->treeBlobKey(), {2, 3}, Error("RepoErrorDomain", -1, std::string("gone")));
    }
    std::string d = tmp.path() + "/restored";
    RestoreRequest request{repo.putTree(root), d};
    request.treeCacheBytes = c.cacheBytes;
    runRestore(repo, request, delegate);

    ASSERT_EQ(delegate.types().back(), 5) << delegate.transcript();
    EXPECT_TRUE(delegate.ofType(4).empty()) << delegate.transcript();
    EXPECT_EQ(repo.treeReads(*pNode->treeBlobKey()), c.readsOfEachTree);
    EXPECT_EQ(repo.treeReads(*innerNode->treeBlobKey()), c.readsOfEachTree);
    EXPECT_EQ(readFile(d + "/p/inner/deep"), "deep");
    EXPECT_EQ(readFile(d + "/p/x"), "xx");
    struct stat st {};
    ASSERT_EQ(lstat((d + "/p/inner").c_str(), &st), 0);
    // The mode and time come from the folder-times pass, so they show that it had the right tree
    // whether it took it from the cache or read it again.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  }
}

TEST_F(RetrieverTest, FoldersBeyondTheDepthLimitFailAloneInsteadOfExhaustingTheStack) {
  // A chain of folders "d/d/…" one level deeper than the limit, each with a
  // file: everything down to the limit is restored; the folder below it is
  // reported and nothing inside it is made. Fifteen thousand levels used to
  // overflow the stack of the folder passes.
  const int levels = Retriever::kMaxFolderDepth + 1;
  Folder deepest = folder();
  deepest.add("leaf", repo_.file("leaf", mine()));
  std::shared_ptr<Node> node = repo_.folder(deepest);
  // The chain is built from the inside out: the deepest folder is level kMaxFolderDepth + 1, and
  // each turn wraps it in one more. With a limit of 2, level 3 would hold "leaf", level 2 would
  // hold level 3 as "d", and level 1 would hold level 2.
  for (int level = levels - 1; level >= 1; --level) {
    Folder f = folder();
    // Each level has its own time, so the check at the end can tell that the folder at the limit
    // got its own time and not that of a neighbour.
    f.options.mtimeSec = 1400000000 + level;
    f.add("d", node).add("f", repo_.file("f", mine()));
    node = repo_.folder(f);
  }
  Folder root = folder();
  root.add("d", node).add("top", repo_.file("top", mine()));
  run(wholeTree(repo_.putTree(root)));

  ASSERT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  // One "/d" for each allowed level gives the deepest folder that is restored; one more "/d" is
  // the folder that is refused.
  std::string limitPath = dest();
  for (int level = 1; level <= Retriever::kMaxFolderDepth; ++level) limitPath += "/d";
  auto fails = delegate_.ofType(4);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].path, limitPath + "/d");
  EXPECT_EQ(fails[0].text, "folder " + limitPath + "/d is nested more than " +
                               std::to_string(Retriever::kMaxFolderDepth) + " levels deep");
  EXPECT_EQ(readFile(dest() + "/top"), "top");
  EXPECT_EQ(readFile(limitPath + "/f"), "f");
  struct stat st {};
  // lstat must fail here: the refused folder is reported but not made, not even empty.
  EXPECT_NE(lstat((limitPath + "/d").c_str(), &st), 0);
  // The folder pass reached the deepest restored folder.
  ASSERT_EQ(lstat(limitPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000 + Retriever::kMaxFolderDepth);
}

// Writing a file into a folder changes that folder's modification time. The recorded times can
// hold only if they are set after the files and sub-folders are in place, which is what the three
// nested folders check.
TEST_F(RetrieverTest, FolderTimesAndModesAreTheRecordedOnesAfterTheFilesAreWritten) {
  Folder inner = folder();
  inner.options.mode = 040711;
  inner.options.mtimeSec = 1500000000;
  inner.options.mtimeNsec = 999999999;
  inner.add("deep.txt", repo_.file("deep", mine()));
  Folder sub = folder();
  sub.options.mode = 040750;
  sub.options.mtimeSec = 1400000000;
  sub.options.mtimeNsec = 1234567;
  sub.add("b.txt", repo_.file("bbb", mine())).add("inner", repo_.folder(inner));
  Folder root = folder();
  root.options.mode = 040705;
  root.add("a.txt", repo_.file("aaa", mine())).add("sub", repo_.folder(sub));
  run(wholeTree(repo_.putTree(root)));
  ASSERT_EQ(delegate_.types().back(), 5) << delegate_.transcript();

  struct Expect {
    std::string path;
    const FolderOptions& o;
  };
  const Expect expects[] = {{dest(), root.options}, {dest() + "/sub", sub.options},
                            {dest() + "/sub/inner", inner.options}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    ASSERT_EQ(lstat(e.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(e.o.mode & 07777));
    EXPECT_EQ(st.st_mtim.tv_sec, e.o.mtimeSec);
    // The expected time is cut to whole microseconds: 999999999 becomes 999999000 and 1234567
    // becomes 1234000. The division cuts off and does not round, so the seconds never move up.
    EXPECT_EQ(st.st_mtim.tv_nsec, e.o.mtimeNsec / 1000 * 1000);
  }
}

TEST_F(RetrieverTest, DestinationBelowALinkedFolderIsRestored) {
  // Levels above the destination's parent are the user's: a link among
  // them (as a home folder reached through one) does not stop the restore.
  fs::create_directories(tmp_.path() + "/real/parent");
  fs::create_directory_symlink(tmp_.path() + "/real", tmp_.path() + "/linked");
  Folder sub = folder();
  sub.add("b", repo_.file("bbb", mine()));
  Folder root = folder();
  root.add("sub", repo_.folder(sub));
  RestoreRequest r = wholeTree(repo_.putTree(root));
  // The path goes through the link, while the file is read back by its real path, which shows that
  // the link was followed. A link at the destination itself is refused, as the skeleton test
  // shows.
  r.destination = tmp_.path() + "/linked/parent/restored";
  run(r);
  EXPECT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  EXPECT_EQ(readFile(tmp_.path() + "/real/parent/restored/sub/b"), "bbb");
}

// An SFTP target gets two workers and the others four. The number is measured by the threads that
// read data, not taken from a setting.
TEST_F(RetrieverTest, WorkerCountFollowsTheTargetType) {
  struct Case {
    bool sftp;
    size_t workers;
  };
  for (const Case& c : {Case{false, 4}, Case{true, 2}}) {
    SCOPED_TRACE(c.sftp ? "SFTP target" : "other target");
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder root = folder();
    // 24 files are far more than the workers, so no worker goes without an item and misses the
    // meeting point.
    for (int i = 0; i < 24; ++i) root.add("f" + std::to_string(i), repo.file(std::string(100, 'a' + i % 26), mine()));
    // Each worker is held at its first read until `workers` of them are
    // reading at once; a worker beyond the count would show up as one more
    // reading thread.
    Rendezvous rendezvous(static_cast<int>(c.workers));
    const std::thread::id mainThread = std::this_thread::get_id();
    // A read on the main thread must not take part, or it would be counted as one more worker.
    repo.beforeDataRead = [&](const BlobKey&) {
      if (std::this_thread::get_id() != mainThread) rendezvous.arrive();
    };
    RestoreRequest r{repo.putTree(root), tmp.path() + "/restored"};
    r.sftpTarget = c.sftp;
    runRestore(repo, r, delegate);
    EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
    EXPECT_EQ(rendezvous.threadCount(), c.workers);
    EXPECT_EQ(listFolder(r.destination).size(), 24u);
  }
}

TEST_F(RetrieverTest, WorkersThatCannotStartLeaveTheRestoreToTheOthers) {
  struct Case {
    const char* name;
    // Thread starts are counted from 1. Failing 3 from the second on leaves one worker of four;
    // failing 4 from the first leaves none, and the main thread does the work.
    uint64_t firstFailing, failing;
    size_t readingWorkers;  // threads other than the main one that read data
  } cases[] = {
      {"three of four fail", 2, 3, 1},
      {"none starts: the main thread restores", 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder root = folder();
    for (int i = 0; i < 12; ++i) root.add("f" + std::to_string(i), repo.file(std::string(50, 'a' + i), mine()));
    const std::thread::id mainThread = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::thread::id> readers;
    // The hook runs on the worker threads at the same time, so the set is changed under the lock.
    repo.beforeDataRead = [&](const BlobKey&) {
      std::lock_guard<std::mutex> guard(lock);
      if (std::this_thread::get_id() != mainThread) readers.insert(std::this_thread::get_id());
    };
    RestoreRequest r{repo.putTree(root), tmp.path() + "/restored"};
    ThreadStart::setFailingStarts(c.firstFailing, c.failing);
    runRestore(repo, r, delegate);
    // The setting outlasts the call, so it is cleared straight after the run; otherwise it would
    // reach thread starts in later cases and tests.
    ThreadStart::setFailingStarts(0, 0);
    EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
    // Main-thread reads are left out of the set, so 0 readers together with twelve whole files
    // means that the main thread restored them all.
    EXPECT_EQ(readers.size(), c.readingWorkers);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(readFile(r.destination + "/f" + std::to_string(i)), std::string(50, 'a' + i));
  }
}

// An exception during a file's restore must not end the process. It becomes a message 6 that names
// the file being restored, both on a worker and when the main thread does the work because no
// worker could start.
TEST_F(RetrieverTest, AnExceptionInAWorkerFailsTheRestoreWithItsCause) {
  for (bool onMainThread : {false, true}) {
    SCOPED_TRACE(onMainThread ? "main thread" : "worker threads");
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder root = folder();
    root.add("a", repo.file("first", mine()));
    EntryOptions chunked = mine();
    // With 3 bytes a chunk, "no room for this one" is spread over several blobs. The throw comes
    // at the second, when the file has been begun but is not whole, so the cleanup of a
    // half-written file is tested too.
    chunked.chunkSize = 3;
    std::shared_ptr<Node> failing = repo.file("no room for this one", chunked);
    root.add("b", failing);
    const BlobKey secondChunk = failing->dataBlobKeys().at(1);
    repo.beforeDataRead = [&](const BlobKey& key) {
      // Keys are compared by their hash, and the second chunk's bytes occur nowhere else in this
      // tree, so the exception strikes in b and not in a.
      if (key.sha1() == secondChunk.sha1()) throw std::bad_alloc();
    };
    RestoreRequest r{repo.putTree(root), tmp.path() + "/restored"};
    if (onMainThread) ThreadStart::setFailingStarts(1, 4);
    runRestore(repo, r, delegate);
    ThreadStart::setFailingStarts(0, 0);
    ASSERT_EQ(delegate.types().back(), 6) << delegate.transcript();
    EXPECT_EQ(delegate.ofType(6).at(0).text, "out of memory while restoring " + r.destination + "/b");
    EXPECT_FALSE(fs::exists(r.destination + "/b"));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      EXPECT_NE(it->path().filename().string().rfind(".kiv-restore-", 0), 0u) << it->path();
    }
  }
}

TEST_F(RetrieverTest, ManyFilesOnFourWorkersAreRestoredByteForByte) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing run can be
  // repeated with the same draws.
  std::mt19937 rng(20240611);
  std::map<std::string, std::string> expected;
  uint64_t totalBytes = 0;
  auto makeFolder = [&](const std::string& prefix, int files) {
    Folder f = folder();
    for (int i = 0; i < files; ++i) {
      std::string name = "file" + std::to_string(i);
      // About a third of the files have 0 to 39 bytes, which brings in empty files and files
      // smaller than one chunk; the others have up to 19999.
      size_t size = rng() % 3 == 0 ? rng() % 40 : rng() % 20000;
      std::string content(size, '\0');
      for (char& ch : content) ch = static_cast<char>(rng());
      EntryOptions o = mine();
      // Chunks of 1 to 5000 bytes and three compression values make files of one blob and of many,
      // read in different ways within one restore.
      o.chunkSize = 1 + rng() % 5000;
      o.compression = static_cast<int32_t>(rng() % 3);
      f.add(name, repo_.file(content, o));
      expected[prefix + name] = content;
      totalBytes += size;
    }
    return f;
  };
  // 30 files in the root, and 15 and 10 in each of six folders, make 180 files for the workers to
  // share.
  Folder root = makeFolder("", 30);
  for (int d = 0; d < 6; ++d) {
    Folder sub = makeFolder("d" + std::to_string(d) + "/", 15);
    Folder subsub = makeFolder("d" + std::to_string(d) + "/inner/", 10);
    sub.add("inner", repo_.folder(subsub));
    root.add("d" + std::to_string(d), repo_.folder(sub));
  }
  // Widen the window in which two expansions could overlap if the driver
  // let them.
  repo_.beforeTreeRead = [](const BlobKey&) { std::this_thread::yield(); };
  run(wholeTree(repo_.putTree(root)));

  ASSERT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  for (const auto& [rel, content] : expected) {
    SCOPED_TRACE(rel);
    std::string got = readFile(dest() + "/" + rel);
    EXPECT_EQ(got.size(), content.size());
    // A comparison inside EXPECT_TRUE reports just true or false; EXPECT_EQ would print up to 20
    // KB of random bytes for each file that differs.
    EXPECT_TRUE(got == content);
  }
  // Running totals only grow, each by a chunk, and end at the sum.
  uint64_t last = 0;
  for (const auto& m : delegate_.ofType(2)) {
    // The comparison is strict, so an empty file must send no byte count of its own, since it
    // would repeat the last total.
    EXPECT_GT(m.bytes, last);
    last = m.bytes;
  }
  EXPECT_EQ(last, totalBytes);
  EXPECT_EQ(delegate_.ofType(3).at(0).bytes, totalBytes);
  EXPECT_EQ(delegate_.overlappingCalls(), 0);
  // Workers expand folders as they come to them, but one at a time: no two tree reads were ever
  // under way together.
  EXPECT_EQ(repo_.maxConcurrentTreeReads(), 1);
}

// Byte counts of four workers wait for one another while the parent is
// slow to answer; whichever thread sends them, each answer reaches the file
// whose chunk it counted: the one count answered with a cancel fails
// exactly its own file.
TEST_F(RetrieverTest, EachByteCountAnswerReachesItsOwnFile) {
  Folder root = folder();
  // The sizes run from 100 to 139 and each occurs once, so the size of a count names its file.
  // This holds because every file is one chunk and is counted in one step.
  std::map<uint64_t, std::string> nameOfSize;
  for (int i = 0; i < 40; ++i) {
    std::string name = "file" + std::to_string(i);
    EntryOptions o = mine();
    o.chunkSize = 1000;  // one chunk per file
    root.add(name, repo_.file(std::string(static_cast<size_t>(100 + i), 'x'), o));
    nameOfSize[static_cast<uint64_t>(100 + i)] = name;
  }
  uint64_t last = 0;
  int counts = 0;
  uint64_t cancelledSize = 0;
  // Message 2 carries a running total, so the difference from the last one is the chunk just
  // counted: a step from 1000 to 1105 is 105 bytes, which is file5. The captured variables have no
  // lock of their own; they rely on the delegate's calls not overlapping, which the last line of
  // the test checks.
  delegate_.cancelWhen = [&](const RecordedMessage& m) {
    if (m.type != 2) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    const uint64_t size = m.bytes - last;
    last = m.bytes;
    // The cancel goes to the twelfth count, when the workers are well under way. It is given once
    // and not repeated, so exactly one file should fail.
    if (++counts != 12) return false;
    cancelledSize = size;
    return true;
  };
  run(wholeTree(repo_.putTree(root)));

  // Zero would mean that no twelfth count came and nothing was cancelled, and the checks below
  // would then look up a size that no file has.
  ASSERT_NE(cancelledSize, 0u) << delegate_.transcript();
  ASSERT_TRUE(nameOfSize.count(cancelledSize)) << delegate_.transcript();
  std::vector<std::string> cancelled;
  for (const auto& m : delegate_.ofType(4)) {
    if (m.text == "cancel requested") cancelled.push_back(m.path);
  }
  ASSERT_EQ(cancelled.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(cancelled[0], dest() + "/" + nameOfSize[cancelledSize]);
  EXPECT_FALSE(fs::exists(dest() + "/" + nameOfSize[cancelledSize]));
  EXPECT_EQ(delegate_.overlappingCalls(), 0);
}

TEST_F(RetrieverTest, FolderEntryWithoutATreeFailsAlone) {
  Folder root = folder();
  root.add("a", repo_.file("aaa", mine()));
  // This ordinary empty file gives the tree an entry with the name; its record is replaced below
  // by one that calls itself a folder.
  root.add("broken", repo_.file("", mine()));
  root.add("c", repo_.file("ccc", mine()));
  // A folder entry that names no tree: a key-less file record marked as a
  // folder.
  Data record;
  // A file record without keys is written out as bytes, and its first byte is then changed to say
  // folder. The result reads as a valid record whose tree key is missing, which folder() has no
  // way to make.
  MemoryRetrieverRepository::fileWithKeys({}, 0, mine())->writeToData(record);
  record[0] = 1;  // isTree
  root.rawNodeRecords["broken"] = record;
  run(wholeTree(repo_.putTree(root)));

  EXPECT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  auto fails = delegate_.ofType(4);
  ASSERT_EQ(fails.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(fails[0].path, dest() + "/broken");
  // The entry fails with a message 4 of its own before a folder is made for it, and its neighbours
  // a and c are restored.
  EXPECT_EQ(fails[0].text, "folder " + dest() + "/broken has no tree");
  EXPECT_EQ(readFile(dest() + "/a"), "aaa");
  EXPECT_EQ(readFile(dest() + "/c"), "ccc");
  EXPECT_FALSE(fs::exists(dest() + "/broken"));
}

TEST_F(RetrieverTest, CommitWithoutADateIsNamedInTheStatusText) {
  Folder root = folder();
  root.add("a", repo_.file("aaa", mine()));
  RestoreRequest r = wholeTree(repo_.putTree(root));
  r.commitDate = std::nullopt;
  run(r);
  EXPECT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  std::vector<std::string> texts = delegate_.statusTexts();
  // The whole text is compared here, because statusTags() would accept anything in the place of
  // the date.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Restoring Documents from an undated backup to " + dest()),
            texts.end())
      << delegate_.transcript();
}

TEST_F(RetrieverTest, DestinationLevelsAreMadeAndRestoredRelativeToTheWorkingFolder) {
  // Missing levels above the destination are made 0755 whatever the
  // file-creation mask; a relative destination is restored with all its
  // folders' recorded modes and times.
  Folder sub = folder();
  sub.options.mode = 040750;
  sub.options.mtimeSec = 1400000000;
  sub.add("b", repo_.file("bbb", mine()));
  Folder root = folder();
  root.options.mode = 040705;
  root.options.mtimeSec = 1300000000;
  root.add("sub", repo_.folder(sub));
  RestoreRequest r = wholeTree(repo_.putTree(root));
  r.destination = "made/levels/restored";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  // With no mask at all, folders made with a mode of 0777 would show as 0777. Finding 0755 on the
  // levels above proves that their mode was chosen and not left to the mask. The mask belongs to
  // the whole process, so the old one is put back right after the run.
  mode_t mask = umask(0);
  run(r);
  umask(mask);
  // A destination that is a single name, inside the working folder.
  ASSERT_EQ(chdir((tmp_.path() + "/made/levels").c_str()), 0);
  // The second run has its own delegate, so its messages can be checked apart from those of the
  // first.
  RecordingRetrieverDelegate again;
  RestoreRequest single = r;
  // A single name has no folder part, so the parent is the working folder itself, a different path
  // through the code than "made/levels/restored".
  single.destination = "again";
  runRestore(repo_, single, again);
  // The working folder also belongs to the whole process; it is put back before the checks, which
  // use absolute paths.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(again.types().back(), 5) << again.transcript();
  EXPECT_TRUE(again.ofType(4).empty()) << again.transcript();

  EXPECT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  const std::string base = tmp_.path() + "/made/levels/restored";
  EXPECT_EQ(readFile(base + "/sub/b"), "bbb");
  struct Expect {
    std::string path;
    mode_t mode;
    // 0 means that the time is not checked: the levels above the destination are not in the backup
    // and have no recorded time.
    time_t mtime;
  };
  for (const Expect& e : {Expect{tmp_.path() + "/made", 0755, 0}, Expect{tmp_.path() + "/made/levels", 0755, 0},
                          Expect{base, 0705, 1300000000}, Expect{base + "/sub", 0750, 1400000000},
                          Expect{tmp_.path() + "/made/levels/again", 0705, 1300000000},
                          Expect{tmp_.path() + "/made/levels/again/sub", 0750, 1400000000}}) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    ASSERT_EQ(lstat(e.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    if (e.mtime) {
      EXPECT_EQ(st.st_mtim.tv_sec, e.mtime);
    }
  }
}

// When root restores, a link above the destination that another user owns could send root's writes
// anywhere. Such a link ends the restore with ELOOP and a message that names the link, and nothing
// is made behind it.
TEST_F(RetrieverTest, RootRunFollowsALinkAboveTheDestinationOnlyWhenRootOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "a run with the user's own rights follows every link";
  fs::create_directories(tmp_.path() + "/real/parent");
  fs::create_directory_symlink(tmp_.path() + "/real", tmp_.path() + "/users-link");
  // lchown changes the owner of the link itself; chown would follow it and change the folder
  // "real" instead. What matters about the number is that it is not 0.
  ASSERT_EQ(lchown((tmp_.path() + "/users-link").c_str(), 54321, 54321), 0);
  Folder root = folder();
  root.add("a", repo_.file("aaa", mine()));
  RestoreRequest r = wholeTree(repo_.putTree(root));
  r.destination = tmp_.path() + "/users-link/parent/restored";
  run(r);
  auto fail = delegate_.ofType(6);
  ASSERT_EQ(fail.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(fail[0].domain, "UnixErrorDomain");
  EXPECT_EQ(fail[0].code, ELOOP);
  EXPECT_EQ(fail[0].text, "not following symbolic link " + tmp_.path() + "/users-link: it is not owned by root");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/real/parent/restored"));
}

TEST_F(RetrieverTest, CancelledRestoreLeavesItsFoldersPrivate) {
  // Folders recorded open to everyone, but the parent cancels at the first
  // file and again when asked before the folder pass: every folder made so
  // far keeps the 0700 it was made with, and no file is left half written.
  Folder inner = folder();
  inner.options.mode = 040777;
  for (int i = 0; i < 5; ++i) inner.add("g" + std::to_string(i), repo_.file(std::string(50, 'g'), mine()));
  Folder root = folder();
  root.options.mode = 040777;
  root.add("inner", repo_.folder(inner));
  for (int i = 0; i < 5; ++i) root.add("f" + std::to_string(i), repo_.file(std::string(50, 'f'), mine()));
  // Every byte count is answered with a cancel, and since the cancel stays, the question before
  // the folder-times pass gets the same answer. That pass is what would have opened the folders to
  // 0777.
  delegate_.cancelWhen = [](const RecordedMessage& m) { return m.type == 2; };
  delegate_.sticky = true;
  run(wholeTree(repo_.putTree(root)));

  ASSERT_EQ(delegate_.types().back(), 6) << delegate_.transcript();
  EXPECT_EQ(delegate_.ofType(6).at(0).code, kErrorAbortRequested);
  for (const std::string& path : {dest(), dest() + "/inner"}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
  EXPECT_FALSE(anyTemporaryFileLeft());
}

// A run that was killed mid-file left its temporary files in folders that
// a later run into the same destination writes again: that run removes
// them, and only them. Names that merely look alike, and a link or a
// folder with a temporary file's name, stay.
TEST_F(RetrieverTest, TemporaryFilesOfAnEarlierRunAreRemovedFromTheFoldersItWrites) {
  Folder deep = folder();
  deep.add("d.txt", repo_.file("deep", mine()));
  Folder sub = folder();
  sub.add("deep", repo_.folder(deep));
  sub.add("b.txt", repo_.file("bbb", mine()));
  Folder root = folder();
  root.add("a.txt", repo_.file("hello", mine()));
  root.add("sub", repo_.folder(sub));
  root.add("single.txt", repo_.file("one entry", mine()));

  // The writer's names have the prefix and then exactly 16 lower-case hexadecimal digits. Both
  // names here fit that, one with mixed digits and one with the same digit throughout.
  const std::vector<std::string> leftovers = {".kiv-restore-0123456789abcdef", ".kiv-restore-ffffffffffffffff"};
  const std::vector<std::string> lookAlikes = {
      ".kiv-restore-0123456789abcde",    // 15 digits
      ".kiv-restore-0123456789abcdef0",  // 17 digits
      ".kiv-restore-0123456789ABCDEF",   // not the digits the writer uses
      ".kiv-restore-0123456789abcdeg",  "kiv-restore-0123456789abcdef", ".kiv-restore-0123456789abcdef.txt"};
  // The same names go into each folder the restore writes, so the removal is tested at the
  // destination, one level down and two levels down.
  auto plant = [&](const std::string& folderPath) {
    fs::create_directories(folderPath);
    for (const std::string& name : leftovers) writeFile(folderPath + "/" + name, "a private file's first bytes");
    for (const std::string& name : lookAlikes) writeFile(folderPath + "/" + name, "keep");
  };
  plant(dest());
  plant(dest() + "/sub");
  plant(dest() + "/sub/deep");
  // A folder and a link named like a temporary file are not temporary files.
  fs::create_directory(dest() + "/.kiv-restore-00000000aaaaaaaa");
  writeFile(dest() + "/.kiv-restore-00000000aaaaaaaa/inside", "kept");
  writeFile(tmp_.path() + "/outside", "kept");
  // The link fits the pattern exactly and leads to a file outside the destination. Later checks
  // make sure that the link is still there and that the file it leads to is unchanged.
  fs::create_symlink(tmp_.path() + "/outside", dest() + "/sub/.kiv-restore-00000000bbbbbbbb");

  run(wholeTree(repo_.putTree(root)));
  ASSERT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  for (const std::string& folderPath : {dest(), dest() + "/sub", dest() + "/sub/deep"}) {
    SCOPED_TRACE(folderPath);
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(folderPath + "/" + name)) << name;
    for (const std::string& name : lookAlikes) EXPECT_EQ(readFile(folderPath + "/" + name), "keep") << name;
  }
  EXPECT_EQ(readFile(dest() + "/.kiv-restore-00000000aaaaaaaa/inside"), "kept");
  EXPECT_TRUE(fs::is_symlink(dest() + "/sub/.kiv-restore-00000000bbbbbbbb"));
  EXPECT_EQ(readFile(tmp_.path() + "/outside"), "kept");
  EXPECT_EQ(readFile(dest() + "/a.txt"), "hello");
  EXPECT_EQ(readFile(dest() + "/sub/b.txt"), "bbb");
  EXPECT_EQ(readFile(dest() + "/sub/deep/d.txt"), "deep");

  // A single entry is written into the destination's folder.
  const std::string out = tmp_.path() + "/out";
  // A single-entry restore builds no skeleton, so the cleanup of the folder it writes into has to
  // happen on another path; the same leftovers and look-alikes test it.
  plant(out);
  RestoreRequest single = wholeTree(repo_.putTree(root));
  single.nodeName = "single.txt";
  single.destination = out + "/single.txt";
  run(single);
  ASSERT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
  for (const std::string& name : lookAlikes) EXPECT_EQ(readFile(out + "/" + name), "keep") << name;
  EXPECT_EQ(readFile(out + "/single.txt"), "one entry");
}

// Six questions are asked in a row from inside one data read. Each is answered yes, but the parent
// gets a single status, because the five failures fall within one interval.
TEST_F(RetrieverTest, RetriesTellTheParentAtMostOncePerInterval) {
  // The parent hears of a retry, not of every one, and not of questions
  // that carry no failure; each status quotes a bounded part of the error.
  const std::string longDescription = "GET http://127.0.0.1/pack: 503 error '" + std::string(100000, 'z') + "'";
  std::vector<bool> answers;
  repo_.beforeDataRead = [&](const BlobKey&) {
    Retriever* r = repo_.retriever.load();
    // Once there are answers the hook does nothing, so the round of questions is asked a single
    // time however many reads follow.
    if (!r || !answers.empty()) return;
    Error none;
    // An error that holds no failure is answered yes without a status, and it does not use up the
    // interval: the first real failure after it is still reported.
    answers.push_back(r->targetConnectionShouldRetryOnTransientError(&none));
    for (int i = 0; i < 5; ++i) {
      Error e("TestDomain", 503, longDescription);
      answers.push_back(r->targetConnectionShouldRetryOnTransientError(&e));
    }
  };
  Folder root = folder();
  root.add("a", repo_.file("aaaa", mine()));
  run(wholeTree(repo_.putTree(root)));
  EXPECT_EQ(answers, std::vector<bool>(6, true));
  std::vector<std::string> retrying;
  for (const std::string& t : delegate_.statusTexts()) {
    if (t.rfind("Retrying after a transient error: GET http://127.0.0.1/pack: 503 error", 0) == 0) {
      retrying.push_back(t);
    }
  }
  ASSERT_EQ(retrying.size(), 1u) << delegate_.transcript();
  // The description has more than 100000 characters, so a status below 2048 shows that it was cut,
  // while the prefix check above shows that its start was kept.
  EXPECT_LT(retrying[0].size(), 2048u);
  EXPECT_EQ(delegate_.ofType(5).size(), 1u) << delegate_.transcript();
  EXPECT_EQ(restoredFiles(), std::set<std::string>{"a"});
}

// The status sent for a retry is itself a question to the parent. A cancel given as the answer
// turns that same call into a refusal, writes the cancel error over the one passed in, and ends
// the restore with 6 and no 5.
TEST_F(RetrieverTest, ACancelAnsweredToARetryStatusEndsTheRetriesAndTheRestore) {
  delegate_.cancelWhen = [](const RecordedMessage& m) { return isStatus(m, "Retrying after a transient error: "); };
  delegate_.sticky = true;
  std::optional<bool> answer;
  Error retried("TestDomain", 503, std::string("Slow Down"));
  repo_.beforeDataRead = [&](const BlobKey&) {
    Retriever* r = repo_.retriever.load();
    if (!r || answer) return;
    answer = r->targetConnectionShouldRetryOnTransientError(&retried);
  };
  Folder root = folder();
  root.add("a", repo_.file("aaaa", mine()));
  run(wholeTree(repo_.putTree(root)));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(retried.domain(), "RetrieverErrorDomain");
  EXPECT_EQ(retried.code(), kErrorAbortRequested);
  std::vector<RecordedMessage> failed = delegate_.ofType(6);
  ASSERT_EQ(failed.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(failed[0].code, kErrorAbortRequested);
  EXPECT_TRUE(delegate_.ofType(5).empty());
}

TEST_F(RetrieverTest, ALongListingTellsTheParentAtMostOncePerIntervalAndACancelAnsweredToItEndsTheListing) {
  // A listing within the interval goes unreported; one that has gone on for
  // longer tells the parent once per interval, and a cancel answered to
  // that ends it, and every later page, with the cancel error.
  delegate_.cancelWhen = [](const RecordedMessage& m) { return isStatus(m, "Still listing: "); };
  delegate_.sticky = true;
  std::vector<bool> answers;
  Error cancelled, afterwards;
  repo_.beforeDataRead = [&](const BlobKey&) {
    Retriever* r = repo_.retriever.load();
    if (!r || !answers.empty()) return;
    Error none;
    // The fourth value decides whether the parent is told: 0.5 is still within the interval, so
    // this page goes unreported and is answered yes, although the delegate would cancel at any
    // listing status.
    answers.push_back(r->listingDidReceivePage("Dropbox listing of /x", 1, 25, 0.5, &none));
    // 1e6 is beyond the interval, so this page sends the one status and gets the cancel. The very
    // long name tests the limit on the text at the same time.
    answers.push_back(r->listingDidReceivePage(std::string(100000, 'L'), 40, 1000, 1e6, &cancelled));
    // This page is again within the interval and sends nothing. It is refused because the cancel
    // is remembered, not because the parent was asked again.
    answers.push_back(r->listingDidReceivePage("Dropbox listing of /x", 41, 1025, 0.5, &afterwards));
  };
  Folder root = folder();
  root.add("a", repo_.file("aaaa", mine()));
  run(wholeTree(repo_.putTree(root)));
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
  std::vector<std::string> listing;
  for (const std::string& t : delegate_.statusTexts()) {
    if (t.rfind("Still listing: ", 0) == 0) listing.push_back(t);
  }
  ASSERT_EQ(listing.size(), 1u) << delegate_.transcript();
  EXPECT_LT(listing[0].size(), 2048u);
  // The page and entry counts come after the name, so finding them shows that the name was
  // shortened and not the end of the whole text.
  EXPECT_NE(listing[0].find("(page 40, 1000 entries so far)"), std::string::npos) << listing[0].substr(0, 100);
  for (const Error* e : {&cancelled, &afterwards}) {
    EXPECT_EQ(e->domain(), "RetrieverErrorDomain");
    EXPECT_EQ(e->code(), kErrorAbortRequested);
  }
  std::vector<RecordedMessage> failed = delegate_.ofType(6);
  ASSERT_EQ(failed.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(failed[0].code, kErrorAbortRequested);
  EXPECT_TRUE(delegate_.ofType(5).empty());
}

TEST_F(RetrieverTest, ListingStatusesGoOutOncePerIntervalForAllListings) {
  std::vector<bool> answers;
  repo_.beforeDataRead = [&](const BlobKey&) {
    Retriever* r = repo_.retriever.load();
    if (!r || !answers.empty()) return;
    for (int page = 1; page <= 5; ++page) {
      Error e;
      // page % 2 switches between two listing names, and each page is beyond the interval by its
      // own time. A limit kept for each listing would let two statuses through; the one expected
      // below shows that the limit is shared.
      answers.push_back(r->listingDidReceivePage("listing " + std::to_string(page % 2), page, 10, 1e6, &e));
    }
  };
  Folder root = folder();
  root.add("a", repo_.file("aaaa", mine()));
  run(wholeTree(repo_.putTree(root)));
  EXPECT_EQ(answers, std::vector<bool>(5, true));
  size_t listing = 0;
  // The comparison gives a bool, which adds 1 for each text that starts with the prefix.
  for (const std::string& t : delegate_.statusTexts()) listing += t.rfind("Still listing: ", 0) == 0;
  EXPECT_EQ(listing, 1u) << delegate_.transcript();
  EXPECT_EQ(delegate_.ofType(5).size(), 1u) << delegate_.transcript();
}
