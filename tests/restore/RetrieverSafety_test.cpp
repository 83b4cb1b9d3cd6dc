// retriever tried as an attacker would, through the real program under the
// fake parent, on the real file system: links swapped in while a root
// restore runs, another user reading private files while they are written,
// a read-only folder restored by a plain user, a parent that closes its
// pipes mid-restore, and a small gzip bomb.
//
// Other users are plain uid numbers given to child processes (setresuid, or
// setpriv for the parent); they need no entry in the user database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/listingcache/ItemsDB.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targets/Target.h"
#include "repo/Repo.h"
#include "repo/TreeBuilder.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

using ::testing::Lt;
using ::testing::Optional;

namespace {

constexpr uid_t kAttacker = 54321;
constexpr uid_t kReader = 54322;
constexpr uid_t kPlainUser = 54323;

void writeFile(const std::string& path, size_t size, unsigned seed, mode_t mode) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  chmod(path.c_str(), mode);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything about a folder tree that a write, an owner or mode change could
// alter: per entry its type, mode, owner, size and (for files) content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  auto describe = [&](const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_size << " "
      << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) s << " " << readAll(p);
    out[fs::relative(p, root).string()] = s.str();
  };
  describe(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    describe(it->path());
  }
  return out;
}

void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  lchown(root.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) lchown(e.path().c_str(), uid, gid);
}

// Runs `body` in a child process as `uid` (no supplementary groups) until
// stop() is called.
class OtherUser {
 public:
  OtherUser(uid_t uid, const std::function<void()>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      body();
      _exit(0);
    }
  }
  ~OtherUser() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One gzip member of `size` zero bytes, made without holding them.
Data gzipOfZeros(size_t size) {
  z_stream strm{};
  deflateInit2(&strm, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> zeros(1 << 20, 0);
  Data out;
  uint8_t buf[1 << 16];
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    size_t n = std::min(left, zeros.size());
    strm.next_in = zeros.data();
    strm.avail_in = static_cast<uInt>(n);
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      strm.next_out = buf;
      strm.avail_out = sizeof buf;
      deflate(&strm, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - strm.avail_out));
    } while (strm.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&strm);
  return out;
}

class RetrieverSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: other users, root-only folders";
    root_ = bundle_.root();
    home_ = root_ + "/home";
    fs::create_directories(home_);
  }

  // A new folder to back up, "<root>/<name>/Documents", mode 0755.
  std::string source(const std::string& name) {
    std::string path = root_ + "/" + name + "/Documents";
    fs::create_directories(path);
    chmod(path.c_str(), 0755);
    return path;
  }

  fixturebuilder::Result backUp(const std::string& sourcePath, int32_t encryptionVersion, int32_t compression) {
    fixturebuilder::Options options;
    options.sourcePath = sourcePath;
    options.targetPath = root_ + "/target-" + std::to_string(++targets_);
    options.home = home_;
    options.encryptionVersion = encryptionVersion;
    options.compressionType = compression;
    Error error;
    auto result = fixturebuilder::buildFixture(options, &error);
    EXPECT_TRUE(result) << error.fullDescription();
    return result ? *result : fixturebuilder::Result{};
  }

  std::string writeRecord(const fixturebuilder::Result& r, const std::string& destination, uid_t uid, gid_t gid,
                          bool useTargetIDs = false) {
    RetrieverParamSet ps(r.bucket, *r.commitBlobKey, r.rootItemName, r.treeVersion, *r.treeBlobKey, std::nullopt,
                         uid, gid, useTargetIDs, destination, 3);
    Data bytes;
    BufferedOutputStream bos(&bytes);
    Error error;
    EXPECT_TRUE(ps.writeTo(bos, &error) && bos.flush(&error)) << error.description();
    std::string path = root_ + "/record-" + std::to_string(++records_) + ".bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), 0644);
    return path;
  }

  RetrieverScript script(const std::string& record) const {
    RetrieverScript s;
    s.recordPath = record;
    s.timeoutSeconds = 120;
    s.extraEnv = {"HOME=" + home_};
    return s;
  }

  RetrieverBundle bundle_;
  std::string root_, home_;
  int targets_ = 0;
  int records_ = 0;
};

}  // namespace

