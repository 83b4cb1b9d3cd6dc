#pragma once
// The node model of the system's property lists: every node has a type
// number, and containers (ArrayNode, DictNode) own the nodes they hold
// through shared pointers. Copies are deep. Nodes of different classes are
// never equal.
//
// Nodes are not safe for use by several threads at once and take no locks;
// a copy is independent of its source.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class PListNode {
 public:
  // Type numbers; the binary node format stores them as Int32.
  static constexpr int32_t kTypeInteger = 1;
  static constexpr int32_t kTypeString = 2;
  static constexpr int32_t kTypeBoolean = 4;
  static constexpr int32_t kTypeReal = 8;
  static constexpr int32_t kTypeArray = 16;
  static constexpr int32_t kTypeDict = 32;

  // Domain of the readers' structural failures (code -1).
  static constexpr const char* kErrorDomain = "PListErrorDomain";

  virtual ~PListNode() = default;

  virtual int32_t type() const = 0;
  // A deep copy.
  virtual std::shared_ptr<PListNode> copy() const = 0;
  // Same class and equal value (containers: equal nodes in the same order).
  virtual bool isEqual(const PListNode& other) const = 0;
  virtual size_t hash() const = 0;
  virtual std::string description() const = 0;

 protected:
  PListNode() = default;
  PListNode(const PListNode&) = default;
  PListNode& operator=(const PListNode&) = default;
};

// Equality of two possibly null node pointers: both null, or equal nodes.
bool plistNodesEqual(const std::shared_ptr<PListNode>& a, const std::shared_ptr<PListNode>& b);
