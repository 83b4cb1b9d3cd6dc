/*
 * Streams a property-list file through libxml2's push parser and turns its events into delegate
 * calls. parse feeds the file in blocks, and static callbacks forward the events to startElement,
 * characters and endElement. These share two stacks, one of open containers and one of keys whose
 * values have not yet ended, so the innermost container and the top key tell how a value is
 * reported. The first error sets failed_, after which further events are ignored and reading
 * stops.
 */
#include "keelson/plist/XMLPlistParser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "keelson/io/FileInputStream.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/OutsideXML.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/XMLPListFormat.h"
#include "keelson/shared/Log.h"

// Connects libxml2's C callbacks to the private event methods. The context pointer is the parser
// object that parse() hands over when it creates the push context.
struct XMLPlistParserEvents {
  static XMLPlistParser& parser(void* ctx) { return *static_cast<XMLPlistParser*>(ctx); }

  static void startElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                           const xmlChar**, int, int, const xmlChar**) {
    parser(ctx).startElement(reinterpret_cast<const char*>(localname));
  }
  static void endElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    parser(ctx).endElement(reinterpret_cast<const char*>(localname));
  }
  static void characters(void* ctx, const xmlChar* text, int length) {
    parser(ctx).characters(reinterpret_cast<const char*>(text), length);
  }
  static void error(void* ctx, xmlErrorPtr e) {
    // Warnings are passed over, because reportError ends the parse.
    if (!e || e->level < XML_ERR_ERROR) return;
    std::string message = e->message ? e->message : "XML parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // For parser errors libxml2 keeps the column in int2.
    parser(ctx).reportError(Error::make(XMLPlistParser::kErrorDomain, e->code, "%@", message), e->line, e->int2);
  }
};

namespace {

// Text that is not an integer gives 0. Values are clamped before narrowing, so 3000000000 becomes
// 2147483647 instead of wrapping to a negative number.
int32_t int32FromText(const std::string& text) {
  std::shared_ptr<IntegerNode> node = IntegerNode::createWithString(text, nullptr);
  if (!node) return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(node->longlongValue(), INT32_MIN, INT32_MAX));
}

}  // namespace

void XMLPlistParser::parse() {
  XMLPListFormat::initialiseXMLLibrary();

  // A parse that failed may have left keys and containers behind; clearing them lets the same
  // object parse again.
  keyNames_.clear();
  containerNames_.clear();
  currentStringValue_.reset();
  failed_ = false;

  // Only element, text and error events; without entity or DTD handlers no
  // declaration is stored and nothing outside the file is ever loaded.
  xmlSAXHandler sax;
  memset(&sax, 0, sizeof(sax));
  // Without this mark libxml2 would not use the namespace-aware element callbacks or the
  // structured error callback set below.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = &XMLPlistParserEvents::startElement;
  sax.endElementNs = &XMLPlistParserEvents::endElement;
  sax.characters = &XMLPlistParserEvents::characters;
  // CDATA takes the same path as ordinary text, so a value that mixes both is joined in order.
  sax.cdataBlock = &XMLPlistParserEvents::characters;
  sax.serror = &XMLPlistParserEvents::error;

  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, path_.c_str());
  if (!ctxt) {
    reportError(Error::make(kErrorDomain, XML_ERR_NO_MEMORY, "out of memory"), 0, 0);
    return;
  }
  xmlCtxtUseOptions(ctxt, OutsideXML::kParseOptions);

  FileInputStream file(path_, 0, UINT64_MAX);
  uint8_t buf[4096];
  while (!failed_) {
    Error readError;
    int64_t n = file.read(buf, sizeof(buf), &readError);
    if (n < 0) {
      reportError(readError, 0, 0);
      break;
    }
    // A read of 0 bytes is the end of the file. The final call then tells libxml2 that no more
    // follows, which lets it detect a document that was cut short.
    xmlParseChunk(ctxt, reinterpret_cast<const char*>(buf), static_cast<int>(n), n == 0 ? 1 : 0);
    if (n == 0) break;
  }
  // Covers a document that libxml2 marks as malformed without an error having reached the
  // delegate.
  if (!failed_ && !ctxt->wellFormed) {
    reportError(Error::make(kErrorDomain, XML_ERR_INTERNAL_ERROR, "XML parse error"), 0, 0);
  }
  // xmlFreeParserCtxt does not free the document attached to the context, so that has to be done
  // first.
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  // A parse finishes with either this call or an error report, not with both.
  if (!failed_ && delegate_) delegate_->parserDidEndPlist(*this);
}

// Only "dict" and "array" are ever pushed, so a name other than "array" means a dictionary.
XMLPlistParser::Container XMLPlistParser::innermost() const {
  if (containerNames_.empty()) return Container::None;
  return containerNames_.back() == XMLPListFormat::kArray ? Container::Array : Container::Dict;
}

std::string XMLPlistParser::topKey() const { return keyNames_.empty() ? std::string() : keyNames_.back(); }

void XMLPlistParser::popKey() {
  if (!keyNames_.empty()) keyNames_.pop_back();
}

