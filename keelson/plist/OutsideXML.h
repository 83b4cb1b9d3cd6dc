#pragma once
// What every reader of XML from outside (S3 and vault answers and
// listings, property lists read from a target or a download, the update
// feed) parses with: no entity is ever expanded and no DTD is ever loaded.
// A document whose DOCTYPE has an internal subset (any declaration: an
// entity, an element, an attribute list, a notation, or anything else in
// brackets) or that refers to an entity other than the five predefined ones
// is refused with kRefusalMessage; parsing stops at the first declaration,
// before an entity's text is used anywhere, so a document built to expand
// into gigabytes costs no more than its own bytes. A DOCTYPE that only names
// an external identifier (the standard one of every property list) is
// accepted and never loaded.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <string>

namespace OutsideXML {

// No network access, no DTD loading, no entity substitution (neither
// XML_PARSE_DTDLOAD nor XML_PARSE_NOENT), and libxml2's own error output off
// (errors become error values).
inline constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

inline constexpr const char* kRefusalMessage = "XML document with an internal DTD subset or entities refused";

// Makes `sax` refuse every declaration and every entity reference but the
// predefined ones, by stopping the parser, and load no external subset or
// entity. The parser's SAX user data must be its own context (a tree parse,
// or a push parser made with null user data). Handlers the caller set for
// elements and text are kept.
void refuseDeclarations(xmlSAXHandler& sax);

// Whether a parse with those handlers stopped on a refusal. A parser that
// the caller's own handlers never stop may take every stop for one.
bool wasRefused(const xmlParserCtxt& ctxt);

// A tree of the document (free it with xmlFreeDoc), parsed with the above
// and checked afterwards for an internal subset of any kind; null on any
// failure, with libxml2's error code (or XML_ERR_USER_STOP for a refusal)
// in `code` and a message without trailing line breaks in `message`.
// `url` (may be null) names the document in libxml2's errors.
xmlDocPtr readDocument(const void* bytes, size_t length, const char* url, int* code, std::string* message);

}  // namespace OutsideXML
