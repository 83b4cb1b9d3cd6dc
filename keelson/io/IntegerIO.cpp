/*
 * Converts fixed-width integers to and from big-endian bytes. The public methods differ only in
 * type and width: each widens its value to uint64_t and passes a width of 4 or 8 to a shared
 * template. Appending and stream writes both go through bigEndian, so their bytes agree, and reads
 * reverse this through fromBigEndian.
 */
#include "keelson/io/IntegerIO.h"

namespace {

// Takes the highest of the N bytes first: with N = 4 and v = 0x01020304, i = 0 shifts by 24 and
// stores 0x01, and i = 3 shifts by 0 and stores 0x04. Bits of v above the N bytes are dropped.
template <size_t N>
void bigEndian(uint64_t v, uint8_t (&out)[N]) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
}

// Shifts earlier bytes up as each new one arrives: 00 00 01 02 gives 0x0102, which is 258.
template <size_t N>
uint64_t fromBigEndian(const uint8_t (&in)[N]) {
  uint64_t v = 0;
  for (size_t i = 0; i < N; ++i) v = (v << 8) | in[i];
  return v;
}

template <size_t N>
void append(uint64_t v, Data& to) {
  uint8_t b[N];
  bigEndian(v, b);
  to.insert(to.end(), b, b + N);
}

template <size_t N>
bool put(uint64_t v, BufferedOutputStream& to, Error* error) {
  uint8_t b[N];
  bigEndian(v, b);
  return to.writeFully(b, N, error);
}

template <size_t N>
bool get(uint64_t* v, BufferedInputStream& from, Error* error) {
  uint8_t b[N];
  // Fails before *v is assigned, so callers must not use their local after a false return.
  if (!from.readExactly(N, b, error)) return false;
  *v = fromBigEndian(b);
  return true;
}

}  // namespace

// The cast to unsigned keeps the bit pattern: -2 becomes 0xFFFFFFFE and is stored as FF FF FF FE.
void IntegerIO::writeInt32(int32_t value, Data& to) { append<4>(static_cast<uint32_t>(value), to); }
void IntegerIO::writeUInt32(uint32_t value, Data& to) { append<4>(value, to); }
void IntegerIO::writeInt64(int64_t value, Data& to) { append<8>(static_cast<uint64_t>(value), to); }
void IntegerIO::writeUInt64(uint64_t value, Data& to) { append<8>(value, to); }

bool IntegerIO::writeInt32(int32_t value, BufferedOutputStream& to, Error* error) {
  return put<4>(static_cast<uint32_t>(value), to, error);
}
bool IntegerIO::writeUInt32(uint32_t value, BufferedOutputStream& to, Error* error) {
  return put<4>(value, to, error);
}
bool IntegerIO::writeInt64(int64_t value, BufferedOutputStream& to, Error* error) {
  return put<8>(static_cast<uint64_t>(value), to, error);
}
bool IntegerIO::writeUInt64(uint64_t value, BufferedOutputStream& to, Error* error) {
  return put<8>(value, to, error);
}

bool IntegerIO::readInt32(int32_t* value, BufferedInputStream& from, Error* error) {
  if (value) *value = 0;
  uint64_t v;
  if (!get<4>(&v, from, error)) return false;
  // Narrowing to 32 unsigned bits first and then reinterpreting restores the sign: FF FF FF FE
  // reads as -2, not 4294967294.
  if (value) *value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}
bool IntegerIO::readUInt32(uint32_t* value, BufferedInputStream& from, Error* error) {
  if (value) *value = 0;
  uint64_t v;
  if (!get<4>(&v, from, error)) return false;
  if (value) *value = static_cast<uint32_t>(v);
  return true;
}
bool IntegerIO::readInt64(int64_t* value, BufferedInputStream& from, Error* error) {
  if (value) *value = 0;
  uint64_t v;
  if (!get<8>(&v, from, error)) return false;
  if (value) *value = static_cast<int64_t>(v);
  return true;
}
bool IntegerIO::readUInt64(uint64_t* value, BufferedInputStream& from, Error* error) {
  if (value) *value = 0;
  uint64_t v;
  if (!get<8>(&v, from, error)) return false;
  if (value) *value = v;
  return true;
}
