#pragma once
// The record of an account administrator, read from a JSON dictionary as the
// account service sends it. Nothing in the system creates one.
//
// The record keeps the dictionary as it was given and reads every field on
// demand; a missing or mistyped field gives nothing (or NO).
//
// A plain value; any thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/shared/Date.h"
#include "keelson/targets/GSvcAcct.h"

class KivAdmin {
 public:
  // The pattern of "created_at" and "updated_at" (ICU syntax; the offset is
  // part of the text, parsed in the POSIX locale).
  static constexpr const char* kDatePattern = "yyyy-MM-dd'T'HH:mm:ss.SSSZ";

  explicit KivAdmin(nlohmann::json json) : json_(std::move(json)) {}

  const nlohmann::json& json() const { return json_; }
  // "email_address" and "full_name" when they are strings.
  std::optional<std::string> emailAddress() const;
  std::optional<std::string> fullName() const;
  // "created_at" / "updated_at" parsed with kDatePattern; none when absent
  // or when the text does not parse as a whole.
  std::optional<Date> dateCreated() const;
  std::optional<Date> dateUpdated() const;
  // The Boolean value of "is_account_owner" (a Boolean, a number other than
  // 0, or a text starting with Y, y, T, t or a digit 1 to 9); absent: NO.
  bool isAccountOwner() const;
  // The storage service account under "svc_acct" (an empty record when the
  // member is absent, as its accessors then give nothing).
  GSvcAcct gSvcAcct() const;

  // A date text in kDatePattern; exposed for tests.
  static std::optional<Date> dateFromString(const std::string& text);

 private:
  std::optional<std::string> stringForKey(const char* key) const;

  const nlohmann::json json_;
};
