/*
 * Holds the settings of one backup destination, loads and saves them as a plist or a binary
 * record, and keeps its secret and passphrase in the keychain under the target's UUID. Each of the
 * three creators fills the fields and then calls deriveFromEndpoint(), which works out the type
 * and display name from the endpoint URL; neither is stored. The plist form also defines equality,
 * so a field added to toPlist() takes part in comparisons as well. The two binary functions must
 * list the fields in the same order.
 */
#include "keelson/targets/Target.h"

#include <functional>

#include "keelson/aws/AWSRegion.h"
#include "keelson/aws/WasabiRegion.h"
#include "keelson/io/BooleanIO.h"
#include "keelson/io/DoubleIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/UTF8.h"

namespace {

std::optional<AWSRegion> awsRegionWithS3Endpoint(const URL& endpoint) {
  return AWSRegion::regionWithS3Endpoint(endpoint);
}
bool wasabiRegionMatchesS3Endpoint(const URL& endpoint) {
  return WasabiRegion::regionWithS3Endpoint(endpoint).has_value();
}

Error targetError(int64_t code, std::string description) {
  return Error(Target::kErrorDomain, code, std::move(description));
}

std::optional<std::string> stringForKey(const DictNode& plist, const char* key) {
  auto node = plist.stringNodeForKey(key);
  if (!node) return std::nullopt;
  return node->stringValue();
}

// An absent key reads as false.
bool boolForKey(const DictNode& plist, const char* key) {
  auto node = plist.booleanNodeForKey(key);
  return node && node->booleanValue();
}

// Replaces every occurrence of `from` in `text` by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so the loop ends even when `to` contains `from`.
    pos += to.size();
  }
  return text;
}

// The plist reader's repair of an endpoint path written with a doubled
// leading slash ("file:////Volumes/Disk" becomes "file:///Volumes/Disk"); a
// path of exactly "//" is kept.
URL withoutDoubledLeadingSlash(const URL& url) {
  // The undecoded path is needed, because it is searched for byte by byte in the URL text below.
  const std::string& raw = url.rawPath();
  if (raw.size() < 3 || raw.compare(0, 2, "//") != 0) return url;
  const std::string& text = url.absoluteString();
  // The path is followed only by the query and fragment, if any.
  size_t suffixLength = 0;
  // The extra 1 is the "?" before the query, or the "#" before the fragment.
  if (url.query()) suffixLength += 1 + url.query()->size();
  if (url.fragment()) suffixLength += 1 + url.fragment()->size();
  if (text.size() < raw.size() + suffixLength) return url;
  size_t pathStart = text.size() - suffixLength - raw.size();
  // If the path is not found at the computed place, the URL is returned unchanged rather than cut
  // at a wrong position.
  if (text.compare(pathStart, raw.size(), raw) != 0) return url;
  std::string repaired = text.substr(0, pathStart) + raw.substr(1) + text.substr(pathStart + raw.size());
  std::optional<URL> parsed = URL::create(repaired);
  return parsed ? *parsed : url;
}

}  // namespace

// The first test that fits wins: a scheme of its own, then the Wasabi regions, the AWS regions and
// the Google host. What is left counts as S3-compatible, so this never fails, and a new provider
// with its own scheme must be added to the table to be told apart.
int32_t Target::targetTypeForEndpoint(const URL& endpoint) {
  static const std::pair<const char*, int32_t> kSchemes[] = {
      {"sftp", kTargetTypeSFTP},           {"googledrive", kTargetTypeGoogleDrive},
      {"googlecloudstorage", kTargetTypeGoogleCloudStorage},
      {"dropbox", kTargetTypeDropbox},     {"onedrive", kTargetTypeOneDrive},
      {"sharepoint", kTargetTypeSharePoint}, {"amazondrive", kTargetTypeAmazonDrive},
      {"file", kTargetTypeLocal},          {"kivpro", kTargetTypeKivPersonal},
      {"kivbusiness", kTargetTypeKivBusiness}, {"b2", kTargetTypeB2},
  };
  for (const auto& [scheme, type] : kSchemes) {
    if (endpoint.scheme() == scheme) return type;
  }
  if (wasabiRegionMatchesS3Endpoint(endpoint)) return kTargetTypeWasabi;
  // An AWS region counts only over http or https; with another scheme the endpoint goes on to the
  // tests below.
  if ((endpoint.scheme() == "https" || endpoint.scheme() == "http") &&
      awsRegionWithS3Endpoint(endpoint)) {
    return kTargetTypeAWS;
  }
  // Google Cloud Storage has two ways in: its own scheme in the table above, and this host when it
  // is addressed through the S3 protocol.
  if (endpoint.host() == kGoogleCloudStorageS3Host) return kTargetTypeGoogleCloudStorage;
  return kTargetTypeS3Compatible;
}

