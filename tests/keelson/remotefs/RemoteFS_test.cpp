/*
 * Checks RemoteFS against two kinds of adapter: a real local folder, and an in-memory file system
 * that addresses entries by id. The tests change files directly through std::filesystem or the
 * memory adapter, act through RemoteFS, then compare three things: the stored files, the listings
 * cached in the items database, and the adapter calls recorded. Many of them list a folder first
 * on purpose, because what RemoteFS does next depends on whether that listing is already cached.
 * Changes made behind its back stay unseen until a fresh listing is asked for.
 */
#include "keelson/remotefs/RemoteFS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/remotefs/LocalItemFS.h"
#include "keelson/remotefs/support/MemoryItemFS.h"
#include "keelson/remotefs/support/RemoteFSTestSupport.h"
#include "keelson/shared/ErrorCodes.h"

using namespace remotefs_test;
namespace fs = std::filesystem;

namespace {

// Writes straight to disk, bypassing RemoteFS, so a cached listing does not learn of the file.
// Missing parent folders are made first, since ofstream does not create them.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Position of a recorded call (calls().size() when absent).
size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
  // An absent call compares as later than any recorded one, so "a before b" also holds when b
  // never happened. Order checks therefore need an upper bound as well, such as the last call's
  // index being below calls.size().
  return std::find(calls.begin(), calls.end(), call) - calls.begin();
}

class RecordingDeleteDelegate : public DeleteDelegate {
 public:
  bool willDelete(uint64_t count, Error* error) override {
    willDeleteCount = count;
    // The error is set before refusing because the deletion passes this text on to its own caller.
    if (!allow) setError(error, Error(MemoryItemFS::kErrorDomain, -1, "not now"));
    return allow;
  }
  bool didDelete(uint64_t, uint64_t, Error*) override { return true; }
  void didFinishDeleting(uint64_t count) override { finishedCount = count; }

  bool allow = true;
  // Optional, so that a callback that never came differs from one that reported 0.
  std::optional<uint64_t> willDeleteCount;
  std::optional<uint64_t> finishedCount;
};

}  // namespace

// ---------------------------------------------------------------------------
// Over the local-folder adapter: path-based, unique names, atomic removal.

class RemoteFSLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = cache.root() + "/target";
    fs::create_directories(target);
    Error error;
    auto adapter = LocalItemFS::create(*URL::create("file://" + target), &error);
    ASSERT_TRUE(adapter) << error.description();
    remoteFS = std::make_unique<RemoteFS>(std::move(adapter), kTargetUUID, cache.itemsDB(),
                                          cache.cachePath());
  }
  // A failed database query counts as not loaded.
  bool loaded(const std::string& directory) {
    return cache.itemsDB().cacheIsLoadedForDirectory(directory, kTargetUUID, nullptr).value_or(false);
  }
  // Asks the items database directly. Going through remoteFS->itemAtPath could list the folder and
  // so create the very entry a test is checking for.
  std::optional<Item> cached(const std::string& path, Error* error = nullptr) {
    return cache.itemsDB().itemAtPath(path, kTargetUUID, error);
  }

  // Must outlive remoteFS, which uses its items database; members are destroyed in reverse order
  // of declaration.
  TempCache cache;
  std::string target;
  std::unique_ptr<RemoteFS> remoteFS;
};

TEST_F(RemoteFSLocalTest, TheLockFileLivesInTheTargetsCacheFolder) {
  EXPECT_EQ(remoteFS->lockFilePath(),
            cache.cachePath() + "/" + kTargetUUID + "/remotefs.lock");
  // The lock file is checked after a listing, an operation that brings it into being.
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory(target, nullptr, nullptr));
  EXPECT_TRUE(fs::is_regular_file(remoteFS->lockFilePath()));
}

TEST_F(RemoteFSLocalTest, TheRootIsTheAdaptersRootEntryAndIsNotCached) {
  auto root = remoteFS->itemAtPath("/", nullptr, nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name(), "/");
  EXPECT_TRUE(root->isDirectory());
  // Looking up the root must not leave a cached listing behind for it.
  EXPECT_FALSE(loaded("/"));
}

