#pragma once
// Rebuilds the index bytes of a pack (layouts in PackFormat.h) from the
// whole pack, for a pack whose index is missing or suspicious. Each entry's
// offset is where the object's record was read, so the result equals, byte
// for byte, the index the pack writer made as long as the pack is as the
// writer wrote it, and leads to every record of any other pack as well.
//
// Object ids: version 1 hashes the stored bytes; versions 2 and 3 decrypt
// each object and take the salted id of its uncompressed contents, guessing
// the compression: LZ4 first (not for plaintexts shorter than 8 bytes or
// beginning with "CommitV", nor for a declared length above
// kMaxLZ4InflatedLength), then gzip, else the plaintext itself.
//
// A single-use converter for one thread. The encryptor is the backup set's;
// it is not owned and must outlive the generator.
#include <cstdint>
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/PackId.h"

class ObjectEncryptor;

class PackIndexGenerator {
 public:
  // "PackIndexGeneratorErrorDomain"
  static const char* errorDomain();

  // The largest uncompressed length an LZ4 guess may inflate to (256 MiB):
  // a plaintext that is not LZ4 data reads as a chunk claiming up to 2 GiB,
  // and no stored tree or data chunk comes near this size.
  static constexpr uint64_t kMaxLZ4InflatedLength = uint64_t{1} << 28;

  PackIndexGenerator(PackId packId, Data packData, const ObjectEncryptor& objectEncryptor);

  // The index bytes. Fails with -1 "PACK header doesn't say 'PACK'", -1
  // "unknown pack version %ld", -33 "index not found for %@ and can't
  // recreate it because of unexpected data in pack file" (an absurd object
  // count in both count forms), -1 "invalid SHA1 '%@' (must be 20 bytes)";
  // stream errors (the pack ends inside a record; an over-long string) and
  // decryption errors pass through unchanged. Lengths are checked against
  // the bytes left before anything is read for them.
  std::optional<Data> indexData(Error* error) const;

 private:
  std::optional<std::string> objectIdForStoredObject(const Data& stored, Error* error) const;

  const PackId packId_;
  const Data packData_;
  const ObjectEncryptor& objectEncryptor_;
};
