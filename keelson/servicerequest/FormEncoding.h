#pragma once
// The form encoding ("application/x-www-form-urlencoded") of the OAuth
// token requests of every service client: "key=value" pairs joined with
// "&", in the order given (receivers accept any order), each key and value
// percent-escaped as UTF-8. Kept as they are: ASCII letters, digits and
// - _ . ! ~ * ' ( ) ; / : @ $ , ; everything else is escaped, in particular
// ? = & + (so a value may hold them), the space as %20 (never "+"), # % "
// < > [ \ ] ^ ` { | }, control characters, DEL and every byte of a
// non-ASCII character. A number is written as its decimal text, a Boolean
// as 0 or 1. No pairs give empty text.
//
// Stateless; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class FormEncoding {
 public:
  FormEncoding() = delete;

  // One value: text, a whole number or a Boolean.
  class Value {
   public:
    Value(std::string text) : v_(std::move(text)) {}
    Value(const char* text) : v_(std::string(text)) {}
    Value(int64_t number) : v_(number) {}
    Value(int number) : v_(static_cast<int64_t>(number)) {}
    Value(bool flag) : v_(flag) {}
    // The text the value is written as before escaping.
    std::string text() const;

   private:
    std::variant<std::string, int64_t, bool> v_;
  };
  using Fields = std::vector<std::pair<std::string, Value>>;

  static std::string wwwFormURLEncodedString(const Fields& fields);
  // One key or value as the form encoding writes it.
  static std::string escape(std::string_view text);
};
