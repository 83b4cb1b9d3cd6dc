// The plain and the expiring access-token caches.
#include "keelson/servicerequest/AccessTokenCache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/servicerequest/ExpiringAccessTokenCache.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"

// Checks that a token is found only under its own key, that storing again replaces it, and that
// storing nullopt removes it. The expiring cache adds a date to each entry and is given the fake
// environment whose clock the test moves, so hours pass without sleeping.
TEST(AccessTokenCache, StoresReplacesAndRemovesByKey) {
  AccessTokenCache cache;
  EXPECT_EQ(cache.accessTokenForKey("r1"), std::nullopt);
  cache.setAccessToken("a1", "r1");
  cache.setAccessToken("b1", "r2");
  EXPECT_EQ(cache.accessTokenForKey("r1"), "a1");
  cache.setAccessToken("a2", "r1");
  EXPECT_EQ(cache.accessTokenForKey("r1"), "a2");
  cache.setAccessToken(std::nullopt, "r1");
  EXPECT_EQ(cache.accessTokenForKey("r1"), std::nullopt);
  EXPECT_EQ(cache.accessTokenForKey("r2"), "b1");
}

TEST(AccessTokenCache, ManyThreadsStoreAndLookUpAtOnce) {
  AccessTokenCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread writes only its own key and reads its neighbour's, with thread 7 wrapping
        // round to key0, so lookups overlap with another thread's stores.
        cache.setAccessToken("token" + std::to_string(i), "key" + std::to_string(t));
        (void)cache.accessTokenForKey("key" + std::to_string((t + 1) % 8));
      }
    });
  }
  // Joining first makes the result certain: each key has one writer, whose last store is i = 499.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(cache.accessTokenForKey("key" + std::to_string(t)), "token499");
}

TEST(ExpiringAccessTokenCache, AnEntryIsUsableUntilItsExpiryDate) {
  auto env = std::make_shared<FakeServiceEnvironment>();
  ExpiringAccessTokenCache cache(env);
  const Date start = env->now();
  cache.setAccessToken("secret-access-token", "r", start.dateByAddingTimeInterval(3600));
  cache.setAccessToken("forever", "f", std::nullopt);
  // One second short of the 3600 the token is still returned; the next advance lands exactly on
  // the date.
  env->advance(3599);
  EXPECT_EQ(cache.accessTokenForKey("r"), "secret-access-token");
  env->advance(1);
  LogCapture log;
  EXPECT_EQ(cache.accessTokenForKey("r"), std::nullopt);  // at the expiry date: expired
  EXPECT_EQ(log.count("expired"), 1u);
  // The expiry may be logged, but the token's text must not appear in the log.
  EXPECT_EQ(log.all().find("secret-access-token"), std::string::npos);
  EXPECT_EQ(cache.accessTokenForKey("r"), std::nullopt);
  // An entry stored without a date outlasts even a billion seconds.
  env->advance(1e9);
  EXPECT_EQ(cache.accessTokenForKey("f"), "forever");
  cache.setAccessToken(std::nullopt, "f", std::nullopt);
  EXPECT_EQ(cache.accessTokenForKey("f"), std::nullopt);
}
