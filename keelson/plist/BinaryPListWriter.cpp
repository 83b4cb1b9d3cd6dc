#include "keelson/plist/BinaryPListWriter.h"

#include <cassert>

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

namespace {

void writeNode(const PListNode& node, Data& out);

void writeCount(size_t count, Data& out) {
  assert(count <= BinaryPListFormat::kMaxCount);
  IntegerIO::writeUInt32(static_cast<uint32_t>(count), out);
}

void writeDictBody(const DictNode& dict, Data& out) {
  // Only keys that hold a node count (a dictionary built from a map and a key
  // list that disagree must still give a readable document).
  size_t count = 0;
  for (const auto& key : dict.orderedKeySet()) count += dict.nodeForKey(key) ? 1 : 0;
  writeCount(count, out);
  for (const auto& key : dict.orderedKeySet()) {
    std::shared_ptr<PListNode> node = dict.nodeForKey(key);
    if (!node) continue;
    StringIO::write(key, out);
    writeNode(*node, out);
  }
}

void writeNode(const PListNode& node, Data& out) {
  IntegerIO::writeInt32(node.type(), out);
  switch (node.type()) {
    case PListNode::kTypeInteger:
      IntegerIO::writeInt64(static_cast<const IntegerNode&>(node).longlongValue(), out);
      break;
    case PListNode::kTypeString:
      StringIO::write(static_cast<const StringNode&>(node).stringValue(), out);
      break;
    case PListNode::kTypeBoolean:
      BooleanIO::write(static_cast<const BooleanNode&>(node).booleanValue(), out);
      break;
    case PListNode::kTypeReal:
      DoubleIO::write(static_cast<const RealNode&>(node).doubleValue(), out);
      break;
    case PListNode::kTypeArray: {
      const auto& list = static_cast<const ArrayNode&>(node).list();
      writeCount(list.size(), out);
      for (const auto& child : list) writeNode(*child, out);
      break;
    }
    case PListNode::kTypeDict:
      writeDictBody(static_cast<const DictNode&>(node), out);
      break;
  }
}

}  // namespace

void BinaryPListWriter::write(const DictNode& root) { writeDictBody(root, *data_); }