void XMLPlistParser::startElement(const std::string& name) {
  if (failed_) return;
  if (name == XMLPListFormat::kDict) {
    // Without a pending key, as at the root dictionary, nothing is reported. The name is pushed
    // all the same, so that endElement finds its match.
    if (!keyNames_.empty() && delegate_) {
      if (innermost() == Container::Array) delegate_->parserDidStartDictInArray(*this, topKey());
      else if (innermost() == Container::Dict) delegate_->parserDidStartDict(*this, topKey());
    }
    containerNames_.push_back(name);
  } else if (name == XMLPListFormat::kArray) {
    if (delegate_) {
      if (innermost() == Container::Array) delegate_->parserDidStartArrayInArray(*this, topKey());
      else if (innermost() == Container::Dict) delegate_->parserDidStartArray(*this, topKey());
    }
    containerNames_.push_back(name);
  } else {
    // Drops the white space collected between elements, which would otherwise become the start of
    // this element's text.
    currentStringValue_.reset();
  }
}

void XMLPlistParser::characters(const char* text, int length) {
  if (failed_ || length <= 0) return;
  // libxml2 may deliver one text in several pieces, for example at a block boundary, so pieces are
  // appended until the element ends.
  if (!currentStringValue_) currentStringValue_.emplace();
  currentStringValue_->append(text, static_cast<size_t>(length));
}

void XMLPlistParser::reportValue(const std::string& name) {
  const Container container = innermost();
  if (container == Container::None || !delegate_) {
    // The key is used up even when nobody listens; otherwise it would stay on the stack and be
    // taken for a container's key.
    if (container == Container::Dict) popKey();
    return;
  }
  const bool inArray = container == Container::Array;
  const std::string key = topKey();
  const std::string text = currentStringValue_.value_or(std::string());
  if (name == XMLPListFormat::kString) {
    if (inArray) delegate_->parserFoundStringInArray(*this, text, key);
    else delegate_->parserFoundString(*this, text, key);
  } else if (name == XMLPListFormat::kInteger) {
    int32_t value = int32FromText(text);
    if (inArray) delegate_->parserFoundIntegerInArray(*this, value, key);
    else delegate_->parserFoundInteger(*this, value, key);
  } else if (name == XMLPListFormat::kReal) {
    double value = 0.0;
    if (auto node = RealNode::createWithString(text, nullptr)) {
      value = node->doubleValue();
    } else {
      VTLogError("error scanning double from '%@'", text);
    }
    if (inArray) delegate_->parserFoundRealInArray(*this, value, key);
    else delegate_->parserFoundReal(*this, value, key);
  } else {
    // endElement passes on only the five value names, so what remains here is "true" or "false".
    bool value = name == XMLPListFormat::kTrue;
    if (inArray) delegate_->parserFoundBooleanInArray(*this, value, key);
    else delegate_->parserFoundBoolean(*this, value, key);
  }
  // Inside an array the key belongs to the array itself and must last for the elements that
  // follow; it is popped when the array ends.
  if (!inArray) popKey();
}

void XMLPlistParser::endElement(const std::string& name) {
  if (failed_) return;
  if (name == XMLPListFormat::kDict || name == XMLPListFormat::kArray) {
    if (containerNames_.empty() || containerNames_.back() != name) {
      // Well-formed XML closes the innermost open element, so this cannot
      // happen; keep the stacks as they are if it does.
      VTLogError("must be last object in containerNames: %@", name);
      return;
    }
    // Popped first, so that innermost() below gives the container around the one that just ended.
    containerNames_.pop_back();
    const bool isDict = name == XMLPListFormat::kDict;
    if (isDict && keyNames_.empty()) return;
    const Container container = innermost();
    const std::string key = topKey();
    if (container == Container::Array) {
      if (delegate_) {
        if (isDict) delegate_->parserDidEndDictInArray(*this, key);
        else delegate_->parserDidEndArrayInArray(*this, key);
      }
    } else if (container == Container::Dict) {
      if (delegate_) {
        if (isDict) delegate_->parserDidEndDict(*this, key);
        else delegate_->parserDidEndArray(*this, key);
      }
      // Keys inside the container are gone by now, so its own key is on top. With an integer under
      // "b" in a dictionary under "a", the stack is a, b; the integer's end pops "b", and the
      // inner dictionary's end reports and pops "a".
      popKey();
    }
    return;
  }
  if (name == XMLPListFormat::kKey) {
    // An empty key element pushes an empty string, so that its value still has an entry of its own
    // to pop.
    keyNames_.push_back(currentStringValue_.value_or(std::string()));
  } else if (name == XMLPListFormat::kString || name == XMLPListFormat::kInteger || name == XMLPListFormat::kReal ||
             name == XMLPListFormat::kTrue || name == XMLPListFormat::kFalse) {
    reportValue(name);
  }
  currentStringValue_.reset();
}

void XMLPlistParser::reportError(const Error& error, int64_t line, int64_t column) {
  // libxml2 can raise several errors for one fault; only the first reaches the delegate. Line and
  // column are 0 where no position is known.
  if (failed_) return;
  failed_ = true;
  if (delegate_) delegate_->parserParseErrorOccurred(*this, error, line, column);
}
