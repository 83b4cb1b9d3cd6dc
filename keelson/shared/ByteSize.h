#pragma once
// Byte counts as text for people and log lines, in decimal units:
// "0", "<n> bytes" up to 1000, then "%1.1f KB", "%1.1f MB" and "%0.3f GB".
// Stateless; any thread.
#include <cstdint>
#include <string>

class ByteSize {
 public:
  ByteSize() = delete;
  static std::string descriptionForSize(uint64_t size);
};
