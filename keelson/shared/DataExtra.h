#pragma once
// Operations on byte buffers that the whole system shares: Base64 text,
// strong random bytes, and compressing and uncompressing by compression type.
// Stateless apart from the process-wide LZ4 codec (see LZ4Compressor.h);
// any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

// Standard Base64 (RFC 4648) with "=" padding and no line breaks; "" for no
// bytes.
std::string encodeBase64(const Data& data);

// `length` bytes from the system's cryptographic random generator.
Data dataWithRandomBytesOfLength(uint64_t length);
