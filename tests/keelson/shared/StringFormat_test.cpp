/*
 * Checks a printf-like formatter that also takes %@ for strings, numbers, optionals and errors.
 * One table compares finished texts, and a second test shows that the decimal point does not
 * follow the process locale.
 */
#include "keelson/shared/StringFormat.h"

#include <gtest/gtest.h>

#include <clocale>

#include "keelson/shared/Error.h"

TEST(StringFormat, ConversionsTable) {
  struct Case {
    std::string got, want;
  };
  std::string s = "text";
  std::optional<std::string> absent;
  // The conversion sets the width: %d keeps the low 32 bits of 0x100000001 and prints 1, while %qi
  // prints all 64 as 4294967297. A conversion without an argument prints nothing, so only the
  // spaces around it remain.
  Case cases[] = {
      {stringWithFormat("plain"), "plain"},
      {stringWithFormat("%@ and %@", s, "cstr"), "text and cstr"},
      {stringWithFormat("%d|%i|%ld|%qd|%lld", -1, 2, -3L, int64_t{-4}, 5LL), "-1|2|-3|-4|5"},
      {stringWithFormat("%u|%lu|%llu", 7u, 8UL, uint64_t{18446744073709551615ULL}),
       "7|8|18446744073709551615"},
      {stringWithFormat("%x|%X|%08x|%o", 255, 255, 0xbeef, 8), "ff|FF|0000beef|10"},
      {stringWithFormat("%x", -1), "ffffffff"},
      {stringWithFormat("%d", int64_t{0x100000001}), "1"},
      {stringWithFormat("%qi", int64_t{0x100000001}), "4294967297"},
      {stringWithFormat("%f|%.2f|%g", 1.5, 2.345, 0.25), "1.500000|2.35|0.25"},
      {stringWithFormat("%s|%5s|%-3s|", "a", "b", "c"), "a|    b|c  |"},
      {stringWithFormat("100%%"), "100%"},
      {stringWithFormat("%@", 42), "42"},
      {stringWithFormat("%@", absent), "(null)"},
      {stringWithFormat("%p", static_cast<const void*>(nullptr)), "0x0"},
      {stringWithFormat("%c", 'z'), "z"},
      {stringWithFormat("%@", Error("D", 3, std::string("boom"))), "boom"},
      {stringWithFormat("missing %@ %d"), "missing  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StringFormat, NumbersIgnoreTheProcessLocale) {
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the text behind the returned pointer.
  std::string saved = old ? old : "C";
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(stringWithFormat("%f", 1.5), "1.500000");
  // Restored for later tests in this process; EXPECT_EQ does not return on failure, so this line
  // is still reached.
  setlocale(LC_NUMERIC, saved.c_str());
}
