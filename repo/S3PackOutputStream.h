#pragma once
// Writes the objects that a pack-set compaction copies into new packs of
// one pack set (storage type 1, no local copy): each object once, a pack
// committed whenever its builder holds more than 5,000,000 bytes, and the
// last one by commitMutablePack(). The new packs are not entered in the
// pack-set cache; its next load finds them.
//
// The Depot is not owned and must outlive the stream. One thread at a time.
#include <memory>
#include <string>
#include <unordered_set>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/PackBuilder.h"
#include "repo/PackId.h"

class Depot;

class S3PackOutputStream {
 public:
  S3PackOutputStream(Depot& depot, std::string packSetName);
  S3PackOutputStream(const S3PackOutputStream&) = delete;
  S3PackOutputStream& operator=(const S3PackOutputStream&) = delete;

  // Adds the stored bytes under the SHA-1; a SHA-1 written before succeeds
  // without writing. A full pack is committed at once (its failure fails).
  bool writeData(const Data& data, const std::string& sha1, Error* error);
  // Commits the pack being filled, if it holds anything new.
  bool commitMutablePack(Error* error);

  const std::unordered_set<PackId, PackIdHash>& writtenPackIds() const { return writtenPackIds_; }
  const std::unordered_set<std::string>& addedSHA1s() const { return addedSHA1s_; }

 private:
  Depot& depot_;
  const std::string packSetName_;
  Data packBuilderBuffer_;  // declared before the builder, which uses it
  std::unique_ptr<PackBuilder> packBuilder_;
  std::unordered_set<std::string> addedSHA1s_;
  std::unordered_set<PackId, PackIdHash> writtenPackIds_;
};
