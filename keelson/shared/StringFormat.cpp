/*
 * A printf-style formatter over an array of typed arguments: a conversion letter that does not fit
 * an argument's kind converts the value instead of misreading it. The main loop copies plain text,
 * parses one specification at a time, rebuilds it with a length that fits the value passed, and
 * hands it to snprintf in the C locale. Arguments are taken strictly from left to right, `*`
 * widths and precisions included.
 */
#include "keelson/shared/StringFormat.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<int64_t>(u_);
    case Kind::Double: return static_cast<int64_t>(d_);
    // Reads a leading decimal number: "12ab" gives 12, and text without one gives 0.
    case Kind::String: return std::strtoll(s_.c_str(), nullptr, 10);
  }
  return 0;
}

uint64_t FormatArg::asUnsigned() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<uint64_t>(i_);
    case Kind::Unsigned:
    case Kind::Pointer: return u_;
    case Kind::Double: return static_cast<uint64_t>(d_);
    case Kind::String: return std::strtoull(s_.c_str(), nullptr, 10);
  }
  return 0;
}

double FormatArg::asDouble() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<double>(u_);
    case Kind::Double: return d_;
    case Kind::String: return std::strtod(s_.c_str(), nullptr);
  }
  return 0;
}

std::string FormatArg::asString() const {
  char buf[64];
  switch (kind_) {
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Pointer:
      snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(u_));
      return buf;
    case Kind::Double: {
      // Goes back through the formatter, so the decimal point is "." in any process locale. %g
      // keeps six significant digits: 1234567.0 gives "1.23457e+06".
      std::string out = stringWithFormat("%g", d_);
      return out;
    }
    case Kind::String: return s_;
  }
  return {};
}

namespace {

// snprintf in the C locale, whatever the process locale is.
std::string cFormat(const std::string& spec, auto value) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // uselocale affects the calling thread only; the previous locale has to be restored before
  // returning.
  locale_t old = uselocale(cLocale);
  // The first call only measures. The buffer then gets one extra byte for the NUL that snprintf
  // writes, and the last resize cuts it off.
  int n = snprintf(nullptr, 0, spec.c_str(), value);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(static_cast<size_t>(n));
  }
  uselocale(old);
  return out;
}

}  // namespace

std::string stringWithFormatArgs(const char* format, const FormatArg* args, size_t count) {
  std::string out;
  size_t next = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    std::string flags, width, precision, length;
    while (*p && strchr("-+ #0'", *p)) flags.push_back(*p++);
    if (*p == '*') {
      // A negative width turns into a "-" flag in the rebuilt text: -5 gives "%-5", which aligns
      // left.
      width = next < count ? std::to_string(args[next++].asSigned()) : "";
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width.push_back(*p++);
    }
    if (*p == '.') {
      precision.push_back(*p++);
      if (*p == '*') {
        precision += next < count ? std::to_string(args[next++].asSigned()) : "0";
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision.push_back(*p++);
      }
    }
    while (*p && strchr("hlqzjtL", *p)) length.push_back(*p++);
    char conv = *p;
    // The format ended inside a specification, so the rest is copied as written: "100%" stays
    // "100%".
    if (!conv) {
      out.append(start);
      break;
    }
    ++p;
    flags.erase(std::remove(flags.begin(), flags.end(), '\''), flags.end());
    const FormatArg* arg = next < count ? &args[next++] : nullptr;
    // With no argument left, the conversion prints nothing and the loop goes on.
    if (!arg) continue;
    std::string head = "%" + flags + width + precision;
    // True for l, ll, q, z, j, t and L, which keep all 64 bits; otherwise the value is narrowed
    // below.
    bool wide = !length.empty() && length != "h" && length != "hh";
    switch (conv) {
      case '@':
      case 's': {
        std::string s = arg->kind() == FormatArg::Kind::String ? arg->asString() : arg->asString();
        out += cFormat(head + "s", s.c_str());
        break;
      }
      case 'd':
      case 'i': {
        // Text under %d is printed as it is. The precision is left out because for "s" it would
        // cut the text short.
        if (arg->kind() == FormatArg::Kind::String) {
          out += cFormat("%" + flags + width + "s", arg->asString().c_str());
          break;
        }
        int64_t v = arg->asSigned();
        if (length == "hh") v = static_cast<signed char>(v);
        else if (length == "h") v = static_cast<short>(v);
        else if (!wide) v = static_cast<int32_t>(v);
        out += cFormat(head + "lld", static_cast<long long>(v));
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // Narrowing decides how a negative number looks: -1 prints as "ffffffff" with %x and as
        // sixteen f's with %lx.
        uint64_t v = arg->asUnsigned();
        if (length == "hh") v = static_cast<unsigned char>(v);
        else if (length == "h") v = static_cast<unsigned short>(v);
        else if (!wide) v = static_cast<uint32_t>(v);
        out += cFormat(head + "ll" + conv, static_cast<unsigned long long>(v));
        break;
      }
      case 'c':
        out += cFormat(head + "c", static_cast<int>(arg->asSigned()));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        out += cFormat(head + conv, arg->asDouble());
        break;
      case 'p':
        // The temporary strings live until the end of the full expression, so the c_str() pointers
        // stay valid during the call.
        out += cFormat("%" + flags + width + "s", arg->kind() == FormatArg::Kind::String
                                                      ? arg->asString().c_str()
                                                      : FormatArg(reinterpret_cast<const void*>(
                                                                      static_cast<uintptr_t>(arg->asUnsigned())))
                                                            .asString()
                                                            .c_str());
        break;
      default:
        // Unknown conversion: keep the text as written.
        out.append(start, p);
        // Gives the argument back to the next conversion: "%y %d" with 5 prints "%y 5".
        --next;
        break;
    }
  }
  return out;
}
