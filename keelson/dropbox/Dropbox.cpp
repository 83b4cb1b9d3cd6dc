/*
 * Turns file-system calls into Dropbox HTTP requests. Calls that send at most a JSON body go
 * through post(), while download and upload build their own requests, because they use the content
 * host and carry the path in a header; listing is handed to a DropboxFolderLister made for each
 * call. Methods that may reinterpret a service failure collect it in a local Error first and pass
 * it to the caller only if it still counts as one. Token and settings are const, so the date
 * formatter is the only member declared here that changes after construction.
 */
#include "keelson/dropbox/Dropbox.h"

#include <cinttypes>

#include "keelson/dropbox/DropboxFolderLister.h"
#include "keelson/dropbox/DropboxHash.h"
#include "keelson/dropbox/DropboxRequest.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

Error dropboxError(int64_t code, const std::string& description) {
  return Error(kDropboxErrorDomain, code, description);
}

// The root is a case of its own so that "/" and "a" give "/a", not "//a"; "/x/" and "a" give
// "/x/a".
std::string joinedPath(const std::string& folder, const std::string& name) {
  return folder == "/" || folder.empty() ? "/" + name : stringByDeletingTrailingSlash(folder) + "/" + name;
}

}  // namespace

Dropbox::Dropbox(std::string accessToken, DropboxSettings settings)
    : accessToken_(std::move(accessToken)), settings_(std::move(settings)) {}

// Returns the raw body of the answer; callers parse it if they need to. Without jsonBody neither a
// Content-Type nor a body is set, which is how the space and account queries call it.
std::optional<Data> Dropbox::post(const std::string& root, const std::string& path,
                                  const std::optional<nlohmann::json>& jsonBody, TargetConnectionDelegate* tcd,
                                  Error* error) const {
  std::unique_ptr<DropboxRequest> request =
      DropboxRequest::create("POST", root + path, accessToken_, nullptr, settings_, error);
  if (!request) return std::nullopt;
  if (jsonBody) {
    request->setRequestHeader("application/json", "Content-Type");
    request->setRequestBody(ServiceJSON::bodyData(*jsonBody));
  }
  return request->dataWithTargetConnectionDelegate(tcd, error);
}

// Built locally without a request, so success here says nothing about the token or the connection.
std::optional<Item> Dropbox::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  Item root;
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

std::optional<ItemsByName> Dropbox::itemsByNameInDirectoryItem(const Item*, const std::string& path,
                                                               TargetConnectionDelegate* tcd,
                                                               bool* duplicatesWereMerged, Error* error) {
  // Cleared before the listing starts, so the caller's flag has a defined value even when the
  // listing fails.
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  // The lister holds the paging state, so a new one for each call makes every listing begin at the
  // first page.
  DropboxFolderLister lister(accessToken_, path, tcd, settings_);
  return lister.itemsByName(error);
}

std::optional<Item> Dropbox::createDirectoryWithName(const std::string& name, const Item*, const std::string& itemPath,
                                                     TargetConnectionDelegate* tcd, Error* error) {
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  Error requestError;
  std::optional<Data> data = post(settings_.apiRootURL, "/2/files/create_folder",
                                  nlohmann::json{{"path", itemPath}, {"autorename", false}}, tcd, &requestError);
  if (!data) {
    // The description starts with the service's error summary, and DropboxErrorResult leaves the
    // code at 409 unless the conflict is a not_found. rfind with position 0 is a prefix test, so
    // whatever follows "folder" is accepted, while a conflict of another kind stays an error.
    if (requestError.domain() == kDropboxErrorDomain && requestError.code() == 409 &&
        requestError.description().rfind("path/conflict/folder", 0) == 0) {
      VTLogDebugObj(this, "Dropbox folder %@ exists already", itemPath);
      return item;
    }
    setError(error, std::move(requestError));
    return std::nullopt;
  }
  // Parsed only to check that the answer is JSON; the returned item is built from the arguments.
  if (!ServiceJSON::parse(*data, error)) return std::nullopt;
  return item;
}

bool Dropbox::removeDirectoryItem(const Item& directoryItem, const Item*, const std::string& itemPath,
                                  TargetConnectionDelegate* tcd, Error* error) {
  // One delete endpoint serves files and folders, so the refusal of "/" and the rule for absent
  // paths in removeFileItem() hold here too.
  return removeFileItem(directoryItem, itemPath, tcd, error);
}

