/*
 * Works like a copying collector: create() gathers the SHA-1s still in use, a run measures each
 * pack's index against them, and the packs chosen pass through an input stream, a filter and an
 * output stream. The indexes read for measuring are kept, because they name the objects that the
 * input stream hands out by offset. Deletion comes last, after the new packs are committed and
 * every needed object is accounted for.
 */
#include "repo/S3PackSetRewriter.h"

#include <algorithm>

#include "keelson/shared/Log.h"
#include "repo/Depot.h"
#include "repo/PackIndex.h"
#include "repo/Repo.h"
#include "repo/S3PIEInputStream.h"
#include "repo/S3PackOutputStream.h"
#include "repo/StorageType.h"

namespace {
constexpr const char* kErrorDomain = "S3PackSetRewriterErrorDomain";

std::string packList(const std::vector<PackId>& packIds) {
  std::string text = "(";
  for (size_t i = 0; i < packIds.size(); i++) text += (i ? ", " : "") + packIds[i].description();
  return text + ")";
}
}  // namespace

std::unique_ptr<S3PackSetRewriter> S3PackSetRewriter::create(Repo& repo, Depot& depot, Error* error) {
  std::unique_ptr<S3PackSetRewriter> rewriter(new S3PackSetRewriter(repo, depot));
  if (!rewriter->loadNeededSHA1s(error)) return nullptr;
  return rewriter;
}

bool S3PackSetRewriter::loadNeededSHA1s(Error* error) {
  VTLogDebug("collecting list of needed SHA1s in pack set");
  std::optional<std::vector<BlobKey>> commitKeys = repo_.allCommitBlobKeys(error);
  if (!commitKeys) return false;
  for (const BlobKey& key : *commitKeys) {
    // A commit passed over here would make its objects look unneeded, and their packs could be
    // deleted without copying them. Any failure therefore ends the load, and create() hands out no
    // rewriter.
    if (!repo_.addSHA1sForCommitBlobKey(key, neededSHA1s_, error)) return false;
  }
  VTLogDebug("%lu packed-sha1s needed for %@", static_cast<unsigned long>(neededSHA1s_.size()), repo_);
  return true;
}

bool S3PackSetRewriter::rewritePackSetWithName(const std::string& packSetName, Error* error) {
  return doRewritePackSetWithName(packSetName, error);
}

std::optional<double> S3PackSetRewriter::utilizationOfPackId(const PackId& packId,
                                                             std::unordered_set<std::string>& counted,
                                                             std::vector<PackIndexEntry>* entries,
                                                             Error* error) {
  std::optional<Data> indexData = depot_.indexDataForPackId(packId, error);
  if (!indexData) return std::nullopt;
  std::optional<std::vector<PackIndexEntry>> read = PackIndex(packId, std::move(*indexData)).packIndexEntries(error);
  if (!read) return std::nullopt;
  uint64_t total = 0;
  uint64_t used = 0;
  for (const PackIndexEntry& entry : *read) {
    total += entry.dataLength();
    // insert() reports false for a SHA-1 already credited, so a duplicate raises the total but not
    // the used bytes. An index with 30 bytes newly credited, 20 credited earlier and 50 unneeded
    // gives 30 / 100 = 0.3, which is below the 0.4 limit.
    if (neededSHA1s_.count(entry.objectSHA1()) && counted.insert(entry.objectSHA1()).second) {
      used += entry.dataLength();
    }
  }
  *entries = std::move(*read);
  // Avoids dividing zero by zero, and 1.0 keeps such a pack from being selected.
  if (total == 0) return 1.0;
  return static_cast<double>(used) / static_cast<double>(total);
}

bool S3PackSetRewriter::doRewritePackSetWithName(const std::string& packSetName, Error* error) {
  VTLogDetail("rewriting pack set %@", packSetName);
  std::optional<std::unordered_set<PackId, PackIdHash>> listed =
      depot_.packIdsForPackSet(packSetName, kStorageTypeS3, error);
  if (!listed) return false;
  // The listing has no order of its own; by SHA-1 every run sees the same.
  std::vector<PackId> packIds(listed->begin(), listed->end());
  std::sort(packIds.begin(), packIds.end(),
            [](const PackId& a, const PackId& b) { return a.packSHA1() < b.packSHA1(); });

  // Shared by the whole loop, so of two packs holding the same object the one earlier in the
  // sorted order gets the credit.
  std::unordered_set<std::string> counted;
  std::vector<PackId> selected;
  std::map<std::string, std::vector<PackIndexEntry>> entriesByPackSHA1;
  for (const PackId& packId : packIds) {
    Error utilizationError;
    std::vector<PackIndexEntry> entries;
    std::optional<double> utilization = utilizationOfPackId(packId, counted, &entries, &utilizationError);
    if (!utilization) {
      VTLogError("error calculating utilization of %@: %@", packId, utilizationError);
      // An unreadable index does not fail the run: the pack is left alone, and nothing of it has
      // been credited in counted.
      continue;
    }
    // A pack at exactly 0.4 stays. Packs beyond the first 20 that qualify are left for another
    // run.
    if (*utilization < kMinimumUtilization && selected.size() < kMaxPacksPerRun) {
      selected.push_back(packId);
      entriesByPackSHA1[packId.packSHA1()] = std::move(entries);
    }
  }
  // The first test counts the packs listed, not those selected: one selected pack out of two is
  // still rewritten.
  if (packIds.size() < 2 || selected.empty()) return true;
  return rewritePackIds(selected, entriesByPackSHA1, error);
}