std::string Target::internalEndpointDisplayName() const {
  switch (targetType_) {
    case kTargetTypeAWS: {
      auto region = awsRegionWithS3Endpoint(endpoint_);
      return region ? "AWS " + region->shortDisplayName() : "Amazon";
    }
    case kTargetTypeGoogleCloudStorage: return "Google Cloud Storage";
    case kTargetTypeGoogleDrive: return "Google Drive Storage";
    case kTargetTypeDropbox: return "Dropbox";
    case kTargetTypeOneDrive: return "OneDrive";
    case kTargetTypeAmazonDrive: return "Amazon Cloud Drive";
    case kTargetTypeKivPersonal: return "Kiv Personal";
    case kTargetTypeKivBusiness: return "Kiv Business";
    case kTargetTypeLocal: return endpoint_.lastPathComponent();
    case kTargetTypeB2: return "B2";
    case kTargetTypeWasabi: return "Wasabi";
    case kTargetTypeSharePoint: return "SharePoint";
    default: return endpoint_.host();  // SFTP, S3-compatible
  }
}

// Moves a Google Drive endpoint from the "/appdata/" folder name to "/appDataFolder/". It depends
// on targetType_ being set already, and a second run changes nothing, as the new path no longer
// begins with "/appdata/". If the new text does not parse, the old endpoint stays.
void Target::resetGoogleDriveAppDataEndpoint() {
  if (targetType_ != kTargetTypeGoogleDrive) return;
  if (endpoint_.path().rfind("/appdata/", 0) != 0) return;
  std::optional<URL> rewritten =
      URL::create(replaceAll(endpoint_.absoluteString(), "/appdata/", "/appDataFolder/"));
  if (rewritten) endpoint_ = *rewritten;
}

// The order matters: the other two steps switch on targetType_, and the display name is taken from
// the endpoint after its rewrite. It must run again whenever endpoint_ is replaced, or type and
// name would describe the old one.
void Target::deriveFromEndpoint() {
  targetType_ = targetTypeForEndpoint(endpoint_);
  resetGoogleDriveAppDataEndpoint();
  endpointDisplayName_ = internalEndpointDisplayName();
}

std::shared_ptr<Target> Target::create(std::string uuid, URL endpoint, TargetSchedule targetSchedule,
                                       bool budgetEnabled, double budgetDollars, uint32_t budgetGB,
                                       bool runPreflightScript,
                                       std::optional<std::string> preflightScript,
                                       bool runPostflightScript,
                                       std::optional<std::string> postflightScript, bool useS3IA,
                                       int32_t awsRequestSignatureVersion) {
  std::shared_ptr<Target> t(new Target());
  t->uuid_ = std::move(uuid);
  t->endpoint_ = std::move(endpoint);
  t->targetSchedule_ = targetSchedule;
  t->budgetEnabled_ = budgetEnabled;
  t->budgetDollars_ = budgetDollars;
  t->budgetGB_ = budgetGB;
  t->runPreflightScript_ = runPreflightScript;
  t->preflightScript_ = std::move(preflightScript);
  t->runPostflightScript_ = runPostflightScript;
  t->postflightScript_ = std::move(postflightScript);
  t->useS3IA_ = useS3IA;
  t->awsRequestSignatureVersion_ = awsRequestSignatureVersion;
  t->deriveFromEndpoint();
  return t;
}

// Only a missing or unparsable endpoint makes this fail. Other absent keys get defaults: an empty
// UUID, false, or 0 for the budgets.
std::shared_ptr<Target> Target::createWithPlist(const DictNode& plist, Error* error) {
  std::shared_ptr<Target> t(new Target());
  // Read first because the error message for a bad endpoint names the UUID.
  t->uuid_ = stringForKey(plist, "uuid").value_or("");
  std::optional<std::string> endpointText = stringForKey(plist, "endpointDescription");
  std::optional<URL> endpoint = endpointText ? URL::create(*endpointText) : std::nullopt;
  if (!endpoint) {
    setError(error, targetError(-1, stringWithFormat("invalid endpoint '%@' for target %@",
                                                     endpointText, t->uuid_)));
    return nullptr;
  }
  t->endpoint_ = withoutDoubledLeadingSlash(*endpoint);
  t->targetSchedule_ = TargetSchedule::withPlist(plist.dictNodeForKey("targetSchedule").get());
  t->budgetEnabled_ = boolForKey(plist, "budgetEnabled");
  auto dollars = plist.realNodeForKey("budgetDollars");
  t->budgetDollars_ = dollars ? dollars->doubleValue() : 0;
  auto gb = plist.integerNodeForKey("budgetGB");
  t->budgetGB_ = gb ? static_cast<uint32_t>(gb->intValue()) : 0;
  t->runPreflightScript_ = boolForKey(plist, "runPreflightScript");
  t->preflightScript_ = stringForKey(plist, "preflightScript");
  t->runPostflightScript_ = boolForKey(plist, "runPostflightScript");
  t->postflightScript_ = stringForKey(plist, "postflightScript");
  t->useS3IA_ = boolForKey(plist, "useS3IA");
  if (auto version = plist.integerNodeForKey("awsRequestSignatureVersion")) {
    t->awsRequestSignatureVersion_ = version->intValue();
  } else {
    // Without a stored version, an endpoint in a known AWS region gets 4 and any other gets 2. A
    // version that is present is kept as it is, whatever its value.
    t->awsRequestSignatureVersion_ = awsRegionWithS3Endpoint(t->endpoint_) ? 4 : 2;
  }
  t->deriveFromEndpoint();
  return t;
}

