#pragma once
// The wait rule of the calling thread while the scope lives: who hears of
// its long waits and can cancel them (a WaitListener; null: nobody, the
// waits go on unasked), how often a lasting wait is told (the status
// interval, in seconds), and how long a wait with a bound of its own (a
// cache lock) may last at most (0: without a bound). Whoever sets a scope
// knows these; the waits below it (an HTTP transfer, an SFTP session's
// socket waits, a cache lock) read them through WaitWatch.
//
// Scopes nest; the innermost holds. A thread started for the work of a
// scope takes it along with current() and a scope made from that setting;
// the listener must outlive the thread's use of it.
#include <utility>

class WaitListener;

class WaitScope {
 public:
  struct Setting {
    WaitListener* listener = nullptr;
    double statusIntervalSeconds = 30;
    double limitSeconds = 0;
  };

  WaitScope(WaitListener* listener, double statusIntervalSeconds, double limitSeconds);
  explicit WaitScope(const Setting& setting);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // The calling thread's innermost setting (no listener and no bound
  // outside every scope).
  static Setting current();

  // `work` to be run on another thread under the calling thread's setting
  // (a thread started for a scope's work takes its rule along).
  template <typename Work>
  static auto carrying(Work work) {
    return [setting = current(), work = std::move(work)]() mutable {
      WaitScope scope(setting);
      work();
    };
  }

 private:
  const Setting previous_;
};
