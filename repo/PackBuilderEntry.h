#pragma once
// Where one object lies inside a PackBuilder's buffer. An immutable value.
#include <cstdint>

class PackBuilderEntry {
 public:
  PackBuilderEntry(uint64_t offset, uint64_t length) : offset_(offset), length_(length) {}

  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  uint64_t offset_;
  uint64_t length_;
};
