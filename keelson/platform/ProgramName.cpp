/*
 * Keeps the program's name as an atomic pointer; null or empty text reads as kUnnamed.
 */
#include "keelson/platform/ProgramName.h"

#include <atomic>

namespace {

std::atomic<const char*> gName{nullptr};

}  // namespace

void ProgramName::set(const char* name) { gName.store(name); }

const char* ProgramName::get() {
  const char* name = gName.load();
  return name && *name ? name : kUnnamed;
}
