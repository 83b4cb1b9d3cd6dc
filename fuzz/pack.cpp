// A whole pack file, as a restore reads it from a target: the first byte
// picks the encryption version of its objects (1 to 3, the fixed test
// keys). The index is rebuilt from the pack (PackIndexGenerator); when that
// succeeds, the rebuilt index must read (PackIndex) and every entry's
// record must read at its offset (Depot's record reader) with the entry's
// length.
#include "keelson/io/DataInputStream.h"
#include "repo/Depot.h"
#include "repo/PackFormat.h"
#include "repo/PackIndex.h"
#include "repo/PackIndexGenerator.h"
#include "support/FuzzCrypto.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcrypto::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int version = (data[0] & 3) == 0 ? 3 : (data[0] & 3);
  const Data pack(data + 1, data + size);
  const PackId packId("0E4B7C58-2D1A-4F6B-8C3E-9A7D5B1F2E60-blobs", std::string(40, 'c'));
  PackIndexGenerator generator(packId, pack, fuzzcrypto::encryptor(version));
  Error error;
  std::optional<Data> index = generator.indexData(&error);
  if (!index) return 0;
  // A pack of no records rebuilds to an index of no entries, which the
  // index reader refuses by design.
  if (index->size() == PackFormat::kIndexHeaderLength + PackFormat::kSHA1Length) return 0;
  std::optional<std::vector<PackIndexEntry>> entries = PackIndex(packId, *index).packIndexEntries(&error);
  FUZZ_CHECK(entries.has_value());
  for (const PackIndexEntry& entry : *entries) {
    FUZZ_CHECK(entry.offset() <= pack.size());
    BufferedInputStream record(
        std::make_shared<DataInputStream>(pack, "pack", entry.offset(), pack.size() - entry.offset()));
    std::optional<Data> bytes = Depot::packDataFromBufferedInputStream(record, &error);
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(bytes->size() == entry.dataLength());
  }
  return 0;
}