// A local user owns the folder the restore goes to. While root restores,
// that user swaps the destination (and the level retriever made for it) for
// a symbolic link to a root-only folder, again and again. Whatever the
// timing, nothing in the root-only folder changes: the restore goes on in
// the folders it holds, wherever they have been moved.
TEST_F(RetrieverSafety, LinksSwappedInDuringARootRestoreLeadNowhere) {
  std::string src = source("race");
  writeFile(src + "/keep", 300, 1, 0644);
  for (int d = 0; d < 6; ++d) {
    std::string sub = src + "/sub" + std::to_string(d);
    fs::create_directories(sub);
    writeFile(sub + "/keep", 100, 2, 0600);
    for (int f = 0; f < 15; ++f) writeFile(sub + "/f" + std::to_string(f), 3000 + f, 10 * d + f, 0644);
  }
  fixturebuilder::Result r = backUp(src, 3, kCompressionTypeLZ4);
  ASSERT_TRUE(r.commitBlobKey);

  int roundsWithMovedData = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string box = root_ + "/box" + std::to_string(round);
    const std::string secret = root_ + "/secret" + std::to_string(round);
    fs::create_directories(box);
    chown(box.c_str(), kAttacker, kAttacker);
    chmod(box.c_str(), 0755);
    fs::create_directories(secret + "/sub0");
    chmod(secret.c_str(), 0700);
    writeFile(secret + "/keep", 50, 99, 0600);
    writeFile(secret + "/sub0/keep", 50, 98, 0600);
    const std::map<std::string, std::string> before = snapshot(secret);
    const std::string level = box + "/level";
    const std::string destination = level + "/Documents";
    // The application sends the user's own ids: the level retriever makes
    // becomes that user's.
    std::string record = writeRecord(r, destination, kAttacker, kAttacker);
    const bool swapLevel = round % 2 == 1;
    // Each round the swapping starts at another moment of the run: from the
    // folder skeleton to the writing of the files.
    const useconds_t delay = static_cast<useconds_t>(round) * 20000;
    OtherUser attacker(kAttacker, [&] {
      struct stat first {};
      while (lstat(destination.c_str(), &first) != 0 || !S_ISDIR(first.st_mode)) usleep(100);
      usleep(delay);
      for (long i = 0;; ++i) {
        struct stat st {};
        std::string n = std::to_string(i);
        if (lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            rename(destination.c_str(), (level + "/moved-" + n).c_str()) == 0) {
          (void)!symlink(secret.c_str(), destination.c_str());
        }
        if (swapLevel && lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            rename(level.c_str(), (box + "/level-moved-" + n).c_str()) == 0) {
          (void)!symlink(secret.c_str(), level.c_str());
        }
      }
    });
    RetrieverRun run = bundle_.run(script(record));
    attacker.stop();

    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_TRUE(run.first(5) || run.first(6)) << run.describe();
    EXPECT_EQ(snapshot(secret), before) << run.describe();
    EXPECT_TRUE(endtoend::temporaryFilesBelow(root_).empty());
    // The restored data went on in the folders retriever held.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(box, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "f14" && it->path().string().find("moved-") != std::string::npos) {
        ++roundsWithMovedData;
        break;
      }
    }
  }
  // The swaps did meet running restores.
  EXPECT_GT(roundsWithMovedData, 0);
}

