#pragma once
// A storage service account as the account record describes it (the
// dictionary under an administrator record's "svc_acct" key): the JSON
// kept as given, each field read on demand; a missing or non-text member
// gives nothing. Checks nothing and cannot fail. The private key is a
// secret: callers never log it.
//
// It lives here, below the Cloud Storage client, because the administrator
// record (KivAdmin) hands it out. A plain value; any thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class GSvcAcct {
 public:
  explicit GSvcAcct(nlohmann::json json) : json_(std::move(json)) {}

  const nlohmann::json& json() const { return json_; }
  std::optional<std::string> createdDate() const { return stringForKey("created_date"); }
  std::optional<std::string> clientIdentifier() const { return stringForKey("client_identifier"); }
  std::optional<std::string> clientEmail() const { return stringForKey("client_email"); }
  std::optional<std::string> gcsProjectNumber() const { return stringForKey("gcs_project_number"); }
  std::optional<std::string> gcsBucketName() const { return stringForKey("gcs_bucket_name"); }
  std::optional<std::string> privateKey() const { return stringForKey("private_key"); }

 private:
  std::optional<std::string> stringForKey(const char* key) const {
    if (!json_.is_object()) return std::nullopt;
    auto it = json_.find(key);
    if (it == json_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  nlohmann::json json_;
};
