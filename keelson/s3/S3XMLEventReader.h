#pragma once
// Reads an XML document as a stream of events (element start, text, element
// end), as the lifecycle and multi-object-delete readers need: the events
// up to a fatal error are delivered, then the reading stops with that
// error. Element names are local names (a namespace prefix is dropped).
// Nothing is loaded from the network, no external entity is read and no
// entity is expanded beyond the five predefined ones.
//
// Stateless; any thread.
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class S3XMLEventReader {
 public:
  // The domain of the reader's errors; the code is libxml2's error number.
  static constexpr const char* kErrorDomain = "NSXMLParserErrorDomain";

  struct Handler {
    virtual ~Handler() = default;
    virtual void didStartElement(const std::string& name) = 0;
    virtual void foundCharacters(const std::string& text) = 0;
    virtual void didEndElement(const std::string& name) = 0;
  };

  // True when the whole document was well-formed; else false with the
  // error (an empty document is an error too).
  static bool read(const Data& data, Handler& handler, Error* error);
};
