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
  EXPECT_EQ(quick.wait(fetchAfter(3), [] { return false; }, &error), (Data{1, 2, 3}));
  EXPECT_EQ(fetches, 3);

  fetches = 0;
  int asked = 0;
  EXPECT_FALSE(quick.wait(fetchAfter(1000), [&] { return ++asked == 2; }, &error));
  EXPECT_EQ(error.code(), kErrorAbortRequested);
  EXPECT_EQ(fetches, 2);

  fetches = 0;
  ArchivedPackWait bounded(std::chrono::milliseconds(5), std::chrono::milliseconds(12));
  EXPECT_FALSE(bounded.wait(fetchAfter(1000), [] { return false; }, &error));
  EXPECT_EQ(error, archived);
  EXPECT_LE(fetches, 3);

  // Any other failure ends the wait at once.
  fetches = 0;
  EXPECT_FALSE(quick.wait([&](Error* e) -> std::optional<Data> {
                            ++fetches;
                            *e = Error("x", -1, "gone");
                            return std::nullopt;
                          },
                          [] { return false; }, &error));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(error.description(), "gone");
}

}  // namespace
