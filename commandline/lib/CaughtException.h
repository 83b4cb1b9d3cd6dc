#pragma once
// The failure of a step that an exception ended, so that no exception ends
// kiv_updater or kiv_mover through std::terminate: a run that cannot have
// the memory for a step (std::bad_alloc) or meets any other exception
// fails that step with an error its caller reports like any other.
//
// error() is the error for the exception being handled (call it only in a
// catch block), naming the step `doing` (a fixed text such as "copying the
// source bundle", so that naming it takes no memory):
// - std::bad_alloc: "UnixErrorDomain" ENOMEM "out of memory while <doing>";
// - std::system_error of the system's errno values: "UnixErrorDomain" with
//   that errno, "<doing> failed: <what>";
// - anything else: `domain` -1 "<doing> failed: <what>"
// (ExceptionError, as in every program).
// When even that error cannot be made, a shorter one without the step
// ("out of memory"), and as the last resort the empty error.
//
// guard() runs `step` (returning bool, filling its error) and turns an
// exception that escapes it into a false return with that error. `doing` is
// read when the exception is caught, so the step may name each part of its
// work in that variable as it goes.
//
// logLastResort() reports an exception that reached a program's main: in
// the log when it can, else in the system log with fixed texts.
//
// No state; any thread.
#include "keelson/shared/Error.h"

class CaughtException {
 public:
  CaughtException() = delete;

  static Error error(const char* domain, const char* doing) noexcept;

  template <typename Step>
  static bool guard(const char* domain, const char* const& doing, Error* error, Step&& step) noexcept {
    try {
      return step();
    } catch (...) {
      setError(error, CaughtException::error(domain, doing));
      return false;
    }
  }

  static void logLastResort(const char* program, const char* doing) noexcept;
};
