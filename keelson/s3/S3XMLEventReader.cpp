/*
 * Feeds a whole document to libxml2's push parser and forwards its callbacks to the caller's
 * handler without building a tree. The callbacks find the handler through the parser's private
 * pointer, which read() sets before parsing begins. Events arrive before the outcome is known, so
 * a caller should act on what it collected only once read() returns true.
 */
#include "keelson/s3/S3XMLEventReader.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>

#include "keelson/plist/OutsideXML.h"

namespace {

struct Context {
  S3XMLEventReader::Handler* handler;
};

std::string text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

void startElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
                  int, const xmlChar**) {
  // No user data is given when the parser is created, so libxml2 passes the parser context itself
  // as ctx.
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<Context*>(parser->_private)->handler->didStartElement(text(localname));
}

void endElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<Context*>(parser->_private)->handler->didEndElement(text(localname));
}

// The characters are not null-terminated, so the length has to be used. One run of text may arrive
// in several calls, and a handler must append the pieces.
void characters(void* ctx, const xmlChar* ch, int len) {
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  if (len > 0) {
    static_cast<Context*>(parser->_private)
        ->handler->foundCharacters(std::string(reinterpret_cast<const char*>(ch), static_cast<size_t>(len)));
  }
}

}  // namespace

bool S3XMLEventReader::read(const Data& data, Handler& handler, Error* error) {
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    setError(error, Error(kErrorDomain, XML_ERR_INTERNAL_ERROR, "XML document too large"));
    return false;
  }
  xmlSAXHandler sax;
  // Callbacks left null are skipped by libxml2, so events not assigned below are ignored.
  memset(&sax, 0, sizeof sax);
  // Without this mark libxml2 would ignore the two namespace-aware element callbacks set next.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = startElement;
  sax.endElementNs = endElement;
  sax.characters = characters;
  sax.cdataBlock = characters;
  // Must precede the creation of the parser, which takes its own copy of the handler structure.
  OutsideXML::refuseDeclarations(sax);
  Context context{&handler};
  xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!parser) {
    setError(error, Error(kErrorDomain, XML_ERR_NO_MEMORY, "cannot make an XML parser"));
    return false;
  }
  parser->_private = &context;
  xmlCtxtUseOptions(parser, OutsideXML::kParseOptions);
  // The final 1 marks this chunk as the end of the input, so a truncated document is reported as
  // an error. The size check above keeps the cast to int in range.
  xmlParseChunk(parser, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 1);
  // Both are tested because libxml2 records a namespace error, such as an undeclared prefix, in
  // errNo while wellFormed stays set.
  bool ok = parser->wellFormed != 0 && parser->errNo == XML_ERR_OK;
  if (!ok && OutsideXML::wasRefused(*parser)) {
    setError(error, Error(kErrorDomain, XML_ERR_USER_STOP, OutsideXML::kRefusalMessage));
  } else if (!ok) {
    const xmlError* last = xmlCtxtGetLastError(parser);
    std::string message = last && last->message ? last->message : "XML parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // Ensures that a failure never carries the code that means success.
    int code = parser->errNo != XML_ERR_OK ? parser->errNo : XML_ERR_DOCUMENT_EMPTY;
    setError(error, Error::make(kErrorDomain, code, "%@ (line %d)", message, last ? last->line : 0));
  }
  xmlFreeParserCtxt(parser);
  return ok;
}
