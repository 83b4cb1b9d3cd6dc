/*
 * Makes reproducible source trees, turns a fixture builder's result into the parameter record that
 * retriever reads, and checks a finished run against the source. A test typically writes a tree,
 * passes the builder's result through bucketForFixture() and paramSetForFixture(), stores the
 * record with writeRecord(), and hands the run to expectRestored(). The functions keep no state
 * between calls; what they share is the files on disk.
 */
#include "restore/support/EndToEndRestore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/targets/Target.h"

namespace fs = std::filesystem;

namespace endtoend {

std::vector<std::string> temporaryFilesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep a missing root from throwing: the loop does not start and the
  // list is empty. An error on the way ends the walk with the paths found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(".kiv-restore-", 0) == 0) out.push_back(it->path());
  }
  return out;
}

void writeSeededFile(const std::string& path, size_t size, unsigned seed, size_t markEvery, char mark) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes in each run. The
    // sequence also advances at marked positions, so the bytes between marks equal those of an
    // unmarked file.
    x = x * 1103515245u + 12345u;
    // With markEvery 4 the indexes 0, 4 and 8 hold the mark; 0 turns marking off and must be
    // tested first, as it cannot be a divisor. The shift skips the low bits, which repeat after
    // short periods in this kind of generator.
    bytes[i] = markEvery != 0 && i % markEvery == 0 ? mark : static_cast<char>(x >> 16);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

void setTimes(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void writeHTTPTimeout(const std::string& home, int seconds) {
  std::filesystem::create_directories(home + "/Library/Kiv/config");
  std::ofstream(home + "/Library/Kiv/config/user_defaults.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>HTTPTimeoutSeconds</key><integer>"
      << seconds << "</integer></dict></plist>\n";
}

void writePhotosTree(const std::string& source, const PhotosTree& tree) {
  fs::create_directories(source + "/2023/summer");
  writeSeededFile(source + "/empty", 0, 1);
  writeSeededFile(source + "/small.txt", 300, 2);
  writeSeededFile(source + "/2023/big.raw", tree.bigSize, 3);
  writeSeededFile(source + "/2023/summer/" + tree.oddName, 70000, 4);
  for (int i = 0; i < tree.numbered; ++i) {
    // Both size and seed depend on i: n0 has 5000 bytes from seed 10, n1 has 5001 from seed 11. No
    // two numbered files are alike.
    writeSeededFile(source + "/2023/n" + std::to_string(i), 5000 + i, 10 + i);
  }
  symlink("../small.txt", (source + "/2023/link").c_str());
  // The mode is set after creation because the one a new file gets depends on the umask.
  chmod((source + "/small.txt").c_str(), 0640);
}

std::shared_ptr<Bucket> bucketForFixture(const fixturebuilder::Result& r, const std::string& source,
                                         int32_t signatureVersion) {
  auto target = Target::create(r.targetUUID, *URL::create(r.endpoint), TargetSchedule::withDefaults(), false, 0, 0,
                               false, std::nullopt, false, std::nullopt, false, signatureVersion);
  return std::make_shared<Bucket>(target, r.bucketUUID, r.bucketName, r.computerUUID, source, std::nullopt,
                                  r.storageType);
}

RetrieverParamSet paramSetForFixture(std::shared_ptr<Bucket> bucket, const fixturebuilder::Result& r,
                                     const std::string& destination, uint32_t logLevel) {
  // Both keys are dereferenced, so the result must hold a commit key and a tree key.
  return RetrieverParamSet(std::move(bucket), *r.commitBlobKey, r.rootItemName, r.treeVersion, *r.treeBlobKey,
                           std::nullopt, getuid(), getgid(), false, destination, logLevel);
}

bool writeRecord(const RetrieverParamSet& paramSet, const std::string& path) {
  Data bytes;
  BufferedOutputStream bos(&bytes);
  Error error;
  // The flush belongs to the write: until it succeeds, bytes may still sit in the stream's buffer
  // and not in the vector. It is not tried after a failed write.
  const bool written = paramSet.writeTo(bos, &error) && bos.flush(&error);
  EXPECT_TRUE(written) << error.description();
  if (!written) return false;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return true;
}

int compareTrees(const std::string& source, const std::string& destination) {
  // The quotes keep spaces and characters such as & in a path from the shell. Without root the
  // restored files cannot be given other owners, so owners are left out of the comparison.
  const std::string cmd = std::string("python3 ") + KIV_SOURCE_DIR + "/scripts/compare_trees.py '" + source + "' '" +
                          destination + "'" + (getuid() == 0 ? "" : " --no-owner");
  return std::system(cmd.c_str());
}

void expectRestored(const RetrieverRun& run, const std::string& source, const std::string& destination) {
  // A run without this message did not finish, so the fatal check returns here and the trees are
  // not compared.
  ASSERT_NE(run.first(5), nullptr) << run.describe() << run.stderrText;
  EXPECT_EQ(run.first(4), nullptr) << run.describe();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(compareTrees(source, destination), 0) << run.describe();
}

}  // namespace endtoend