// Reads the fields in exactly the order writeTo() writes them. The record carries no field names,
// so a field added, dropped or moved on one side alone would shift every value after it.
std::shared_ptr<Target> Target::createWithBufferedInputStream(BufferedInputStream& in,
                                                              Error* error) {
  std::shared_ptr<Target> t(new Target());
  std::optional<std::string> uuid;
  std::optional<std::string> endpointText;
  if (!StringIO::read(&uuid, in, error) || !StringIO::read(&endpointText, in, error)) return nullptr;
  std::optional<TargetSchedule> schedule = TargetSchedule::withBufferedInputStream(in, error);
  if (!schedule) return nullptr;
  // The chain stops at the first read that fails, leaving that read's error in `error` and the
  // stream part-way through the record.
  if (!BooleanIO::read(&t->budgetEnabled_, in, error) ||
      !DoubleIO::read(&t->budgetDollars_, in, error) ||
      !IntegerIO::readUInt32(&t->budgetGB_, in, error) ||
      !BooleanIO::read(&t->runPreflightScript_, in, error) ||
      !StringIO::read(&t->preflightScript_, in, error) ||
      !BooleanIO::read(&t->runPostflightScript_, in, error) ||
      !StringIO::read(&t->postflightScript_, in, error) ||
      !BooleanIO::read(&t->useS3IA_, in, error) ||
      !IntegerIO::readInt32(&t->awsRequestSignatureVersion_, in, error)) {
    return nullptr;
  }
  t->uuid_ = uuid.value_or("");
  t->targetSchedule_ = *schedule;
  // The endpoint is parsed only after the last field has been read, so a bad URL is reported with
  // the stream already past this record.
  std::optional<URL> endpoint = endpointText ? URL::create(*endpointText) : std::nullopt;
  if (!endpoint) {
    setError(error, targetError(-1, stringWithFormat("invalid endpoint '%@' for target %@",
                                                     endpointText, t->uuid_)));
    return nullptr;
  }
  // The endpoint is taken as written; the repair of a doubled slash belongs to the plist form.
  t->endpoint_ = *endpoint;
  t->deriveFromEndpoint();
  return t;
}

std::shared_ptr<DictNode> Target::toPlist() const {
  auto plist = std::make_shared<DictNode>();
  // The same text for every target, whatever targetType_ holds. createWithPlist() does not read it
  // back but derives the type from the endpoint.
  plist->putString("s3", "targetType");
  plist->putString(uuid_, "uuid");
  plist->putString(endpoint_.absoluteString(), "endpointDescription");
  plist->put(targetSchedule_.toPlist(), "targetSchedule");
  plist->putBoolean(budgetEnabled_, "budgetEnabled");
  plist->putDouble(budgetDollars_, "budgetDollars");
  // Written as a wider integer because an unsigned budget such as 3000000000 does not fit a signed
  // 32-bit one.
  plist->putLongLong(budgetGB_, "budgetGB");
  plist->putBoolean(runPreflightScript_, "runPreflightScript");
  plist->putString(preflightScript_, "preflightScript");
  plist->putBoolean(runPostflightScript_, "runPostflightScript");
  plist->putString(postflightScript_, "postflightScript");
  plist->putBoolean(useS3IA_, "useS3IA");
  plist->putInt(awsRequestSignatureVersion_, "awsRequestSignatureVersion");
  return plist;
}

