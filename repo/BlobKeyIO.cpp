/*
 * Turns optional blob keys into fixed-order records and parses them back. Both writers emit the
 * same six fields, one into a Data, the other into a stream where it stops at the first failure; a
 * change to one has to be made in the other and in the reader. The reader lets the tree version
 * decide which fields to consume, then builds the key through BlobKey, which can still refuse it.
 */
#include "repo/BlobKeyIO.h"

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DateIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "repo/BlobKeyFormat.h"
#include "repo/StorageType.h"

void BlobKeyIO::write(const std::optional<BlobKey>& key, Data& to) {
  if (key) {
    StringIO::write(key->sha1(), to);
    BooleanIO::write(key->stretchEncryptionKey(), to);
    IntegerIO::writeUInt32(key->storageType(), to);
    StringIO::write(key->archiveId(), to);
    IntegerIO::writeUInt64(key->archiveSize(), to);
    DateIO::write(key->archiveUploadedDate(), to);
  } else {
    StringIO::write(std::nullopt, to);
    BooleanIO::write(false, to);
    IntegerIO::writeUInt32(0, to);
    StringIO::write(std::nullopt, to);
    IntegerIO::writeUInt64(0, to);
    DateIO::write(std::nullopt, to);
  }
}

bool BlobKeyIO::write(const std::optional<BlobKey>& key, BufferedOutputStream& to, Error* error) {
  if (key) {
    return StringIO::write(key->sha1(), to, error) && BooleanIO::write(key->stretchEncryptionKey(), to, error) &&
           IntegerIO::writeUInt32(key->storageType(), to, error) && StringIO::write(key->archiveId(), to, error) &&
           IntegerIO::writeUInt64(key->archiveSize(), to, error) &&
           DateIO::write(key->archiveUploadedDate(), to, error);
  }
  return StringIO::write(std::nullopt, to, error) && BooleanIO::write(false, to, error) &&
         IntegerIO::writeUInt32(0, to, error) && StringIO::write(std::nullopt, to, error) &&
         IntegerIO::writeUInt64(0, to, error) && DateIO::write(std::nullopt, to, error);
}

bool BlobKeyIO::read(std::optional<BlobKey>* key, BufferedInputStream& from, int32_t treeVersion,
                     int32_t compressionType, Error* error) {
  if (key) key->reset();
  std::optional<std::string> sha1;
  bool stretch = false;
  uint32_t storageType = kStorageTypeS3;
  std::optional<std::string> archiveId;
  uint64_t archiveSize = 0;
  std::optional<Date> uploaded;
  if (!StringIO::read(&sha1, from, error)) return false;
  if (treeVersion >= BlobKeyFormat::kFirstVersionWithStretchFlag && !BooleanIO::read(&stretch, from, error)) {
    return false;
  }
  // A version 13 record ends after the SHA-1 and a version 16 record after the flag, while version
  // 17 goes on through all six fields. Reading a field the version lacks would eat into the data
  // that follows.
  if (treeVersion >= BlobKeyFormat::kFirstVersionWithStorageFields) {
    if (!IntegerIO::readUInt32(&storageType, from, error) || !StringIO::read(&archiveId, from, error) ||
        !IntegerIO::readUInt64(&archiveSize, from, error) || !DateIO::read(&uploaded, from, error)) {
      return false;
    }
  }
  // Tested only after the reads above, so the stream stands just past the record even when there
  // is no key.
  if (!sha1) return true;
  auto k = BlobKey::createWithStorageType(storageType, std::move(archiveId), archiveSize, uploaded, sha1, stretch,
                                          compressionType, error);
  if (!k) return false;
  // With a null key pointer the record is still consumed and checked.
  if (key) *key = std::move(k);
  return true;
}
