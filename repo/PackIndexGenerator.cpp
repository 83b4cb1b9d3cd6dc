/*
 * Reads a whole pack from front to back and derives the index that describes it. indexData()
 * checks the header, settles which width the object count has, then walks the records, noting
 * where each begins and asking objectIdForStoredObject() for its id. The placements are gathered
 * in a map sorted by id, since the index needs that order whatever the order of the records. Only
 * then are the fan-out, entries and trailer put together.
 */
#include "repo/PackIndexGenerator.h"

#include <cstring>
#include <map>
#include <utility>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/DataGZip.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "repo/CommitFormat.h"
#include "repo/ObjectEncryptor.h"
#include "repo/PackFormat.h"

namespace {

using namespace PackFormat;

// Appends the highest byte first: 258 becomes 00 00 01 02.
void appendUInt32(Data& d, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(v >> shift));
}

void appendUInt64(Data& d, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(v >> shift));
}

// The shortest plaintext that is tried as LZ4: the chunk's length field and
// a few bytes of block.
constexpr size_t kMinimumLZ4GuessLength = 8;

}  // namespace

const char* PackIndexGenerator::errorDomain() { return "PackIndexGeneratorErrorDomain"; }

PackIndexGenerator::PackIndexGenerator(PackId packId, Data packData,
                                       const ObjectEncryptor& objectEncryptor)
    : packId_(std::move(packId)), packData_(std::move(packData)), objectEncryptor_(objectEncryptor) {}

std::optional<std::string> PackIndexGenerator::objectIdForStoredObject(const Data& stored,
                                                                       Error* error) const {
  // Version 1 ids need no decryption, so the encryptor's keys play no part in them.
  if (objectEncryptor_.encryptionVersion() == 1) return SHA1Hash::hashData(stored);
  auto plaintext = objectEncryptor_.decryptedDataForObject(stored, error);
  if (!plaintext) return std::nullopt;
  // The length test comes first, so that the prefix comparison and the four-byte read below stay
  // inside the plaintext.
  if (plaintext->size() >= kMinimumLZ4GuessLength &&
      memcmp(plaintext->data(), CommitFormat::kHeaderPrefix, CommitFormat::kHeaderPrefixLength) != 0) {
    const uint8_t* p = plaintext->data();
    // The first four bytes are read as a big-endian length. Gzip data starting 1f 8b 08 00 would
    // claim 529205248 bytes, above the 268435456 limit, and so goes straight to the gzip attempt.
    const uint32_t declared = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (declared <= kMaxLZ4InflatedLength) {
      // A failed inflate only means the guess was wrong, so its error is dropped and the next form
      // is tried.
      if (auto inflated = lz4Inflate(*plaintext, nullptr)) {
        return objectEncryptor_.sha1HashForV2Data(*inflated).value_or("");
      }
    }
  }
  if (auto inflated = gzipInflate(*plaintext, nullptr)) {
    return objectEncryptor_.sha1HashForV2Data(*inflated).value_or("");
  }
  return objectEncryptor_.sha1HashForV2Data(*plaintext).value_or("");
}