TEST_F(RemoteFSLocalTest, ResolutionListsTheFolderOnceThenAnswersFromTheCache) {
  writeFile(target + "/a/b", "bee");
  Error error;
  auto b = remoteFS->itemAtPath(target + "/a/b", nullptr, &error);
  ASSERT_TRUE(b) << error.description();
  EXPECT_EQ(b->name(), "b");
  EXPECT_EQ(b->fileSize(), 3u);
  // Resolving one entry lists its parent and caches the whole listing, which the next lookups rely
  // on.
  EXPECT_TRUE(loaded(target + "/a"));

  // A file that appears later is not seen until the folder is listed anew:
  // the cached listing answers, with the cache's not-found.
  writeFile(target + "/a/c", "sea");
  EXPECT_FALSE(remoteFS->itemAtPath(target + "/a/c", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.domain(), "ItemsDBErrorDomain");

  // Passing false bypasses the cached listing and replaces it, so both b and c are now found.
  auto fresh = remoteFS->itemsByNameInDirectory(target + "/a", false, nullptr, &error);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 2u);
  EXPECT_TRUE(remoteFS->itemAtPath(target + "/a/c", nullptr, &error));

  // In a folder not yet listed the error is the file system's own.
  EXPECT_FALSE(remoteFS->itemAtPath(target + "/none/x", nullptr, &error));
  // The domain tells the two not-found cases apart: here it is the file system's, while above it
  // was the items database's, with the same code.
  EXPECT_EQ(error.domain(), "RemoteFSErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), target + "/none/x not found");
}

TEST_F(RemoteFSLocalTest, WritesCreateMissingFoldersAndAreReadBack) {
  const std::string path = target + "/x/y/z";
  Error error;
  // Caches the target folder before /x exists. Without this there would be no older listing for
  // the write to correct, and the check of /x below would prove less.
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory(target, nullptr, &error));
  auto item = remoteFS->createFileAtomicallyWithData(dataOf("hello world"), path, nullptr,
                                                     nullptr, &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_EQ(readFile(path), "hello world");
  EXPECT_EQ(item->fileSize(), 11u);

  auto fromCache = cached(path);
  ASSERT_TRUE(fromCache);
  EXPECT_EQ(fromCache->checksum(), item->checksum());
  // The new file's parent was made during the write, and its entry is in the cache too.
  EXPECT_TRUE(cached(target + "/x/y").has_value());
  // The adapter made /x on its own; the cached listing of the target
  // folder shows it all the same.
  auto x = cached(target + "/x");
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->isDirectory());

  auto whole = remoteFS->contentsOfFileAtPath(path, nullptr, nullptr, &error);
  ASSERT_TRUE(whole);
  EXPECT_EQ(textOf(*whole), "hello world");
  // Offset 6, length 5: bytes 6 to 10 of the 11-byte "hello world", which are "world".
  auto range = remoteFS->contentsOfRange(ByteRange{6, 5}, path, nullptr, nullptr, &error);
  ASSERT_TRUE(range);
  EXPECT_EQ(textOf(*range), "world");

  // Overwriting replaces the contents and the cached entry.
  ASSERT_TRUE(remoteFS->createFileAtomicallyWithData(dataOf("bye"), path, nullptr, nullptr,
                                                     &error));
  EXPECT_EQ(readFile(path), "bye");
  // The size drops from 11 to 3, so a stale entry would show here.
  EXPECT_EQ(cached(path)->fileSize(), 3u);
}

TEST_F(RemoteFSLocalTest, RemovalOfAFolderForgetsEverythingBelowIt) {
  writeFile(target + "/r/s/f", "x");
  writeFile(target + "/keep", "k");
  // Resolving the deep file caches the listing of /r/s, which the removal of /r two levels up must
  // drop.
  ASSERT_TRUE(remoteFS->itemAtPath(target + "/r/s/f", nullptr, nullptr));
  ASSERT_TRUE(loaded(target + "/r/s"));

  Error error;
  ASSERT_TRUE(remoteFS->removeItemAtPath(target + "/r", nullptr, &error)) << error.description();
  EXPECT_FALSE(fs::exists(target + "/r"));
  EXPECT_FALSE(loaded(target + "/r"));
  EXPECT_FALSE(loaded(target + "/r/s"));
  // Besides the listings below it, the folder's own entry has to go from the cache.
  EXPECT_FALSE(cached(target + "/r"));
  EXPECT_TRUE(fs::exists(target + "/keep"));

  // An absent entry is removed already.
  EXPECT_TRUE(remoteFS->removeItemAtPath(target + "/r", nullptr, &error));
  EXPECT_TRUE(remoteFS->removeItemAtPath(target + "/never/was", nullptr, &error));
}

