#pragma once
// Syntax checks for the names that the repository turns into parts of local
// and remote paths: object and pack SHA-1 texts, and pack-set names. Such
// names reach us from outside (target listings, tree records, the shared
// pack-set cache files), so each is checked before it is put into a path.
// Stateless; any thread.
#include <string_view>

class RepoNameSyntax {
 public:
  RepoNameSyntax() = delete;

  // Exactly 40 lowercase hexadecimal characters.
  static bool isValidSHA1(std::string_view text);
  // One path component: not empty, not "." or "..", no "/" and no NUL.
  static bool isValidPathComponent(std::string_view text);
};
