#pragma once
// Turns a dictionary node into an XML property-list document, appended to a
// byte buffer as pretty-printed UTF-8 (with an XML declaration line, no
// document type declaration).
//
// Output rules that stored files and the desktop application rely on:
// - root element "plist" with the one attribute version="1.0", holding one
//   "dict";
// - dictionary keys in the node's key order; a string node whose string is
//   absent is left out with its key (in an array: left out with the warning
//   "not writing nil string value to XML plist");
// - "integer" as "%qi", "real" as "%f" (six decimals), empty "true"/"false";
// - a string value is escaped twice: & < > " ' are first replaced by
//   &amp; &lt; &gt; &quot; &apos;, and that text is then written with the
//   ordinary XML escaping, so a&b is stored as a&amp;amp;b. Keys are escaped
//   once, by the ordinary XML escaping.
// Writing cannot fail. Not safe for use by two threads at once.
#include "keelson/shared/Data.h"

class DictNode;

class XMLPListWriter {
 public:
  // `mutableData` receives the document and must outlive the writer.
  explicit XMLPListWriter(Data* mutableData) : data_(mutableData) {}
  XMLPListWriter(const XMLPListWriter&) = delete;
  XMLPListWriter& operator=(const XMLPListWriter&) = delete;

  // Appends the whole document for `root`.
  void write(const DictNode& root);

 private:
  Data* const data_;
};
