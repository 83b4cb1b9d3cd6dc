/*
 * Text helpers written as free functions over UTF-8 bytes; the only things kept between calls are
 * compiled patterns, made on first use and then just read. Lowercase hex comes from one encoder,
 * which the secret scrambling reuses: it shifts the bytes and then writes hex, and unscrambling
 * runs the two steps backwards. Bad input is answered differently by the decoders: hex decoding
 * fails as a whole, while Base64 decoding keeps the bytes read so far.
 */
#include "keelson/shared/StringExtra.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/UTF8.h"
#include "keelson/shared/PercentEscaping.h"

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kRandomCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Position in the Base64 alphabet, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Length in UTF-16 code units; an ill-formed byte counts as one unit.
size_t utf16Length(std::string_view s) {
  size_t units = 0;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    // U8_NEXT moves `i` forward and gives a negative value for an ill-formed sequence, which
    // therefore counts 1. A code point above 0xFFFF takes a surrogate pair in UTF-16, hence 2.
    units += (c > 0xFFFF) ? 2 : 1;
  }
  return units;
}

// A compiled ICU pattern, shared by all threads (ICU patterns are immutable
// and may make matchers concurrently).
std::unique_ptr<icu::RegexPattern> compilePattern(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), parseError, status));
  if (U_FAILURE(status)) abort();  // a fixed pattern of this file: a programming error
  return compiled;
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string lowerHex(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; i++) {
    out.push_back(kLowerHex[bytes[i] >> 4]);
    out.push_back(kLowerHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool existsAt(const std::string& path) {
  struct stat st;
  // Any lstat failure counts as "nothing there", whatever the errno.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string hexStringWithData(const Data& data) { return lowerHex(data.data(), data.size()); }

std::string hexStringWithBytes(const uint8_t* bytes, uint32_t length) {
  return lowerHex(bytes, length);
}

std::optional<Data> hexStringToData(std::string_view text, Error* error) {
  auto fail = [&]() -> std::optional<Data> {
    setError(error, Error::make(kStringExtraErrorDomain, -1, "invalid hex string %@", text));
    return std::nullopt;
  };
  if (!isASCII(text)) return fail();
  // The division drops an odd last character: "4fa" gives one byte, 0x4f, and the "a" is never
  // looked at by hexValue.
  Data out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int high = hexValue(text[2 * i]);
    int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return fail();
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

std::string stringWithRandomUUID() {
  uint8_t b[16];
  arc4random_buf(b, sizeof b);
  // After these two masks the 13th hex digit is 4 and the 17th is 8, 9, A or B; the other 122 bits
  // stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kUpperHex[b[i] >> 4]);
    out.push_back(kUpperHex[b[i] & 0x0f]);
  }
  return out;
}

std::string stringWithRandomCharacters(uint64_t count) {
  std::string out;
  out.reserve(count);
  // The minus 1 leaves out the terminating NUL, so n is 62 and the index never reaches it.
  // arc4random_uniform avoids the bias that a plain modulo would bring.
  const uint32_t n = sizeof kRandomCharacters - 1;
  for (uint64_t i = 0; i < count; i++) out.push_back(kRandomCharacters[arc4random_uniform(n)]);
  return out;
}

Data decodeBase64(std::string_view text) {
  Data out;
  if (text.empty() || !isASCII(text)) return out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t pos = 0;
  while (true) {
    // Value of the character at `at`, or -1 when it is absent or outside the
    // alphabet.
    auto value = [&](size_t at) { return at < text.size() ? base64Value(text[at]) : -1; };
    int v[4] = {value(pos), value(pos + 1), value(pos + 2), value(pos + 3)};
    // A group that starts with "=" or a foreign character ends the text; it
    // gives no bytes of its own.
    if (v[0] < 0) break;
    int x[4];
    // Missing positions count as zero bits, so the arithmetic below is defined for a short group;
    // the tests on `v` then decide how many of the three bytes are real.
    for (int i = 0; i < 4; i++) x[i] = v[i] < 0 ? 0 : v[i];
    // Four 6-bit values become three bytes. "TWFu" is 19, 22, 5, 46: 19*4 + 22/16 = 77, 6*16 + 5/4
    // = 97 and 1*64 + 46 = 110, which is "Man".
    uint8_t bytes[3] = {static_cast<uint8_t>(x[0] * 4 + x[1] / 16),
                        static_cast<uint8_t>((x[1] % 16) * 16 + x[2] / 4),
                        static_cast<uint8_t>((x[2] % 4) * 64 + x[3])};
    // Fewer than three usable characters give one byte: "TQ==" gives "M". A lone leading character
    // also gives one byte, made from its six bits and two zero bits.
    if (v[1] < 0 || v[2] < 0) {
      out.push_back(bytes[0]);
      break;
    }
    // Three usable characters give two bytes: "TWE=" gives "Ma".
    if (v[3] < 0) {
      out.insert(out.end(), bytes, bytes + 2);
      break;
    }
    out.insert(out.end(), bytes, bytes + 3);
    pos += 4;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) pos++;
    if (pos >= text.size()) break;
  }
  return out;
}

int compareByLength(std::string_view a, std::string_view b) {
  // Lengths are in UTF-16 units, not bytes: "é" has two bytes but one unit, so it sorts before
  // "ab". The byte comparison below only settles ties.
  size_t la = utf16Length(a), lb = utf16Length(b);
  if (la != lb) return la < lb ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string stringByEscapingURLCharacters(std::string_view text) { return PercentEscaping::escape(text, "-._~"); }

std::string stringByEscapingXMLCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string stringByDeletingTrailingSlash(std::string_view text) {
  // Only one slash goes, so "a//" becomes "a/"; the size test is what keeps "/" itself.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string stringByAppendingTrailingSlash(std::string_view text) {
  std::string out(text);
  // Empty text becomes "/"; the empty test must come first because back() on an empty string is
  // undefined.
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string slashed(std::string_view text) {
  std::string out(text);
  if (out != "/") out.push_back('/');
  return out;
}

std::string stringWithUniquePath(std::string_view path) {
  // The greedy first group puts the split at the last dot: "b.tar.gz" gives "b.tar" and ".gz".
  // Since \w does not match "/", the dot in "v1.2/file" splits nothing and the counter goes at the
  // end.
  static const std::unique_ptr<icu::RegexPattern> pattern = compilePattern("^(.+)(\\.\\w+)$");
  const std::string whole(path);
  std::string stem = whole, extension;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(whole);
  std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
  // Text that is not UTF-8 is not split: converting it would change its bytes.
  if (isValidUTF8(whole) && U_SUCCESS(status) && m->matches(status) && U_SUCCESS(status)) {
    stem = toUTF8(m->group(1, status));
    extension = toUTF8(m->group(2, status));
  }
  std::string candidate = whole;
  // The number always goes onto the original stem, not onto the previous candidate, so the names
  // run "a_2.txt", "a_3.txt" and not "a_2_3.txt".
  for (unsigned long counter = 2; existsAt(candidate); counter++) {
    candidate = stringWithFormat("%@_%lu%@", stem, counter, extension);
  }
  return candidate;
}

bool isValidEmailAddress(std::string_view text) {
  static const std::unique_ptr<icu::RegexPattern> pattern =
      compilePattern(".+@([A-Za-z0-9-]+\\.)+[A-Za-z]{2}[A-Za-z]*");
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
  if (U_FAILURE(status)) return false;
  bool matched = m->matches(status);
  return U_SUCCESS(status) && matched;
}

std::string kivEncodedString(std::string_view text) {
  Data bytes(text.begin(), text.end());
  // The subtraction is done in int and the cast wraps it to a byte: "A" is 0x41 and becomes "16",
  // while a line feed, 0x0a, wraps to "df".
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(b - kKivScrambleOffset);
  return hexStringWithData(bytes);
}

std::optional<std::string> kivDecodedString(std::string_view text) {
  // The null error pointer means that hexStringToData's message, which contains the text, is not
  // handed back here.
  std::optional<Data> bytes = hexStringToData(text, nullptr);
  if (!bytes) {
    // The text is a (damaged) scrambled secret: the log line names the
    // failure, never the text.
    VTLogError("failed to decode hex string: %@",
               Error::make(kStringExtraErrorDomain, -1, "invalid hex string (%lu characters)",
                           static_cast<unsigned long>(text.size())));
    return std::nullopt;
  }
  for (uint8_t& b : *bytes) b = static_cast<uint8_t>(b + kKivScrambleOffset);
  std::string out = stringFromData(*bytes);
  // Damaged text can still be valid hex; if the shifted bytes are not UTF-8, the result is
  // nothing, and this path writes no log line.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

bool stringIsEqualToString(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Past this line both values are present, so they can be dereferenced. An empty string is
  // present and so differs from an absent one.
  if (!a || !b) return !a && !b;
  return *a == *b;
}
