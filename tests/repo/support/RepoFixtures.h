#pragma once
// Access to the golden records in tests/fixtures/repo (written by
// make_fixtures.py there; the values they hold are listed in that script).
#include <memory>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Data.h"

namespace repotest {

// The fixture's bytes; an empty buffer (and a test failure) when missing.
Data fixture(const std::string& name);
// A buffered reader over the bytes (which know their length).
std::shared_ptr<BufferedInputStream> reader(const Data& d);
// A buffered reader over a stream that hands out the bytes but cannot tell
// how many are left, as a pipe or network body would.
std::shared_ptr<BufferedInputStream> opaqueReader(const Data& d);
// The first `n` bytes.
Data prefix(const Data& d, size_t n);

}  // namespace repotest
