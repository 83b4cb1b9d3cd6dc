/*
 * Walks a list of packs and yields their objects one by one as index entries, worked out from the
 * pack data itself. nextPackIndexEntry calls openNextPack when no pack is open; that fetches the
 * pack, checks its header and sets bis_, which is cleared again after the pack's last object.
 * While bis_ is set, the current pack id, object count and object index belong to it.
 */
#include "repo/S3PIEInputStream.h"

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/Log.h"
#include "repo/Depot.h"
#include "repo/PackFormat.h"
#include "repo/StorageType.h"

const char* S3PIEInputStream::errorDomain() { return "PackErrorDomain"; }

S3PIEInputStream::S3PIEInputStream(Depot& depot, std::vector<PackId> packIds)
    : depot_(depot), packIds_(std::move(packIds)) {}

bool S3PIEInputStream::openNextPack(Error* error) {
  const PackId& packId = packIds_[packIdsIndex_++];
  VTLogDebug("reading pack data for %@", packId);
  std::optional<Data> packData = depot_.packDataForPackId(packId, kStorageTypeS3, false, error);
  if (!packData) return false;
  auto bis = std::make_unique<BufferedInputStream>(
      std::make_shared<DataInputStream>(std::move(*packData), packId.description()));
  uint32_t magic = 0;
  uint32_t version = 0;
  if (!IntegerIO::readUInt32(&magic, *bis, error)) return false;
  if (magic != PackFormat::kPackMagic) {
    setError(error, Error(errorDomain(), -1, "invalid pack signature"));
    return false;
  }
  if (!IntegerIO::readUInt32(&version, *bis, error)) return false;
  if (version != PackFormat::kPackVersion) {
    setError(error, Error(errorDomain(), -1, "invalid pack version"));
    return false;
  }
  VTLogDebug("reading object count from pack");
  uint32_t count = 0;
  if (!IntegerIO::readUInt32(&count, *bis, error)) return false;
  // A first word of 0 means the count is in the next word: the words 0 and 5 give 5 objects.
  if (count == 0) {
    VTLogDebug("%@ has a 64-bit object count", packId);
    if (!IntegerIO::readUInt32(&count, *bis, error)) return false;
  } else {
    VTLogDebug("%@ has a 32-bit object count", packId);
  }
  VTLogDebug("object count for %@: %qu", packId, static_cast<uint64_t>(count));
  // Success with bis_ still unset makes the loop in nextPackIndexEntry go on to the next pack.
  if (count == 0) {
    VTLogWarn("unexpected object count of 0 for %@", packId);
    return true;
  }
  currentPackId_ = packId;
  bis_ = std::move(bis);
  objectCount_ = count;
  objectIndex_ = 0;
  return true;
}

bool S3PIEInputStream::nextPackIndexEntry(std::optional<PackIndexEntry>* entry,
                                          std::optional<Data>* data, Error* error) {
  if (entry) entry->reset();
  if (data) data->reset();
  while (!bis_) {
    // True with both results empty is how the end of the last pack is told; false is an error.
    if (packIdsIndex_ >= packIds_.size()) return true;
    if (!openNextPack(error)) return false;
  }
  // Taken before the two strings and the length are read, so the entry's offset is where its
  // header starts, not its bytes.
  const uint64_t offset = bis_->bytesReceived();
  VTLogDebug("reading entry %qu from pack %@ at offset %qu", objectIndex_, *currentPackId_, offset);
  std::optional<std::string> mimeType;
  std::optional<std::string> downloadName;
  uint64_t length = 0;
  Data bytes;
  Error readError;
  if (!StringIO::read(&mimeType, *bis_, &readError) ||
      !StringIO::read(&downloadName, *bis_, &readError) ||
      !IntegerIO::readUInt64(&length, *bis_, &readError) ||
      (length > 0 && !bis_->readExactly(length, bytes, &readError))) {
    VTLogError("error reading entry from pack %@ at offset %qu: %@", *currentPackId_, offset, readError);
    setError(error, std::move(readError));
    return false;
  }
  PackIndexEntry found(*currentPackId_, offset, length, SHA1Hash::hashData(bytes));
  // The entry has to be built before this, which drops the pack id it uses.
  if (++objectIndex_ >= objectCount_) {
    bis_.reset();
    currentPackId_.reset();
  }
  if (entry) *entry = std::move(found);
  if (data) *data = std::move(bytes);
  return true;
}
