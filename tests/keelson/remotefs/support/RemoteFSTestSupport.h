#pragma once
// Shared pieces of the remote file system's tests: a temporary folder that
// holds a listing cache of its own, and byte helpers.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "keelson/listingcache/ItemsDB.h"
#include "keelson/shared/Data.h"

namespace remotefs_test {

inline constexpr const char* kTargetUUID = "5C0FFEE0-1234-4321-8000-0000000000AB";

inline Data dataOf(const std::string& text) { return Data(text.begin(), text.end()); }
inline std::string textOf(const Data& data) { return std::string(data.begin(), data.end()); }

// A fresh folder under /tmp with a cache folder in it and a listing-cache
// registry over that folder; everything is removed afterwards.
class TempCache {
 public:
  TempCache() {
    char tmpl[] = "/tmp/kiv-remotefs-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
    cachePath_ = root_ + "/Cache.noindex";
    itemsDB_.emplace(cachePath_, [](const std::string&) { return std::optional<int32_t>(); });
  }
  ~TempCache() {
    itemsDB_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempCache(const TempCache&) = delete;
  TempCache& operator=(const TempCache&) = delete;

  const std::string& root() const { return root_; }
  const std::string& cachePath() const { return cachePath_; }
  ItemsDB& itemsDB() { return *itemsDB_; }

 private:
  std::string root_;
  std::string cachePath_;
  std::optional<ItemsDB> itemsDB_;
};

}  // namespace remotefs_test
