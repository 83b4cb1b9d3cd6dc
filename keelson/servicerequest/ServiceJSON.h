#pragma once
// Reading and writing the JSON bodies of the service clients, over
// nlohmann::json: parsing with an error value, member look-ups that never
// throw, and the texts of bodies for log lines and headers.
//
// Stateless; any thread.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class ServiceJSON {
 public:
  ServiceJSON() = delete;

  // The domain and code of the JSON reader's failures.
  static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
  static constexpr int64_t kErrorCodeNotJSON = 3840;

  // Arrays and objects nested deeper than this do not parse: the values are
  // walked recursively afterwards (written out, searched for secrets), and
  // an answer nested a hundred thousand levels deep would run the stack
  // out. No service answer comes near it.
  static constexpr size_t kMaxNestingDepth = 512;

  // The JSON value of UTF-8 text; nothing with "NSCocoaErrorDomain" 3840
  // when it does not parse or nests deeper than kMaxNestingDepth (the
  // description names the byte offset only, never the text, which may hold
  // anything).
  static std::optional<nlohmann::json> parse(const Data& data, Error* error);
  static std::optional<nlohmann::json> parse(const std::string& text, Error* error);

  // The member at the path of keys (each step must be an object holding the
  // key), or null.
  static const nlohmann::json* member(const nlohmann::json& value, std::initializer_list<const char*> path);
  // The member as a string / integer (an integral number, or a string of
  // decimal digits for services that send big numbers as text) / Boolean.
  static std::optional<std::string> string(const nlohmann::json& value, std::initializer_list<const char*> path);
  static std::optional<int64_t> integer(const nlohmann::json& value, std::initializer_list<const char*> path);
  static std::optional<bool> boolean(const nlohmann::json& value, std::initializer_list<const char*> path);

  // Compact text with every non-ASCII character as a \u escape, so that it
  // can travel in an HTTP header; it holds no line feed.
  static std::string asciiText(const nlohmann::json& value);
  // Compact text (UTF-8) for a request body.
  static Data bodyData(const nlohmann::json& value);

  // The bytes as text without line feeds or carriage returns, for log lines.
  static std::string textWithoutLineFeeds(const Data& data);
  // The same for a body that may hold credentials: when it is a JSON
  // object (that parse() takes), the value of every member (at any depth) named
  // "access_token", "refresh_token", "id_token" or "client_secret", or in
  // `moreNames`, is shown as "(not shown)". At most a bounded excerpt of
  // the text is kept (responseTextExcerpt).
  static std::string loggableText(const Data& data, std::initializer_list<const char*> moreNames = {});
};
