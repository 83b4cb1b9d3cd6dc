#pragma once
// Compacts the poorly used packs of a pack set (storage type 1): a pack
// whose objects still needed by some commit of the backup set make up less
// than 40 % of its bytes is rewritten, at most 20 packs per run and none
// when the set has fewer than 2 packs. The needed objects of the selected
// packs are copied into new packs, then the old packs are deleted.
//
// An object is known by the SHA-1 its pack's index gives for its record's
// offset: only with encryption version 1 is that the SHA-1 of the stored
// bytes. No pack is deleted unless every needed object its index lists has
// been written to a new pack; any failure before the deletions leaves
// every old pack in place.
//
// The needed SHA-1s (every object reachable from any commit of the chain
// from the head) are collected once, when the rewriter is made. The Repo
// and the Depot are not owned and must outlive the rewriter. Single
// threaded; no lock of its own.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keelson/shared/Error.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class Depot;
class Repo;

class S3PackSetRewriter {
 public:
  static constexpr double kMinimumUtilization = 0.4;
  static constexpr size_t kMaxPacksPerRun = 20;

  // Collects the needed SHA-1s; null with the error when a commit or tree
  // cannot be read.
  static std::unique_ptr<S3PackSetRewriter> create(Repo& repo, Depot& depot, Error* error);
  S3PackSetRewriter(const S3PackSetRewriter&) = delete;
  S3PackSetRewriter& operator=(const S3PackSetRewriter&) = delete;

  // Compacts one pack set; true when there was nothing to do.
  bool rewritePackSetWithName(const std::string& packSetName, Error* error);

  const std::unordered_set<std::string>& neededSHA1s() const { return neededSHA1s_; }

 private:
  S3PackSetRewriter(Repo& repo, Depot& depot) : repo_(repo), depot_(depot) {}

  bool loadNeededSHA1s(Error* error);
  bool doRewritePackSetWithName(const std::string& packSetName, Error* error);
  // Used bytes over all bytes of the pack's index entries (1.0 for none);
  // a needed object counts only in the first pack found holding it
  // (`counted` remembers them). The entries are handed out too.
  std::optional<double> utilizationOfPackId(const PackId& packId, std::unordered_set<std::string>& counted,
                                            std::vector<PackIndexEntry>* entries, Error* error);
  bool rewritePackIds(const std::vector<PackId>& packIds,
                      const std::map<std::string, std::vector<PackIndexEntry>>& entriesByPackSHA1,
                      Error* error);
  bool deletePackIds(const std::vector<PackId>& packIds, Error* error);

  Repo& repo_;
  Depot& depot_;
  std::unordered_set<std::string> neededSHA1s_;
};