std::optional<Data> PackIndexGenerator::indexData(Error* error) const {
  auto in = std::make_shared<BufferedInputStream>(
      std::make_shared<DataInputStream>(packData_, packId_.description()));
  uint32_t magic = 0;
  uint32_t version = 0;
  if (!IntegerIO::readUInt32(&magic, *in, error)) return std::nullopt;
  if (magic != kPackMagic) {
    setError(error, Error(errorDomain(), -1, "PACK header doesn't say 'PACK'"));
    return std::nullopt;
  }
  if (!IntegerIO::readUInt32(&version, *in, error)) return std::nullopt;
  if (version != kPackVersion) {
    setError(error, Error::make(errorDomain(), -1, "unknown pack version %ld", version));
    return std::nullopt;
  }
  uint64_t count = 0;
  if (!IntegerIO::readUInt64(&count, *in, error)) return std::nullopt;
  // A 4-byte count of 3 followed by four zero bytes reads as 3 * 2^32, far above the limit. The
  // stream is then reopened and the count read again at its narrower width.
  if (count >= kAbsurdObjectCount) {
    VTLogWarn("detected possible 4-byte object count in pack instead of expected 8-byte object count");
    in = std::make_shared<BufferedInputStream>(
        std::make_shared<DataInputStream>(packData_, packId_.description()));
    uint32_t count32 = 0;
    // Steps over magic and version, which were checked above, so the records now start at byte 12.
    if (!IntegerIO::readUInt32(nullptr, *in, error) || !IntegerIO::readUInt32(nullptr, *in, error) ||
        !IntegerIO::readUInt32(&count32, *in, error)) {
      return std::nullopt;
    }
    if (count32 >= kAbsurdObjectCount) {
      VTLogError("4-byte object count is an absurd value: %d", count32);
      setError(error, Error::make(errorDomain(), kErrorNoIndex,
                                  "index not found for %@ and can't recreate it because of unexpected "
                                  "data in pack file",
                                  packId_));
      return std::nullopt;
    }
    count = count32;
  }

  // Nothing is allocated by the count: records are read until it is
  // reached, so a count beyond the records ends in the stream's EOF error.
  // Each entry gets the offset at which its record was read: for a pack as
  // the writer makes it (records in id order, both strings absent) that is
  // where the writer put it, and for any other pack it still leads to the
  // record rather than into the middle of another one.
  struct Placement {
    uint64_t offset;
    uint64_t length;
  };
  std::map<std::string, Placement> placementsById;
  for (uint64_t i = 0; i < count; i++) {
    // Must be taken before the strings are read, because an index offset points at the start of
    // the record.
    const uint64_t recordOffset = in->bytesReceived();
    if (!StringIO::read(nullptr, *in, error) || !StringIO::read(nullptr, *in, error)) return std::nullopt;
    uint64_t length = 0;
    if (!IntegerIO::readUInt64(&length, *in, error)) return std::nullopt;
    // An unknown remaining length counts as 0, so any record with a length above 0 is then
    // refused.
    const uint64_t remaining = in->remainingLength().value_or(0);
    if (length > remaining) {
      setError(error, Error::make(BufferedInputStream::errorDomain(), BufferedInputStream::kErrorEOF,
                                  "%@ EOF after %lu of %lu bytes received", in->description(),
                                  remaining, length));
      return std::nullopt;
    }
    auto stored = in->readExactly(length, error);
    if (!stored) return std::nullopt;
    auto id = objectIdForStoredObject(*stored, error);
    if (!id) return std::nullopt;
    // If two records have the same id the later one wins, so the index can hold fewer entries than
    // the pack's count.
    placementsById[*id] = Placement{recordOffset, length};
  }

  Data index;
  index.reserve(kIndexHeaderLength + placementsById.size() * kIndexEntryLength + kSHA1Length);
  appendUInt32(index, kIndexMagic);
  appendUInt32(index, kIndexVersion);
  uint32_t fanout[kFanoutEntries] = {};
  // Kept separate because the fan-out comes before the entries in the file but is complete only
  // after the last one.
  Data entries;
  for (const auto& [id, placement] : placementsById) {
    auto sha1 = hexStringToData(id, nullptr);
    if (!sha1 || sha1->size() != kSHA1Length) {
      setError(error, Error::make(errorDomain(), -1, "invalid SHA1 '%@' (must be 20 bytes)", id));
      return std::nullopt;
    }
    // Raises every slot from the first byte upward, which gives the running totals directly: ids
    // starting with 00 and 02 leave slot 0 and 1 at 1 and slots 2 to 255 at 2.
    for (size_t b = (*sha1)[0]; b < kFanoutEntries; b++) fanout[b]++;
    appendUInt64(entries, placement.offset);
    appendUInt64(entries, placement.length);
    entries.insert(entries.end(), sha1->begin(), sha1->end());
    appendUInt32(entries, 0);
  }
  for (uint32_t n : fanout) appendUInt32(index, n);
  index.insert(index.end(), entries.begin(), entries.end());
  // The hash covers header, fan-out and entries, so it is taken only once they are all in place.
  auto trailer = hexStringToData(SHA1Hash::hashData(index), nullptr);
  index.insert(index.end(), trailer->begin(), trailer->end());
  return index;
}
