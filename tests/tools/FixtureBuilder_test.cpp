/*
 * Builds a small folder with awkward entries, has fixturebuilder::buildFixture back it up under a
 * temporary root, then reads the backup set through Repo and compares it with the disk. SetUp
 * makes the source, options() turns the current Case into a build request, and openRepo points
 * HOME at the temporary home before opening the result. compareFolder walks the stored tree and
 * the disk together, while dataOf and xattrsOf fetch the stored bytes. HOME belongs to the whole
 * process, so TearDown has to put it back.
 */
#include "tools/fixture_builder/FixtureBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "keelson/io/DataInputStream.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/targets/TargetFactory.h"

namespace {

// A file that cannot be opened gives empty Data, not an error.
Data readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Data& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Xorshift generator: the same seed gives the same bytes in every run, and the bytes barely
// compress. The state must not start at zero, because it would then stay zero; seed 1 starts at
// 2654435768.
Data noise(size_t length, uint32_t seed) {
  Data d(length);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return d;
}

void setTimes(const std::string& path, int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // AT_SYMLINK_NOFOLLOW stamps a link itself; without it, the time meant for "link" would land on
  // a.txt.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Case {
  int32_t encryptionVersion;
  int32_t compressionType;
};

class FixtureBuilderTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/kiv-fixture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    source = root + "/Documents";
    home = root + "/home";
    targetPath = root + "/disk/backups";
    // Saved before openRepo changes it. If HOME was not set, savedHome stays empty and TearDown
    // unsets the variable again.
    const char* old = getenv("HOME");
    if (old) savedHome = old;
    KeychainFactory::setKeychainForTesting(nullptr);
    makeSource();
  }
  void TearDown() override {
    if (savedHome) {
      setenv("HOME", savedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Folders, files of many sizes (empty, one byte, packed, standalone,
  // several chunks), links (also one to nowhere), modes, owners, times with
  // nanoseconds and extended attributes.
  void makeSource() {
    namespace fs = std::filesystem;
    fs::create_directories(source + "/sub/deeper");
    fs::create_directories(source + "/empty folder");
    writeFile(source + "/empty", Data());
    writeFile(source + "/one", Data{'x'});
    std::string text = "hello, fixture\n";
    writeFile(source + "/a.txt", Data(text.begin(), text.end()));
    writeFile(source + "/sub/packed.bin", noise(60000, 1));
    writeFile(source + "/sub/standalone.bin", noise(70000, 2));
    writeFile(source + "/sub/deeper/large.bin", noise(3500000, 3));
    writeFile(source + "/sub/deeper/zeros.bin", Data(2600000, 0));
    ASSERT_EQ(symlink("a.txt", (source + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (source + "/sub/dangling").c_str()), 0);
    // Where the file system keeps no user attributes, the entries simply
    // have none.
    if (setxattr((source + "/a.txt").c_str(), "user.color", "blue", 4, 0) != 0) {
      ASSERT_EQ(errno, ENOTSUP);
    }
    // An attribute with an empty value, on a folder: it must come back as a name with no bytes,
    // not vanish.
    if (setxattr((source + "/sub").c_str(), "user.tag", "", 0, 0) != 0) {
      ASSERT_EQ(errno, ENOTSUP);
    }
    ASSERT_EQ(chmod((source + "/one").c_str(), 0600), 0);
    ASSERT_EQ(chmod((source + "/sub").c_str(), 0750), 0);
    // Giving a file to another owner needs root (CAP_CHOWN); otherwise this assertion fails and
    // the test body does not run.
    ASSERT_EQ(lchown((source + "/one").c_str(), 1234, 5678), 0);
    setTimes(source + "/a.txt", 1600000000, 123456789);
    setTimes(source + "/link", 1600000001, 987654321);
    // Folder times come after the files are written, since creating an entry in a folder updates
    // its modification time.
    setTimes(source + "/sub/deeper", 1500000000, 1);
  }

  // The UUID fields keep their defaults here; the second build in the test fills them in from the
  // first result.
  fixturebuilder::Options options() const {
    fixturebuilder::Options o;
    o.sourcePath = source;
    o.targetPath = targetPath;
    o.home = home;
    o.encryptionVersion = GetParam().encryptionVersion;
    o.compressionType = GetParam().compressionType;
    return o;
  }

  // Opens the backup set as a restore in the home folder would.
  std::unique_ptr<Repo> openRepo(const fixturebuilder::Result& result) {
    // HOME stays changed until TearDown, so a later buildFixture in the same test already runs
    // under it.
    setenv("HOME", home.c_str(), 1);
    Error error;
    std::unique_ptr<Repo> repo = Repo::create(result.bucket, nullptr, nullptr, nullptr, &error);
    EXPECT_TRUE(repo) << error.fullDescription();
    return repo;
  }

  // Joins the chunks in key order, each uncompressed on its own with the type its key carries. A
  // chunk that cannot be read is recorded as a failure and skipped, so the other chunks are still
  // tried.
  Data dataOf(Repo& repo, const Node& node) {
    Data all;
    for (const BlobKey& key : node.dataBlobKeys()) {
      Error error;
      std::optional<Data> stored = repo.dataForBlobKey(key, &error);
      EXPECT_TRUE(stored) << error.fullDescription();
      if (!stored) continue;
      std::optional<Data> plain = uncompress(*stored, key.compressionType(), &error);
      EXPECT_TRUE(plain) << error.fullDescription();
      if (plain) all.insert(all.end(), plain->begin(), plain->end());
    }
    return all;
  }

  // No key means no attributes and gives an empty map, which equals what xattrsOfPath returns for
  // a bare entry. After a failed read it goes on with empty bytes, so an empty optional is never
  // dereferenced.
  std::map<std::string, Data> xattrsOf(Repo& repo, const std::optional<BlobKey>& key) {
    if (!key) return {};
    Error error;
    std::optional<Data> stored = repo.dataForBlobKey(*key, &error);
    EXPECT_TRUE(stored) << error.fullDescription();
    std::optional<Data> plain = uncompress(stored.value_or(Data()), key->compressionType(), &error);
    EXPECT_TRUE(plain) << error.fullDescription();
    BufferedInputStream bis(std::make_shared<DataInputStream>(plain.value_or(Data()), "xattrs"));
    std::unique_ptr<XAttrSet> set = XAttrSet::createWithBufferedInputStream(bis, &error);
    EXPECT_TRUE(set) << error.fullDescription();
    return set ? set->xattrs() : std::map<std::string, Data>{};
  }

  std::map<std::string, Data> xattrsOfPath(const std::string& path) {
    std::unique_ptr<XAttrSet> set = XAttrSet::createWithPath(path, nullptr);
    return set ? set->xattrs() : std::map<std::string, Data>{};
  }

  // Compares a folder on disk with its tree, entry by entry and byte for
  // byte; counts the entries seen.
  void compareFolder(Repo& repo, const std::string& path, const BlobKey& treeKey, int* entries) {
    Error error;
    std::shared_ptr<Tree> tree = repo.treeForBlobKey(treeKey, &error);
    ASSERT_TRUE(tree) << error.fullDescription();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(tree->mode(), static_cast<int32_t>(st.st_mode)) << path;
    EXPECT_EQ(tree->uid(), static_cast<int32_t>(st.st_uid)) << path;
    EXPECT_EQ(tree->mtime_sec(), st.st_mtim.tv_sec) << path;
    EXPECT_EQ(tree->mtime_nsec(), st.st_mtim.tv_nsec) << path;
    EXPECT_EQ(xattrsOf(repo, tree->xattrsBlobKey()), xattrsOfPath(path)) << path;

    // The loop over the nodes looks up just the names stored in the tree, so an entry on disk that
    // the backup left out shows in this count instead.
    size_t onDisk = 0;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      (void)e;
      onDisk++;
    }
    EXPECT_EQ(tree->nodes().size(), onDisk) << path;
    for (const auto& [name, node] : tree->nodes()) {
      const std::string child = path + "/" + name;
      ++*entries;
      struct stat cst {};
      ASSERT_EQ(lstat(child.c_str(), &cst), 0) << child;
      // A subfolder's mode, owner, times and attributes are compared inside the recursive call,
      // against its Tree, so the file checks below are skipped.
      if (node->isTree()) {
        ASSERT_TRUE(S_ISDIR(cst.st_mode)) << child;
        compareFolder(repo, child, *node->treeBlobKey(), entries);
        continue;
      }
      EXPECT_EQ(node->mode(), static_cast<int32_t>(cst.st_mode)) << child;
      EXPECT_EQ(node->uid(), static_cast<int32_t>(cst.st_uid)) << child;
      EXPECT_EQ(node->gid(), static_cast<int32_t>(cst.st_gid)) << child;
      EXPECT_EQ(node->mtime_sec(), cst.st_mtim.tv_sec) << child;
      EXPECT_EQ(node->mtime_nsec(), cst.st_mtim.tv_nsec) << child;
      EXPECT_EQ(node->st_nlink(), cst.st_nlink) << child;
      EXPECT_EQ(xattrsOf(repo, node->xattrsBlobKey()), xattrsOfPath(child)) << child;
      Data expected;
      // A link's stored data is its target text: "link" must hold the five bytes "a.txt". readlink
      // adds no terminator, so the length comes from n.
      if (S_ISLNK(cst.st_mode)) {
        char target[4096];
        ssize_t n = readlink(child.c_str(), target, sizeof(target));
        ASSERT_GT(n, 0);
        expected.assign(target, target + n);
      } else {
        expected = readFile(child);
      }
      EXPECT_EQ(node->uncompressedDataSize(), expected.size()) << child;
      EXPECT_TRUE(dataOf(repo, *node) == expected) << child;
      for (const BlobKey& key : node->dataBlobKeys()) {
        // Any key of an empty file must say uncompressed, even in the gzip and LZ4 cases; a file
        // with no keys passes through this loop unchecked.
        EXPECT_EQ(key.compressionType(), expected.empty() ? kCompressionTypeNone : GetParam().compressionType)
            << child;
      }
    }
  }

  std::string root, source, home, targetPath;
  std::optional<std::string> savedHome;
};

// Three pairs, not all nine combinations: each encryption version runs with one compression type.
INSTANTIATE_TEST_SUITE_P(Versions, FixtureBuilderTest,
                         ::testing::Values(Case{1, kCompressionTypeGzip}, Case{2, kCompressionTypeNone},
                                           Case{3, kCompressionTypeLZ4}));

TEST_P(FixtureBuilderTest, BackupReadsBackByteForByte) {
  Error error;
  std::optional<fixturebuilder::Result> result = fixturebuilder::buildFixture(options(), &error);
  ASSERT_TRUE(result) << error.fullDescription();
  EXPECT_EQ(result->encryptionVersion, GetParam().encryptionVersion);
  EXPECT_EQ(result->rootItemName, "Documents");
  EXPECT_EQ(result->treeVersion, 22);
  // Trees are LZ4 in all three cases, also where the file data is gzip or uncompressed.
  EXPECT_EQ(result->treeCompressionType, kCompressionTypeLZ4);
  ASSERT_TRUE(result->commitBlobKey && result->treeBlobKey);
  EXPECT_EQ(result->treeBlobKey->compressionType(), result->treeCompressionType);

  // What a restore in the home folder finds there.
  struct stat st {};
  ASSERT_EQ(lstat((home + "/Library/Kiv/config/keychain.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(TargetFactory::targetWithPlistPath(
      home + "/Library/Kiv/config/targets/" + result->targetUUID + ".target", &error))
      << error.fullDescription();
  EXPECT_TRUE(std::filesystem::exists(targetPath + "/" + result->computerUUID + "/buckets/" + result->bucketUUID));
  // Checked before openRepo, so it shows what the build alone left in the home folder.
  EXPECT_FALSE(std::filesystem::exists(home + "/Library/Kiv/Cache.noindex/" + result->targetUUID));

  std::unique_ptr<Repo> repo = openRepo(*result);
  ASSERT_TRUE(repo);
  std::optional<BlobKey> head = repo->headBlobKey(&error);
  ASSERT_TRUE(head) << error.fullDescription();
  EXPECT_TRUE(head->isEqualToBlobKey(*result->commitBlobKey));
  std::shared_ptr<Commit> commit = repo->commitForBlobKey(*result->commitBlobKey, &error);
  ASSERT_TRUE(commit) << error.fullDescription();
  EXPECT_EQ(commit->treeBlobKey(), *result->treeBlobKey);
  EXPECT_FALSE(commit->parentCommitBlobKey());
  int entries = 0;
  compareFolder(*repo, source, *result->treeBlobKey, &entries);
  // Six entries at the top, four in "sub" and two in "sub/deeper"; folders and links count, the
  // source folder itself does not. Adding an entry in makeSource changes this number and the 13
  // below.
  EXPECT_EQ(entries, 12);

  // A second run adds a commit on top of the first.
  fixturebuilder::Options again = options();
  // The three UUIDs lead the second build to the same backup set; that is why its commit is
  // expected to name the first one as parent.
  again.targetUUID = result->targetUUID;
  again.computerUUID = result->computerUUID;
  again.bucketUUID = result->bucketUUID;
  // Releases the first Repo before the build writes to the same target again.
  repo.reset();
  writeFile(source + "/new file", Data{'n', 'e', 'w'});
  std::optional<fixturebuilder::Result> second = fixturebuilder::buildFixture(again, &error);
  ASSERT_TRUE(second) << error.fullDescription();
  repo = openRepo(*second);
  ASSERT_TRUE(repo);
  commit = repo->commitForBlobKey(*second->commitBlobKey, &error);
  ASSERT_TRUE(commit) << error.fullDescription();
  EXPECT_EQ(commit->parentCommitBlobKey(), result->commitBlobKey);
  // Without this reset the second walk would end at 25, 12 plus 13.
  entries = 0;
  compareFolder(*repo, source, *second->treeBlobKey, &entries);
  EXPECT_EQ(entries, 13);
}

TEST(FixtureBuilder, RefusesBadInput) {
  fixturebuilder::Options o;
  o.sourcePath = "/nonexistent/folder";
  o.targetPath = "/tmp/x";
  o.home = "/tmp/y";
  Error error;
  EXPECT_FALSE(fixturebuilder::buildFixture(o, &error));
  EXPECT_EQ(error.domain(), fixturebuilder::kErrorDomain);
  // An existing folder gets past the source check, so the bad UUID is what gets refused. The Error
  // is reused, and the exact text shows that the second call replaced the first failure.
  o.sourcePath = "/tmp";
  o.targetUUID = "not-a-uuid";
  EXPECT_FALSE(fixturebuilder::buildFixture(o, &error));
  EXPECT_EQ(error.description(), "invalid UUID 'not-a-uuid'");
}

}  // namespace
