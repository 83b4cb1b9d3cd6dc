/*
 * Makes the shared object on first use and never destroys it.
 */
#include "keelson/shared/CPU.h"

CPU& CPU::sharedCPU() {
  static CPU* shared = new CPU();
  return *shared;
}
