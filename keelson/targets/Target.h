#pragma once
// One storage target: where backups are stored (the endpoint URL), the UUID
// it is known by locally, and the settings the desktop application keeps
// with it (schedule, budget, pre- and post-backup scripts, S3 options).
//
// Every constructor derives, once, the target type (which storage adapter
// serves it, see TargetType) and a display name from the endpoint, after
// applying the Google Drive app-data rewrite; the setters never derive them
// again. The target's secret and pass phrase are never kept here: each
// secret()/passphrase() call reads the keychain anew.
//
// The region tables (AWSRegion, WasabiRegion) decide types 0 and 14, the
// "AWS <region>" display names and, for a plist that carries none, the
// signature version (4 on an AWS region host, else 2).
//
// Thread-safety: after construction any number of threads may read a target
// without a lock; the setters are never called while it is shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/targets/TargetSchedule.h"
#include "keelson/targets/TargetType.h"

class DictNode;
class S3Service;

class Target {
 public:
  static constexpr const char* kErrorDomain = "TargetErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }
  // Keychain labels of the secret and the pass phrase (account: the UUID).
  static constexpr const char* kSecretLabel = "Kiv Target";
  static constexpr const char* kPassphraseLabel = "Kiv Passphrase";
  // The Google Cloud Storage S3-interoperability host.
  static constexpr const char* kGoogleCloudStorageS3Host = "storage.googleapis.com";

  // From the plist form (a target file). An endpoint path beginning with
  // "//" loses one slash; a missing "awsRequestSignatureVersion" is 4 for an
  // AWS region host and 2 otherwise. Null with TargetErrorDomain -1 when
  // "endpointDescription" is missing or is not a URL.
  static std::shared_ptr<Target> createWithPlist(const DictNode& plist, Error* error);
  // From the stream form; null with the field reader's error at the first
  // field that fails, or -1 when the endpoint text is not a URL.
  static std::shared_ptr<Target> createWithBufferedInputStream(BufferedInputStream& in,
                                                               Error* error);
  // From its fields.
  static std::shared_ptr<Target> create(std::string uuid, URL endpoint,
                                        TargetSchedule targetSchedule, bool budgetEnabled,
                                        double budgetDollars, uint32_t budgetGB,
                                        bool runPreflightScript,
                                        std::optional<std::string> preflightScript,
                                        bool runPostflightScript,
                                        std::optional<std::string> postflightScript, bool useS3IA,
                                        int32_t awsRequestSignatureVersion);

  // Keys in order: "targetType" ("s3"), "uuid", "endpointDescription",
  // "targetSchedule", "budgetEnabled", "budgetDollars", "budgetGB",
  // "runPreflightScript", "preflightScript", "runPostflightScript",
  // "postflightScript", "useS3IA", "awsRequestSignatureVersion".
  std::shared_ptr<DictNode> toPlist() const;
  // Stream form: String uuid, String endpoint text, the schedule's stream
  // form, Boolean budgetEnabled, Double budgetDollars, UInt32 budgetGB,
  // Boolean runPreflightScript, String preflightScript, Boolean
  // runPostflightScript, String postflightScript, Boolean useS3IA, Int32
  // awsRequestSignatureVersion.
  bool writeTo(BufferedOutputStream& out, Error* error) const;
  void writeTo(Data& data) const;

  const std::string& targetUUID() const { return uuid_; }
  const URL& endpoint() const { return endpoint_; }
  const TargetSchedule& targetSchedule() const { return targetSchedule_; }
  bool budgetEnabled() const { return budgetEnabled_; }
  double budgetDollars() const { return budgetDollars_; }
  uint32_t budgetGB() const { return budgetGB_; }
  bool runPreflightScript() const { return runPreflightScript_; }
  const std::optional<std::string>& preflightScript() const { return preflightScript_; }
  bool runPostflightScript() const { return runPostflightScript_; }
  const std::optional<std::string>& postflightScript() const { return postflightScript_; }
  bool useS3IA() const { return useS3IA_; }
  int32_t awsRequestSignatureVersion() const { return awsRequestSignatureVersion_; }
  int32_t targetType() const { return targetType_; }
  const std::string& endpointDisplayName() const { return endpointDisplayName_; }