std::optional<Data> Dropbox::contentsOfRange(const ByteRange& range, const Item*, const std::string& itemPath,
                                             DataTransferDelegate*, TargetConnectionDelegate* tcd, Error* error) {
  // An empty range cannot be written as a Range header: location 0 with length 0 would make the
  // last byte 0 + 0 - 1, which wraps to the largest uint64_t. It is therefore answered without a
  // request.
  if (!range.isWholeFile() && range.length == 0) return Data();
  std::unique_ptr<DropboxRequest> request = DropboxRequest::create(
      "POST", settings_.contentRootURL + "/2/files/download", accessToken_, nullptr, settings_, error);
  if (!request) return std::nullopt;
  request->setRequestHeader(ServiceJSON::asciiText({{"path", itemPath}}), "Dropbox-API-Arg");
  if (!range.isWholeFile()) {
    // The end of an HTTP byte range is inclusive, hence the -1: location 100 and length 50 give
    // "bytes=100-149".
    request->setRequestHeader(
        stringWithFormat("bytes=%" PRIu64 "-%" PRIu64, range.location, range.location + range.length - 1), "Range");
  }
  Error requestError;
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(tcd, &requestError);
  if (!data) {
    // The domain is compared as well as the code, since a number has its meaning only within its
    // domain. The new message names the path, which the service's summary need not do.
    if (requestError.domain() == kDropboxErrorDomain && requestError.code() == kErrorNotFound) {
      setError(error, dropboxError(kErrorNotFound, stringWithFormat("%@ not found", itemPath)));
    } else {
      setError(error, std::move(requestError));
    }
    return std::nullopt;
  }
  // A range that runs past the end of the file can come back shorter, and a caller that asked for
  // 50 bytes must get 50 or an error. A whole-file read has no expected length to compare with.
  if (!range.isWholeFile() && data->size() != range.length) {
    setError(error,
             dropboxError(-1, stringWithFormat("requested bytes at %" PRIu64 " length %" PRIu64 " but got %ld bytes",
                                               range.location, range.length, data->size())));
    return std::nullopt;
  }
  return data;
}

std::optional<Item> Dropbox::createFileWithData(const Data& data, const std::string& name, const Item*, const Item*,
                                                const std::string& itemPath, DataTransferDelegate* dtd,
                                                TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "putting Dropbox file %@ (%ld bytes)", itemPath, data.size());
  std::unique_ptr<DropboxRequest> request =
      DropboxRequest::create("POST", settings_.contentRootURL + "/2/files/upload", accessToken_, dtd, settings_, error);
  if (!request) return std::nullopt;
  request->setRequestHeader("application/octet-stream", "Content-Type");
  // The request body is the file itself, so the arguments have to travel in a header; asciiText()
  // keeps them valid there for names with non-ASCII characters.
  request->setRequestHeader(
      ServiceJSON::asciiText({{"path", itemPath}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true}}),
      "Dropbox-API-Arg");
  request->setRequestBody(data);
  std::optional<Data> answer = request->dataWithTargetConnectionDelegate(tcd, error);
  if (!answer) return std::nullopt;
  // Size and name come from what was sent, and the modification time is the environment's clock
  // after the answer, not a time reported by the service.
  Item item;
  item.setName(name);
  item.setIsDirectory(false);
  item.setFileSize(data.size());
  item.setFileLastModified(settings_.environmentOrStandard()->now());
  // The service has already accepted the upload here, so parse errors are dropped on purpose: an
  // answer that is not JSON, or has no content_hash, still yields an item, only without a
  // checksum.
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, nullptr);
  if (json) {
    if (std::optional<std::string> hash = ServiceJSON::string(*json, {"content_hash"})) {
      if (DropboxHash::hashData(data) != *hash) {
        setError(error, dropboxError(-1, "content hash of uploaded file does not match"));
        return std::nullopt;
      }
      // The folder lister puts the same "dropbox:" prefix on listed files. Change both together,
      // or checksums from an upload and from a listing no longer compare equal.
      item.setChecksum("dropbox:" + *hash);
    }
  }
  return item;
}

