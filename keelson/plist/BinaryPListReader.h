#pragma once
// Reads a dictionary-node tree in the binary node format
// (BinaryPListFormat.h) from a buffered input stream, which it keeps alive.
//
// A key that occurs twice in a dictionary keeps the later node, at the later
// position; an entry whose key is an absent String is read and dropped.
// Failures (the first failing field ends the read, no document is returned):
// "PListErrorDomain" -1 "invalid node type" for an unknown type number, -1
// "nodes nested too deeply" beyond BinaryPListFormat::kMaxDepth containers;
// the stream's end-of-stream error ("BufferedInputStreamErrorDomain" -4) for
// a document cut short; the field readers' errors for an over-long String.
// Counts are never used to reserve memory up front. Not safe for use by two
// threads at once.
#include <memory>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Error.h"

class DictNode;
class PListNode;

class BinaryPListReader {
 public:
  // Null for a null stream.
  static std::unique_ptr<BinaryPListReader> createWithStream(std::shared_ptr<BufferedInputStream> is);
  explicit BinaryPListReader(std::shared_ptr<BufferedInputStream> is) : is_(std::move(is)) {}

  // The root dictionary, or null with the error.
  std::shared_ptr<DictNode> read(Error* error);

 private:
  std::shared_ptr<DictNode> readDictBody(int depth, Error* error);
  std::shared_ptr<PListNode> readNode(int depth, Error* error);

  const std::shared_ptr<BufferedInputStream> is_;
};
