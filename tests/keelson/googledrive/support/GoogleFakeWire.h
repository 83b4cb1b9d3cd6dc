/*
 * Turns raw request text into values a fake can compare, and values back into the text a Google
 * server would send. A request target goes through splitTarget(), which hands the query to
 * parseForm() and percentDecode(), while the path keeps its escapes until pathDecode() is called.
 * Upload bodies are cut up by parseMultipart(), and JSON answers leave through respondJSON(), on
 * which respondError() builds. The functions keep no state between calls.
 */
#pragma once
// Wire-level helpers of the Google fakes: query and form decoding as
// Google's servers do it ("+" is a space), base64url, multipart/related
// bodies, JSON answers and RFC 3339 times. Header-only.
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/http/support/TestHTTPServer.h"

namespace googlefake {

// Decodes "+" as well as percent escapes, so "a+b%2Bc" becomes "a b+c". A "%" with fewer than two
// characters after it is copied as it stands.
inline std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs of a query or form text, decoded.
inline std::map<std::string, std::string> parseForm(const std::string& text) {
  // Pairs are split before they are decoded, so an escaped separator stays inside its value:
  // "a=1%262&b" gives a = "1&2" and b = "". A name that occurs twice keeps its last value.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[percentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    }
    // After the last pair end is text.size(), so start passes the size and the loop stops.
    start = end + 1;
  }
  return out;
}

// Splits a request target into its path (still escaped) and decoded query.
inline std::pair<std::string, std::map<std::string, std::string>> splitTarget(const std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return {target, {}};
  return {target.substr(0, q), parseForm(target.substr(q + 1))};
}

// Leaves "+" alone, unlike percentDecode(), because in a path it is a literal plus: "a+b%20c"
// becomes "a+b c".
inline std::string pathDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::string base64urlDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off afterwards: "TQ" is padded
  // to "TQ==", decodes to 3 bytes and, less 2 for the padding, leaves the single byte "M".
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < 2 && !s.empty() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes but does not count: 4 bytes need 4 * 2 + 1 = 9, and the resize leaves
  // 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives the 16 raw digest bytes, not text; hex() or base64() makes them printable.
inline std::string md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

inline std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The time is in UTC and the fraction is cut to milliseconds, not rounded: 1.5 gives
// "1970-01-01T00:00:01.500Z".
inline std::string rfc3339(double secondsSince1970) {
  time_t t = static_cast<time_t>(secondsSince1970);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char millis[8];
  snprintf(millis, sizeof millis, ".%03d", static_cast<int>((secondsSince1970 - static_cast<double>(t)) * 1000));
  return std::string(text) + millis + "Z";
}

// The parts of a multipart/related body: each part's headers (lower-case
// names) and bytes. Empty when the body does not have the form.
struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};
inline std::optional<std::vector<Part>> parseMultipart(const std::optional<std::string>& contentType,
                                                       const std::string& body, std::string* lineEndSeen = nullptr) {
  if (!contentType) return std::nullopt;
  const std::string key = "boundary=";
  size_t at = contentType->find(key);
  if (contentType->rfind("multipart/related;", 0) != 0 || at == std::string::npos) return std::nullopt;
  // The boundary is everything after "boundary=", so it has to be the last parameter of the
  // content type.
  std::string boundary = contentType->substr(at + key.size());
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  // The first delimiter line decides the line end, and the rest of the body must then use the same
  // one.
  const std::string eol = body.find("--" + boundary + "\r\n") == 0 ? "\r\n" : "\n";
  if (lineEndSeen) *lineEndSeen = eol;
  const std::string delimiter = "--" + boundary;
  if (body.rfind(delimiter + eol, 0) != 0) return std::nullopt;
  const std::string closing = eol + delimiter + "--" + eol;
  if (body.size() < closing.size() || body.compare(body.size() - closing.size(), closing.size(), closing) != 0) {
    return std::nullopt;
  }
  std::vector<Part> parts;
  size_t pos = delimiter.size() + eol.size();
  // Offset of the line end before the closing delimiter, which is where the last part's bytes
  // stop.
  const size_t end = body.size() - closing.size();
  while (pos <= end) {
    Part part;
    for (;;) {
      size_t lineEnd = body.find(eol, pos);
      if (lineEnd == std::string::npos) return std::nullopt;
      std::string line = body.substr(pos, lineEnd - pos);
      pos = lineEnd + eol.size();
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      part.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // The line end before a delimiter belongs to the delimiter, so a part's body keeps its own
    // trailing line ends but not that one.
    size_t next = body.find(eol + delimiter + eol, pos);
    if (next == std::string::npos || next > end) next = end;
    part.body = body.substr(pos, next - pos);
    parts.push_back(std::move(part));
    if (next == end) break;
    pos = next + eol.size() + delimiter.size() + eol.size();
  }
  return parts;
}

inline void respondJSON(TestHTTPExchange& x, int status, const nlohmann::json& body) {
  x.respond(status, body.dump(), {{"Content-Type", "application/json; charset=UTF-8"}});
}

inline void respondError(TestHTTPExchange& x, int status, const std::string& message) {
  respondJSON(x, status, {{"error", {{"code", status}, {"message", message}}}});
}

}  // namespace googlefake
