#pragma once
// One argument bound to a statement's "?" placeholder: NULL, a 64-bit
// integer, a floating value, text or a blob. Unsigned 64-bit numbers are
// stored with the same bits as a signed one and read back unchanged by
// SqliteResultSet::unsignedLongLongIntForColumnIndex(). Dates are bound as
// floating seconds since 1970; an absent optional binds NULL.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"

class SqliteValue {
 public:
  struct Null {};
  using Storage = std::variant<Null, int64_t, double, std::string, Data>;

  SqliteValue() : v_(Null{}) {}
  SqliteValue(std::nullptr_t) : v_(Null{}) {}
  SqliteValue(std::nullopt_t) : v_(Null{}) {}
  SqliteValue(bool b) : v_(int64_t{b ? 1 : 0}) {}
  SqliteValue(int i) : v_(int64_t{i}) {}
  SqliteValue(unsigned int i) : v_(int64_t{i}) {}
  SqliteValue(long i) : v_(static_cast<int64_t>(i)) {}
  SqliteValue(long long i) : v_(static_cast<int64_t>(i)) {}
  SqliteValue(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  SqliteValue(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  SqliteValue(double d) : v_(d) {}
  SqliteValue(const char* s) : v_(s ? Storage(std::string(s)) : Storage(Null{})) {}
  SqliteValue(std::string s) : v_(std::move(s)) {}
  SqliteValue(Data d) : v_(std::move(d)) {}
  SqliteValue(const Date& d) : v_(d.timeIntervalSince1970()) {}
  template <typename T>
  SqliteValue(const std::optional<T>& o) : SqliteValue(o ? SqliteValue(*o) : SqliteValue()) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};
