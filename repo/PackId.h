#pragma once
// The name of one pack file: the pack set it belongs to (for example the
// backup-set UUID followed by "-trees") and the SHA-1 text of the whole
// pack file, trailer included, which is also its file name.
//
// An immutable value: copy it freely; any thread.
#include <cstddef>
#include <string>

class PackId {
 public:
  PackId(std::string packSetName, std::string packSHA1);

  const std::string& packSetName() const { return packSetName_; }
  const std::string& packSHA1() const { return packSHA1_; }

  // Both strings equal.
  bool operator==(const PackId& other) const;
  bool isEqual(const PackId& other) const { return *this == other; }
  // The sum of the two strings' hashes.
  size_t hash() const;
  // "<PackId: packset=%@,sha1=%@>"
  std::string description() const;

 private:
  std::string packSetName_;
  std::string packSHA1_;
};

struct PackIdHash {
  size_t operator()(const PackId& p) const { return p.hash(); }
};
