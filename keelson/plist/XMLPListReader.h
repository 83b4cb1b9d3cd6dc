#pragma once
// Turns an XML property-list document back into nodes; the root must be a
// dictionary.
//
// The bytes may come from outside (a storage target): they are parsed
// without network access and without loading a DTD or external entities;
// references to entities other than the predefined ones are dropped, never
// resolved. Only elements and their texts are looked at (attributes,
// comments, white space and the XML declaration are ignored).
//
// Failures: "XMLPlistReaderErrorDomain" with libxml2's error code and "error
// parsing XML plist: %@" for bytes that are not well-formed XML;
// "PListErrorDomain" -1 with "expected root element 'plist'", "empty root
// array in PList" (no value or more than one under the root), "expected root
// array in PList" (the value is not a dictionary), "invalid node type",
// "string does not contain a long long: %@", "string does not contain a
// double: %@". The first failure ends the read. Not safe for use by two
// threads at once.
#include <memory>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DictNode;

class XMLPListReader {
 public:
  static constexpr const char* kErrorDomain = "XMLPlistReaderErrorDomain";

  explicit XMLPListReader(Data data) : data_(std::move(data)) {}

  // The root dictionary, or null with the error.
  std::shared_ptr<DictNode> read(Error* error);

 private:
  const Data data_;
};