  void setTargetSchedule(TargetSchedule schedule) { targetSchedule_ = schedule; }
  void setBudgetEnabled(bool v) { budgetEnabled_ = v; }
  void setBudgetDollars(double v) { budgetDollars_ = v; }
  void setBudgetGB(uint32_t v) { budgetGB_ = v; }
  void setRunPreflightScript(bool v) { runPreflightScript_ = v; }
  void setPreflightScript(std::optional<std::string> v) { preflightScript_ = std::move(v); }
  void setRunPostflightScript(bool v) { runPostflightScript_ = v; }
  void setPostflightScript(std::optional<std::string> v) { postflightScript_ = std::move(v); }
  void setUse3S3IA(bool v) { useS3IA_ = v; }
  void setEndpoint(URL endpoint) { endpoint_ = std::move(endpoint); }

  // The secret (keychain item "Kiv Target", account the UUID) as UTF-8 text.
  // A missing item gives TargetErrorDomain -25 (kErrorSecretNotFound)
  // "Secret key not found in keychain for target %@ (%@)"; other keychain
  // failures pass through; bytes that are not UTF-8 give -1.
  std::optional<std::string> secret(Error* error) const;
  // The pass phrase ("Kiv Passphrase"); a missing item gives the keychain's
  // -2 error, which the SFTP adapter takes as no pass phrase.
  std::optional<std::string> passphrase(Error* error) const;
  // Replace the item: any existing one is deleted first (a failure of that
  // is ignored), then the item is created with the text's UTF-8 bytes.
  bool setSecret(const std::string& secret,
                 const std::optional<std::vector<std::string>>& trustedAppPaths,
                 Error* error) const;
  bool setPassphrase(const std::string& passphrase,
                     const std::optional<std::vector<std::string>>& trustedAppPaths,
                     Error* error) const;
  // A missing item counts as deleted.
  bool deleteSecret(Error* error) const;
  bool deletePassphrase(Error* error) const;

  // An S3 client for the target: the endpoint's host, port and TLS (scheme
  // "https"), signing with the endpoint's user part as access key, the
  // secret, the stored signature version and the region of the Wasabi or
  // AWS table that knows the host (else us-east-1). Types 1, 6, 7, 8, 9,
  // 12, 13 and 15 are refused with -1 "cannot create S3Service for endpoint
  // %@"; a missing secret gives secret()'s error; a signature version other
  // than 2 or 4 gives -1. Defined with the code that makes the adapters
  // (keelson/targetconnection/TargetS3.cpp): a caller links that library.
  std::unique_ptr<S3Service> s3(Error* error) const;

  // NO for Google Drive and Amazon Drive, YES otherwise.
  bool canAccessFilesByPath() const;

  // The type derived from an endpoint (first match wins: the exact scheme,
  // a Wasabi region host, an AWS region host with scheme "https" or "http",
  // the Google Cloud Storage host, else S3-compatible).
  static int32_t targetTypeForEndpoint(const URL& endpoint);

  // Equal plist forms, node for node in order.
  bool operator==(const Target& other) const;
  // The hash of the UUID text.
  size_t hash() const;
  // "%@:%@" with the endpoint's host and path.
  std::string description() const;

 private:
  Target() = default;
  // Type, app-data rewrite, display name, in that order.
  void deriveFromEndpoint();
  std::string internalEndpointDisplayName() const;
  void resetGoogleDriveAppDataEndpoint();
  bool setKeychainItem(const char* label, const std::string& value,
                       const std::optional<std::vector<std::string>>& trustedAppPaths,
                       Error* error) const;
  bool deleteKeychainItem(const char* label, Error* error) const;

  std::string uuid_;
  URL endpoint_ = URL::fileURLWithPath("/");
  TargetSchedule targetSchedule_ = TargetSchedule::withDefaults();
  bool budgetEnabled_ = false;
  double budgetDollars_ = 0;
  uint32_t budgetGB_ = 0;
  bool runPreflightScript_ = false;
  std::optional<std::string> preflightScript_;
  bool runPostflightScript_ = false;
  std::optional<std::string> postflightScript_;
  bool useS3IA_ = false;
  int32_t awsRequestSignatureVersion_ = 4;
  int32_t targetType_ = kTargetTypeS3Compatible;
  std::string endpointDisplayName_;
};
