#pragma once
// A URL as the system uses it: the original text is kept as written, and its
// parts are split out without any normalising (schemes and hosts are compared
// as written, case-sensitively). A file URL is "file://" plus an absolute path.
#include <optional>
#include <string>

class URL {
 public:
  // Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]"
  // or "scheme:rest". Returns nothing for text without a scheme, for a port
  // that is not a number in 0..65535, or for text holding a NUL, a space or a
  // control character.
  static std::optional<URL> create(const std::string& text);
  // "file://" followed by the path (which must be absolute); characters that
  // are not allowed in a URL path are percent-encoded.
  static URL fileURLWithPath(const std::string& path);

  // The text exactly as given to create().
  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Percent-decoded user name and password; absent when the URL has none.
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // Host as written (IPv6 literals without the brackets); empty when none.
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // Percent-decoded path; "" when the URL has none.
  std::string path() const;
  // The path as written (still percent-encoded).
  const std::string& rawPath() const { return path_; }
  // Query and fragment text as written, without '?' and '#'.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool isFileURL() const { return scheme_ == "file"; }
  // Last component of the decoded path ("/" for the root, "" for no path).
  std::string lastPathComponent() const;

  std::string description() const { return text_; }
  bool operator==(const URL& o) const { return text_ == o.text_; }

  // Percent-encoding helpers used by URL building code.
  static std::string percentDecode(const std::string& s);
  static std::string percentEncodePath(const std::string& s);

 private:
  URL() = default;
  std::string text_;
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};
