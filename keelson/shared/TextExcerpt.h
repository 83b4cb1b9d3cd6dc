#pragma once
// Bounded excerpts of texts that come from outside (a server's answer, an
// error description built from one, what a program's caller chose at exec):
// what goes to the parent's pipe or to the log keeps at most a few KiB of
// such a text, however large the server or the caller made it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The most bytes of one text that a program's caller chose (argument 0, an
// argument, the command, the path it is started from) that a log line or a
// system-log record carries, and the most of its arguments shown.
inline constexpr size_t kMaxCallerTextExcerptBytes = 256;
inline constexpr size_t kMaxArgumentsShown = 8;

// One text the caller chose, for the log: the text itself when it has at
// most kMaxCallerTextExcerptBytes bytes; otherwise its excerpt (textExcerpt
// to that bound) followed by its length, as "abc… (131071 bytes)".
std::string callerTextExcerpt(std::string_view text);

// The caller's arguments, for the log: their count, their total length and
// the callerTextExcerpt of each of the first kMaxArgumentsShown, as
// "3 arguments, 28 bytes: (installupdate, 501, 20)", with ", …" before the
// closing parenthesis when there are more. About 2.3 KiB at most, whatever
// the caller passed.
std::string argumentsExcerpt(const std::vector<std::string>& arguments);
