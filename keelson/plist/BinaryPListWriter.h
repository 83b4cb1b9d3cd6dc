#pragma once
// Writes a dictionary-node tree in the binary node format (BinaryPListFormat.h)
// by appending to a byte buffer. Entries go in the dictionary's key order,
// elements in list order. Writing cannot fail. Not safe for use by two
// threads at once.
#include "keelson/shared/Data.h"

class DictNode;

class BinaryPListWriter {
 public:
  // `mutableData` receives the document and must outlive the writer.
  explicit BinaryPListWriter(Data* mutableData) : data_(mutableData) {}
  BinaryPListWriter(const BinaryPListWriter&) = delete;
  BinaryPListWriter& operator=(const BinaryPListWriter&) = delete;

  // Appends the document for `root`.
  void write(const DictNode& root);

 private:
  Data* const data_;
};
