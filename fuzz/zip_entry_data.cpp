// The update archive's entries checked against their data
// (ZipArchive::checkUnpackedSize), which root runs on the downloaded archive
// before unzip and before the bundle's signature is checked: the sum of the
// declared sizes against the bound, each entry's data lying in the archive,
// the inflate loop that stops once more than the declared size comes out,
// and the CRC of what is stored or inflated.
//
// Byte 0 picks what the rest is:
// - even: a whole archive, read and checked as the updater does it
//   (readEntries, checkBundleEntries, checkUnpackedSize; the last also for
//   archives the bundle rule refuses, whose data it must bear all the same);
// - odd: the data of one entry, byte 1 choosing its method (bit 0: deflated,
//   bit 2: an unsupported method instead) and whether its sizes and CRC are
//   those of its data (bit 1: found here) or read from bytes 2-15 (declared
//   size, CRC, compressed size, data offset, little-endian).
// Whatever checkUnpackedSize accepts must inflate, through zlib's other
// inflater (inflateBack), to exactly the declared size and CRC; the honest
// entries must be accepted exactly when their data form a whole stream, and
// refused once their size or CRC is off by one.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "commandline/lib/ZipArchive.h"
#include "support/FuzzSupport.h"

namespace {

// The updater's bound on what an archive may unpack to.
constexpr uint64_t kMaxUnpackedSize = 2ull * 1024 * 1024 * 1024;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kUnsupported = 12;  // bzip2

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// What the data of an entry unpack to, by a path of zlib's other than
// inflate(): the size, the CRC and whether the stream ended.
struct Unpacked {
  bool whole = false;
  uint64_t size = 0;
  uint32_t crc = 0;
};

struct Sink {
  uint64_t size = 0;
  uLong crc = crc32(0, nullptr, 0);
};

// Hands the input over five bytes at a time: inflateBack's fast path, which
// takes over from six bytes on, lets a distance reach back past the start
// of the output (into whatever the window held) where inflate() and the
// slow path refuse it as "invalid distance too far back".
unsigned pull(void* in, z_const unsigned char** buf) {
  auto* span = static_cast<std::pair<const uint8_t*, size_t>*>(in);
  *buf = const_cast<unsigned char*>(span->first);
  unsigned n = static_cast<unsigned>(std::min<size_t>(span->second, 5));
  span->first += n;
  span->second -= n;
  return n;
}

int push(void* out, unsigned char* buf, unsigned len) {
  auto* sink = static_cast<Sink*>(out);
  sink->size += len;
  sink->crc = crc32(sink->crc, buf, len);
  return 0;
}

Unpacked unpack(uint16_t method, const uint8_t* data, size_t size) {
  Unpacked result;
  if (method == kStored) {
    result.whole = true;
    result.size = size;
    result.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
    return result;
  }
  if (method != kDeflated) return result;
  static unsigned char window[1u << 15];
  z_stream z{};
  FUZZ_CHECK(inflateBackInit(&z, 15, window) == Z_OK);
  std::pair<const uint8_t*, size_t> in(data, size);
  Sink sink;
  int rc = inflateBack(&z, pull, &in, push, &sink);
  inflateBackEnd(&z);
  result.whole = rc == Z_STREAM_END;
  result.size = sink.size;
  result.crc = static_cast<uint32_t>(sink.crc);
  return result;
}

bool check(const Data& archive, const ZipEntry& entry, uint64_t maxTotal = kMaxUnpackedSize,
           uint64_t* total = nullptr) {
  Error error;
  bool ok = ZipArchive::checkUnpackedSize(archive, {entry}, maxTotal, total, &error);
  if (!ok) FUZZ_CHECK(error.domain() == ZipArchive::errorDomain());
  return ok;
}

// An accepted entry holds exactly what it declares.
void expectAgrees(const Data& archive, const ZipEntry& entry) {
  FUZZ_CHECK(entry.dataOffset <= archive.size() && archive.size() - entry.dataOffset >= entry.compressedSize);
  Unpacked u = unpack(entry.method, archive.data() + entry.dataOffset, entry.compressedSize);
  FUZZ_CHECK(u.whole);
  FUZZ_CHECK(u.size == entry.uncompressedSize);
  FUZZ_CHECK(u.crc == entry.crc32);
  if (entry.method == kStored) FUZZ_CHECK(entry.compressedSize == entry.uncompressedSize);
}

void wholeArchive(const Data& archive) {
  Error error;
  std::optional<std::vector<ZipEntry>> entries = ZipArchive::readEntries(archive, &error);
  if (!entries) return;
  ZipArchive::checkBundleEntries(*entries, "Kiv.app", &error);
  uint64_t total = 0;
  if (!ZipArchive::checkUnpackedSize(archive, *entries, kMaxUnpackedSize, &total, &error)) {
    FUZZ_CHECK(error.domain() == ZipArchive::errorDomain());
    return;
  }
  uint64_t sum = 0;
  for (const ZipEntry& entry : *entries) {
    expectAgrees(archive, entry);
    sum += entry.uncompressedSize;
  }
  FUZZ_CHECK(total == sum && sum <= kMaxUnpackedSize);
}

void oneEntry(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t how = data[1];
  ZipEntry entry;
  entry.name = "Kiv.app/Contents/MacOS/Kiv";
  entry.method = (how & 4) ? kUnsupported : (how & 1) ? kDeflated : kStored;
  if (how & 2) {
    // Sizes and CRC of what the data hold.
    Data archive(data + 2, data + size);
    entry.compressedSize = archive.size();
    Unpacked u = unpack(entry.method, archive.data(), archive.size());
    entry.uncompressedSize = u.size;
    entry.crc32 = u.crc;
    uint64_t total = 0;
    bool ok = check(archive, entry, kMaxUnpackedSize, &total);
    FUZZ_CHECK(ok == u.whole);
    if (!ok) return;
    FUZZ_CHECK(total == u.size);
    ZipEntry wrong = entry;
    wrong.crc32 ^= 1;
    FUZZ_CHECK(!check(archive, wrong));
    if (entry.uncompressedSize > 0) {
      // Declared one byte short, or over a bound one byte short.
      FUZZ_CHECK(!check(archive, entry, entry.uncompressedSize - 1));
      wrong = entry;
      wrong.uncompressedSize -= 1;
      FUZZ_CHECK(!check(archive, wrong));
    }
    // One byte more than the data hold.
    wrong = entry;
    wrong.uncompressedSize += 1;
    FUZZ_CHECK(!check(archive, wrong));
    return;
  }
  if (size < 16) return;
  entry.uncompressedSize = le32(data + 2);
  entry.crc32 = le32(data + 6);
  entry.compressedSize = le32(data + 10);
  entry.dataOffset = static_cast<uint64_t>(data[14]) | (static_cast<uint64_t>(data[15]) << 8);
  Data archive(data + 16, data + size);
  if (!check(archive, entry)) return;
  expectAgrees(archive, entry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    oneEntry(data, size);
  } else {
    wholeArchive(fuzzsupport::bytes(data + 1, size - 1));
  }
  return 0;
}
