#include "repo/ArchivedPackWait.h"

#include <gtest/gtest.h>

#include "keelson/shared/ErrorCodes.h"

namespace {

TEST(ArchivedPackWaitTest, EndsOnDataOnAbortAndAfterItsLimit) {
  const Error archived("DepotErrorDomain", kErrorNotDownloadable, "pack not downloadable");
  int fetches = 0;
  auto fetchAfter = [&](int readyAt) {
    return [&, readyAt](Error* e) -> std::optional<Data> {
      if (++fetches >= readyAt) return Data{1, 2, 3};
      *e = archived;
      return std::nullopt;
    };
  };
  ArchivedPackWait quick(std::chrono::milliseconds(1), std::chrono::milliseconds(10000));
  Error error;
  EXPECT_EQ(quick.wait(fetchAfter(3), [](Error*) { return true; }, &error), (Data{1, 2, 3}));
  EXPECT_EQ(fetches, 3);

  fetches = 0;
  int asked = 0;
  EXPECT_FALSE(quick.wait(fetchAfter(1000), [&](Error*) { return ++asked != 2; }, &error));
  EXPECT_EQ(error.code(), kErrorAbortRequested);
  EXPECT_EQ(fetches, 2);

  fetches = 0;
  ArchivedPackWait bounded(std::chrono::milliseconds(5), std::chrono::milliseconds(12));
  EXPECT_FALSE(bounded.wait(fetchAfter(1000), [](Error*) { return true; }, &error));
  EXPECT_EQ(error, archived);
  EXPECT_LE(fetches, 3);

  // Any other failure ends the wait at once.
  fetches = 0;
  EXPECT_FALSE(quick.wait([&](Error* e) -> std::optional<Data> {
                            ++fetches;
                            *e = Error("x", -1, "gone");
                            return std::nullopt;
                          },
                          [](Error*) { return true; }, &error));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(error.description(), "gone");
}

}  // namespace

namespace {

// A stop asked for during the pause between two fetches ends the pause at
// once, with the error whoever waits gave.
TEST(ArchivedPackWaitTest, AStopDuringTheLongPauseEndsItAtOnce) {
  int fetches = 0;
  int asked = 0;
  ArchivedPackWait slow(std::chrono::seconds(30));
  Error error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.wait(
      [&](Error* e) -> std::optional<Data> {
        ++fetches;
        *e = Error("DepotErrorDomain", kErrorNotDownloadable, "pack not downloadable");
        return std::nullopt;
      },
      [&](Error* e) {
        if (++asked < 3) return true;
        *e = Error("RetrieverErrorDomain", kErrorAbortRequested, "cancel requested");
        return false;
      },
      &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(error, Error("RetrieverErrorDomain", kErrorAbortRequested, "cancel requested"));
}

}  // namespace
