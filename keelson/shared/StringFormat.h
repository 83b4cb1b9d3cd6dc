#pragma once
// The one printf-style formatter of the system. It takes the C conversions
// (%d %i %u %x %X %o %c %s %f %e %g %p %%, with flags, width, precision and
// the length modifiers hh h l ll q z j t L) and also %@, which prints a
// string, a number, or any object with a description() member (an Error
// prints its description). Numbers always use the C locale.
//
// Arguments are converted to the conversion's kind: %d of a string prints the
// string, %@ of a number prints its decimal text. Integer conversions without
// a length modifier truncate to 32 bits, as printf's would; an absent
// std::optional prints "(null)". Missing arguments print nothing.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Double, String, Pointer };

  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>)
  FormatArg(T v) : kind_(Kind::Signed), i_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : kind_(Kind::Unsigned), u_(v) {}
  FormatArg(bool v) : kind_(Kind::Signed), i_(v ? 1 : 0) {}
  FormatArg(char c) : kind_(Kind::Signed), i_(c) {}
  FormatArg(double v) : kind_(Kind::Double), d_(v) {}
  FormatArg(float v) : kind_(Kind::Double), d_(v) {}
  FormatArg(const char* s) : kind_(Kind::String), s_(s ? s : "(null)") {}
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : kind_(Kind::String), s_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::String), s_(s) {}
  FormatArg(const void* p) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(p)) {}
  FormatArg(void* p) : FormatArg(static_cast<const void*>(p)) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Pointer), u_(0) {}
  template <typename T>
  FormatArg(const std::optional<T>& o) : FormatArg(o ? FormatArg(*o) : FormatArg("(null)")) {}
  template <typename T>
    requires requires(const T& t) {
      { t.description() } -> std::convertible_to<std::string>;
    }
  FormatArg(const T& obj) : kind_(Kind::String), s_(obj.description()) {}
  template <typename T>
  FormatArg(const std::shared_ptr<T>& p) : FormatArg(p ? FormatArg(*p) : FormatArg("(null)")) {}
  template <typename T>
  FormatArg(const std::unique_ptr<T>& p) : FormatArg(p ? FormatArg(*p) : FormatArg("(null)")) {}

  Kind kind() const { return kind_; }
  int64_t asSigned() const;
  uint64_t asUnsigned() const;
  double asDouble() const;
  std::string asString() const;

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
};

std::string stringWithFormatArgs(const char* format, const FormatArg* args, size_t count);

template <typename... Args>
std::string stringWithFormat(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return stringWithFormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return stringWithFormatArgs(format, list, sizeof...(Args));
  }
}
