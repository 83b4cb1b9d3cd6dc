/*
 * Exercises a bounded dictionary whose eviction order follows writes rather than reads, and a
 * holder for a shared value with its modification times. The dictionary tests are fixed sequences
 * in which an expectation depends on the sets and removals before it. The holder test stores a
 * value on one thread first, then lets several threads read and replace it at once.
 */
#include "keelson/shared/LRUDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keelson/shared/DatedObject.h"

TEST(LRUDictionary, EvictsTheKeySetLongestAgo) {
  LRUDictionary<std::string, int> dict(2);
  dict.setObject(1, "a");
  dict.setObject(2, "b");
  dict.setObject(3, "a");  // a is now newer than b
  EXPECT_EQ(dict.objectForKey("b"), 2);  // reading does not save b
  dict.setObject(4, "c");
  EXPECT_EQ(dict.objectForKey("b"), std::nullopt);
  EXPECT_EQ(dict.objectForKey("a"), 3);
  EXPECT_EQ(dict.objectForKey("c"), 4);
  EXPECT_EQ(dict.count(), 2u);

  dict.removeObjectForKey("a");
  dict.removeObjectForKey("missing");
  EXPECT_EQ(dict.count(), 1u);
  // The removal left only c, so d takes the second place. After that c is the oldest set, and e
  // pushes it out.
  dict.setObject(5, "d");  // room again: nothing is evicted
  EXPECT_EQ(dict.objectForKey("c"), 4);
  EXPECT_EQ(dict.objectForKey("d"), 5);
  dict.setObject(6, "e");
  EXPECT_EQ(dict.objectForKey("c"), std::nullopt);
}

TEST(LRUDictionary, SizeOneKeepsOnlyTheNewest) {
  LRUDictionary<int, std::string> dict(1);
  for (int i = 0; i < 10; i++) dict.setObject(std::to_string(i), i);
  EXPECT_EQ(dict.count(), 1u);
  EXPECT_EQ(dict.objectForKey(9), "9");
  EXPECT_EQ(dict.objectForKey(8), std::nullopt);
}

TEST(DatedObject, HoldsSharedValueAndTimes) {
  DatedObject entry;
  EXPECT_EQ(entry.obj(), nullptr);
  EXPECT_EQ(entry.mtime_sec(), 0);
  auto value = std::make_shared<std::string>("cached");
  entry.setObj(value);
  entry.setMtime_sec(1700000000);
  entry.setMtime_nsec(123456789);
  EXPECT_EQ(*std::static_pointer_cast<std::string>(entry.obj()), "cached");
  EXPECT_EQ(entry.mtime_sec(), 1700000000);
  EXPECT_EQ(entry.mtime_nsec(), 123456789);

  // Readers and writers on several threads always see a whole value.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&entry, t] {
      for (int i = 0; i < 2000; i++) {
        if (t % 2) {
          entry.setObj(std::make_shared<std::string>(std::to_string(i)));
        } else {
          // The copied shared_ptr keeps this string alive even if a writer replaces it meanwhile.
          // It is never null, because a value was stored before the threads started.
          auto v = std::static_pointer_cast<std::string>(entry.obj());
          ASSERT_TRUE(v);
          EXPECT_FALSE(v->empty());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}
