/*
 * Decides by plain character tests whether a text can be a lowercase SHA-1 name or a single path
 * component, stopping at the first bad character.
 */
#include "repo/RepoNameSyntax.h"

bool RepoNameSyntax::isValidSHA1(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool RepoNameSyntax::isValidPathComponent(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}
