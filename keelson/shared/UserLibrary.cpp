#include "keelson/shared/UserLibrary.h"

#include "keelson/platform/HomeFolder.h"
#include "keelson/shared/StringFormat.h"

std::string UserLibrary::kivUserLibraryPath() {
  std::string home = HomeFolder::path().value_or("/");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/Library/Kiv";
}

std::string UserLibrary::kivCachePath() {
  return stringWithFormat("%@/Cache.noindex", kivUserLibraryPath());
}
