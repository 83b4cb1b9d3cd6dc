/*
 * Takes the time from the system, blocks the calling thread for waits, and shares one instance
 * created on first use.
 */
#include "repo/RepoClock.h"

#include <chrono>
#include <thread>

Date RepoClock::now() const { return Date::now(); }

void RepoClock::sleep(double seconds) const {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const std::shared_ptr<const RepoClock>& RepoClock::systemClock() {
  static const std::shared_ptr<const RepoClock> clock = std::make_shared<RepoClock>();
  return clock;
}
