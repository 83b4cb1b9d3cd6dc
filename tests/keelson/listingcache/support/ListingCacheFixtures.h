#pragma once
// Helpers of the listing-cache tests: temporary cache folders and databases
// written directly with the sqlite3 C API in the shapes of older versions.
#include <cstdint>
#include <string>
#include <vector>

namespace listingcache_test {

inline constexpr const char* kTargetUUID = "0A1B2C3D-0000-4000-8000-00000000000A";

// A fresh folder under /tmp; removed by removeTree.
std::string makeTempFolder();
void removeTree(const std::string& path);

// Runs SQL on the file with its own connection; false on failure.
bool execSQL(const std::string& dbPath, const std::string& sql);
// The single value of a one-column query, or -1000 when it fails.
int64_t queryInteger(const std::string& dbPath, const std::string& sql);

struct OldDatabase {
  int64_t version = 0;          // items_schema value; < 0: no items_schema table
  bool withChecksum = true;     // items has the checksum column
  bool withRefcount = true;     // items has the refcount column
  std::vector<std::string> indexes;  // further CREATE INDEX statements (those of the
                                     // migrations up to `version` are made anyway)
  int rows = 2;                 // rows in items (folder "/a", loaded)
};
// Writes a database of that shape at `dbPath` (creating its folder).
bool writeOldDatabase(const std::string& dbPath, const OldDatabase& shape);

}  // namespace listingcache_test
