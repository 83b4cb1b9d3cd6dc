#include "keelson/plist/DictNode.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"

namespace {

std::vector<std::string> keys(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(DictNode, PuttingAKeyAgainMovesItToTheEnd) {
  DictNode d;
  d.putInt(1, "b");
  d.putInt(2, "a");
  d.putInt(3, "c");
  d.putString("again", "b");
  EXPECT_EQ(d.orderedKeySet(), keys({"a", "c", "b"}));
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.stringNodeForKey("b")->stringValue(), "again");

  d.removeKey("c");
  EXPECT_EQ(d.orderedKeySet(), keys({"a", "b"}));
  EXPECT_FALSE(d.containsKey("c"));
  EXPECT_EQ(d.nodeTypeForKey("c"), 0);
  EXPECT_EQ(d.nodeForKey("c"), nullptr);

  d.put(nullptr, "a");  // ignored
  EXPECT_EQ(d.nodeTypeForKey("a"), PListNode::kTypeInteger);
  d.removeAllObjects();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_TRUE(d.orderedKeySet().empty());
}

TEST(DictNode, EqualityIncludesKeyOrder) {
  DictNode ab, ba;
  ab.putInt(1, "a");
  ab.putInt(2, "b");
  ba.putInt(2, "b");
  ba.putInt(1, "a");
  EXPECT_FALSE(ab == ba);
  EXPECT_FALSE(ab.isEqual(ba));

  DictNode same;
  same.putInt(1, "a");
  same.putInt(2, "b");
  EXPECT_TRUE(ab == same);
  EXPECT_EQ(ab.hash(), same.hash());

  DictNode other;
  other.putInt(1, "a");
  other.putLongLong(3, "b");
  EXPECT_FALSE(ab == other);
  // Nodes of different classes are never equal.
  EXPECT_FALSE(IntegerNode(int64_t{1}).isEqual(RealNode(1.0)));
  EXPECT_FALSE(StringNode("1").isEqual(IntegerNode(1)));
}

TEST(DictNode, CopiesAreDeep) {
  DictNode source;
  auto inner = std::make_shared<DictNode>();
  inner->putString("x", "k");
  source.put(inner, "inner");
  auto list = std::make_shared<ArrayNode>();
  list->add(std::make_shared<StringNode>("one"));
  source.put(list, "list");

  DictNode copy(source);
  auto viaNode = std::dynamic_pointer_cast<DictNode>(source.copy());
  ASSERT_TRUE(viaNode);
  copy.dictNodeForKey("inner")->putString("changed", "k");
  copy.arrayNodeForKey("list")->add(std::make_shared<StringNode>("two"));
  copy.putBoolean(true, "new");

  EXPECT_EQ(inner->stringNodeForKey("k")->stringValue(), "x");
  EXPECT_EQ(list->size(), 1);
  EXPECT_FALSE(source.containsKey("new"));
  EXPECT_TRUE(*viaNode == source);
  EXPECT_FALSE(copy == source);
}

TEST(DictNode, TypedValuesAndLookups) {
  DictNode d;
  d.putInt(-1, "minus");
  d.putLongLong(4294967297LL, "big");
  d.putDouble(2.5, "real");
  d.putBoolean(false, "flag");
  d.putString(std::nullopt, "absent");

  EXPECT_EQ(d.integerNodeForKey("minus")->longlongValue(), -1);
  EXPECT_EQ(d.integerNodeForKey("big")->intValue(), 1);
  EXPECT_EQ(d.integerNodeForKey("big")->longlongValue(), 4294967297LL);
  EXPECT_EQ(d.realNodeForKey("real")->doubleValue(), 2.5);
  EXPECT_FALSE(d.booleanNodeForKey("flag")->booleanValue());
  EXPECT_EQ(d.stringNodeForKey("absent")->stringValue(), std::nullopt);
  EXPECT_EQ(d.nodeTypeForKey("absent"), PListNode::kTypeString);
  // A typed lookup of another type gives nothing.
  EXPECT_EQ(d.stringNodeForKey("minus"), nullptr);
  EXPECT_EQ(d.dictNodeForKey("minus"), nullptr);

  std::vector<std::string> unordered = d.keySet();
  std::sort(unordered.begin(), unordered.end());
  EXPECT_EQ(unordered, keys({"absent", "big", "flag", "minus", "real"}));
  EXPECT_EQ(d.values().size(), 5u);
}

TEST(ArrayNode, ListOperations) {
  ArrayNode a;
  EXPECT_EQ(a.arrayElementsType(), PListNode::kTypeString);
  a.add(std::make_shared<IntegerNode>(1));
  a.add(std::make_shared<IntegerNode>(3));
  a.add(std::make_shared<IntegerNode>(2), 1);
  a.add(std::make_shared<StringNode>("end"), 99);
  ASSERT_EQ(a.size(), 4);
  EXPECT_EQ(a.integerNodeAtIndex(1)->longlongValue(), 2);
  EXPECT_EQ(a.integerNodeAtIndex(2)->longlongValue(), 3);
  EXPECT_EQ(a.stringNodeAtIndex(3)->stringValue(), "end");
  EXPECT_EQ(a.arrayElementsType(), PListNode::kTypeInteger);
  EXPECT_EQ(a.objectAtIndex(4), nullptr);
  EXPECT_EQ(a.objectAtIndex(-1), nullptr);
  EXPECT_EQ(a.stringNodeAtIndex(0), nullptr);

  ArrayNode b(a);
  EXPECT_TRUE(a == b);
  b.add(std::make_shared<BooleanNode>(true));
  EXPECT_FALSE(a == b);
  ArrayNode reordered(ArrayNode::List{a.objectAtIndex(1), a.objectAtIndex(0), a.objectAtIndex(2), a.objectAtIndex(3)});
  EXPECT_FALSE(a == reordered);
}

TEST(PListNodes, ScalarsFromText) {
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  for (const IntCase& c : std::vector<IntCase>{{"12abc", true, 12},
                                               {"  -7", true, -7},
                                               {"+3", true, 3},
                                               {"99999999999999999999", true, INT64_MAX},
                                               {"-99999999999999999999", true, INT64_MIN},
                                               {"abc", false, 0},
                                               {"", false, 0},
                                               {"- 1", false, 0}}) {
    Error error;
    auto node = IntegerNode::createWithString(c.text, &error);
    ASSERT_EQ(node != nullptr, c.ok) << c.text;
    if (node) {
      EXPECT_EQ(node->longlongValue(), c.value) << c.text;
    } else {
      EXPECT_EQ(error.domain(), "PListErrorDomain");
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(error.description(), std::string("string does not contain a long long: ") + c.text);
    }
  }

  struct RealCase {
    const char* text;
    bool ok;
    double value;
  };
  for (const RealCase& c : std::vector<RealCase>{{"1e3", true, 1000.0},
                                                 {" 0.5x", true, 0.5},
                                                 {"-.25", true, -0.25},
                                                 {"7.", true, 7.0},
                                                 {"2e", true, 2.0},
                                                 {"abc", false, 0},
                                                 {"inf", false, 0},
                                                 {"0x10", true, 0.0},
                                                 {".", false, 0}}) {
    Error error;
    auto node = RealNode::createWithString(c.text, &error);
    ASSERT_EQ(node != nullptr, c.ok) << c.text;
    if (node) {
      EXPECT_EQ(node->doubleValue(), c.value) << c.text;
    } else {
      EXPECT_EQ(error.description(), std::string("string does not contain a double: ") + c.text);
    }
  }
}

TEST(PListNodes, DescriptionsAndHashes) {
  EXPECT_EQ(StringNode("hi").description(), "<StringNode \"hi\">");
  EXPECT_EQ(IntegerNode(int64_t{-3}).description(), "<IntegerNode -3>");
  EXPECT_EQ(RealNode(0.1).description(), "<RealNode 0.100000>");
  EXPECT_EQ(BooleanNode(true).description(), "<BooleanNode YES>");
  EXPECT_EQ(BooleanNode(false).description(), "<BooleanNode NO>");
  EXPECT_EQ(BooleanNode(true).hash(), 1262u);
  EXPECT_EQ(BooleanNode(false).hash(), 1268u);
  EXPECT_EQ(IntegerNode(int64_t{5}).hash(), 36u);
  EXPECT_EQ(RealNode(2.9).hash(), 33u);
  EXPECT_TRUE(StringNode(std::nullopt) == StringNode(std::nullopt));
  EXPECT_FALSE(StringNode(std::nullopt) == StringNode(""));
  EXPECT_FALSE(RealNode(std::nan("")) == RealNode(std::nan("")));
}

}  // namespace