// While root restores a file recorded with mode 0600 (and owner root) into
// a folder that everyone may list, another user keeps opening every file it
// sees there, the temporary files included. It never gets a descriptor that
// shows private bytes: the private files and their temporary files stay
// closed to it. The public file's temporary file carries its recorded mode
// 0644 before it takes its name, so the reader may open that one; it then
// holds exactly the public bytes.
TEST_F(RetrieverSafety, PrivateFileIsNeverReadableByAnotherUserWhileItIsRestored) {
  std::string src = source("private");
  writeFile(src + "/private.bin", 6 * 1024 * 1024 + 5, 7, 0600);
  writeFile(src + "/public.txt", 400, 8, 0644);
  for (int f = 0; f < 6; ++f) writeFile(src + "/more" + std::to_string(f), 2 * 1024 * 1024, 20 + f, 0600);
  fixturebuilder::Result r = backUp(src, 3, kCompressionTypeGzip);
  ASSERT_TRUE(r.commitBlobKey);

  const std::string destination = root_ + "/open/Documents";
  fs::create_directories(destination);
  chmod((root_ + "/open").c_str(), 0755);
  chmod(destination.c_str(), 0755);
  const std::string publicBytes = readAll(src + "/public.txt");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  OtherUser reader(kReader, [&] {
    close(report[0]);
    for (;;) {
      DIR* dir = opendir(destination.c_str());
      if (!dir) continue;
      while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        bool temporary = name.rfind(".kiv-restore-", 0) == 0;
        bool privateOne = temporary || name == "private.bin" || name.rfind("more", 0) == 0;
        if (!privateOne && name != "public.txt") continue;
        if (temporary) (void)!write(report[1], "T", 1);
        int fd = open((destination + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        bool publicOne = name == "public.txt";
        if (temporary) {
          // Only a temporary file that holds the whole public file is the
          // public one; anything else it opened is private.
          std::string bytes;
          char chunk[4096];
          for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
          publicOne = bytes == publicBytes;
        }
        (void)!write(report[1], publicOne ? "P" : "X", 1);
        close(fd);
      }
      closedir(dir);
    }
  });
  close(report[1]);
  RetrieverRun run = bundle_.run(script(writeRecord(r, destination, 0, 0)));
  usleep(200000);  // time for the reader to meet the finished files
  reader.stop();
  std::string seen;
  char buf[4096];
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  close(report[0]);

  ASSERT_NE(run.first(5), nullptr) << run.describe();
  EXPECT_EQ(run.first(4), nullptr) << run.describe();
  EXPECT_EQ(seen.find('X'), std::string::npos) << "another user opened a private file";
  EXPECT_NE(seen.find('T'), std::string::npos) << "the reader never saw a temporary file";
  EXPECT_NE(seen.find('P'), std::string::npos) << "the reader never opened the public file";
  EXPECT_TRUE(readAll(destination + "/private.bin") == readAll(src + "/private.bin"));
  struct stat st {};
  ASSERT_EQ(lstat((destination + "/private.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A plain user restores a folder tree whose folders are recorded read-only
// (0555): every file inside them is restored, and the folders end with their
// recorded mode.
TEST_F(RetrieverSafety, ReadOnlyFolderIsRestoredWholeByAPlainUser) {
  std::string src = source("readonly");
  fs::create_directories(src + "/ro/inner");
  writeFile(src + "/top.txt", 100, 1, 0644);
  for (int f = 0; f < 12; ++f) writeFile(src + "/ro/f" + std::to_string(f), 20000 + f, 30 + f, 0644);
  for (int f = 0; f < 5; ++f) writeFile(src + "/ro/inner/g" + std::to_string(f), 5000 + f, 50 + f, 0444);
  chmod((src + "/ro/inner").c_str(), 0555);
  chmod((src + "/ro").c_str(), 0555);
  fixturebuilder::Result r = backUp(src, 2, kCompressionTypeLZ4);
  ASSERT_TRUE(r.commitBlobKey);
  chownTree(home_, kPlainUser, kPlainUser);
  chmod(root_.c_str(), 0755);
  const std::string parent = root_ + "/users-folder";
  fs::create_directories(parent);
  chown(parent.c_str(), kPlainUser, kPlainUser);
  const std::string destination = parent + "/Documents";
  // The owner setting gives every restored item the user's ids, so every
  // owner change is the user's own and the recorded modes are applied.
  RetrieverScript s = script(writeRecord(r, destination, kPlainUser, kPlainUser, true));
  s.wrapper = {"setpriv", "--reuid=" + std::to_string(kPlainUser), "--regid=" + std::to_string(kPlainUser),
               "--clear-groups"};
  RetrieverRun run = bundle_.run(s);

  ASSERT_NE(run.first(5), nullptr) << run.describe();
  EXPECT_EQ(run.first(4), nullptr) << run.describe();
  for (const char* file : {"/top.txt", "/ro/f0", "/ro/f11", "/ro/inner/g0", "/ro/inner/g4"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(readAll(destination + file) == readAll(src + file));
  }
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(destination)) files += e.is_regular_file();
  EXPECT_EQ(files, 18u);
  for (const char* folder : {"/ro", "/ro/inner"}) {
    struct stat st {};
    ASSERT_EQ(lstat((destination + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << folder;
    EXPECT_EQ(st.st_uid, kPlainUser) << folder;
  }
  EXPECT_TRUE(endtoend::temporaryFilesBelow(root_).empty());
}

// The parent closes its pipes (or vanishes) while workers are writing
// files, at a different message each time: retriever ends with status 1,
// never with a signal, and leaves no temporary file.
TEST_F(RetrieverSafety, ParentClosingItsPipesMidRestoreEndsWithStatus1AndNoTemporaryFile) {
  std::string src = source("pipes");
  fs::create_directories(src + "/sub");
  for (int f = 0; f < 10; ++f) writeFile(src + "/f" + std::to_string(f), 1500000 + f, 60 + f, 0644);
  for (int f = 0; f < 4; ++f) writeFile(src + "/sub/g" + std::to_string(f), 1200000 + f, 80 + f, 0644);
  fixturebuilder::Result r = backUp(src, 3, kCompressionTypeGzip);
  ASSERT_TRUE(r.commitBlobKey);

  for (int i = 0; i < 20; ++i) {
    const std::string where = root_ + "/pipes-" + std::to_string(i);
    RetrieverScript s = script(writeRecord(r, where + "/Documents", 0, 0));
    // Messages 1 to 5 are set-up (status texts, the total); from about the
    // 6th on the workers report their chunks.
    const int at = 6 + i % 7;
    switch (i % 3) {
      case 0: s.closeStdinAt = at; break;
      case 1: s.closeStdoutAfter = at; break;
      case 2: s.vanishAt = at; break;
    }
    SCOPED_TRACE("run " + std::to_string(i) + ", variant " + std::to_string(i % 3) + " at message " +
                 std::to_string(at));
    RetrieverRun run = bundle_.run(s);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitStatus, 1) << run.describe();
    EXPECT_EQ(endtoend::temporaryFilesBelow(where), std::vector<std::string>{}) << run.describe();
  }
}

// Four files whose records give 10 bytes each share one stored chunk of half
// a megabyte that inflates to 512 MiB of zeros. Each fails alone, without
// ever holding more than its record allows, and the restore ends.
TEST_F(RetrieverSafety, SmallGzipBombNeedsNoMoreMemoryThanTheRecordsAllow) {
  std::string src = source("bomb");
  writeFile(src + "/normal.txt", 100, 1, 0644);
  fixturebuilder::Result r = backUp(src, 1, kCompressionTypeGzip);
  ASSERT_TRUE(r.commitBlobKey);
  {
    // The hostile records, written by the repository's writer side.
    fixturebuilder::detail::ScopedHome scopedHome(home_);
    Error error;
    std::unique_ptr<Repo> repo = Repo::create(r.bucket, nullptr, nullptr, nullptr, &error);
    ASSERT_TRUE(repo) << error.description();
    repo->setClock(std::make_shared<fixturebuilder::detail::NoWaitClock>());
    std::optional<Data> stored = repo->encryptV1Data(gzipOfZeros(512u << 20), &error);
    ASSERT_TRUE(stored) << error.description();
    ASSERT_LT(stored->size(), 1u << 20);
    std::optional<BlobKey> bomb = repo->blobKeyForV1Data(*stored, kCompressionTypeGzip, &error);
    bool uploaded = false;
    ASSERT_TRUE(bomb && repo->putBlobKeyV1CompressedEncryptedData(*bomb, *stored, &uploaded, nullptr, &error))
        << error.description();
    TreeBuilder builder;
    for (int i = 0; i < 4; ++i) {
      builder.addNode("bomb-" + std::to_string(i),
                      std::make_shared<Node>(std::vector<BlobKey>{*bomb}, 10, std::nullopt, 0, std::nullopt, 0, 0,
                                             0100644, 1600000000, 0, 0, 1, 100 + i, 1, 0, 0, 0, 1, 4096, 0, 0,
                                             std::nullopt, std::nullopt, 0, 0, false));
    }
    builder.setOwner(0, 0).setMode(040755).setModificationTime(1600000000, 0).setDeviceAndInode(1, 99);
    std::shared_ptr<Tree> tree = builder.build();
    std::optional<BlobKey> treeKey = repo->putTree(tree.get(), &error);
    ASSERT_TRUE(treeKey) << error.description();
    Commit commit(std::string("tester"), std::string("bomb"), r.commitBlobKey, *treeKey,
                  std::string("file://computer/bomb"), Date::now(), std::vector<CommitFailedFile>(), false, true,
                  r.bucket->toXMLData(), std::string(fixturebuilder::kProgramVersion));
    std::optional<BlobKey> commitKey = repo->putCommit(commit, &error);
    ASSERT_TRUE(commitKey && repo->setHeadBlobKey(*commitKey, false, &error)) << error.description();
    r.commitBlobKey = commitKey;
    r.treeBlobKey = treeKey;
    repo.reset();
    ItemsDB::sharedItemsDB().destroyForTargetUUID(r.targetUUID, nullptr);
    std::error_code ec;
    fs::remove_all(UserLibrary::kivCachePath() + "/" + r.targetUUID, ec);
  }
  const std::string destination = root_ + "/bombed/Documents";
  RetrieverRun run = bundle_.run(script(writeRecord(r, destination, 0, 0)));
  EXPECT_THAT(run.peakResidentKiB, Optional(Lt(200 * 1024)));  // KiB

  ASSERT_NE(run.first(5), nullptr) << run.describe();
  std::vector<std::string> failures;
  for (const auto& m : run.messages) {
    if (m.type == 4) failures.push_back(m.text());
  }
  ASSERT_EQ(failures.size(), 4u) << run.describe();
  for (const std::string& text : failures) {
    EXPECT_EQ(text.rfind("the backup holds more than the 10 bytes recorded for " + destination + "/bomb-", 0), 0u)
        << text;
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(destination + "/bomb-" + std::to_string(i)));
  EXPECT_TRUE(endtoend::temporaryFilesBelow(root_).empty());
}
