#pragma once
// Gathers stored objects in memory and writes them as one pack file and its
// index (layouts in PackFormat.h) through the Depot: the pack first, then
// its index, so an index never names a pack that is not there.
//
// The objects lie back to back in a byte buffer that the owner (the pack
// set) hands in and reuses for every builder; the builder empties it first.
// A builder lives for one pack: it becomes modified with the first object
// added and is committed once. A failed commit leaves it modified with its
// objects, so the owner's next commit writes them again. Releasing a builder
// that holds bytes and is still modified logs an error.
//
// Ownership: the Depot and the buffer are not owned; both must outlive the
// builder. Not thread-safe: a builder is used under its pack set's lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/PackBuilderEntry.h"
#include "repo/PackId.h"

class Depot;

class PackBuilder {
 public:
  // "PackBuilderErrorDomain"
  static const char* errorDomain();

  PackBuilder(Depot& depot, uint32_t storageType, std::string packSetName, Data& buffer,
              bool cachePackFilesToDisk);
  ~PackBuilder();
  PackBuilder(const PackBuilder&) = delete;
  PackBuilder& operator=(const PackBuilder&) = delete;

  // Appends the bytes under the SHA-1; a SHA-1 already held keeps its bytes.
  void addData(const Data& data, const std::string& sha1);
  // Forgets the object; its bytes stay in the buffer (size() keeps them).
  void removeDataForSHA1(const std::string& sha1);
  bool containsObjectForSHA1(const std::string& sha1) const;
  // A copy of the object's bytes; -2 "object not found for %@ in pack
  // builder" when it is not held.
  std::optional<Data> dataForSHA1(const std::string& sha1, Error* error) const;
  uint64_t size() const { return buffer_.size(); }
  std::vector<std::string> sha1s() const;
  bool isModified() const { return modified_; }

  // Writes the pack and its index; the new pack's id, or nothing with the
  // error (a SHA-1 that is not hex text, or the Depot's transfer error).
  std::optional<PackId> commit(Error* error);

 private:
  Depot& depot_;
  const uint32_t storageType_;
  const std::string packSetName_;
  const bool cachePackFilesToDisk_;
  Data& buffer_;
  std::map<std::string, PackBuilderEntry> entriesBySHA1_;
  bool modified_ = false;
};
