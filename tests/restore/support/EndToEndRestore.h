#pragma once
// What the end-to-end restore tests share: the source tree they back up, the
// parameter record of a backup made by the fixture builder, and the checks
// of retriever's run against the source.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "repo/Bucket.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace endtoend {

// `size` bytes of a pseudo-random sequence chosen by `seed`; with
// `markEvery`, every markEvery-th byte (the first included) is `mark`
// instead, so that the file compresses in part.
void writeSeededFile(const std::string& path, size_t size, unsigned seed, size_t markEvery = 0, char mark = 0);
// The paths below `root` named like a restore's temporary files
// (".kiv-restore-..."), at any depth.
std::vector<std::string> temporaryFilesBelow(const std::string& root);
// Sets both times of `path` (of a link itself, not of what it names).
void setTimes(const std::string& path, time_t sec, long nsec);

// The folder the service tests back up: "empty", "small.txt" (300 bytes,
// mode 0640), "2023/big.raw" (`bigSize` bytes), "2023/summer/<oddName>"
// (70000 bytes; the name tests the service's escaping), `numbered` small
// files "2023/n<i>", and the link "2023/link" to "../small.txt".
struct PhotosTree {
  size_t bigSize = 3 * 1024 * 1024 + 3;
  std::string oddName = "a b+c&d.jpg";
  int numbered = 0;
};
void writePhotosTree(const std::string& source, const PhotosTree& tree);

// Writes the user defaults of `home` with "HTTPTimeoutSeconds" set to
// `seconds`: hostile servers' runs stay short with a short time-out.
void writeHTTPTimeout(const std::string& home, int seconds);

// The bucket record of the backup `r` of `source`, as the application hands
// it to retriever: the target made afresh from the backup's endpoint.
std::shared_ptr<Bucket> bucketForFixture(const fixturebuilder::Result& r, const std::string& source,
                                         int32_t signatureVersion = 4);

// The record that restores `r`'s whole tree into `destination` as the
// calling user, at `logLevel`.
RetrieverParamSet paramSetForFixture(std::shared_ptr<Bucket> bucket, const fixturebuilder::Result& r,
                                     const std::string& destination, uint32_t logLevel);

// Writes the record to `path` (a failure is a test failure); whether it
// could be written.
bool writeRecord(const RetrieverParamSet& paramSet, const std::string& path);

// scripts/compare_trees.py of the two folders (owners only for root): its
// exit status, 0 when they are equal.
int compareTrees(const std::string& source, const std::string& destination);

// The run ended with retriever's "done" message, no error message and exit
// status 0, and `destination` equals `source`. Stops at a missing "done"
// (use ASSERT_NO_FATAL_FAILURE to stop the caller too).
void expectRestored(const RetrieverRun& run, const std::string& source, const std::string& destination);

}  // namespace endtoend
