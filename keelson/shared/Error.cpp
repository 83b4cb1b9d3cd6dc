/*
 * Builds, compares, prints and searches error values. The entries are a list in insertion order,
 * scanned from the front, so the first match for a key wins. The description has no field of its
 * own: description() looks it up like any other entry, and fullDescription() descends into nested
 * errors through valueText().
 */
#include "keelson/shared/Error.h"

bool ErrorEntry::operator==(const ErrorEntry& o) const {
  // Values of different kinds are unequal even when the numbers agree: integer 1 is not 1.0.
  if (key != o.key || value.index() != o.value.index()) return false;
  if (auto* a = std::get_if<std::shared_ptr<const Error>>(&value)) {
    auto* b = std::get_if<std::shared_ptr<const Error>>(&o.value);
    // Nested errors compare by content, where the variant's own == would compare pointers. Two
    // nulls are equal; a null and an error are not.
    if (!*a || !*b) return !*a && !*b;
    return **a == **b;
  }
  return value == o.value;
}

Error::Error(std::string domain, int64_t code, std::optional<std::string> description)
    : domain_(std::move(domain)), code_(code) {
  entries_.push_back({kLocalizedDescriptionKey, description ? std::move(*description) : std::string(kMissingDescription)});
}

Error::Error(std::string domain, int64_t code, std::vector<ErrorEntry> entries)
    : domain_(std::move(domain)), code_(code), entries_(std::move(entries)) {}

std::string Error::description() const {
  if (auto d = stringEntry(kLocalizedDescriptionKey)) return *d;
  return stringWithFormat("The operation couldn't be completed. (%@ error %lld.)", domain_, code_);
}

namespace {

std::string valueText(const ErrorValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return stringWithFormat("%f", d); }
    std::string operator()(const URL& u) const { return u.absoluteString(); }
    std::string operator()(const std::shared_ptr<const Error>& e) const {
      return e ? e->fullDescription() : "(null)";
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string Error::fullDescription() const {
  std::string info;
  for (const auto& e : entries_) {
    if (!info.empty()) info += ", ";
    info += e.key + "=" + valueText(e.value);
  }
  return stringWithFormat("Error Domain=%@ Code=%lld \"%@\" UserInfo={%@}", domain_, code_,
                          description(), info);
}

// The pointer leads into entries_, so a later setEntry() that appends may leave it dangling.
const ErrorValue* Error::entry(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::optional<std::string> Error::stringEntry(const std::string& key) const {
  const ErrorValue* v = entry(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

std::optional<int64_t> Error::integerEntry(const std::string& key) const {
  const ErrorValue* v = entry(key);
  if (!v) return std::nullopt;
  if (std::holds_alternative<int64_t>(*v)) return std::get<int64_t>(*v);
  // The fraction is cut off towards zero: 2.9 reads as 2.
  if (std::holds_alternative<double>(*v)) return static_cast<int64_t>(std::get<double>(*v));
  return std::nullopt;
}

void Error::setEntry(const std::string& key, ErrorValue value) {
  for (auto& e : entries_) {
    // Changes the same entry that entry() finds; later duplicates, which the entry-list
    // constructor lets in, stay as they are.
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back({key, std::move(value)});
}

bool Error::operator==(const Error& o) const {
  // The order of entries counts: the same entries in another order make unequal errors.
  return domain_ == o.domain_ && code_ == o.code_ && entries_ == o.entries_;
}