TEST_F(RemoteFSLocalTest, MovesKeepTheCacheTruthful) {
  writeFile(target + "/a/f", "ff");
  fs::create_directories(target + "/b");
  Error error;
  // Both folders are cached first, so the move has to take the entry out of one listing and put it
  // into the other under its new name.
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory(target + "/a", nullptr, &error));
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory(target + "/b", nullptr, &error));

  ASSERT_TRUE(remoteFS->moveItemAtPath(target + "/a/f", target + "/b/g", nullptr, &error))
      << error.description();
  EXPECT_EQ(readFile(target + "/b/g"), "ff");
  auto g = cached(target + "/b/g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name(), "g");
  EXPECT_FALSE(cached(target + "/a/f"));

  // The destination folder /c is missing and so not cached: the source side
  // still forgets the entry.
  ASSERT_TRUE(remoteFS->moveItemAtPath(target + "/b/g", target + "/c/h", nullptr, &error))
      << error.description();
  EXPECT_EQ(readFile(target + "/c/h"), "ff");
  EXPECT_FALSE(cached(target + "/b/g"));
  // RemoteFS itself must agree with the database: the old path is not found after the move.
  EXPECT_FALSE(remoteFS->itemAtPath(target + "/b/g", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(RemoteFSLocalTest, UnreferencedFilesAreDeletedAndMarkedOnesKept) {
  const std::string p = target + "/p";
  writeFile(p + "/1", "1");
  writeFile(p + "/2", "22");
  writeFile(p + "/3", "333");
  writeFile(p + "/q/4", "4444");
  writeFile(target + "/u/5", "55555");
  Error error;
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory(p, nullptr, &error));
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory(p + "/q", nullptr, &error));
  // Counts are cleared before marking, so that only the marks set below decide what survives.
  ASSERT_TRUE(remoteFS->clearReferenceCounts(&error));
  ASSERT_TRUE(remoteFS->setReferenceCountOfFileAtPath(p + "/1", nullptr, &error));
  ASSERT_TRUE(remoteFS->setReferenceCountOfFileAtPath(p + "/q/4", nullptr, &error));
  // A folder that is not cached is listed first so that the mark lands.
  ASSERT_TRUE(remoteFS->setReferenceCountOfFileAtPath(target + "/u/5", nullptr, &error));
  // Only marked files count, subfolders included: 1 byte for /p/1 plus 4 for /p/q/4 makes 5. The
  // unmarked /p/2 and /p/3 add nothing.
  EXPECT_EQ(remoteFS->totalSizeOfReferencedFilesInDirectory(p, &error), 5u);
  // This folder was not listed beforehand; the 5 bytes show that the mark on /u/5 took effect.
  EXPECT_EQ(remoteFS->totalSizeOfReferencedFilesInDirectory(target + "/u", &error), 5u);

  RecordingDeleteDelegate refusing;
  refusing.allow = false;
  // A refusal in willDelete makes the call fail with the delegate's error before a file is
  // touched, so the same files are still there for the second run.
  EXPECT_FALSE(remoteFS->deleteUnreferencedFilesInDirectories({p}, &refusing, nullptr, &error));
  EXPECT_EQ(error.description(), "not now");
  EXPECT_TRUE(fs::exists(p + "/2"));

  RecordingDeleteDelegate delegate;
  ASSERT_TRUE(remoteFS->deleteUnreferencedFilesInDirectories({p}, &delegate, nullptr, &error))
      << error.description();
  // The two unmarked files are /p/2 and /p/3. Both callbacks give the same count here because
  // neither deletion fails.
  EXPECT_EQ(delegate.willDeleteCount, 2u);
  EXPECT_EQ(delegate.finishedCount, 2u);
  EXPECT_TRUE(fs::exists(p + "/1"));
  EXPECT_FALSE(fs::exists(p + "/2"));
  EXPECT_FALSE(fs::exists(p + "/3"));
  EXPECT_TRUE(fs::exists(p + "/q/4"));
  EXPECT_TRUE(fs::exists(target + "/u/5"));
  // The deleted file must leave the cached listing as well as the disk.
  EXPECT_FALSE(cached(p + "/2"));
}

TEST_F(RemoteFSLocalTest, ClearingTheCacheDeletesTheListingDatabase) {
  writeFile(target + "/a/f", "x");
  ASSERT_TRUE(remoteFS->itemAtPath(target + "/a/f", nullptr, nullptr));
  const std::string dbPath = cache.cachePath() + "/" + kTargetUUID + "/items.db";
  ASSERT_TRUE(fs::exists(dbPath));
  // Clearing by path drops the listings below that path; clearCache, called next, removes the
  // database file itself.
  ASSERT_TRUE(remoteFS->clearCacheForPath(target, nullptr));
  EXPECT_FALSE(loaded(target + "/a"));
  ASSERT_TRUE(remoteFS->clearCache(nullptr));
  EXPECT_FALSE(fs::exists(dbPath));
}

TEST_F(RemoteFSLocalTest, ACacheUUIDThatIsNotAUUIDIsRefused) {
  Error error;
  auto adapter = LocalItemFS::create(*URL::create("file://" + target), &error);
  // The UUID becomes a folder name below the cache path, so one containing ".." would lead out of
  // it. The constructor has no way to report an error, so the refusal shows up at the first
  // operation.
  RemoteFS bad(std::move(adapter), "../../etc", cache.itemsDB(), cache.cachePath());
  EXPECT_FALSE(bad.itemsByNameInDirectory(target, nullptr, &error));
  EXPECT_EQ(error.domain(), "RemoteFSErrorDomain");
  EXPECT_EQ(error.code(), -1);
  // The refused name must not have created a folder elsewhere either.
  EXPECT_FALSE(fs::exists(cache.root() + "/etc"));
}

// ---------------------------------------------------------------------------
// Over an id-based adapter like the drive services: folder ids, several
// entries of one name, folders removed only once empty.

class RemoteFSIdBasedTest : public ::testing::Test {
 protected:
  void SetUp() override { makeRemoteFS(MemoryItemFS::Flags{}); }
  // Can be called again within a test to switch adapters. The assignment destroys the previous
  // RemoteFS together with its adapter, and memory then points to the new, empty one. The
  // TempCache and the UUID stay the same.
  void makeRemoteFS(MemoryItemFS::Flags flags) {
    auto adapter = std::make_unique<MemoryItemFS>(flags);
    memory = adapter.get();
    remoteFS = std::make_unique<RemoteFS>(std::move(adapter), kTargetUUID, cache.itemsDB(),
                                          cache.cachePath());
  }
  bool loaded(const std::string& directory) {
    return cache.itemsDB().cacheIsLoadedForDirectory(directory, kTargetUUID, nullptr).value_or(false);
  }

  TempCache cache;
  // Owned by remoteFS; a pointer copied from here goes stale when makeRemoteFS runs again.
  MemoryItemFS* memory = nullptr;
  std::unique_ptr<RemoteFS> remoteFS;
};

TEST_F(RemoteFSIdBasedTest, ACachedEntryWithoutAnIdMakesItsFolderBeListedAgain) {
  std::string a = memory->addFolder(MemoryItemFS::kRootId, "a");
  std::string f = memory->addFile(a, "f", "data");
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory("/", nullptr, nullptr));
  Item stale;
  stale.setName("f");
  // Plants a listing for /a whose only entry lacks an item id. An adapter that works by id cannot
  // use such an entry, so the cached listing must not be trusted as it is.
  ASSERT_TRUE(cache.itemsDB().setItemsByName({{"f", stale}}, "/a", kTargetUUID, nullptr));
  // Forgets the calls made during setup, so that the comparison below sees only what the lookup
  // caused.
  memory->clearCalls();

  Error error;
  auto item = remoteFS->itemAtPath("/a/f", nullptr, &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_EQ(item->itemId(), f);
  // Exactly one call: /a is listed anew, while the root listing that supplies the id of /a still
  // comes from the cache.
  EXPECT_EQ(memory->calls(), std::vector<std::string>{"list /a"});
  // The repaired entry is stored, so later lookups find the id without another listing.
  EXPECT_EQ(cache.itemsDB().itemAtPath("/a/f", kTargetUUID, nullptr)->itemId(), f);

  // Reads hand the adapter the file's Item.
  auto contents = remoteFS->contentsOfFileAtPath("/a/f", nullptr, nullptr, &error);
  ASSERT_TRUE(contents) << error.description();
  EXPECT_EQ(textOf(*contents), "data");
}

TEST_F(RemoteFSIdBasedTest, AMissingFolderListsAsEmptyWithoutAskingTheAdapter) {
  Error error;
  auto items = remoteFS->itemsByNameInDirectory("/nothere", nullptr, &error);
  ASSERT_TRUE(items) << error.description();
  EXPECT_TRUE(items->empty());
  // An index equal to the size means the call was not recorded.
  EXPECT_EQ(indexOf(memory->calls(), "list /nothere"), memory->calls().size());
  // The empty result is cached like a real listing, and the lookup of a child below then ends in
  // not found.
  EXPECT_TRUE(loaded("/nothere"));
  EXPECT_FALSE(remoteFS->itemAtPath("/nothere/x", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(RemoteFSIdBasedTest, MergedDuplicatesForgetTheCachedListingsBelow) {
  std::string a = memory->addFolder(MemoryItemFS::kRootId, "a");
  std::string s = memory->addFolder(a, "s");
  memory->addFile(s, "f", "x");
  // Caches /a and /a/s while there is only one folder named s.
  ASSERT_TRUE(remoteFS->itemAtPath("/a/s/f", nullptr, nullptr));
  ASSERT_TRUE(loaded("/a"));
  ASSERT_TRUE(loaded("/a/s"));

  memory->addFolder(a, "s");  // a second folder of that name
  Error error;
  // The fresh listing meets two folders named s and returns one entry. What was cached for /a/s
  // described only the first of them, so it must be dropped, while the new listing of /a is kept.
  auto items = remoteFS->itemsByNameInDirectory("/a", false, nullptr, &error);
  ASSERT_TRUE(items) << error.description();
  EXPECT_EQ(items->size(), 1u);
  EXPECT_TRUE(loaded("/a"));
  EXPECT_FALSE(loaded("/a/s"));
}

TEST_F(RemoteFSIdBasedTest, ANewFolderWhoseNameIsCachedIsDeletedAndTheCachedOneKept) {
  std::string a = memory->addFolder(MemoryItemFS::kRootId, "a");
  std::string s = memory->addFolder(a, "s");
  // The name s has to be in the cached listing before the creation, as that is what reveals the
  // duplicate.
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory("/a", nullptr, nullptr));
  memory->clearCalls();

  Error error;
  auto item = remoteFS->createDirectoryAtPath("/a/s", nullptr, &error);
  ASSERT_TRUE(item) << error.description();
  // The caller gets the folder that was there before, not the one just made.
  EXPECT_EQ(item->itemId(), s);
  auto calls = memory->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "mkdir /a/s");
  // rfind with position 0 is a prefix test. The id deleted must be the new folder's, so the next
  // check excludes the old one.
  EXPECT_EQ(calls[1].rfind("rmid ", 0), 0u);
  EXPECT_NE(calls[1], "rmid " + s);
  EXPECT_EQ(memory->countNamed(a, "s"), 1u);
}

TEST_F(RemoteFSIdBasedTest, AFailedDeletionOfTheDuplicateFailsTheCreation) {
  std::string a = memory->addFolder(MemoryItemFS::kRootId, "a");
  memory->addFolder(a, "s");
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory("/a", nullptr, nullptr));
  // Ids are handed out in order: the folder about to be made is the third.
  memory->failNext("rmid id0003", Error(MemoryItemFS::kErrorDomain, -5, "busy"));
  LogCapture log;
  Error error;
  EXPECT_FALSE(remoteFS->createDirectoryAtPath("/a/s", nullptr, &error));
  // The adapter's own code reaches the caller, although the folder that was asked for exists.
  EXPECT_EQ(error.code(), -5);
  EXPECT_EQ(log.count("failed to delete the duplicate directory /a/s we just created: busy"), 1u);
}

TEST_F(RemoteFSIdBasedTest, WritesCreateMissingParentsTopDown) {
  Error error;
  auto item = remoteFS->createFileAtomicallyWithData(dataOf("zz"), "/x/y/z", nullptr, nullptr,
                                                     &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_TRUE(item->itemId().has_value());
  auto calls = memory->calls();
  // The three comparisons form a chain, /x before /x/y before the write. The last one bounds the
  // chain by calls.size(), which proves that the earlier calls were recorded too.
  EXPECT_LT(indexOf(calls, "mkdir /x"), indexOf(calls, "mkdir /x/y"));
  EXPECT_LT(indexOf(calls, "mkdir /x/y"), indexOf(calls, "write /x/y/z"));
  EXPECT_LT(indexOf(calls, "write /x/y/z"), calls.size());
  EXPECT_EQ(memory->contentsAtPath("/x/y/z"), "zz");
}

TEST_F(RemoteFSIdBasedTest, AWriteWhoseCacheUpdateFailsReportsIt) {
  // The adapter now returns new files without an id, which the items database refuses to store.
  memory->setOmitIdOfNewFiles(true);
  Error error;
  EXPECT_FALSE(remoteFS->createFileAtomicallyWithData(dataOf("w"), "/w/f", nullptr, nullptr,
                                                      &error));
  EXPECT_EQ(error.domain(), "RemoteFSErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "failed to add f to the cache of /w: item id may not be nil");
  // The file has been written although the call returned false. A failure here therefore does not
  // mean that nothing changed on the remote side.
  EXPECT_EQ(memory->contentsAtPath("/w/f"), "w");
}

TEST_F(RemoteFSIdBasedTest, FolderRemovalGoesDepthFirstFilesBeforeTheirFolder) {
  std::string d = memory->addFolder(MemoryItemFS::kRootId, "d");
  memory->addFile(d, "f1", "1");
  memory->addFile(d, "f2", "2");
  std::string s = memory->addFolder(d, "s");
  memory->addFile(s, "g", "3");
  memory->addFolder(s, "t");
  memory->addFile(MemoryItemFS::kRootId, "other", "o");

  Error error;
  ASSERT_TRUE(remoteFS->removeItemAtPath("/d", nullptr, &error)) << error.description();
  auto calls = memory->calls();
  const size_t end = calls.size();
  // This bound comes first because the order checks below end at "rmdir /d"; without it they would
  // also pass if that call were missing.
  ASSERT_LT(indexOf(calls, "rmdir /d"), end);
  EXPECT_LT(indexOf(calls, "rmdir /d/s/t"), indexOf(calls, "rmdir /d/s"));
  EXPECT_LT(indexOf(calls, "rmfile /d/s/g"), indexOf(calls, "rmdir /d/s"));
  // Subfolders go before the files beside them: /d/s is emptied and removed, then f1 and f2 go,
  // then /d. The order of f1 and f2 between themselves is left open.
  for (const char* file : {"rmfile /d/f1", "rmfile /d/f2"}) {
    EXPECT_LT(indexOf(calls, "rmdir /d/s"), indexOf(calls, file)) << file;
    EXPECT_LT(indexOf(calls, file), indexOf(calls, "rmdir /d")) << file;
  }
  EXPECT_EQ(calls.back(), "rmdir /d");
  EXPECT_FALSE(memory->existsAtPath("/d"));
  EXPECT_TRUE(memory->existsAtPath("/other"));
  // The root listing must have lost d and nothing else.
  auto root = remoteFS->itemsByNameInDirectory("/", nullptr, &error);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->count("d"), 0u);
  EXPECT_EQ(root->count("other"), 1u);
}

TEST_F(RemoteFSIdBasedTest, AnEntryNamedLikeAParentIsNotFollowedByARemoval) {
  std::string d = memory->addFolder(MemoryItemFS::kRootId, "d");
  // Joined to its parent, this name gives "/d/..", which as a path means the root. Following it
  // would take the removal outside /d.
  memory->addFolder(d, "..");
  memory->addFile(MemoryItemFS::kRootId, "precious", "p");
  Error error;
  // The removal fails as a whole instead of skipping the entry.
  EXPECT_FALSE(remoteFS->removeItemAtPath("/d", nullptr, &error));
  for (const std::string& call : memory->calls()) {
    EXPECT_EQ(call.find("/d/.."), std::string::npos) << call;
  }
  EXPECT_TRUE(memory->existsAtPath("/precious"));
}

TEST_F(RemoteFSIdBasedTest, NotFoundFromTheAdapter) {
  std::string d = memory->addFolder(MemoryItemFS::kRootId, "d");
  memory->addFile(d, "f", "x");
  // Caches the file's entry, so the read and the removal below start from a path RemoteFS believes
  // to exist.
  ASSERT_TRUE(remoteFS->itemAtPath("/d/f", nullptr, nullptr));

  // A read of a file that vanished passes the -2 on.
  memory->failNext("read /d/f", Error(MemoryItemFS::kErrorDomain, kErrorNotFound, "gone"));
  Error error;
  EXPECT_FALSE(remoteFS->contentsOfFileAtPath("/d/f", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);

  // A removal the adapter answers with -2 is done, and the entry leaves the
  // cache.
  memory->failNext("rmfile /d/f", Error(MemoryItemFS::kErrorDomain, kErrorNotFound, "gone"));
  EXPECT_TRUE(remoteFS->removeItemAtPath("/d/f", nullptr, &error)) << error.description();
  EXPECT_FALSE(cache.itemsDB().itemAtPath("/d/f", kTargetUUID, nullptr));

  // Any other failure of the removal is reported.
  memory->addFile(d, "g", "y");
  // g was added after /d had been cached, so a fresh listing is needed before RemoteFS can find it
  // to remove.
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory("/d", false, nullptr, nullptr));
  memory->failNext("rmfile /d/g", Error(MemoryItemFS::kErrorDomain, -9, "refused"));
  EXPECT_FALSE(remoteFS->removeItemAtPath("/d/g", nullptr, &error));
  EXPECT_EQ(error.code(), -9);
}

TEST_F(RemoteFSIdBasedTest, MovesHandTheAdapterBothFoldersItems) {
  std::string a = memory->addFolder(MemoryItemFS::kRootId, "a");
  memory->addFile(a, "f", "ff");
  Error error;
  // Only /a is listed in advance. The destination folder /b does not exist yet, so it has to be
  // created before the move.
  ASSERT_TRUE(remoteFS->itemsByNameInDirectory("/a", nullptr, &error));
  ASSERT_TRUE(remoteFS->moveItemAtPath("/a/f", "/b/g", nullptr, &error)) << error.description();
  auto calls = memory->calls();
  EXPECT_LT(indexOf(calls, "mkdir /b"), indexOf(calls, "move /a/f /b/g"));
  EXPECT_EQ(memory->contentsAtPath("/b/g"), "ff");
  // The new path resolves under its new name, and the old one is gone from the source folder.
  auto g = remoteFS->itemAtPath("/b/g", nullptr, &error);
  ASSERT_TRUE(g) << error.description();
  EXPECT_EQ(g->name(), "g");
  EXPECT_FALSE(remoteFS->itemAtPath("/a/f", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(RemoteFSIdBasedTest, PathBasedAdaptersGetAParentItemOnlyWhenTheyNeedOne) {
  // The two flag sets differ only in the last value. When it is true the adapter needs the
  // parent's Item, so /m is created by a call of its own before /m/n.
  makeRemoteFS(MemoryItemFS::Flags{false, true, false, true});
  Error error;
  ASSERT_TRUE(remoteFS->createDirectoryAtPath("/m/n", nullptr, &error)) << error.description();
  auto calls = memory->calls();
  EXPECT_LT(indexOf(calls, "mkdir /m"), indexOf(calls, "mkdir /m/n"));
  EXPECT_LT(indexOf(calls, "mkdir /m/n"), calls.size());

  // With the last flag false a single mkdir is enough, and the adapter makes /k itself. Both
  // halves share one cache and UUID, so this one uses different folder names.
  makeRemoteFS(MemoryItemFS::Flags{false, true, false, false});
  ASSERT_TRUE(remoteFS->createDirectoryAtPath("/k/l", nullptr, &error)) << error.description();
  EXPECT_EQ(memory->calls(), std::vector<std::string>{"mkdir /k/l"});
  EXPECT_TRUE(memory->existsAtPath("/k/l"));
}
