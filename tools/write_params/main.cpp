// Writes a retriever parameter record to a file, as the desktop application
// would send it on retriever's standard input.
//
//   kiv_write_params --out FILE --target-uuid U --endpoint URL
//       --bucket-uuid U --computer-uuid U [--bucket-name N]
//       --commit SHA1 --tree SHA1 [--tree-version V] [--tree-compression C]
//       --destination PATH [--node NAME] [--root-name N]
//       [--uid N --gid N] [--use-target-ids] [--log-level L]
//       [--commit-stretched 0|1] [--tree-stretched 0|1]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/platform/ProgramName.h"
#include "keelson/targets/Target.h"
#include "repo/Bucket.h"
#include "restore/lib/RetrieverParamSet.h"

// Turns the command line into one map of option texts, builds the target, bucket and blob keys
// from it, and serializes them as a RetrieverParamSet into the --out file. Exit code 2 means the
// arguments were unusable, 1 that serializing or writing the record failed.
int main(int argc, char** argv) {
  ProgramName::set("kiv_write_params");
  // Defaults are seeded before parsing, so a given option overwrites its entry and the last of
  // several repeats wins. The user and group IDs default to those of the process running the tool.
  std::map<std::string, std::string> opt = {{"--bucket-name", "Backup"}, {"--tree-version", "22"},
                                            {"--tree-compression", "2"}, {"--root-name", ""},
                                            {"--uid", std::to_string(getuid())},
                                            {"--gid", std::to_string(getgid())}, {"--log-level", "3"},
                                            {"--commit-stretched", "1"}, {"--tree-stretched", "1"}};
  bool useTargetIDs = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Tested before the value branch because this flag takes no value; otherwise it would swallow
    // the next argument.
    if (a == "--use-target-ids") {
      useTargetIDs = true;
    } else if (i + 1 < argc) {
      opt[a] = argv[++i];
    } else {
      fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    }
  }
  // Only options without a seeded default are listed. The check must come before the lookups
  // below, since operator[] on a missing name would insert an empty string.
  for (const char* required : {"--out", "--target-uuid", "--endpoint", "--bucket-uuid", "--computer-uuid",
                               "--commit", "--tree", "--destination"}) {
    if (!opt.count(required)) {
      fprintf(stderr, "%s is required\n", required);
      return 2;
    }
  }
  auto endpoint = URL::create(opt["--endpoint"]);
  if (!endpoint) {
    fprintf(stderr, "not a URL: %s\n", opt["--endpoint"].c_str());
    return 2;
  }
  auto target = Target::create(opt["--target-uuid"], *endpoint, TargetSchedule::withDefaults(), false, 0, 0,
                               false, std::nullopt, false, std::nullopt, false, 4);
  // An empty root name, the default, falls back to the bucket name: with neither option given,
  // both are "Backup".
  std::string rootName = opt["--root-name"].empty() ? opt["--bucket-name"] : opt["--root-name"];
  auto bucket = std::make_shared<Bucket>(target, opt["--bucket-uuid"], opt["--bucket-name"],
                                         opt["--computer-uuid"], "/", std::nullopt, 1);
  int32_t compression = std::atoi(opt["--tree-compression"].c_str());
  Error error;
  // The commit key gets a fixed compression of 0, while the tree key takes --tree-compression.
  // Only the exact text "1" turns stretching on.
  auto commitKey = BlobKey::createWithSHA1(opt["--commit"], 1, opt["--commit-stretched"] == "1", 0, &error);
  auto treeKey = BlobKey::createWithSHA1(opt["--tree"], 1, opt["--tree-stretched"] == "1", compression, &error);
  if (!commitKey || !treeKey) {
    fprintf(stderr, "%s\n", error.description().c_str());
    return 2;
  }
  std::optional<std::string> node;
  // count() keeps an absent --node as nullopt, distinct from one given as an empty string.
  if (opt.count("--node")) node = opt["--node"];
  RetrieverParamSet ps(bucket, *commitKey, rootName, std::atoi(opt["--tree-version"].c_str()), *treeKey, node,
                       static_cast<uint32_t>(std::stoul(opt["--uid"])), static_cast<uint32_t>(std::stoul(opt["--gid"])),
                       useTargetIDs, opt["--destination"], static_cast<uint32_t>(std::atoi(opt["--log-level"].c_str())));
  // The record is completed in memory first, so a serializing error leaves an existing --out file
  // untouched. The flush has to precede reading bytes, as the stream may still hold buffered data.
  Data bytes;
  BufferedOutputStream bos(&bytes);
  if (!ps.writeTo(bos, &error) || !bos.flush(&error)) {
    fprintf(stderr, "%s\n", error.description().c_str());
    return 1;
  }
  std::ofstream out(opt["--out"], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
