/*
 * Parses a property-list document into a libxml2 tree and converts that tree recursively into
 * nodes. read checks the root element, passes its child elements to nodeFromElement, and accepts
 * the outcome only if it is a single dictionary. Dictionaries and arrays recurse through
 * nodeFromElement, and a null node travels up through them to end the conversion. Texts are copied
 * into strings of their own, so the nodes do not depend on the tree, which is freed before read
 * returns.
 */
#include "keelson/plist/XMLPListReader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/OutsideXML.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/plist/XMLPListFormat.h"
#include "keelson/shared/Log.h"

namespace {

bool named(const xmlNode* node, const char* name) {
  return node->name && strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

Error plistError(const char* text) { return Error::make(PListNode::kErrorDomain, -1, "%@", text); }

// The text of an element: its text and CDATA below it, in order. Entity
// references that the parser left unresolved contribute nothing.
void appendText(const xmlNode* node, std::string& out) {
  // Nested elements add their text at the place where they stand: a text "a", a child element
  // holding "b" and a text "c" give "abc".
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content) out += reinterpret_cast<const char*>(child->content);
    } else if (child->type == XML_ELEMENT_NODE) {
      appendText(child, out);
    }
  }
}

std::string textOf(const xmlNode* node) {
  std::string out;
  appendText(node, out);
  return out;
}

// Writes one code point as one to four bytes: the first carries the high bits, each further one
// six more. For 0xE9 the bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. There is no range check
// here; numericReference has already turned away surrogates and values above 0x10FFFF.
void appendUTF8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character of a numeric reference body ("#38", "#x26"), if valid.
std::optional<uint32_t> numericReference(const std::string& body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  bool hex = body[1] == 'x' || body[1] == 'X';
  size_t i = hex ? 2 : 1;
  // "#x" passes the length test above but has no digits.
  if (i >= body.size()) return std::nullopt;
  uint32_t cp = 0;
  for (; i < body.size(); ++i) {
    char c = body[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    // For "#x26" this gives 2, then 2 * 16 + 6 = 38. The limit is checked after every digit, so cp
    // is at most 0x10FFFF before the next multiplication and cannot overflow 32 bits, however long
    // the body is.
    cp = cp * (hex ? 16 : 10) + digit;
    if (cp > 0x10FFFF) return std::nullopt;
  }
  // Zero would put a NUL into the text, and surrogates are not characters that UTF-8 can encode.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// Undoes the writer's first escaping of a string value: the five entity
// references and numeric character references become their characters once
// more. Anything else that looks like a reference stays as it is.
std::string unescapeEntities(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i + 1);
      // The distance counts the ampersand, so a body has at most 11 characters. A semicolon
      // further away is taken as unrelated, and the ampersand is copied as it is.
      if (semi != std::string::npos && semi - i <= 12) {
        const std::string body = s.substr(i + 1, semi - i - 1);
        const char* named = nullptr;
        if (body == "amp") named = "&";
        else if (body == "lt") named = "<";
        else if (body == "gt") named = ">";
        else if (body == "quot") named = "\"";
        else if (body == "apos") named = "'";
        if (named) {
          out += named;
          // Going on after the semicolon means that a replaced character is not looked at again.
          // Exactly one level of escaping is removed: "&amp;lt;" becomes "&lt;" and not "<".
          i = semi + 1;
          continue;
        }
        if (auto cp = numericReference(body)) {
          appendUTF8(*cp, out);
          i = semi + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Declared ahead because dictFromElement and nodeFromElement call each other.
std::shared_ptr<PListNode> nodeFromElement(const xmlNode* element, Error* error);

std::shared_ptr<DictNode> dictFromElement(const xmlNode* element, Error* error) {
  auto dict = std::make_shared<DictNode>();
  std::optional<std::string> key;
  for (const xmlNode* child = element->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (named(child, XMLPListFormat::kKey)) {
      // Of two keys in a row the later one counts, as the value is stored under the key read last.
      key = textOf(child);
      continue;
    }
    // The value is converted before the key is checked, so an invalid element fails the read even
    // where a valid one would merely be dropped for want of a key.
    std::shared_ptr<PListNode> node = nodeFromElement(child, error);
    if (!node) return nullptr;
    if (!key) {
      VTLogWarn("must have key before adding value");
      continue;
    }
    dict->put(std::move(node), *key);
  }
  return dict;
}

std::shared_ptr<PListNode> nodeFromElement(const xmlNode* element, Error* error) {
  if (named(element, XMLPListFormat::kDict)) return dictFromElement(element, error);
  if (named(element, XMLPListFormat::kArray)) {
    auto array = std::make_shared<ArrayNode>();
    for (const xmlNode* child = element->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      std::shared_ptr<PListNode> node = nodeFromElement(child, error);
      if (!node) return nullptr;
      array->add(std::move(node));
    }
    return array;
  }
  if (named(element, XMLPListFormat::kTrue)) return std::make_shared<BooleanNode>(true);
  if (named(element, XMLPListFormat::kFalse)) return std::make_shared<BooleanNode>(false);
  if (named(element, XMLPListFormat::kInteger)) return IntegerNode::createWithString(textOf(element), error);
  if (named(element, XMLPListFormat::kReal)) return RealNode::createWithString(textOf(element), error);
  if (named(element, XMLPListFormat::kString)) {
    // The XML parser has already undone the outer escaping and this undoes the inner one: a stored
    // "a&amp;amp;b" arrives as "a&amp;b" and becomes "a&b". Keys are escaped only once, so
    // dictFromElement takes their text directly.
    return std::make_shared<StringNode>(unescapeEntities(textOf(element)));
  }
  // A "key" element directly inside an array or under the root also ends here, since only
  // dictFromElement handles keys.
  setError(error, plistError("invalid node type"));
  return nullptr;
}

}  // namespace

std::shared_ptr<DictNode> XMLPListReader::read(Error* error) {
  XMLPListFormat::initialiseXMLLibrary();

  // libxml2 takes buffer lengths as int, so a larger size could not be passed on intact.
  if (data_.size() > static_cast<size_t>(INT_MAX)) {
    setError(error, Error::make(kErrorDomain, XML_ERR_DOCUMENT_END, "error parsing XML plist: %@",
                                "document too large"));
    return nullptr;
  }
  int code = 0;
  std::string message;
  xmlDocPtr doc = OutsideXML::readDocument(data_.data(), data_.size(), nullptr, &code, &message);
  if (!doc) {
    setError(error, Error::make(kErrorDomain, code, "error parsing XML plist: %@", message));
    return nullptr;
  }

  std::shared_ptr<DictNode> result;
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !named(root, XMLPListFormat::kPList)) {
    setError(error, plistError("expected root element 'plist'"));
  } else {
    // The root's children are read as a list first; only then is the one
    // value checked.
    std::vector<std::shared_ptr<PListNode>> values;
    bool failed = false;
    // The loop stops at the first failure, so a later element cannot replace its error.
    for (const xmlNode* child = root->children; child && !failed; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      std::shared_ptr<PListNode> node = nodeFromElement(child, error);
      if (node) values.push_back(std::move(node));
      else failed = true;
    }
    if (!failed) {
      if (values.size() != 1) {
        setError(error, plistError("empty root array in PList"));
      } else if (!(result = std::dynamic_pointer_cast<DictNode>(values.front()))) {
        setError(error, plistError("expected root array in PList"));
      }
    }
  }
  // The checks above set the error and fall through instead of returning, so that the tree is
  // released on failure as well as on success.
  xmlFreeDoc(doc);
  return result;
}
