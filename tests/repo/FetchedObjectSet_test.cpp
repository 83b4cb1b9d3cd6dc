#include "repo/FetchedObjectSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

Data bytes(size_t n, uint8_t value) { return Data(n, value); }

// Whether the call finishes within a short time (it is expected to block
// when this answers false).
template <typename T>
bool finishesSoon(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
}

// An object fetched ahead goes to the one read that takes it; a failed
// fetch, an object never fetched, and a second read find nothing; a reader
// that comes while the fetch is on its way waits for its bytes.
TEST(FetchedObjectSet, TakenOnceWaitedForWhileOnItsWay) {
  FetchedObjectSet set(1000);
  ASSERT_TRUE(set.beginFetch(kA, 10));
  EXPECT_FALSE(set.beginFetch(kA, 10)) << "on its way already";
  set.finishFetch(kA, bytes(10, 1));
  EXPECT_FALSE(set.beginFetch(kA, 10)) << "held already";
  EXPECT_EQ(set.bytesHeld(), 10u);
  Data into = bytes(3, 9);
  ASSERT_TRUE(set.take(kA, into));
  EXPECT_EQ(into, bytes(10, 1));
  EXPECT_EQ(set.bytesHeld(), 0u);
  EXPECT_FALSE(set.take(kA, into));

  ASSERT_TRUE(set.beginFetch(kB, 10));
  set.finishFetch(kB, std::nullopt);
  EXPECT_FALSE(set.take(kB, into));

  ASSERT_TRUE(set.beginFetch(kC, 10));
  auto reader = std::async(std::launch::async, [&] {
    Data got;
    return set.take(kC, got) ? got : Data();
  });
  EXPECT_FALSE(finishesSoon(reader));
  set.finishFetch(kC, bytes(4, 7));
  EXPECT_EQ(reader.get(), bytes(4, 7));
}

// Fetches wait while the bytes held and expected would pass the budget,
// and go on once a reader takes or gives up what is held; an object larger
// than the whole budget is fetched when nothing else is.
TEST(FetchedObjectSet, BudgetBoundsWhatIsHeldAndOnItsWay) {
  FetchedObjectSet set(100);
  ASSERT_TRUE(set.beginFetch(kA, 60));
  auto second = std::async(std::launch::async, [&] { return set.beginFetch(kB, 60); });
  EXPECT_FALSE(finishesSoon(second)) << "60 + 60 expected bytes pass 100";
  set.finishFetch(kA, bytes(30, 1));
  EXPECT_TRUE(finishesSoon(second)) << "30 held + 60 expected fit";
  ASSERT_TRUE(second.get());
  set.finishFetch(kB, bytes(70, 2));

  auto third = std::async(std::launch::async, [&] { return set.beginFetch(kC, 1); });
  EXPECT_FALSE(finishesSoon(third)) << "100 held";
  set.doneWith(kA);
  EXPECT_TRUE(finishesSoon(third));
  ASSERT_TRUE(third.get());
  set.finishFetch(kC, bytes(1, 3));
  Data into;
  EXPECT_FALSE(set.take(kA, into)) << "given up";
  EXPECT_TRUE(set.take(kB, into));
  EXPECT_TRUE(set.take(kC, into));

  ASSERT_TRUE(set.beginFetch(kA + "x", 500)) << "alone, larger than the budget";
  auto behind = std::async(std::launch::async, [&] { return set.beginFetch(kB + "x", 1); });
  EXPECT_FALSE(finishesSoon(behind));
  set.finishFetch(kA + "x", bytes(500, 4));
  EXPECT_FALSE(finishesSoon(behind));
  set.doneWith(kA + "x");
  EXPECT_TRUE(behind.get());
}

// What a reader read without a fetch ahead, or gave up, is not fetched
// afterwards; a fetch on its way whose object was given up keeps nothing.
// Stopping drops what is held and ends the waits, and refuses new fetches.
TEST(FetchedObjectSet, ReadOrGivenUpIsNotFetchedStopEndsEverything) {
  FetchedObjectSet set(100);
  Data into;
  EXPECT_FALSE(set.take(kA, into));
  EXPECT_FALSE(set.beginFetch(kA, 1)) << "read already";
  set.doneWith(kB);
  EXPECT_FALSE(set.beginFetch(kB, 1)) << "given up";

  ASSERT_TRUE(set.beginFetch(kC, 10));
  set.doneWith(kC);
  set.finishFetch(kC, bytes(10, 1));
  EXPECT_EQ(set.bytesHeld(), 0u);

  // Only the latest reads are remembered.
  for (size_t i = 0; i < FetchedObjectSet::kRememberedReads; ++i) set.take("r" + std::to_string(i), into);
  EXPECT_TRUE(set.beginFetch(kA, 1));
  set.finishFetch(kA, bytes(1, 1));

  ASSERT_TRUE(set.beginFetch(kC + "x", 99));
  auto waiting = std::async(std::launch::async, [&] { return set.beginFetch(kB + "x", 50); });
  auto reader = std::async(std::launch::async, [&] {
    Data got;
    return set.take(kC + "x", got);
  });
  EXPECT_FALSE(finishesSoon(waiting));
  EXPECT_FALSE(finishesSoon(reader));
  set.stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(reader.get());
  EXPECT_EQ(set.bytesHeld(), 0u);
  set.finishFetch(kC + "x", bytes(99, 1));
  EXPECT_EQ(set.bytesHeld(), 0u);
  EXPECT_FALSE(set.beginFetch("new", 1));
}

}  // namespace
