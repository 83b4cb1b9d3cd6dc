/*
 * Collects objects in one growing buffer and turns them into a pack and a matching index.
 * addData() records where each object's bytes start, and the lookups and commit() slice the shared
 * buffer by those positions. commit() walks the sorted map twice: first to check the ids and count
 * them by leading byte, then to write pack records and index entries side by side. Nothing reaches
 * the Depot until both files are complete in memory.
 */
#include "repo/PackBuilder.h"

#include <algorithm>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "repo/Depot.h"
#include "repo/PackFormat.h"

namespace {

// Hashes everything in the buffer so far and appends the 20 raw bytes, so it must be the last
// write to a file's data.
void appendRawSHA1(Data& data) {
  std::optional<Data> raw = hexStringToData(SHA1Hash::hashData(data), nullptr);
  data.insert(data.end(), raw->begin(), raw->end());
}

}  // namespace

const char* PackBuilder::errorDomain() { return "PackBuilderErrorDomain"; }

PackBuilder::PackBuilder(Depot& depot, uint32_t storageType, std::string packSetName, Data& buffer,
                         bool cachePackFilesToDisk)
    : depot_(depot),
      storageType_(storageType),
      packSetName_(std::move(packSetName)),
      cachePackFilesToDisk_(cachePackFilesToDisk),
      buffer_(buffer) {
  // Entry offsets count from the start of the buffer, so bytes left by an earlier builder must not
  // remain.
  buffer_.clear();
}

PackBuilder::~PackBuilder() {
  if (!buffer_.empty() && modified_) {
    VTLogError("PackBuilder was modified but not committed! contains %ld entries",
               static_cast<long>(entriesBySHA1_.size()));
  }
}

void PackBuilder::addData(const Data& data, const std::string& sha1) {
  if (entriesBySHA1_.count(sha1)) return;
  // The offset is the buffer size before the append: after a 100-byte object, the next one gets
  // offset 100.
  entriesBySHA1_.emplace(sha1, PackBuilderEntry(buffer_.size(), data.size()));
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  modified_ = true;
  VTLogDebug("added blob for sha1 %@ to pack builder", sha1);
}

// The bytes stay because cutting them out would shift the offsets of the objects added later.
void PackBuilder::removeDataForSHA1(const std::string& sha1) { entriesBySHA1_.erase(sha1); }

bool PackBuilder::containsObjectForSHA1(const std::string& sha1) const {
  return entriesBySHA1_.count(sha1) != 0;
}

std::optional<Data> PackBuilder::dataForSHA1(const std::string& sha1, Error* error) const {
  auto it = entriesBySHA1_.find(sha1);
  if (it == entriesBySHA1_.end()) {
    setError(error, Error::make(errorDomain(), kErrorNotFound, "object not found for %@ in pack builder", sha1));
    return std::nullopt;
  }
  auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(it->second.offset());
  return Data(begin, begin + static_cast<std::ptrdiff_t>(it->second.length()));
}

std::vector<std::string> PackBuilder::sha1s() const {
  std::vector<std::string> result;
  result.reserve(entriesBySHA1_.size());
  for (const auto& entry : entriesBySHA1_) result.push_back(entry.first);
  return result;
}

std::optional<PackId> PackBuilder::commit(Error* error) {
  // The map keeps its SHA-1 texts in ascending order.
  std::vector<Data> sha1Bytes;
  sha1Bytes.reserve(entriesBySHA1_.size());
  uint32_t fanout[PackFormat::kFanoutEntries] = {};
  for (const auto& entry : entriesBySHA1_) {
    std::optional<Data> bytes = hexStringToData(entry.first, error);
    // A bad id ends the commit here, before anything has been stored.
    if (!bytes) return std::nullopt;
    if (bytes->size() != PackFormat::kSHA1Length) {
      setError(error, Error::make(errorDomain(), -1, "invalid SHA1 '%@' (must be 20 bytes)", entry.first));
      return std::nullopt;
    }
    fanout[(*bytes)[0]]++;
    sha1Bytes.push_back(std::move(*bytes));
  }
  // Running totals turn the counts per first byte into the fan-out: ids starting with 00, 02 and
  // 02 give 1, 0, 2 and then 1, 1, 3, with 3 repeated up to entry 255.
  for (size_t i = 1; i < PackFormat::kFanoutEntries; ++i) fanout[i] += fanout[i - 1];

  Data index;
  IntegerIO::writeUInt32(PackFormat::kIndexMagic, index);
  IntegerIO::writeUInt32(PackFormat::kIndexVersion, index);
  for (uint32_t count : fanout) IntegerIO::writeUInt32(count, index);
  Data pack;
  IntegerIO::writeUInt32(PackFormat::kPackMagic, pack);
  IntegerIO::writeUInt32(PackFormat::kPackVersion, pack);
  IntegerIO::writeUInt64(entriesBySHA1_.size(), pack);

  size_t i = 0;
  for (const auto& [sha1, entry] : entriesBySHA1_) {
    // Taken before the record is appended, so it points at the record's first string, not at the
    // object bytes. With lengths 100 and 50 the offsets are 16 and 126 (16 + 10 + 100).
    IntegerIO::writeUInt64(pack.size(), index);
    IntegerIO::writeUInt64(entry.length(), index);
    index.insert(index.end(), sha1Bytes[i].begin(), sha1Bytes[i].end());
    IntegerIO::writeUInt32(0, index);
    StringIO::write(std::nullopt, pack);
    StringIO::write(std::nullopt, pack);
    IntegerIO::writeUInt64(entry.length(), pack);
    auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(entry.offset());
    pack.insert(pack.end(), begin, begin + static_cast<std::ptrdiff_t>(entry.length()));
    ++i;
  }
  appendRawSHA1(index);
  appendRawSHA1(pack);

  // Computed after the trailer was appended, because the pack's name covers the whole file.
  PackId packId(packSetName_, SHA1Hash::hashData(pack));
  if (!depot_.putPackData(pack, packId, storageType_, cachePackFilesToDisk_, error)) return std::nullopt;
  if (!depot_.putIndexData(index, packId, error)) return std::nullopt;
  const size_t count = entriesBySHA1_.size();
  VTLogInfo("wrote %ld entr%@ to pack %@", static_cast<long>(count), count == 1 ? "y" : "ies", packId);
  // Reached only when both files were stored; an earlier return leaves the flag set.
  modified_ = false;
  return packId;
}
