#include "keelson/plist/PListNode.h"

bool plistNodesEqual(const std::shared_ptr<PListNode>& a, const std::shared_ptr<PListNode>& b) {
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}
