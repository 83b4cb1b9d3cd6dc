#pragma once
// Puts a staged bundle in the place of an installed one in a single step,
// so that at every instant the installed path names either the previous
// bundle or the new one, whatever ends the run when: renameat2 with
// RENAME_EXCHANGE swaps the two trees (the previous one is then at the
// staged path, to be removed), and with no bundle installed a rename with
// RENAME_NOREPLACE puts the new one there without replacing one that
// appeared meanwhile. Both paths lie on one file system.
//
// Errors: "UnixErrorDomain" with errno, "failed to move %@ to %@: %s".
// Stateless.
#include <string>

#include "keelson/shared/Error.h"

class BundleExchange {
 public:
  BundleExchange() = delete;

  // `replaced` tells whether a previous bundle now lies at `staged`.
  static bool putInPlace(const std::string& staged, const std::string& installed, bool* replaced, Error* error);
  // Undoes putInPlace: the previous bundle (or none) at `installed` again,
  // the new one back at `staged`.
  static bool takeBack(const std::string& staged, const std::string& installed, bool replaced, Error* error);
};
