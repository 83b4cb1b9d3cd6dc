/*
 * Builds both paths anew on each call, the cache path from the per-user one, and creates no
 * folder.
 */
#include "keelson/shared/UserLibrary.h"

#include "keelson/platform/HomeFolder.h"
#include "keelson/shared/StringFormat.h"

std::string UserLibrary::kivUserLibraryPath() {
  return HomeFolder::libraryPath().value_or("/Library") + "/Kiv";
}

std::string UserLibrary::kivCachePath() {
  return stringWithFormat("%@/Cache.noindex", kivUserLibraryPath());
}
