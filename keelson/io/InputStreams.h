#pragma once
// Reading a stream to its end, shared by every InputStream.
#include <optional>

#include "keelson/io/InputStream.h"

class InputStreams {
 public:
  // Reads in 4096-byte pieces until a read returns 0 (success) or -1
  // (nothing, with the stream's error).
  static std::optional<Data> slurp(InputStream& is, Error* error);
  // The same into `buffer`, whose length is set to 0 first.
  static bool slurp(InputStream& is, Data& buffer, Error* error);
};
