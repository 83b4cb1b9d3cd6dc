/*
 * Serializes an Error, with its user-info entries and any nested errors, to a tagged binary record
 * and rebuilds it. Both directions recurse for nested errors and use the other IO classes for the
 * single fields. Writing always builds the record in memory first, while reading consumes the
 * stream field by field, so the two functions must keep the same field order. The type numbers
 * tell the reader which value follows a key.
 */
#include "keelson/io/NSErrorIO.h"

#include <cmath>
#include <limits>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DoubleIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/Log.h"

namespace {

// The Int64 of an integral double; infinities and values beyond the Int64
// range saturate.
int64_t integralValue(double d) {
  // The literal rounds to 2^63, one above the Int64 maximum, so >= also catches 2^63 itself.
  // Casting a double outside the Int64 range is undefined behaviour, hence both checks before the
  // cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The presence flag comes first, so an absent error, including a null nested pointer, takes one
// flag and nothing more.
void writeRecord(const Error* value, Data& to) {
  BooleanIO::write(value != nullptr, to);
  if (!value) return;
  StringIO::write(value->domain(), to);
  IntegerIO::writeInt64(value->code(), to);
  StringIO::write(value->description(), to);
  for (const ErrorEntry& e : value->entries()) {
    StringIO::write(e.key, to);
    if (auto* s = std::get_if<std::string>(&e.value)) {
      IntegerIO::writeInt32(NSErrorIO::kEntryTypeString, to);
      StringIO::write(*s, to);
    } else if (auto* u = std::get_if<URL>(&e.value)) {
      IntegerIO::writeInt32(NSErrorIO::kEntryTypeURL, to);
      StringIO::write(u->absoluteString(), to);
    } else if (auto* nested = std::get_if<std::shared_ptr<const Error>>(&e.value)) {
      IntegerIO::writeInt32(NSErrorIO::kEntryTypeError, to);
      writeRecord(nested->get(), to);
    } else if (auto* i = std::get_if<int64_t>(&e.value)) {
      VTLogDebug("userinfo integer: %qd", *i);
      IntegerIO::writeInt32(NSErrorIO::kEntryTypeInteger, to);
      IntegerIO::writeInt64(*i, to);
    } else if (auto* d = std::get_if<double>(&e.value)) {
      // Whole numbers travel as integers, so 3.0 is read back as the Int64 3 and loses its double
      // type, while 2.5 stays a double. An infinity equals its own floor and is saturated; NaN
      // compares unequal to itself and goes out as a double.
      if (std::floor(*d) == *d) {
        int64_t iv = integralValue(*d);
        VTLogDebug("userinfo integer: %qd", iv);
        IntegerIO::writeInt32(NSErrorIO::kEntryTypeInteger, to);
        IntegerIO::writeInt64(iv, to);
      } else {
        VTLogDebug("userinfo double: %f", *d);
        IntegerIO::writeInt32(NSErrorIO::kEntryTypeDouble, to);
        DoubleIO::write(*d, to);
      }
    }
  }
  // An absent key ends the entry list; without it the reader would take the following bytes for
  // another key.
  StringIO::write(std::nullopt, to);
}

// Keeps keys unique: a repeated key replaces the earlier value but keeps its position in the list.
void putEntry(std::vector<ErrorEntry>& entries, std::string key, ErrorValue value) {
  for (auto& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries.push_back({std::move(key), std::move(value)});
}

std::string entriesText(const std::vector<ErrorEntry>& entries) {
  // The generic error's full description lists the entries.
  return Error("", 0, entries).fullDescription();
}

// Parses one record, calling itself for nested ones. `value` may be null, in which case every
// field is still read, so that the stream ends up just behind the record. `depth` is 0 for the
// outermost record.
bool readRecord(std::optional<Error>* value, BufferedInputStream& from, int depth, Error* error) {
  if (value) value->reset();
  bool present;
  if (!BooleanIO::read(&present, from, error)) return false;
  if (!present) return true;
  // Bounds the recursion, since the input decides how deep it goes. Depth 64 is still accepted and
  // 65 fails; an absent record at depth 65 passes, because the flag is checked first.
  if (depth > NSErrorIO::kMaxNesting) {
    setError(error, Error::make(NSErrorIO::errorDomain(), -1, "error record nested more than %d deep",
                                NSErrorIO::kMaxNesting));
    return false;
  }
  std::optional<std::string> domain;
  int64_t code;
  std::optional<std::string> description;
  if (!StringIO::read(&domain, from, error)) return false;
  if (!IntegerIO::readInt64(&code, from, error)) return false;
  if (!StringIO::read(&description, from, error)) return false;

  std::vector<ErrorEntry> entries;
  if (description) {
    // Stored first, so that a later entry with the same key overrides it through putEntry.
    entries.push_back({Error::kLocalizedDescriptionKey, *description});
  } else {
    VTLogDebug("localizedDescription is nil!");
  }
  for (;;) {
    std::optional<std::string> key;
    if (!StringIO::read(&key, from, error)) return false;
    if (!key) break;
    int32_t type;
    if (!IntegerIO::readInt32(&type, from, error)) return false;
    switch (type) {
      case NSErrorIO::kEntryTypeString: {
        std::optional<std::string> s;
        if (!StringIO::read(&s, from, error)) return false;
        // The value's bytes have been consumed either way; an absent string only means that no
        // entry is stored.
        if (s) putEntry(entries, std::move(*key), std::move(*s));
        break;
      }
      case NSErrorIO::kEntryTypeInteger: {
        int64_t i;
        if (!IntegerIO::readInt64(&i, from, error)) return false;
        putEntry(entries, std::move(*key), i);
        break;
      }
      case NSErrorIO::kEntryTypeDouble: {
        double d;
        if (!DoubleIO::read(&d, from, error)) return false;
        putEntry(entries, std::move(*key), d);
        break;
      }
      case NSErrorIO::kEntryTypeURL: {
        std::optional<std::string> s;
        if (!StringIO::read(&s, from, error)) return false;
        if (s) {
          if (auto url = URL::create(*s)) putEntry(entries, std::move(*key), std::move(*url));
        }
        break;
      }
      case NSErrorIO::kEntryTypeError: {
        std::optional<Error> nested;
        // Discarding carries over to nested records. When a value is wanted, a nested record
        // lacking its domain or description fails the whole read, not just this entry.
        if (!readRecord(value ? &nested : nullptr, from, depth + 1, error)) return false;
        if (nested) {
          putEntry(entries, std::move(*key), std::make_shared<const Error>(std::move(*nested)));
        }
        break;
      }
      default:
        // An unknown type carries no value: the next key follows directly.
        break;
    }
  }
  VTLogDebug("received NSError data: domain=%@ code=%qd userinfo=%@", domain, code, entriesText(entries));
  // Returns ahead of the checks below, so a discarded record may lack a domain or description.
  if (!value) return true;
  if (!domain) {
    setError(error, Error::make(NSErrorIO::errorDomain(), -1, "nil domain"));
    return false;
  }
  // Looks through the entries rather than at the description field, because a record may leave
  // that field absent and still supply the text as a later entry.
  bool hasDescription = false;
  for (const auto& e : entries) hasDescription = hasDescription || e.key == Error::kLocalizedDescriptionKey;
  if (!hasDescription) {
    setError(error, Error::make(NSErrorIO::errorDomain(), -1, "nil description"));
    return false;
  }
  value->emplace(std::move(*domain), code, std::move(entries));
  return true;
}

}  // namespace

const char* NSErrorIO::errorDomain() { return "NSErrorIOErrorDomain"; }

void NSErrorIO::write(const Error* value, Data& to) { writeRecord(value, to); }

bool NSErrorIO::write(const Error* value, BufferedOutputStream& to, Error* error) {
  // Nothing reaches the stream until the record is complete.
  Data record;
  writeRecord(value, record);
  return to.writeFully(record.data(), record.size(), error);
}

bool NSErrorIO::read(std::optional<Error>* value, BufferedInputStream& from, Error* error) {
  return readRecord(value, from, 0, error);
}