void Target::writeTo(Data& data) const {
  StringIO::write(uuid_, data);
  StringIO::write(endpoint_.absoluteString(), data);
  targetSchedule_.writeTo(data);
  BooleanIO::write(budgetEnabled_, data);
  DoubleIO::write(budgetDollars_, data);
  IntegerIO::writeUInt32(budgetGB_, data);
  BooleanIO::write(runPreflightScript_, data);
  StringIO::write(preflightScript_, data);
  BooleanIO::write(runPostflightScript_, data);
  StringIO::write(postflightScript_, data);
  BooleanIO::write(useS3IA_, data);
  IntegerIO::writeInt32(awsRequestSignatureVersion_, data);
}

bool Target::writeTo(BufferedOutputStream& out, Error* error) const {
  // The whole record is built in memory and handed over in one call, so encoding is finished
  // before the stream is touched.
  Data data;
  writeTo(data);
  return out.writeFully(data.data(), data.size(), error);
}

std::optional<std::string> Target::secret(Error* error) const {
  // The lookup reports into a local error so that "not found" can be told from other failures. It
  // is replaced by kErrorSecretNotFound with a message naming the target, while any other keychain
  // error is passed on unchanged.
  Error keychainError;
  auto item = KeychainFactory::keychain()->existingItemWithLabel(kSecretLabel, uuid_, &keychainError);
  if (!item) {
    if (keychainError.code() == kErrorNotFound) {
      setError(error, targetError(kErrorSecretNotFound,
                                  stringWithFormat("Secret key not found in keychain for target %@ (%@)",
                                                   uuid_, endpoint_.absoluteString())));
    } else {
      setError(error, std::move(keychainError));
    }
    return std::nullopt;
  }
  const Data& bytes = item->passwordData();
  // Keychain data is raw bytes, and callers get a text, so bytes that are not UTF-8 are refused
  // here rather than failing later in a request.
  if (!isValidUTF8(bytes.data(), bytes.size())) {
    setError(error, targetError(-1, stringWithFormat("secret for target %@ is not UTF-8 text", uuid_)));
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> Target::passphrase(Error* error) const {
  // Unlike secret(), this hands the keychain's own error to the caller, so a missing passphrase
  // shows as the keychain's code and not as kErrorSecretNotFound.
  auto item = KeychainFactory::keychain()->existingItemWithLabel(kPassphraseLabel, uuid_, error);
  if (!item) return std::nullopt;
  const Data& bytes = item->passwordData();
  if (!isValidUTF8(bytes.data(), bytes.size())) {
    setError(error, targetError(-1, stringWithFormat("passphrase for target %@ is not UTF-8 text", uuid_)));
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

bool Target::setKeychainItem(const char* label, const std::string& value,
                             const std::optional<std::vector<std::string>>& trustedAppPaths,
                             Error* error) const {
  auto keychain = KeychainFactory::keychain();
  // The outcome of this removal is ignored, since there may be no old item; the create below alone
  // decides the result and fills `error`.
  keychain->destroyItemForLabel(label, uuid_, nullptr);
  return keychain->createOrUpdateItemWithLabel(label, uuid_, dataFromString(value), trustedAppPaths,
                                               error).has_value();
}

bool Target::deleteKeychainItem(const char* label, Error* error) const {
  return KeychainFactory::keychain()->destroyItemForLabel(label, uuid_, error);
}

bool Target::setSecret(const std::string& secret,
                       const std::optional<std::vector<std::string>>& trustedAppPaths,
                       Error* error) const {
  return setKeychainItem(kSecretLabel, secret, trustedAppPaths, error);
}

bool Target::setPassphrase(const std::string& passphrase,
                           const std::optional<std::vector<std::string>>& trustedAppPaths,
                           Error* error) const {
  return setKeychainItem(kPassphraseLabel, passphrase, trustedAppPaths, error);
}

bool Target::deleteSecret(Error* error) const { return deleteKeychainItem(kSecretLabel, error); }

bool Target::deletePassphrase(Error* error) const {
  return deleteKeychainItem(kPassphraseLabel, error);
}

bool Target::canAccessFilesByPath() const {
  // Lists the exceptions, so a newly added type answers true unless it is named here.
  return targetType_ != kTargetTypeGoogleDrive && targetType_ != kTargetTypeAmazonDrive;
}

// Compares everything toPlist() saves, UUID included. Keychain contents play no part, and each
// call builds two dictionaries, which counts in a tight loop.
bool Target::operator==(const Target& other) const { return *toPlist() == *other.toPlist(); }

// The UUID alone is enough: equal targets have equal UUIDs and so equal hashes, and editing other
// settings leaves the hash as it was.
size_t Target::hash() const { return std::hash<std::string>()(uuid_); }

std::string Target::description() const {
  return stringWithFormat("%@:%@", endpoint_.host(), endpoint_.path());
}

