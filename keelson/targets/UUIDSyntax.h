#pragma once
// The syntax check for UUIDs that become part of a local path (target,
// computer and backup-set UUIDs name cache folders and files): exactly 36
// characters, hexadecimal digits (either case) in groups of 8-4-4-4-12
// separated by "-". Anything else (empty, "..", a "/", a NUL) is refused
// before it reaches the file system. Stateless; any thread.
#include <string_view>

class UUIDSyntax {
 public:
  UUIDSyntax() = delete;
  static bool isValidUUID(std::string_view text);
};
