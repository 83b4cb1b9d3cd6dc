#include "keelson/plist/OutsideXML.h"

#include <libxml/entities.h>
#include <libxml/parserInternals.h>

#include <climits>

#include "keelson/plist/XMLPListFormat.h"

namespace {

void refuse(void* ctx) {
  // Stopping halts the parser at once: nothing after the declaration is
  // read, so no entity's text is ever used.
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void entityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { refuse(ctx); }
void elementDecl(void* ctx, const xmlChar*, int, xmlElementContentPtr) { refuse(ctx); }
void attributeDecl(void* ctx, const xmlChar*, const xmlChar*, int, int, const xmlChar*, xmlEnumerationPtr tree) {
  xmlFreeEnumeration(tree);
  refuse(ctx);
}
void notationDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); }
void unparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); }

// Only "&lt;", "&gt;", "&amp;", "&apos;" and "&quot;" mean anything.
xmlEntityPtr getEntity(void* ctx, const xmlChar* name) {
  if (xmlEntityPtr predefined = xmlGetPredefinedEntity(name)) return predefined;
  refuse(ctx);
  return nullptr;
}
xmlEntityPtr getParameterEntity(void* ctx, const xmlChar*) {
  refuse(ctx);
  return nullptr;
}

xmlParserInputPtr noExternalEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

std::string withoutTrailingBreaks(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void OutsideXML::refuseDeclarations(xmlSAXHandler& sax) {
  sax.entityDecl = entityDecl;
  sax.elementDecl = elementDecl;
  sax.attributeDecl = attributeDecl;
  sax.notationDecl = notationDecl;
  sax.unparsedEntityDecl = unparsedEntityDecl;
  sax.getEntity = getEntity;
  sax.getParameterEntity = getParameterEntity;
  sax.resolveEntity = noExternalEntity;
  sax.externalSubset = nullptr;
}

bool OutsideXML::wasRefused(const xmlParserCtxt& ctxt) { return ctxt.errNo == XML_ERR_USER_STOP; }

xmlDocPtr OutsideXML::readDocument(const void* bytes, size_t length, const char* url, int* code,
                                   std::string* message) {
  auto fail = [&](int c, std::string m) -> xmlDocPtr {
    if (code) *code = c;
    if (message) *message = std::move(m);
    return nullptr;
  };
  if (length > static_cast<size_t>(INT_MAX)) return fail(XML_ERR_INTERNAL_ERROR, "XML document too large");
  XMLPListFormat::initialiseXMLLibrary();
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt || !ctxt->sax) {
    if (ctxt) xmlFreeParserCtxt(ctxt);
    return fail(XML_ERR_NO_MEMORY, "cannot make an XML parser");
  }
  refuseDeclarations(*ctxt->sax);
  static const char empty = '\0';
  const char* text = length == 0 ? &empty : static_cast<const char*>(bytes);
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text, static_cast<int>(length), url, nullptr, kParseOptions);
  const bool refused = wasRefused(*ctxt);
  const xmlError* last = xmlCtxtGetLastError(ctxt);
  const int lastCode = last && last->code != 0 ? last->code : XML_ERR_DOCUMENT_EMPTY;
  const std::string lastMessage = last && last->message ? withoutTrailingBreaks(last->message) : "not an XML document";
  xmlFreeParserCtxt(ctxt);
  // A stopped parse may still hand back the part of the tree it built.
  const bool internalSubset = doc && doc->intSubset && doc->intSubset->children;
  if (refused || internalSubset) {
    if (doc) xmlFreeDoc(doc);
    return fail(XML_ERR_USER_STOP, kRefusalMessage);
  }
  if (!doc) return fail(lastCode, lastMessage);
  return doc;
}
