#pragma once
// A point in time: seconds (with fraction) since 1970-01-01 00:00:00 UTC.
// Property lists and several records count from the 2001 reference date
// instead; the helpers here convert between the two.
#include <compare>
#include <string>

class Date {
 public:
  // Seconds between 1970-01-01 and 2001-01-01, both UTC.
  static constexpr double kTimeIntervalBetween1970AndReferenceDate = 978307200.0;

  Date() = default;  // 1970-01-01 00:00:00 UTC
  explicit Date(double secondsSince1970) : t_(secondsSince1970) {}

  static Date now();
  static Date dateWithTimeIntervalSince1970(double s) { return Date(s); }
  static Date dateWithTimeIntervalSinceReferenceDate(double s) {
    return Date(s + kTimeIntervalBetween1970AndReferenceDate);
  }

  double timeIntervalSince1970() const { return t_; }
  double timeIntervalSinceReferenceDate() const {
    return t_ - kTimeIntervalBetween1970AndReferenceDate;
  }
  double timeIntervalSinceDate(const Date& other) const { return t_ - other.t_; }
  Date dateByAddingTimeInterval(double s) const { return Date(t_ + s); }

  // "yyyy-MM-dd HH:mm:ss +0000" in UTC, as a date prints in messages.
  std::string description() const;

  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;

 private:
  double t_ = 0.0;
};
