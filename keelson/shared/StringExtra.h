#pragma once
// Operations on UTF-8 text that the whole system shares: hex in both
// directions, Base64 decoding, random UUIDs and characters, path and URL
// texts, and the program's own scrambling of the OAuth client secrets it
// keeps. Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

// Domain of hexStringToData's failures.
inline constexpr const char* kStringExtraErrorDomain = "NSStringExtraErrorDomain";

// Lowercase hex, two characters per byte; "" for no bytes.
std::string hexStringWithData(const Data& data);
std::string hexStringWithBytes(const uint8_t* bytes, uint32_t length);

// Bytes from hex text: length / 2 bytes (a last odd character is ignored);
// "0"-"9", "a"-"f" and "A"-"F" are accepted. Any other character in a pair,
// or any non-ASCII character anywhere, fails with "NSStringExtraErrorDomain"
// -1 "invalid hex string <text>".
std::optional<Data> hexStringToData(std::string_view text, Error* error);

// A new random (version 4) UUID: 36 characters, uppercase hex, 8-4-4-4-12.
std::string stringWithRandomUUID();
// `count` characters drawn uniformly from a-z, A-Z and 0-9.
std::string stringWithRandomCharacters(uint64_t count);

// Bytes of standard Base64 text. Decoding stops at "=" or at a character
// outside the alphabet (keeping the bytes the group's leading characters
// give); carriage returns and line feeds between groups are skipped. Text
// that is empty or not ASCII gives empty data. Never fails.
Data decodeBase64(std::string_view text);

// Ordering for sorting: the shorter text first (length in UTF-16 code
// units), equal lengths by plain comparison. Negative, 0 or positive.
int compareByLength(std::string_view a, std::string_view b);

// The UTF-8 bytes percent-encoded ("%" and two uppercase hex digits), except
// letters, digits and "-", ".", "_", "~": for one URL path segment or query
// value.
std::string stringByEscapingURLCharacters(std::string_view text);

// Text for XML element content or an attribute value: "&", "<", ">", '"'
// and "'" as their predefined entities, so that a value cannot change the
// document.
std::string stringByEscapingXMLCharacters(std::string_view text);

// Without one trailing "/", unless the text is exactly "/".
std::string stringByDeletingTrailingSlash(std::string_view text);
// With "/" appended, unless it already ends with "/".
std::string stringByAppendingTrailingSlash(std::string_view text);
// With "/" appended unless the text is exactly "/" (a text that ends with
// "/" gets a second one).
std::string slashed(std::string_view text);

// The path itself when nothing exists there, else the first of
// "<stem>_2<ext>", "<stem>_3<ext>", ... that does not exist; the extension is
// a final "." followed by word characters. A symbolic link counts as
// existing even when it dangles.
std::string stringWithUniquePath(std::string_view path);

// True when the whole text matches ".+@([A-Za-z0-9-]+\.)+[A-Za-z]{2}[A-Za-z]*".
bool isValidEmailAddress(std::string_view text);

// The byte offset of the secret scrambling below. The scrambled values kept
// in the program depend on it: never change it.
inline constexpr uint8_t kKivScrambleOffset = 0x2b;

// The scrambled form of a text: every UTF-8 byte minus kKivScrambleOffset
// (mod 256), as lowercase hex. This hides the stored OAuth client secrets
// from a casual look at the program; it is not encryption.
std::string kivEncodedString(std::string_view text);
// The clear text of a scrambled form; nothing when the text is not valid
// hex (logged at error level without the text) or the bytes are not UTF-8.
std::optional<std::string> kivDecodedString(std::string_view text);

// True when both are present and equal, or both absent.
bool stringIsEqualToString(const std::optional<std::string>& a, const std::optional<std::string>& b);

