/*
 * Parses a complete XML answer into a libxml2 tree, removes the namespaces from it and answers
 * XPath queries or replays it as events. create() is the way to obtain a document, so the queries
 * work on a tree that has a root and plain names. The document owns the tree, while the Node
 * objects handed out by queries merely point into it.
 */
#include "keelson/s3/S3XMLDocument.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <climits>

#include "keelson/plist/OutsideXML.h"

namespace {

// Drops the namespace of every element and attribute below `node`.
void stripNamespaces(xmlNode* node) {
  // The loop covers siblings and the recursion covers children, so stack use grows with nesting
  // depth and not with the number of elements.
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      // Only the reference is cleared; the namespace declaration stays with the element that
      // declares it and is freed with the tree. XPath 1.0 matches an unprefixed name only against
      // elements in no namespace, so without this a query like "//Key" would find nothing in a
      // namespaced answer.
      n->ns = nullptr;
      for (xmlAttr* a = n->properties; a; a = a->next) a->ns = nullptr;
      stripNamespaces(n->children);
    }
  }
}

// xmlNodeGetContent() returns a newly allocated string that the caller must release, so the text
// is copied before xmlFree().
std::string nodeText(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// Emits events depth first: <a>x<b>y</b></a> gives start a, "x", start b, "y", end b, end a.
// Comments and processing instructions produce no event.
void walkNode(xmlNode* node, S3XMLDocument::EventHandler& handler) {
  for (xmlNode* n = node; n; n = n->next) {
    switch (n->type) {
      case XML_ELEMENT_NODE: {
        std::string name = reinterpret_cast<const char*>(n->name);
        handler.didStartElement(name);
        walkNode(n->children, handler);
        handler.didEndElement(name);
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (n->content) handler.foundCharacters(reinterpret_cast<const char*>(n->content));
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::unique_ptr<S3XMLDocument> S3XMLDocument::create(const Data& data, Error* error) {
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    setError(error, Error(kS3XMLErrorDomain(), -1, "XML document too large"));
    return nullptr;
  }
  int code = 0;
  std::string message;
  xmlDoc* doc = OutsideXML::readDocument(data.data(), data.size(), nullptr, &code, &message);
  if (!doc || !xmlDocGetRootElement(doc)) {
    // A tree without a root element is an error too. No object owns it yet, so it is freed here,
    // and the code and message are set here for this case.
    if (doc) {
      xmlFreeDoc(doc);
      code = -1;
      message = "no XML document";
    }
    setError(error, Error(kS3XMLErrorDomain(), code, message));
    return nullptr;
  }
  stripNamespaces(xmlDocGetRootElement(doc));
  // From here on the document owns the tree. The constructor is private, which rules out
  // std::make_unique.
  return std::unique_ptr<S3XMLDocument>(new S3XMLDocument(doc));
}

S3XMLDocument::~S3XMLDocument() { xmlFreeDoc(doc_); }

std::string S3XMLDocument::Node::text() const { return nodeText(node_); }

// Looks at direct children only and keeps overwriting the match: for <r><k>1</k><k>2</k></r> this
// gives "2" where firstChildText() gives "1". An empty child gives an empty string, not none.
std::optional<std::string> S3XMLDocument::Node::lastChildText(const std::string& name) const {
  std::optional<std::string> found;
  for (xmlNode* n = node_->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name)) {
      found = nodeText(n);
    }
  }
  return found;
}

std::optional<std::string> S3XMLDocument::Node::firstChildText(const std::string& name) const {
  for (xmlNode* n = node_->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name)) return nodeText(n);
  }
  return std::nullopt;
}

std::optional<std::vector<S3XMLDocument::Node>> S3XMLDocument::nodesForXPath(const std::string& xpath,
                                                                             Error* error) const {
  xmlXPathContext* context = xmlXPathNewContext(doc_);
  xmlXPathObject* result =
      context ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context) : nullptr;
  // An expression that yields a number or string, such as "count(//Key)", evaluates without error
  // but is still reported as a failure, since there are no nodes to return.
  if (!result || result->type != XPATH_NODESET) {
    if (result) xmlXPathFreeObject(result);
    if (context) xmlXPathFreeContext(context);
    setError(error, Error(kS3XMLErrorDomain(), -1, "XPath query failed: " + xpath));
    return std::nullopt;
  }
  std::vector<Node> nodes;
  // libxml2 may represent an empty node set by a null pointer, which here leads to an empty list.
  if (result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNode* n = result->nodesetval->nodeTab[i];
      // Selected attributes and text nodes are left out, so "//@id" gives an empty list and not an
      // error.
      if (n && n->type == XML_ELEMENT_NODE) nodes.push_back(Node(n));
    }
  }
  // Frees the result and its array of pointers; the elements belong to the tree, so the collected
  // nodes stay usable.
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  return nodes;
}

std::optional<std::vector<std::string>> S3XMLDocument::textsForXPath(const std::string& xpath,
                                                                     Error* error) const {
  std::optional<std::vector<Node>> nodes = nodesForXPath(xpath, error);
  if (!nodes) return std::nullopt;
  std::vector<std::string> texts;
  for (const Node& n : *nodes) texts.push_back(n.text());
  return texts;
}

// walkNode() also visits what follows the root, but in a well-formed document that can only be
// comments and processing instructions, which emit nothing.
void S3XMLDocument::walk(EventHandler& handler) const { walkNode(xmlDocGetRootElement(doc_), handler); }
