#pragma once
// What XMLPlistParser reports while it reads a property-list file. Each
// operation gets the parser first; `key` is the key of the dictionary entry
// that holds the innermost container ("" when there is none). Every
// operation does nothing unless overridden.
#include <cstdint>
#include <string>

#include "keelson/shared/Error.h"

class XMLPlistParser;

class XMLPlistParserDelegate {
 public:
  virtual ~XMLPlistParserDelegate() = default;

  // A "dict" / "array" starts inside a dictionary or inside an array.
  virtual void parserDidStartDict(XMLPlistParser&, const std::string& /*key*/) {}
  virtual void parserDidStartDictInArray(XMLPlistParser&, const std::string& /*key*/) {}
  virtual void parserDidStartArray(XMLPlistParser&, const std::string& /*key*/) {}
  virtual void parserDidStartArrayInArray(XMLPlistParser&, const std::string& /*key*/) {}

  // A value ends inside a dictionary (under `key`) or inside an array.
  virtual void parserFoundString(XMLPlistParser&, const std::string& /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundStringInArray(XMLPlistParser&, const std::string& /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundInteger(XMLPlistParser&, int32_t /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundIntegerInArray(XMLPlistParser&, int32_t /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundReal(XMLPlistParser&, double /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundRealInArray(XMLPlistParser&, double /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundBoolean(XMLPlistParser&, bool /*value*/, const std::string& /*key*/) {}
  virtual void parserFoundBooleanInArray(XMLPlistParser&, bool /*value*/, const std::string& /*key*/) {}

  // A "dict" / "array" ends inside a dictionary or inside an array.
  virtual void parserDidEndDict(XMLPlistParser&, const std::string& /*key*/) {}
  virtual void parserDidEndDictInArray(XMLPlistParser&, const std::string& /*key*/) {}
  virtual void parserDidEndArray(XMLPlistParser&, const std::string& /*key*/) {}
  virtual void parserDidEndArrayInArray(XMLPlistParser&, const std::string& /*key*/) {}

  // The first error of the XML parser, with its line and column; nothing is
  // reported after it.
  virtual void parserParseErrorOccurred(XMLPlistParser&, const Error& /*error*/, int64_t /*line*/,
                                        int64_t /*column*/) {}
  // The document has ended without an error.
  virtual void parserDidEndPlist(XMLPlistParser&) {}
};
