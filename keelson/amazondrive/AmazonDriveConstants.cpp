#include "keelson/amazondrive/AmazonDriveConstants.h"

#include <regex>


namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool AmazonDriveConstants::isServiceHost(std::string_view host) {
  const std::string h = lowercase(host);
  if (h == kAPIHost || h == kDriveHost) return true;
  // One or more labels of letters, digits and "-" before ".drive.amazonaws.com".
  static const std::regex below("^([a-z0-9]([a-z0-9-]*[a-z0-9])?\\.)+drive\\.amazonaws\\.com$");
  // A region name: two letters, an optional "-gov", a word, a digit.
  static const std::regex metadata("^cdws\\.[a-z]{2}(-gov)?-[a-z]+-[0-9]\\.amazonaws\\.com$");
  return endsWith(h, ".amazonaws.com") && (std::regex_match(h, below) || std::regex_match(h, metadata));
}
