// The restore work items, run through whole restores of an in-memory backup
// into a temporary folder on the real file system: what a file, link or
// folder entry writes, what it leaves alone, and what it reports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>

#include "keelson/io/DataIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/FileACL.h"
#include "restore/support/MemoryRetrieverRepository.h"
#include "restore/support/RecordingRetrieverDelegate.h"

namespace fs = std::filesystem;
using namespace restoretest;

namespace {

// A stored extended-attribute set in its serialised form.
Data xattrBlob(const std::vector<std::pair<std::string, std::string>>& attrs) {
  // The set starts with the 12 raw bytes of the header, with no length before them, then a 64-bit
  // count, then each name and value in turn. The count comes from the argument, so an empty list
  // still gives a well-formed set of zero attributes.
  Data d;
  const std::string header = "XAttrSetV002";
  d.insert(d.end(), header.begin(), header.end());
  IntegerIO::writeUInt64(attrs.size(), d);
  for (const auto& [name, value] : attrs) {
    StringIO::write(name, d);
    DataIO::write(Data(value.begin(), value.end()), d);
  }
  return d;
}

// Reads the attribute of the entry itself, since lgetxattr does not follow a final link. An
// attribute that exists with an empty value gives an empty string, while any failure gives
// nullopt, including a value longer than the 256 bytes of the buffer.
std::optional<std::string> xattr(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Describes a link itself and not what it points to, which the link tests rely on. A failed call
// records a test failure but does not stop the test: the caller then compares against a zeroed
// struct.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Tests that need one restore use the shared folder, repository and delegate below. Tests that
// loop over a table make their own three for each case, because messages, read counts and files
// left by one case would otherwise be counted in the next.
class RetrieverItemTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder. A test that needs something on disk beforehand
  // creates it first; the others leave that to the restore.
  std::string dest() const { return tmp_.path() + "/restored"; }
  std::string at(const std::string& name) const { return dest() + "/" + name; }

  // Entries recorded with the running user's own ids can be given their owner without root, so
  // tests that expect no message 4 also pass for an ordinary user.
  EntryOptions mine() const {
    EntryOptions o;
    o.uid = static_cast<int32_t>(getuid());
    o.gid = static_cast<int32_t>(getgid());
    return o;
  }
  Folder folder() const {
    Folder f;
    f.options.uid = static_cast<int32_t>(getuid());
    f.options.gid = static_cast<int32_t>(getgid());
    return f;
  }

  // Restores a root folder holding these entries to dest().
  void restore(const std::vector<std::pair<std::string, std::shared_ptr<Node>>>& entries,
               const std::function<void(RestoreRequest&)>& adjust = nullptr) {
    // The root is always a folder, so even a single entry under test is reached through a tree, as
    // a child of dest(). The hook runs after the request is filled in and can therefore change any
    // part of it.
    Folder root = folder();
    root.entries = entries;
    RestoreRequest r{repo_.putTree(root), dest()};
    if (adjust) adjust(r);
    runRestore(repo_, r, delegate_);
  }

  // The message-4 failures as "path: text".
  std::vector<std::string> failures() const {
    // Keeps the order in which the messages came. A test with more than one failure should sort
    // the result or not depend on that order.
    std::vector<std::string> out;
    for (const auto& m : delegate_.ofType(4)) out.push_back(m.path + ": " + m.text);
    return out;
  }

  // Walks the whole temporary folder and not just dest(), so a working file placed beside the
  // destination is found as well. An error ends the walk, and what was found up to then is
  // returned.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind(".kiv-restore-", 0) == 0) out.push_back(it->path());
    }
    return out;
  }

  // The total in the last message 2, or 0 when no such message came, so 0 does not tell "nothing
  // counted" from "a count of zero sent".
  uint64_t lastByteCount() const {
    auto counts = delegate_.ofType(2);
    return counts.empty() ? 0 : counts.back().bytes;
  }

  TempFolder tmp_;
  MemoryRetrieverRepository repo_;
  RecordingRetrieverDelegate delegate_;
};

}  // namespace

