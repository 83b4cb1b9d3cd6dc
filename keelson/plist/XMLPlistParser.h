#pragma once
// An event-driven reader of an XML property-list file: it reports what it
// finds to a delegate (XMLPlistParserDelegate) instead of building nodes.
// The root dictionary itself is reported neither at its start nor at its
// end. Keys and string texts are reported as the XML parser delivers them
// (no second unescaping, unlike XMLPListReader). "integer" texts become
// signed 32-bit values (saturating); a "real" text that is not a number is
// logged ("error scanning double from '%@'") and reported as 0.0.
//
// The file is parsed without network access and without loading a DTD or
// external entities. Errors (also a file that cannot be read, in
// "UnixErrorDomain"; XML errors in "XMLPlistParserErrorDomain" with
// libxml2's code) reach the delegate only; parse() returns nothing.
//
// parse() runs synchronously on the calling thread and calls the delegate
// from it. One thread at a time; no locks.
#include <optional>
#include <string>
#include <vector>

#include "keelson/plist/XMLPlistParserDelegate.h"

class XMLPlistParser {
 public:
  static constexpr const char* kErrorDomain = "XMLPlistParserErrorDomain";

  explicit XMLPlistParser(std::string path) : path_(std::move(path)) {}
  XMLPlistParser(const XMLPlistParser&) = delete;
  XMLPlistParser& operator=(const XMLPlistParser&) = delete;

  // The delegate must outlive parse(); null reports nowhere.
  void setDelegate(XMLPlistParserDelegate* delegate) { delegate_ = delegate; }
  void parse();

  const std::string& path() const { return path_; }

 private:
  // The libxml2 callbacks, which drive the event methods below.
  friend struct XMLPlistParserEvents;
  void startElement(const std::string& name);
  void endElement(const std::string& name);
  void characters(const char* text, int length);
  void reportError(const Error& error, int64_t line, int64_t column);

  enum class Container { None, Dict, Array };
  Container innermost() const;
  std::string topKey() const;
  void popKey();
  void reportValue(const std::string& name);

  const std::string path_;
  XMLPlistParserDelegate* delegate_ = nullptr;
  std::vector<std::string> keyNames_;
  std::vector<std::string> containerNames_;
  std::optional<std::string> currentStringValue_;
  bool failed_ = false;
};
