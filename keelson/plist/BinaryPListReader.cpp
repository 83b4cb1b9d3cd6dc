/*
 * Rebuilds a node tree by recursive descent, consuming the stream field by field, so the order of
 * the read calls is the format itself. The root's body is read at depth 0; readDictBody and
 * readNode then call each other for nested containers, with depth raised by one for each entry or
 * element. A null result means failure and is passed straight up, so a partly filled container is
 * discarded.
 */
#include "keelson/plist/BinaryPListReader.h"

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DoubleIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BinaryPListFormat.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/Log.h"

std::unique_ptr<BinaryPListReader> BinaryPListReader::createWithStream(std::shared_ptr<BufferedInputStream> is) {
  if (!is) return nullptr;
  return std::make_unique<BinaryPListReader>(std::move(is));
}

std::shared_ptr<DictNode> BinaryPListReader::read(Error* error) { return readDictBody(0, error); }

std::shared_ptr<DictNode> BinaryPListReader::readDictBody(int depth, Error* error) {
  // The root is at depth 0, so depth 255 is the 256th nested container and the last one accepted.
  if (depth >= BinaryPListFormat::kMaxDepth) {
    setError(error, Error::make(PListNode::kErrorDomain, -1, "nodes nested too deeply"));
    return nullptr;
  }
  uint32_t count;
  if (!IntegerIO::readUInt32(&count, *is_, error)) return nullptr;
  auto dict = std::make_shared<DictNode>();
  for (uint32_t i = 0; i < count; ++i) {
    std::optional<std::string> key;
    if (!StringIO::read(&key, *is_, error)) return nullptr;
    std::shared_ptr<PListNode> node = readNode(depth + 1, error);
    if (!node) return nullptr;
    // Checked only after the node has been read, so that the stream stands at the next key;
    // skipping earlier would take the node's bytes for a key.
    if (!key) {
      VTLogWarn("dropping binary plist entry without a key");
      continue;
    }
    dict->put(std::move(node), *key);
  }
  return dict;
}

std::shared_ptr<PListNode> BinaryPListReader::readNode(int depth, Error* error) {
  int32_t type;
  if (!IntegerIO::readInt32(&type, *is_, error)) return nullptr;
  switch (type) {
    case PListNode::kTypeInteger: {
      int64_t value;
      if (!IntegerIO::readInt64(&value, *is_, error)) return nullptr;
      return std::make_shared<IntegerNode>(value);
    }
    case PListNode::kTypeString: {
      std::optional<std::string> value;
      if (!StringIO::read(&value, *is_, error)) return nullptr;
      // An absent string still makes a node, so it is not mistaken for a failed read.
      return std::make_shared<StringNode>(std::move(value));
    }
    case PListNode::kTypeBoolean: {
      bool value;
      if (!BooleanIO::read(&value, *is_, error)) return nullptr;
      return std::make_shared<BooleanNode>(value);
    }
    case PListNode::kTypeReal: {
      double value;
      if (!DoubleIO::read(&value, *is_, error)) return nullptr;
      return std::make_shared<RealNode>(value);
    }
    case PListNode::kTypeArray: {
      // Only containers are checked: a plain value at depth 256 is still read.
      if (depth >= BinaryPListFormat::kMaxDepth) {
        setError(error, Error::make(PListNode::kErrorDomain, -1, "nodes nested too deeply"));
        return nullptr;
      }
      uint32_t count;
      if (!IntegerIO::readUInt32(&count, *is_, error)) return nullptr;
      auto array = std::make_shared<ArrayNode>();
      for (uint32_t i = 0; i < count; ++i) {
        std::shared_ptr<PListNode> node = readNode(depth + 1, error);
        if (!node) return nullptr;
        array->add(std::move(node));
      }
      return array;
    }
    case PListNode::kTypeDict:
      // The depth is passed on unchanged because the caller already added one for this node.
      return readDictBody(depth, error);
    default:
      setError(error, Error::make(PListNode::kErrorDomain, -1, "invalid node type"));
      return nullptr;
  }
}
