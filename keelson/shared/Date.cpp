/*
 * Reads the system clock and prints times in UTC, to the whole second.
 */
#include "keelson/shared/Date.h"

#include <chrono>
#include <cmath>
#include <ctime>

Date Date::now() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return Date(static_cast<double>(ns) / 1e9);
}

std::string Date::description() const {
  // Floor, unlike a plain cast, rounds times before 1970 downwards: -0.5 becomes -1, printed as
  // 23:59:59.
  time_t secs = static_cast<time_t>(std::floor(t_));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}