bool S3PackSetRewriter::rewritePackIds(
    const std::vector<PackId>& packIds,
    const std::map<std::string, std::vector<PackIndexEntry>>& entriesByPackSHA1, Error* error) {
  VTLogDetail("rewriting %ld packs", static_cast<long>(packIds.size()));
  // The object at each record offset, as the pack's index names it.
  std::map<std::pair<std::string, uint64_t>, const PackIndexEntry*> indexed;
  // The map points into the vectors of entriesByPackSHA1, which must stay unchanged while it is in
  // use.
  for (const auto& [packSHA1, entries] : entriesByPackSHA1) {
    for (const PackIndexEntry& entry : entries) indexed[{packSHA1, entry.offset()}] = &entry;
  }

  S3PIEInputStream input(depot_, packIds);
  // front() needs a non-empty list; the caller returns early when nothing was selected.
  S3PackOutputStream output(depot_, packIds.front().packSetName());
  uint64_t read = 0;
  uint64_t written = 0;
  for (;;) {
    std::optional<PackIndexEntry> entry;
    std::optional<Data> data;
    if (!input.nextPackIndexEntry(&entry, &data, error)) {
      VTLogError("rewritePackIds failed");
      return false;
    }
    if (!entry) break;
    read++;
    auto found = indexed.find({entry->packId().packSHA1(), entry->offset()});
    // A record that the index does not name is no object of the pack set.
    if (found == indexed.end()) continue;
    const PackIndexEntry& named = *found->second;
    // If the lengths differ, the index and the pack disagree, and copying would file the bytes
    // under a SHA-1 that may not be theirs.
    if (named.dataLength() != data->size()) {
      setError(error, Error::make(kErrorDomain, -1, "index entry %@ does not describe the record at offset %qu",
                                  named, entry->offset()));
      VTLogError("rewritePackIds failed");
      return false;
    }
    const std::string& sha1 = named.objectSHA1();
    // writeData() would also skip a duplicate, but would report success; testing here keeps
    // written a count of objects really copied.
    if (!neededSHA1s_.count(sha1) || output.addedSHA1s().count(sha1)) continue;
    if (!output.writeData(*data, sha1, error)) {
      VTLogError("rewritePackIds failed");
      return false;
    }
    written++;
  }
  // addedSHA1s() includes objects that are still only in the builder, so the check below proves
  // nothing until this commit has succeeded.
  if (!output.commitMutablePack(error)) return false;

  // Every needed object the old indexes list must now be in a new pack.
  for (const auto& [packSHA1, entries] : entriesByPackSHA1) {
    for (const PackIndexEntry& entry : entries) {
      if (neededSHA1s_.count(entry.objectSHA1()) && !output.addedSHA1s().count(entry.objectSHA1())) {
        setError(error, Error::make(kErrorDomain, -1,
                                    "needed object %@ of pack %@ was not found in the pack; no pack deleted",
                                    entry.objectSHA1(), entry.packId()));
        return false;
      }
    }
  }

  std::vector<PackId> obsolete;
  std::vector<PackId> newPacks(output.writtenPackIds().begin(), output.writtenPackIds().end());
  for (const PackId& packId : packIds) {
    // Should a new pack come out with the id of a selected one, that id now holds copied objects
    // and must survive. If no selected pack held a needed object, nothing was written and all of
    // them are obsolete.
    if (!output.writtenPackIds().count(packId)) obsolete.push_back(packId);
  }
  if (obsolete.empty()) return true;
  VTLogInfo("rewrote %lu of %lu blobs from packs %@ to packs %@", static_cast<unsigned long>(written),
            static_cast<unsigned long>(read), packList(packIds), packList(newPacks));
  VTLogDebug("deleting %lu obsolete packs", static_cast<unsigned long>(obsolete.size()));
  return deletePackIds(obsolete, error);
}

bool S3PackSetRewriter::deletePackIds(const std::vector<PackId>& packIds, Error* error) {
  for (const PackId& packId : packIds) {
    VTLogInfo("deleting obsolete pack %@", packId);
    // With the index deleted first, a failure in between leaves a pack without an index, not an
    // index naming a pack that is gone. The packs after it are not touched.
    if (!depot_.deleteIndex(packId, error)) return false;
    if (!depot_.deletePack(packId, kStorageTypeS3, error)) return false;
  }
  return true;
}
