#pragma once
// Bounded excerpts of texts that come from outside (a server's answer, an
// error description built from one): what goes to the parent's pipe or to
// the log keeps at most a few KiB of such a text, however large the server
// made it.
#include <cstddef>
#include <string>
#include <string_view>

#include "keelson/shared/Data.h"

// The most bytes of an outside text that a message to the parent or a log
// line carries.
inline constexpr size_t kMaxTextExcerptBytes = 4096;

// `text` itself when it has at most `maxBytes` bytes; otherwise its start,
// cut before a UTF-8 sequence so that no character is split, followed by
// "…", the whole at most `maxBytes` bytes long (a `maxBytes` below the
// marker's 3 bytes gives the marker alone).
std::string textExcerpt(std::string_view text, size_t maxBytes = kMaxTextExcerptBytes);

// The same for bytes taken as text (a body, for the log).
inline std::string textExcerpt(const Data& bytes, size_t maxBytes = kMaxTextExcerptBytes) {
  return textExcerpt(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxBytes);
}
