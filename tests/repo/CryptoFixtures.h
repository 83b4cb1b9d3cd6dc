/*
 * Locates the files under the source directory set at build time and hands them out as raw bytes,
 * parsed JSON or values decoded from hex.
 */
#pragma once
// Reads the known-answer files of tests/fixtures/repo/crypto (made by
// make_crypto_fixtures.py there) for the pack, index, object-encryption and
// key-file tests.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/StringExtra.h"

namespace cryptofixtures {

inline std::string path(const std::string& name) {
  return std::string(KIV_SOURCE_DIR) + "/tests/fixtures/repo/crypto/" + name;
}

inline Data read(const std::string& name) {
  std::ifstream in(path(name), std::ios::binary);
  // The check does not stop the test, so a missing file goes on as empty data.
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const nlohmann::json& vectors() {
  // Parsed once, on first use, and then shared by reference.
  static const nlohmann::json v = [] {
    std::ifstream in(path("crypto_vectors.json"));
    return nlohmann::json::parse(in);
  }();
  return v;
}

// The text must be valid hex, as the result is dereferenced unchecked.
inline Data hexData(const std::string& hex) { return *hexStringToData(hex, nullptr); }
inline Data vectorData(const char* key) { return hexData(vectors()[key].get<std::string>()); }

}  // namespace cryptofixtures
