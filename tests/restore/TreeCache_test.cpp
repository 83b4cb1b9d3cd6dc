#include "restore/lib/TreeCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::shared_ptr<Tree> tree() { return std::make_shared<Tree>(); }

TEST(TreeCache, KeepsTreesWithinItsBudgetAndDropsTheOldestFirst) {
  TreeCache cache(100);
  auto a = tree(), b = tree(), c = tree();
  cache.setTree(a, "a", 40);
  cache.setTree(b, "b", 40);
  EXPECT_EQ(cache.treeForSHA1("a"), a);
  EXPECT_EQ(cache.treeForSHA1("b"), b);
  EXPECT_EQ(cache.recordBytes(), 80u);

  // 80 + 30 > 100: "a", kept longest, goes; a look-up does not renew it.
  cache.setTree(c, "c", 30);
  EXPECT_EQ(cache.treeForSHA1("a"), nullptr);
  EXPECT_EQ(cache.treeForSHA1("b"), b);
  EXPECT_EQ(cache.treeForSHA1("c"), c);
  EXPECT_EQ(cache.recordBytes(), 70u);
  EXPECT_EQ(cache.count(), 2u);

  // Exactly the budget fits.
  cache.setTree(tree(), "d", 30);
  EXPECT_EQ(cache.recordBytes(), 100u);
  EXPECT_EQ(cache.count(), 3u);

  // A tree larger than everything is not kept, and evicts nothing.
  cache.setTree(tree(), "huge", 101);
  EXPECT_EQ(cache.treeForSHA1("huge"), nullptr);
  EXPECT_EQ(cache.count(), 3u);

  // One that needs the room of all others takes it.
  auto whole = tree();
  cache.setTree(whole, "whole", 100);
  EXPECT_EQ(cache.treeForSHA1("whole"), whole);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.recordBytes(), 100u);
}

TEST(TreeCache, KeepsTheFirstTreeOfAnIdAndNothingWithoutABudget) {
  TreeCache cache(100);
  auto first = tree();
  cache.setTree(first, "a", 10);
  cache.setTree(tree(), "a", 10);
  EXPECT_EQ(cache.treeForSHA1("a"), first);
  EXPECT_EQ(cache.recordBytes(), 10u);
  cache.setTree(nullptr, "b", 1);
  EXPECT_EQ(cache.count(), 1u);

  TreeCache none(0);
  none.setTree(tree(), "a", 0);
  none.setTree(tree(), "b", 1);
  EXPECT_EQ(none.count(), 0u);
}

}  // namespace
