/*
 * Wraps nlohmann::json so that its exceptions end here and callers see only an empty optional and
 * an Error. Both directions report lack of memory apart from bad content.
 */
#include "keelson/glacier/GlacierJSON.h"

#include <new>

#include "keelson/shared/ExceptionError.h"

std::optional<nlohmann::json> GlacierJSON::parse(const std::string& text, Error* error) {
  try {
    // Empty text is a parse error too, so a caller expecting JSON fails on an empty body.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1: "[1,]" fails at byte 4, the bracket.
    setError(error, Error::make(kErrorDomain, kErrorNotJSON, "The data couldn't be read because it isn't in the "
                                                             "correct format (JSON error at byte %lu).",
                                static_cast<uint64_t>(e.byte)));
  } catch (const std::bad_alloc&) {
    setError(error, ExceptionError::outOfMemory("reading a JSON answer"));
  } catch (const std::exception&) {
    setError(error, Error(kErrorDomain, kErrorNotJSON,
                          "The data couldn't be read because it isn't in the correct format."));
  }
  return std::nullopt;
}

std::optional<Data> GlacierJSON::write(const nlohmann::json& value, Error* error) {
  try {
    // dump() throws on a string that is not valid UTF-8; the last handler turns that into
    // kErrorNotWritable.
    std::string text = value.dump();
    return Data(text.begin(), text.end());
  } catch (const std::bad_alloc&) {
    setError(error, ExceptionError::outOfMemory("writing a JSON value"));
  } catch (const std::exception& e) {
    setError(error, Error::make(kErrorDomain, kErrorNotWritable, "invalid JSON value: %@", e.what()));
  }
  return std::nullopt;
}