bool Dropbox::moveItem(const Item& item, const std::string& toNewName, const Item*, const std::string& fromDirectory,
                       const Item*, const std::string& toDirectory, TargetConnectionDelegate* tcd, Error* error) {
  // The source is found by the item's current name in its folder, so a plain rename is this same
  // call with equal folders.
  const std::string from = joinedPath(fromDirectory, item.name());
  const std::string to = joinedPath(toDirectory, toNewName);
  VTLogDebugObj(this, "moving Dropbox item %@ to %@", from, to);
  // Only the arrival of an answer counts; its body is not examined.
  return post(settings_.apiRootURL, "/2/files/move",
              nlohmann::json{
                  {"from_path", from}, {"to_path", to}, {"allow_shared_folder", false}, {"autorename", false}},
              tcd, error)
      .has_value();
}

bool Dropbox::removeFileItem(const Item&, const std::string& itemPath, TargetConnectionDelegate* tcd, Error* error) {
  // Tested before any request is built, and removeDirectoryItem() relies on it as well.
  if (itemPath == "/") {
    setError(error, dropboxError(-1, "cannot delete root folder"));
    return false;
  }
  Error requestError;
  if (post(settings_.apiRootURL, "/2/files/delete", nlohmann::json{{"path", itemPath}}, tcd, &requestError)) {
    return true;
  }
  // Treating not found as success makes the delete repeatable: if the first answer was lost, a
  // second attempt still returns true.
  if (requestError.domain() == kDropboxErrorDomain && requestError.code() == kErrorNotFound) return true;
  setError(error, std::move(requestError));
  return false;
}

std::optional<uint64_t> Dropbox::freeBytesAtPath(const std::string&, TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Data> data = post(settings_.apiRootURL, "/2/users/get_space_usage", std::nullopt, tcd, error);
  if (!data) return std::nullopt;
  VTLogDebugObj(this, "get_space_usage response: %@", ServiceJSON::loggableText(*data));
  // Kept local so that the error can be logged even when the caller passes no error pointer.
  Error parseError;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*data, &parseError);
  if (!json) {
    VTLogDebugObj(this, "error parsing get_space_usage response JSON: %@", parseError);
    setError(error, std::move(parseError));
    return std::nullopt;
  }
  std::optional<int64_t> allocated = ServiceJSON::integer(*json, {"allocation", "allocated"});
  std::optional<int64_t> used = ServiceJSON::integer(*json, {"used"});
  // Both numbers are required: taking a missing "used" as 0 would overstate the free space.
  if (!allocated || !used) {
    setError(error, dropboxError(-1, "get_space_usage response lacks allocation/allocated or used"));
    return std::nullopt;
  }
  // Signed arithmetic lets an account over its quota come out negative: allocated 10 and used 12
  // give -2, which is returned as 0. Unsigned, it would wrap to a huge amount of free space.
  const int64_t free = *allocated - *used;
  VTLogDetail("Dropbox usage: used=%qd allocated=%qd; free=%qd", *used, *allocated, free);
  return free > 0 ? static_cast<uint64_t>(free) : 0;
}

bool Dropbox::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) { return true; }

// Every object is reported as readable at once, so restoreObjectAtPath() has nothing to start and
// sends no request either.
std::optional<bool> Dropbox::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

bool Dropbox::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*, Error*) {
  return true;
}

// Items are addressed by path here (usesFolderIds() is false), so an id cannot be acted on and the
// call always fails.
bool Dropbox::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, dropboxError(-1, "removeItemById not implemented"));
  return false;
}

std::optional<std::string> Dropbox::accountEmailAddressWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                                    Error* error) {
  VTLogDebugObj(this, "getting Dropbox account info");
  std::optional<Data> data = post(settings_.apiRootURL, "/2/users/get_current_account", std::nullopt, tcd, error);
  if (!data) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*data, error);
  if (!json) return std::nullopt;
  std::optional<std::string> email = ServiceJSON::string(*json, {"email"});
  // The optional is empty in this case, so returning it below signals the failure set here.
  if (!email) setError(error, dropboxError(-1, "get_current_account response has no email"));
  return email;
}

std::string Dropbox::urlEscapedPathForPath(const std::string& path) { return PercentEscaping::escapePath(path); }

// Creation takes no lock and so relies on the adapter serving one thread. The reference is valid
// only as long as the adapter lives.
const FixedPatternDateFormatter& Dropbox::dateFormatter() {
  if (!dateFormatter_) {
    dateFormatter_ = std::make_unique<FixedPatternDateFormatter>("EEE, dd MMM yyyy HH:mm:ss Z", "en_US_POSIX", "UTC");
  }
  return *dateFormatter_;
}
