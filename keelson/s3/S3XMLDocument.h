#pragma once
// An XML answer of the S3 service, parsed once and queried with XPath.
// Element names are matched without their namespace: Amazon S3 answers in
// its 2006-03-01 namespace, S3-compatible services in others or in none, and
// the queries name the elements alone. The parser never loads anything from
// the network and never substitutes external entities.
//
// Not thread-safe; one caller at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

struct _xmlDoc;
struct _xmlNode;

class S3XMLDocument {
 public:
  // The domain of parse and query failures.
  static const char* kS3XMLErrorDomain() { return "NSXMLParserErrorDomain"; }

  // Null with an error whose code is the XML parser's (its description
  // names the parser's message) when the bytes are not well-formed XML.
  static std::unique_ptr<S3XMLDocument> create(const Data& data, Error* error);
  ~S3XMLDocument();
  S3XMLDocument(const S3XMLDocument&) = delete;
  S3XMLDocument& operator=(const S3XMLDocument&) = delete;

  // One element found by a query; valid while the document lives.
  class Node {
   public:
    // The element's text content (its descendants' text, in order).
    std::string text() const;
    // The text of the last child element of that name, or none.
    std::optional<std::string> lastChildText(const std::string& name) const;
    // The text of the first child element of that name, or none.
    std::optional<std::string> firstChildText(const std::string& name) const;

   private:
    friend class S3XMLDocument;
    explicit Node(_xmlNode* node) : node_(node) {}
    _xmlNode* node_;
  };

  // The elements an XPath query selects, in document order; none with an
  // error (code -1) when the query cannot be evaluated. An empty list is a
  // valid answer.
  std::optional<std::vector<Node>> nodesForXPath(const std::string& xpath, Error* error) const;
  // The texts of nodesForXPath().
  std::optional<std::vector<std::string>> textsForXPath(const std::string& xpath,
                                                        Error* error) const;

  // The element tree walked as a stream of parser events, in document
  // order: an element start, its text pieces and its children, its end.
  struct EventHandler {
    virtual ~EventHandler() = default;
    virtual void didStartElement(const std::string& name) = 0;
    virtual void foundCharacters(const std::string& text) = 0;
    virtual void didEndElement(const std::string& name) = 0;
  };
  void walk(EventHandler& handler) const;

 private:
  explicit S3XMLDocument(_xmlDoc* doc) : doc_(doc) {}
  _xmlDoc* doc_;
};