// An existing file is kept when its whole second is later than the entry's; the nanoseconds do not
// make it newer. A kept file is reported with message 4, yet the run still ends with message 5.
TEST_F(RetrieverItemTest, ExistingFileIsKeptOrOverwrittenByItsTime) {
  struct Case {
    const char* what;
    int64_t diskSec;  // relative to the entry's
    int64_t diskNsec;
    std::string disk;  // content on disk
    bool overwritten;
  };
  // None of these contents has the 15 bytes of the entry's data, so no row can pass for a file
  // that is already restored. The last row shows this: its time equals the entry's to the
  // nanosecond, and the size alone causes the overwrite.
  const Case cases[] = {
      {"newer by a second", 1, 0, "on disk", false},
      {"much newer", 100000, 0, "on disk!", false},
      {"newer only in nanoseconds within the same second", 0, 999999999, "on disk", true},
      {"older", -5, 0, "on disk", true},
      {"same time, other size", 0, kRecordedNsec, "on disk, and longer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    Folder root = folder();
    root.add("f", repo.file("from the backup", mine()));
    std::string d = tmp.path() + "/restored";
    fs::create_directories(d);
    writeFile(d + "/f", c.disk);
    // The time must be set after the content, because writing the file moves its modification time
    // to now.
    setMTime(d + "/f", kRecordedSec + c.diskSec, c.diskNsec);
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
    auto fails = delegate.ofType(4);
    if (c.overwritten) {
      EXPECT_TRUE(fails.empty()) << delegate.transcript();
      EXPECT_EQ(readFile(d + "/f"), "from the backup");
      EXPECT_EQ(lstatOf(d + "/f").st_mtim.tv_sec, kRecordedSec);
    } else {
      ASSERT_EQ(fails.size(), 1u) << delegate.transcript();
      EXPECT_EQ(fails[0].text, "Existing file on disk is newer; not overwriting");
      EXPECT_EQ(fails[0].path, d + "/f");
      EXPECT_EQ(readFile(d + "/f"), c.disk);
      // The time on disk must also stay, since a restore that merely touched the file would change
      // the outcome of the next comparison.
      EXPECT_EQ(lstatOf(d + "/f").st_mtim.tv_sec, kRecordedSec + c.diskSec);
    }
  }
}

TEST_F(RetrieverItemTest, FileAlreadyRestoredIsNotFetchedButCounted) {
  // A file that the restore itself wrote has the entry's time cut to the
  // microsecond: that counts as already restored, as does the exact time.
  struct Case {
    const char* what;
    int64_t diskNsec;
    bool alreadyRestored;
  };
  // The integer division drops the last three digits: 987654321 ns would become 987654000. The
  // third row is one microsecond above that and in the same second, so it is neither "already
  // restored" nor "newer", and the file is written again.
  const Case cases[] = {
      {"time as the restore sets it", kRecordedNsec / 1000 * 1000, true},
      {"exact time", kRecordedNsec, true},
      {"another microsecond", kRecordedNsec / 1000 * 1000 + 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    EntryOptions o = mine();
    o.mode = 0100644;
    auto node = repo.file("backup bytes", o);
    Folder root = folder();
    root.add("f", node);
    std::string d = tmp.path() + "/restored";
    fs::create_directories(d);
    // Equal length with different bytes: the size check passes, and the content afterwards tells
    // whether the file was kept or replaced.
    writeFile(d + "/f", "disk's bytes");  // the same length
    // Differs from the recorded 0644, so the mode afterwards shows whether the entry's metadata
    // were applied. Changing the mode does not alter the modification time.
    chmod((d + "/f").c_str(), 0600);
    setMTime(d + "/f", kRecordedSec, c.diskNsec);
    // Taken before the run, to prove that a kept file is the same file and not a new one with the
    // same content.
    ino_t inode = lstatOf(d + "/f").st_ino;
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    EXPECT_TRUE(delegate.ofType(4).empty()) << delegate.transcript();
    // Both outcomes report the 12 bytes once: a skipped file moves the progress on by its full
    // size, just as a fetched one does.
    ASSERT_EQ(delegate.ofType(2).size(), 1u) << delegate.transcript();
    EXPECT_EQ(delegate.ofType(2)[0].bytes, 12u);
    if (c.alreadyRestored) {
      EXPECT_EQ(readFile(d + "/f"), "disk's bytes");
      EXPECT_EQ(repo.dataReads(node->dataBlobKeys()[0]), 0);
      // Nor are its metadata applied again.
      EXPECT_EQ(lstatOf(d + "/f").st_mode & 07777, 0600u);
      EXPECT_EQ(lstatOf(d + "/f").st_ino, inode);
    } else {
      EXPECT_EQ(readFile(d + "/f"), "backup bytes");
      EXPECT_EQ(lstatOf(d + "/f").st_mode & 07777, 0644u);
    }
  }
}

// What stands at the file's path must stop the restore when it opens that path, before any data
// are fetched. The first text is that of ELOOP, which open gives for a final link under
// O_NOFOLLOW; a folder gives EISDIR.
TEST_F(RetrieverItemTest, SomethingOtherThanAFileInTheWayIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> prepare;
    const char* systemText;
  };
  const Case cases[] = {
      {"a link to a file",
       [](const std::string& p, const std::string& outside) {
         // Known content outside the destination: a write that followed the link would replace it,
         // and the check after the run would show it.
         writeFile(outside, "precious");
         fs::create_symlink(outside, p);
       },
       "Too many levels of symbolic links"},
      {"a link to nowhere",
       [](const std::string& p, const std::string& outside) { fs::create_symlink(outside, p); },
       "Too many levels of symbolic links"},
      {"a link to a folder",
       [](const std::string& p, const std::string& outside) {
         fs::create_directories(outside);
         fs::create_directory_symlink(outside, p);
       },
       "Too many levels of symbolic links"},
      {"a folder", [](const std::string& p, const std::string&) { fs::create_directories(p); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    EntryOptions o = mine();
    // The 17 bytes of content make five chunks, so a restore that began to fetch would have
    // several chances to report bytes before it failed.
    o.chunkSize = 4;
    Folder root = folder();
    root.add("f", repo.file("the backup's data", o));
    std::string d = tmp.path() + "/restored";
    std::string outside = tmp.path() + "/outside";
    fs::create_directories(d);
    c.prepare(d + "/f", outside);
    // With a later time the rule for newer files could refuse the entry first, and the test would
    // no longer reach the open.
    setMTime(d + "/f", kRecordedSec - 100, 0);  // older than the entry
    // symlink_status does not follow links, so the type compared after the run is that of the link
    // and not of its target.
    fs::file_status before = fs::symlink_status(d + "/f");
    std::string outsideBefore = fs::is_regular_file(outside) ? readFile(outside) : "";
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    auto fails = delegate.ofType(4);
    ASSERT_EQ(fails.size(), 1u) << delegate.transcript();
    EXPECT_EQ(fails[0].text, "failed to open " + d + "/f: " + c.systemText);
    EXPECT_EQ(fs::symlink_status(d + "/f").type(), before.type());
    // What `outside` is depends on the case: a file, a folder or nothing. Each check below applies
    // to the cases it fits.
    if (fs::is_regular_file(outside)) {
      EXPECT_EQ(readFile(outside), outsideBefore);
    }
    if (fs::is_directory(outside)) {
      EXPECT_TRUE(listFolder(outside).empty());
    }
    // The std::string makes this a comparison of characters; two plain char pointers would be
    // compared by address.
    if (c.what == std::string("a link to nowhere")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
    EXPECT_TRUE(delegate.ofType(2).empty()) << "nothing fetched: " << delegate.transcript();
    // The listing also shows that no working file stays beside the entry.
    EXPECT_EQ(listFolder(d), (std::vector<std::string>{"f"}));
  }
}

// The first chunk is good and the second fails, so the restore has begun its output when it must
// give up. The older copy has to keep its bytes, mode and time, which rules out writing into it in
// place.
TEST_F(RetrieverItemTest, FailureMidwayLeavesTheOlderCopyByteForByte) {
  struct Case {
    const char* what;
    bool olderCopy;
    // Spoils the second of three chunks; returns the expected error text.
    std::function<std::string(MemoryRetrieverRepository&, RecordingRetrieverDelegate&, const BlobKey&)> spoil;
  };
  const Case cases[] = {
      {"a chunk cannot be read", true,
       [](MemoryRetrieverRepository& repo, RecordingRetrieverDelegate&, const BlobKey& k) {
         repo.failData(k, Error("RepoErrorDomain", kErrorNotDownloadable, std::string("not downloadable yet")));
         return std::string("not downloadable yet");
       }},
      {"a chunk cannot be read, no older copy", false,
       [](MemoryRetrieverRepository& repo, RecordingRetrieverDelegate&, const BlobKey& k) {
         repo.failData(k, Error("RepoErrorDomain", kErrorNotFound, std::string("object not found")));
         return std::string("object not found");
       }},
      {"the parent cancels at the second chunk", true,
       [](MemoryRetrieverRepository&, RecordingRetrieverDelegate& delegate, const BlobKey&) {
         // The counter lives inside the lambda, which is why it is mutable. It rises only on
         // messages of type 2, because && skips the increment for the rest, so the cancel answers
         // the second progress message.
         delegate.cancelWhen = [n = 0](const RecordedMessage& m) mutable { return m.type == 2 && ++n == 2; };
         return std::string("cancel requested");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    EntryOptions o = mine();
    o.chunkSize = 5000;
    o.compression = kCompressionTypeLZ4;
    std::string content(15000, 'n');
    // The letters repeat every 23 bytes, so the data compress well and the chunks still differ:
    // 5000 % 23 is 9, so the second chunk starts at 'j' where the first starts at 'a'.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    auto node = repo.file(content, o);
    // 15000 bytes in chunks of 5000 give three keys. The check must stop the test on a mismatch,
    // because the next line takes the key at index 1.
    ASSERT_EQ(node->dataBlobKeys().size(), 3u);
    std::string expected = c.spoil(repo, delegate, node->dataBlobKeys()[1]);
    Folder root = folder();
    root.add("f", node);
    std::string d = tmp.path() + "/restored";
    fs::create_directories(d);
    std::string old(9000, 'o');
    // A NUL inside the old content makes sure the comparison covers all 9000 bytes and does not
    // stop as a C string would.
    old[17] = '\0';
    if (c.olderCopy) {
      writeFile(d + "/f", old);
      chmod((d + "/f").c_str(), 0640);
      // Older than the entry, so the restore tries to replace the file instead of refusing it as
      // newer.
      setMTime(d + "/f", kRecordedSec - 100, 0);
    }
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    auto fails = delegate.ofType(4);
    ASSERT_EQ(fails.size(), 1u) << delegate.transcript();
    EXPECT_EQ(fails[0].text, expected);
    EXPECT_EQ(fails[0].path, d + "/f");
    if (c.olderCopy) {
      // EXPECT_TRUE on the comparison keeps two contents of thousands of bytes out of the output
      // when it fails.
      EXPECT_TRUE(readFile(d + "/f") == old);
      EXPECT_EQ(lstatOf(d + "/f").st_mode & 07777, 0640u);
      EXPECT_EQ(lstatOf(d + "/f").st_mtim.tv_sec, kRecordedSec - 100);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/f")));
    }
    // With no older copy the folder must be empty: neither a partial "f" nor a working file may
    // remain.
    EXPECT_EQ(listFolder(d), c.olderCopy ? std::vector<std::string>{"f"} : std::vector<std::string>{});
  }
}

TEST_F(RetrieverItemTest, ChunkThatFailsToUncompressRemovesThePartialFile) {
  EntryOptions o = mine();
  o.compression = kCompressionTypeLZ4;
  BlobKey good = repo_.putData(Data(3000, 'g'), kCompressionTypeLZ4);
  // putStored keeps these bytes as they are under a key that claims LZ4, so reading the chunk
  // succeeds and the failure comes from uncompressing it.
  BlobKey garbage = repo_.putStored(Data{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}, kCompressionTypeLZ4);
  // The recorded 6000 bytes leave room for the 3000 of the good chunk, so the size rule does not
  // fail the file before the second chunk is uncompressed.
  auto node = MemoryRetrieverRepository::fileWithKeys({good, garbage}, 6000, o);
  restore({{"f", node}, {"ok", repo_.file("fine", mine())}});

  auto fails = delegate_.ofType(4);
  ASSERT_EQ(fails.size(), 1u) << delegate_.transcript();
  EXPECT_EQ(fails[0].path, at("f"));
  // Only the presence of a text is required, so the wording of the decompression error may change.
  EXPECT_FALSE(fails[0].text.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("f"))));
  EXPECT_TRUE(leftovers().empty());
  // A failed file does not end the run: its neighbour is still restored, and the last message is
  // 5.
  EXPECT_EQ(readFile(at("ok")), "fine");
  EXPECT_EQ(delegate_.types().back(), 5);
}

TEST_F(RetrieverItemTest, InvalidEntryNamesFailTheirItemAndReachNothingOutside) {
  struct Case {
    std::string name;
    bool isFolder;
  };
  // These are names that would leave the folder, name the folder itself, or be cut short by a
  // system call. The last needs its explicit length of 3, since a string built from the literal
  // alone would end at the NUL and be the valid name "x".
  const Case cases[] = {{"..", false}, {"..", true}, {"a/b", false}, {"a/b", true},
                        {"", false},   {".", false}, {".", true},    {std::string("x\0y", 3), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'" + (c.isFolder ? " (folder)" : ""));
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    std::shared_ptr<Node> bad;
    if (c.isFolder) {
      Folder inside = folder();
      // The child makes an escape visible: if the folder name ".." were accepted, "escaped" would
      // turn up one level above the destination.
      inside.add("escaped", repo.file("escaped", mine()));
      bad = repo.folder(inside);
    } else {
      bad = repo.file("escaped", mine());
    }
    Folder root = folder();
    root.add(c.name, bad).add("ok", repo.file("fine", mine()));
    // The extra level gives the destination a parent that holds nothing else, so a file that got
    // out through ".." shows in the listing of "box".
    fs::create_directories(tmp.path() + "/box");
    std::string d = tmp.path() + "/box/restored";
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
    auto fails = delegate.ofType(4);
    ASSERT_EQ(fails.size(), 1u) << delegate.transcript();
    // Texts end at a NUL.
    EXPECT_EQ(fails[0].text, "invalid file name " + c.name.substr(0, c.name.find('\0')));
    EXPECT_EQ(readFile(d + "/ok"), "fine");
    EXPECT_EQ(listFolder(d), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(listFolder(tmp.path() + "/box"), (std::vector<std::string>{"restored"}));
    EXPECT_EQ(listFolder(tmp.path()), (std::vector<std::string>{"box"}));
    // The name has to be refused before anything is fetched: neither the tree of a bad folder nor
    // the data of a bad file is read.
    if (c.isFolder) {
      EXPECT_EQ(repo.treeReads(*bad->treeBlobKey()), 0);
    } else {
      EXPECT_EQ(repo.dataReads(bad->dataBlobKeys()[0]), 0);
    }
  }
}

// The recorded Finder information of new files, with and without an
// extended-attribute set that brings Finder information of its own (which
// the record's values then replace where they differ).
TEST_F(RetrieverItemTest, FinderInformationOfNewFiles) {
  // The attribute starts with four bytes of type, four of creator and two of flags, high byte
  // first, so flags 0x0140 appear as 01 40. Expected values with NUL bytes are built with an
  // explicit length, or they would be cut at the first NUL.
  struct Case {
    const char* name;
    std::string content;
    // The flags have no "not recorded" state, so a 0 here clears the flags that the attribute set
    // brought.
    int32_t finderFlags;
    // Unlike the flags, these can be absent, and an absent type or creator leaves the set's own
    // bytes in place: ABCDEFGH survives in the third row.
    std::optional<std::string> type, creator;
    std::optional<std::string> xattrFinderInfo;
    std::string expected;  // the first 10 bytes of the attribute
  } cases[] = {
      {"plain", "data", 0x0140, "TEXT", "ttxt", std::nullopt, std::string("TEXTttxt\x01\x40", 10)},
      {"empty", "", 0x0004, std::nullopt, std::nullopt, std::nullopt, std::string("\0\0\0\0\0\0\0\0\0\x04", 10)},
      {"from the set, flags cleared", "data", 0, std::nullopt, std::nullopt,
       std::string("ABCDEFGH\x01\x00", 10) + std::string(22, '\0'), std::string("ABCDEFGH\0\0", 10)},
      {"from the set, type replaced", "data", 0x0100, "TEXT", "ttxt",
       std::string("ABCDEFGH\x00\x20", 10) + std::string(22, '\0'), std::string("TEXTttxt\x01\x00", 10)},
  };
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> entries;
  for (const Case& c : cases) {
    EntryOptions o = mine();
    o.finderFlags = c.finderFlags;
    o.finderFileType = c.type;
    o.finderFileCreator = c.creator;
    if (c.xattrFinderInfo) {
      o.xattrsBlobKey = repo_.putData(xattrBlob({{"com.apple.FinderInfo", *c.xattrFinderInfo}}), kCompressionTypeNone);
    }
    entries.push_back({c.name, repo_.file(c.content, o)});
  }
  restore(entries);
  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On Linux ordinary attributes live in the "user." namespace, so the restored name carries
    // that prefix in front of the recorded one.
    std::optional<std::string> finder = xattr(at(c.name), "user.com.apple.FinderInfo");
    ASSERT_TRUE(finder.has_value());
    // The attribute has its full 32 bytes even when nothing but the flags was recorded.
    ASSERT_EQ(finder->size(), 32u);
    EXPECT_EQ(finder->substr(0, 10), c.expected);
  }
}

TEST_F(RetrieverItemTest, ModeTimesAndExtendedAttributesAreApplied) {
  EntryOptions fileOpts = mine();
  fileOpts.mode = 0100640;
  fileOpts.mtimeSec = 1300000000;
  // The restore cuts times to the microsecond, so this comes back as 987654000, the value checked
  // below.
  fileOpts.mtimeNsec = 987654321;
  // The file's set is stored with gzip and the folder's without compression, so both ways of
  // reading a set are covered.
  fileOpts.xattrsBlobKey = repo_.putData(xattrBlob({{"com.example.tag", "blue"}}), kCompressionTypeGzip);
  fileOpts.finderFlags = 0x0140;
  fileOpts.finderFileType = "TEXT";
  fileOpts.finderFileCreator = "ttxt";
  EntryOptions linkOpts = mine();
  // The link has a time of its own and points to "f". Setting it through the link would change the
  // file's time, which the check for 1300000000 on "f" would catch. 5000 ns is a whole number of
  // microseconds and comes back unchanged.
  linkOpts.mtimeSec = 1200000000;
  linkOpts.mtimeNsec = 5000;
  Folder sub = folder();
  sub.options.mode = 040710;
  sub.options.xattrsBlobKey = repo_.putData(xattrBlob({{"com.example.folder", "red"}}), kCompressionTypeNone);
  sub.add("inner", repo_.file("inner", mine()));
  restore({{"f", repo_.file("data", fileOpts)}, {"l", repo_.link("f", linkOpts)}, {"sub", repo_.folder(sub)}});

  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  struct stat st = lstatOf(at("f"));
  // Compares the whole st_mode, so the file type bits 0100000 are checked together with the
  // permissions 0640.
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654000);
  // The access time is set to the recorded modification time.
  EXPECT_EQ(st.st_atim.tv_sec, 1300000000);
  EXPECT_EQ(xattr(at("f"), "user.com.example.tag"), "blue");
  std::optional<std::string> finder = xattr(at("f"), "user.com.apple.FinderInfo");
  ASSERT_TRUE(finder.has_value());
  ASSERT_EQ(finder->size(), 32u);
  EXPECT_EQ(finder->substr(0, 10), std::string("TEXTttxt\x01\x40", 10));
  st = lstatOf(at("l"));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5000);
  st = lstatOf(at("sub"));
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(xattr(at("sub"), "user.com.example.folder"), "red");
}

TEST_F(RetrieverItemTest, OwnerIsTheRecordsOrTheTargetOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    bool useTarget;
    uid_t uid;
    gid_t gid;
  };
  // The record's ids are the same in both cases and the target ids are always filled in, so only
  // the flag decides which owner is expected.
  for (const Case& c : {Case{false, 1234, 5678}, Case{true, 4321, 8765}}) {
    SCOPED_TRACE(c.useTarget ? "target owner" : "record's owner");
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    EntryOptions o;
    o.uid = 1234;
    o.gid = 5678;
    Folder sub;
    sub.options.uid = 1234;
    sub.options.gid = 5678;
    sub.add("g", repo.file("gg", o));
    Folder root;
    root.options.uid = 1234;
    root.options.gid = 5678;
    // A file with data, a link, an empty file and a folder with a child stand beside each other
    // because an owner missed for one kind of entry would not show in another.
    root.add("f", repo.file("ff", o)).add("l", repo.link("f", o)).add("e", repo.file("", o));
    root.add("sub", repo.folder(sub));
    RestoreRequest r{repo.putTree(root), tmp.path() + "/restored"};
    r.useTargetUIDAndGID = c.useTarget;
    r.targetUID = 4321;
    r.targetGID = 8765;
    runRestore(repo, r, delegate);
    EXPECT_TRUE(delegate.ofType(4).empty()) << delegate.transcript();
    // The empty name stands for the destination itself, whose owner comes from the root folder's
    // record.
    for (const char* name : {"", "/f", "/l", "/e", "/sub", "/sub/g"}) {
      SCOPED_TRACE(name);
      struct stat st = lstatOf(r.destination + name);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
    }
  }
}

// Files without data follow a rule of their own: they are created new and do not replace what is
// there. "older" is an empty file with an earlier time, so it does not count as already restored,
// and the attempt fails with "File exists".
TEST_F(RetrieverItemTest, EmptyFiles) {
  EntryOptions o = mine();
  o.mode = 0100604;
  fs::create_directories(dest());
  writeFile(at("older"), "");
  setMTime(at("older"), kRecordedSec - 100, 0);
  restore({{"new", repo_.file("", o)}, {"older", repo_.file("", o)}});

  struct stat st = lstatOf(at("new"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, kRecordedSec);
  EXPECT_EQ(failures(), (std::vector<std::string>{at("older") + ": failed to open " + at("older") + ": File exists"}));
}

TEST_F(RetrieverItemTest, Links) {
  fs::create_directories(dest());
  writeFile(at("occupied"), "older file");
  setMTime(at("occupied"), kRecordedSec - 100, 0);
  // Splits the 24 bytes of the first target into eight chunks, so the link is right only if the
  // chunks are joined in order before it is made.
  EntryOptions chunked = mine();
  chunked.chunkSize = 3;
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The entry records the matching size of 4,
  // so its failure comes from the content and not from a wrong length.
  BlobKey notUTF8 = repo_.putData(Data{'a', 0xff, 0xfe, 'b'}, kCompressionTypeNone);
  restore({{"rel", repo_.link("../elsewhere/target file", chunked)},
           {"abs", repo_.link("/etc/hostname", mine())},
           {"occupied", repo_.link("x", mine())},
           {"bad", MemoryRetrieverRepository::fileWithKeys({notUTF8}, 4, [&] {
              EntryOptions o = mine();
              // fileWithKeys takes the entry's kind from the mode; the 0120000 bits make this a
              // link.
              o.mode = 0120755;
              return o;
            }())},
           {"file", repo_.file("12345", mine())}});

  EXPECT_EQ(fs::read_symlink(at("rel")), "../elsewhere/target file");
  EXPECT_EQ(fs::read_symlink(at("abs")), "/etc/hostname");
  EXPECT_EQ(lstatOf(at("rel")).st_mtim.tv_sec, kRecordedSec);
  // A link does not replace an existing entry, even an older one, unlike a file with data.
  EXPECT_EQ(readFile(at("occupied")), "older file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("bad"))));
  auto fails = failures();
  // After sorting, "bad" comes before "occupied", whatever order the failures were sent in. The
  // text for "bad" is left open beyond its path.
  std::sort(fails.begin(), fails.end());
  ASSERT_EQ(fails.size(), 2u) << delegate_.transcript();
  EXPECT_EQ(fails[0].rfind(at("bad") + ": ", 0), 0u) << fails[0];
  EXPECT_EQ(fails[1], at("occupied") + ": failed to create symlink " + at("occupied") + " to x: File exists");
  // A link's bytes are never counted as restored data.
  EXPECT_EQ(lastByteCount(), 5u);
}

// An entry that records 100 bytes but lists no chunks must fail with a message and must not leave
// an empty file that looks restored.
TEST_F(RetrieverItemTest, SizeWithoutDataKeysCreatesNoFile) {
  restore({{"f", MemoryRetrieverRepository::fileWithKeys({}, 100, mine())}});
  auto fails = delegate_.ofType(4);
  ASSERT_EQ(fails.size(), 1u) << delegate_.transcript();
  EXPECT_NE(fails[0].text.find("No such file or directory"), std::string::npos) << fails[0].text;
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("f"))));
}

TEST_F(RetrieverItemTest, OtherEntryKindsAreSkipped) {
  EntryOptions fifo = mine();
  // The octal type bits decide the kind: 010000 is a named pipe, and 0140000 below is a socket.
  // Such entries are passed over without a message 4.
  fifo.mode = 010644;
  EntryOptions socket = mine();
  socket.mode = 0140755;
  restore({{"pipe", MemoryRetrieverRepository::fileWithKeys({}, 0, fifo)},
           {"sock", MemoryRetrieverRepository::fileWithKeys({}, 0, socket)},
           {"f", repo_.file("f", mine())}});
  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  EXPECT_EQ(listFolder(dest()), (std::vector<std::string>{"f"}));
}

TEST_F(RetrieverItemTest, HardLinkedPathsBecomeIndependentFiles) {
  auto first = repo_.file("shared content", mine());
  // Both entries name the same stored chunks, as two hard-linked paths would in a backup.
  // Different inodes and a link count of 1 show that changing one restored file cannot change the
  // other.
  auto second = MemoryRetrieverRepository::fileWithKeys(first->dataBlobKeys(), first->uncompressedDataSize(), mine());
  restore({{"one", first}, {"two", second}});
  EXPECT_EQ(readFile(at("one")), "shared content");
  EXPECT_EQ(readFile(at("two")), "shared content");
  EXPECT_NE(lstatOf(at("one")).st_ino, lstatOf(at("two")).st_ino);
  EXPECT_EQ(lstatOf(at("one")).st_nlink, 1u);
}

TEST_F(RetrieverItemTest, FolderRecordedWithoutInodeGetsOwnerAndAttributesOnly) {
  Folder sub = folder();
  // An inode number of 0 is what makes the restore leave the recorded mode aside; the owner and
  // the attribute set are still applied.
  sub.options.st_ino = 0;
  sub.options.mode = 040755;
  sub.options.xattrsBlobKey = repo_.putData(xattrBlob({{"com.example.k", "v"}}), kCompressionTypeNone);
  sub.add("x", repo_.file("x", mine()));
  restore({{"sub", repo_.folder(sub)}});
  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  // Not the recorded mode: the folder keeps the private mode it was made
  // with.
  EXPECT_EQ(lstatOf(at("sub")).st_mode & 07777, 0700u);
  EXPECT_EQ(xattr(at("sub"), "user.com.example.k"), "v");
}

TEST_F(RetrieverItemTest, AccessControlListFollowsTheOwnerRule) {
  if (geteuid() != 0) GTEST_SKIP() << "restoring recorded owners needs root";
  // The entry for user 1234 is the marker the test looks for: permission bits alone cannot produce
  // a named user, so finding it proves that the list was applied.
  const std::string acl = "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--\n";
  struct Case {
    const char* what;
    bool useTarget;
    int32_t uid;
    int32_t gid;
    bool applied;
  };
  // With the recorded owner the list is applied. With the target owner these rows withhold it when
  // either recorded id is positive: 501 with 0, or 0 with 500. Ids of 0 or below on both sides let
  // it through.
  const Case cases[] = {
      {"record's owner", false, 501, 20, true},
      {"target owner, record uid 501", true, 501, 0, false},
      {"target owner, record gid 500", true, 0, 500, false},
      {"target owner, record uid and gid 0", true, 0, 0, true},
      {"target owner, negative record ids", true, -2, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    BlobKey aclKey = repo.putData(Data(acl.begin(), acl.end()), kCompressionTypeGzip);
    EntryOptions o;
    o.uid = c.uid;
    o.gid = c.gid;
    o.mode = 0100640;
    o.aclBlobKey = aclKey;
    Folder sub;
    sub.options.uid = c.uid;
    sub.options.gid = c.gid;
    sub.options.mode = 040750;
    sub.options.aclBlobKey = aclKey;
    sub.add("x", repo.file("x", o));
    Folder root;
    root.add("f", repo.file("ff", o)).add("sub", repo.folder(sub));
    RestoreRequest r{repo.putTree(root), tmp.path() + "/restored"};
    r.useTargetUIDAndGID = c.useTarget;
    r.targetUID = getuid();
    r.targetGID = getgid();
    runRestore(repo, r, delegate);
    EXPECT_TRUE(delegate.ofType(4).empty()) << delegate.transcript();
    for (const char* name : {"/f", "/sub", "/sub/x"}) {
      SCOPED_TRACE(name);
      std::optional<std::string> text;
      Error error;
      ASSERT_TRUE(FileACL::aclText(&text, r.destination + name, &error)) << error.description();
      // A path with no list gives no text and counts as not applied, the same as a list without
      // the marker.
      EXPECT_EQ(text.has_value() && text->find("user:1234:r--") != std::string::npos, c.applied)
          << text.value_or("(none)");
    }
  }
}

// The recorded size is a hard limit on what the chunks may give, whatever their compression, and
// also the amount they must reach. Either mismatch fails this one file, keeps an older copy and
// lets the run go on to "ok".
TEST_F(RetrieverItemTest, DataThatDoNotAddUpToTheRecordedSizeFailTheFileAndLeaveNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int32_t>> chunks;  // content, compression
    uint64_t recorded;
    bool olderCopy;
    std::string expected;  // the message-4 text, "%s" for the path
  };
  const std::string big(5000, 'z');
  // In the fourth row the first chunk fits, with 8 of 12 bytes, and the second would bring the
  // total to 16, so the limit has to hold across chunks. In the last row the data end at 8 of 20
  // bytes, which can be known only after the last chunk.
  const Case cases[] = {
      {"a gzip chunk inflates past the size", {{big, kCompressionTypeGzip}}, 10, false,
       "the backup holds more than the 10 bytes recorded for %s"},
      {"an LZ4 chunk inflates past the size", {{big, kCompressionTypeLZ4}}, 10, true,
       "the backup holds more than the 10 bytes recorded for %s"},
      {"a stored chunk is longer than the size", {{big, kCompressionTypeNone}}, 4999, false,
       "the backup holds more than the 4999 bytes recorded for %s"},
      {"the second chunk goes past the size", {{"12345678", kCompressionTypeLZ4}, {"abcdefgh", kCompressionTypeLZ4}},
       12, false, "the backup holds more than the 12 bytes recorded for %s"},
      {"the chunks give less than the size", {{"12345678", kCompressionTypeGzip}}, 20, true,
       "the backup holds 8 bytes of the 20 bytes recorded for %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    MemoryRetrieverRepository repo;
    RecordingRetrieverDelegate delegate;
    std::vector<BlobKey> keys;
    for (const auto& [content, compression] : c.chunks) keys.push_back(repo.putData(Data(content.begin(), content.end()), compression));
    Folder root = folder();
    // The recorded size is passed separately from the keys, which is how the entry can disagree
    // with its own data.
    root.add("f", MemoryRetrieverRepository::fileWithKeys(keys, c.recorded, mine()));
    root.add("ok", repo.file("fine", mine()));
    std::string d = tmp.path() + "/restored";
    fs::create_directories(d);
    if (c.olderCopy) {
      writeFile(d + "/f", "older");
      setMTime(d + "/f", kRecordedSec - 100, 0);
    }
    runRestore(repo, RestoreRequest{repo.putTree(root), d}, delegate);

    EXPECT_EQ(delegate.types().back(), 5) << delegate.transcript();
    auto fails = delegate.ofType(4);
    ASSERT_EQ(fails.size(), 1u) << delegate.transcript();
    EXPECT_EQ(fails[0].path, d + "/f");
    std::string expected = c.expected;
    // The path differs for each temporary folder, so it is put in here in place of the two
    // characters of "%s".
    expected.replace(expected.find("%s"), 2, d + "/f");
    EXPECT_EQ(fails[0].text, expected);
    if (c.olderCopy) {
      EXPECT_EQ(readFile(d + "/f"), "older");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/f")));
    }
    EXPECT_EQ(readFile(d + "/ok"), "fine");
    EXPECT_EQ(listFolder(d), c.olderCopy ? (std::vector<std::string>{"f", "ok"}) : std::vector<std::string>{"ok"});
  }
}

namespace {

// The entry at the end of a chain of names below `root`, opened one level at
// a time (the whole path may be longer than the system takes at once).
int openChain(const std::string& root, const std::vector<std::string>& names, int flags) {
  // Returns a descriptor that the caller must close, or a negative value as soon as one level
  // cannot be opened. With no names it returns the root itself.
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < names.size(); ++i) {
    bool last = i + 1 == names.size();
    // The levels in between are opened as folders without following links, so a link in the chain
    // fails the walk; the last one gets the caller's flags. Each name is resolved against its
    // parent's descriptor, which keeps every path given to the system short.
    int next = openat(fd, names[i].c_str(), last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The parent is closed once its child has been tried, so at most two descriptors are open
    // however long the chain is.
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

TEST_F(RetrieverItemTest, FolderMetadataOfPathsLongerThanTheSystemTakesAtOnce) {
  // 22 levels of 200-byte names: the deepest paths are over 4400 bytes long,
  // beyond both the 1024 bytes of a catalog path and PATH_MAX.
  const int depth = 22;
  std::vector<std::string> names;
  // 196 letters and four digits, 1000 to 1021, make each name 200 bytes. With its slash a level
  // adds 201 bytes, so 22 levels come to 4422, above the 4096 of PATH_MAX.
  for (int i = 0; i < depth; ++i) names.push_back(std::string(196, 'a' + i % 26) + std::to_string(1000 + i));
  EntryOptions fileOpts = mine();
  fileOpts.mode = 0100640;
  // The tree is built from the bottom up, because a folder must be complete before it is stored as
  // a child. This is level 21, and its time of kRecordedSec - 22 fits the rule for level i,
  // kRecordedSec - i - 1.
  Folder current = folder();
  current.options.mode = 040750;
  current.options.mtimeSec = kRecordedSec - depth;
  current.add("f", repo_.file("at the bottom", fileOpts));
  for (int i = depth - 2; i >= 0; --i) {
    Folder up = folder();
    up.options.mode = i % 2 ? 040751 : 040705;
    up.options.mtimeSec = kRecordedSec - i - 1;
    // `up` is level i, and it holds the folder made in the previous round under the name of level
    // i + 1. After the loop `current` is level 0, which still needs its own name in the root.
    up.add(names[static_cast<size_t>(i + 1)], repo_.folder(current));
    current = up;
  }
  restore({{names[0], repo_.folder(current)}});

  EXPECT_TRUE(delegate_.ofType(4).empty()) << delegate_.transcript();
  EXPECT_EQ(delegate_.types().back(), 5) << delegate_.transcript();
  for (int i = 0; i < depth; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> chain(names.begin(), names.begin() + i + 1);
    int fd = openChain(dest(), chain, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // The deepest folder has 0750, and the others alternate between 0751 for odd levels and 0705
    // for even ones, so metadata applied one level off would show.
    mode_t want = i == depth - 1 ? 0750 : (i % 2 ? 0751 : 0705);
    EXPECT_EQ(st.st_mode & 07777, want);
    // Making an entry inside a folder moves that folder's time, so these values hold only if each
    // folder's time is set after its content is in place.
    EXPECT_EQ(st.st_mtim.tv_sec, kRecordedSec - i - 1);
  }
  names.push_back("f");
  int fd = openChain(dest(), names, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf);
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  // A failed read returns -1, which is turned into a length of 0 so that the comparison fails
  // cleanly instead of building a string of enormous size.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "at the bottom");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}
