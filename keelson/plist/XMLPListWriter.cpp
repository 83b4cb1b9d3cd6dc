/*
 * Builds a libxml2 tree from a dictionary node and serialises it onto the end of the caller's
 * buffer. write creates the document and its root element, then addDict and addNode call each
 * other to attach the elements of nested values. The tree is dumped in one step once it is
 * complete.
 */
#include "keelson/plist/XMLPListWriter.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/plist/XMLPListFormat.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/StringExtra.h"

namespace {

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The first of the two escapings of a string value; the second is the
// ordinary escaping of element text when the document is serialised.
std::string escapeEntities(const std::string& s) { return stringByEscapingXMLCharacters(s); }

void addNode(xmlNodePtr parent, const PListNode& node);

void addDict(xmlNodePtr parent, const DictNode& dict) {
  xmlNodePtr element = xmlNewChild(parent, nullptr, x(XMLPListFormat::kDict), nullptr);
  for (const auto& key : dict.orderedKeySet()) {
    std::shared_ptr<PListNode> value = dict.nodeForKey(key);
    if (!value) continue;
    // Tested before the key is written, because addNode would drop the value only after its key
    // was in the tree. XMLPlistParser would then keep that key on its stack and match later values
    // wrongly.
    if (auto* s = dynamic_cast<const StringNode*>(value.get()); s && !s->stringValue()) continue;
    // xmlNewTextChild takes the text literally and leaves escaping to the dump; xmlNewChild would
    // read an ampersand in it as the start of an entity reference.
    xmlNewTextChild(element, nullptr, x(XMLPListFormat::kKey), x(key.c_str()));
    addNode(element, *value);
  }
}

void addNode(xmlNodePtr parent, const PListNode& node) {
  switch (node.type()) {
    case PListNode::kTypeInteger: {
      auto& n = static_cast<const IntegerNode&>(node);
      std::string text = stringWithFormat("%qi", n.longlongValue());
      xmlNewTextChild(parent, nullptr, x(XMLPListFormat::kInteger), x(text.c_str()));
      break;
    }
    case PListNode::kTypeReal: {
      auto& n = static_cast<const RealNode&>(node);
      // Digits beyond the sixth decimal are lost: 0.1234567 is stored as 0.123457, and 0.0000001
      // as 0.000000.
      std::string text = stringWithFormat("%f", n.doubleValue());
      xmlNewTextChild(parent, nullptr, x(XMLPListFormat::kReal), x(text.c_str()));
      break;
    }
    case PListNode::kTypeBoolean: {
      auto& n = static_cast<const BooleanNode&>(node);
      xmlNewChild(parent, nullptr, x(n.booleanValue() ? XMLPListFormat::kTrue : XMLPListFormat::kFalse), nullptr);
      break;
    }
    case PListNode::kTypeString: {
      auto& n = static_cast<const StringNode&>(node);
      // Only array elements get here without a string, as addDict has already skipped such values.
      if (!n.stringValue()) {
        VTLogWarn("not writing nil string value to XML plist");
        break;
      }
      // "a<b" becomes "a&lt;b" here and "a&amp;lt;b" in the document.
      std::string text = escapeEntities(*n.stringValue());
      xmlNewTextChild(parent, nullptr, x(XMLPListFormat::kString), x(text.c_str()));
      break;
    }
    case PListNode::kTypeArray: {
      auto& n = static_cast<const ArrayNode&>(node);
      xmlNodePtr element = xmlNewChild(parent, nullptr, x(XMLPListFormat::kArray), nullptr);
      for (const auto& child : n.list()) addNode(element, *child);
      break;
    }
    case PListNode::kTypeDict:
      addDict(parent, static_cast<const DictNode&>(node));
      break;
  }
}

}  // namespace

void XMLPListWriter::write(const DictNode& root) {
  XMLPListFormat::initialiseXMLLibrary();

  xmlDocPtr doc = xmlNewDoc(x("1.0"));
  xmlNodePtr plist = xmlNewNode(nullptr, x(XMLPListFormat::kPList));
  xmlNewProp(plist, x(XMLPListFormat::kVersionAttribute), x(XMLPListFormat::kVersion));
  // From here the document owns the root element, so xmlFreeDoc releases the whole tree.
  xmlDocSetRootElement(doc, plist);
  addDict(plist, root);

  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
  // Earlier contents of the buffer stay in front. If the dump produced nothing, the buffer is left
  // unchanged.
  if (bytes && size > 0) data_->insert(data_->end(), bytes, bytes + size);
  xmlFree(bytes);
  xmlFreeDoc(doc);
}
