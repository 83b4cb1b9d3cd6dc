/*
 * Carries out file-system operations on a drive as Graph requests addressed by path; the adapter's
 * own members do not change after construction. Path requests are built by newRequest(), which
 * refuses to work without a delegate, and are then run and their answers checked; listings are
 * handed to MSGraphFolderLister, and chunks go straight to an upload session. A failure returns an
 * empty result or false, with the reason in the caller's Error. Uploads have two layers:
 * createFileWithData() repeats doCreateOrOverwriteFileItemAtomicallyWithData(), which makes a
 * single attempt and passes the final answer to uploadedItem().
 */
#include "keelson/onedrive/MSGraph.h"

#include <strings.h>

#include <cinttypes>
#include <limits>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/http/RequestRetryLimit.h"
#include "keelson/onedrive/MSGraphErrorResult.h"
#include "keelson/onedrive/MSGraphFolderLister.h"
#include "keelson/onedrive/MSGraphRequest.h"
#include "keelson/onedrive/QuickXorHash.h"
#include "keelson/servicerequest/ServiceAttempt.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

Error graphError(int64_t code, const std::string& description) { return Error(kMSGraphErrorDomain, code, description); }

// The domain is compared as well as the code, because the same number from another layer would
// mean something else.
bool isGraphError(const Error& e, int64_t code) { return e.domain() == kMSGraphErrorDomain && e.code() == code; }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Gives "/docs" for "/docs/a" and "/" for "/a", since a slash at index 0 is the root itself. The
// path must not end in a slash: "/docs/a/" would give "/docs/a".
std::string parentPathOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Root is handled apart so that the result is "/a" and not "//a"; "/docs" and "/docs/" both lead
// to "/docs/a".
std::string joinedPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : stringByDeletingTrailingSlash(folder) + "/" + name;
}

// The upload address without its query (which carries the session's
// credential), for log lines and error texts.
std::string loggableUploadAddress(const URL& url) {
  const std::string& text = url.absoluteString();
  return text.substr(0, text.find('?'));
}

// Members of Graph answers that are credentials in their own right.
std::string loggableAnswer(const Data& data) {
  return ServiceJSON::loggableText(data, {"uploadUrl", "@microsoft.graph.downloadUrl", "@content.downloadUrl"});
}

}  // namespace

// A null delegate is only logged here, as a constructor has no Error to fill; checkDelegate()
// turns it into an error when an operation needs the service.
MSGraph::MSGraph(std::string refreshToken, bool isSharePoint, MSGraphDelegate* delegate, MSGraphSettings settings)
    : refreshToken_(std::move(refreshToken)),
      isSharePoint_(isSharePoint),
      delegate_(delegate),
      settings_(std::move(settings)) {
  if (!delegate_) VTLogError("MSGraph made without a delegate: every operation will fail");
}

bool MSGraph::checkDelegate(Error* error) const {
  if (delegate_) return true;
  setError(error, Error(kMSGraphErrorDomain, -1, "delegate may not be nil"));
  return false;
}

// Checks the delegate before building anything, since the request is given that pointer. Callers
// take null to mean that the error has been reported and return at once. The path is given without
// the base address, which comes from the settings.
std::unique_ptr<MSGraphRequest> MSGraph::newRequest(const std::string& method, const std::string& path,
                                                    DataTransferDelegate* dtd, Error* error) const {
  if (!checkDelegate(error)) return nullptr;
  return MSGraphRequest::create(method, settings_.graphBaseURL(), path, std::nullopt, refreshToken_, false, delegate_,
                                dtd, settings_, error);
}

// Shared by the account and drive queries. An answer that arrives but does not parse as JSON is a
// failure too, with the parser's error.
std::optional<nlohmann::json> MSGraph::jsonForGET(const std::string& path, TargetConnectionDelegate* tcd,
                                                  Error* error) {
  std::unique_ptr<MSGraphRequest> request = newRequest("GET", path, nullptr, error);
  if (!request) return std::nullopt;
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(tcd, error);
  if (!data) return std::nullopt;
  return ServiceJSON::parse(*data, error);
}

// The root always exists, so it is described locally without a request, and neither the connection
// delegate nor the error is used.
std::optional<Item> MSGraph::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  Item root;
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

// Calls checkDelegate() itself because it does not go through newRequest(). The merge flag is
// optional and is cleared before anything can fail, so a caller never reads an old value from it.
std::optional<ItemsByName> MSGraph::itemsByNameInDirectoryItem(const Item*, const std::string& path,
                                                               TargetConnectionDelegate* tcd,
                                                               bool* duplicatesWereMerged, Error* error) {
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  if (!checkDelegate(error)) return std::nullopt;
  MSGraphFolderLister lister(refreshToken_, isSharePoint_, path, tcd, delegate_, settings_);
  return lister.itemsByName(error);
}

std::optional<Item> MSGraph::createDirectoryWithName(const std::string& name, const Item*, const std::string& itemPath,
                                                     TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "creating MSGraph folder %@", itemPath);
  // The new folder is posted to its parent's children. For "/docs/old" on OneDrive the path is
  // "/me/drive/root:/docs:/children"; for "/docs" the parent is the root, which is addressed
  // without the colon form as "/me/drive/root/children".
  const std::string parent = parentPathOf(itemPath);
  const std::string path =
      parent == "/" ? drivePrefix() + "/drive/root/children" : drivePrefix() + "/drive/root:" + parent + ":/children";
  std::unique_ptr<MSGraphRequest> request = newRequest("POST", path, nullptr, error);
  if (!request) return std::nullopt;
  request->setRequestHeader("application/json", "Content-Type");
  request->setRequestBody(ServiceJSON::bodyData({{"name", name}, {"folder", nlohmann::json::object()}}));
  // A conflict is an expected outcome here and is interpreted below, so it has to come back as an
  // answer and not be repeated.
  request->setConflictIsFinal(true);
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  // Kept apart from the caller's error so that a 409 for an existing folder, which ends in
  // success, leaves no error behind.
  Error requestError;
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(tcd, &requestError);
  if (!data) {
    if (isGraphError(requestError, 409) &&
        requestError.stringEntry("code") == std::optional<std::string>("nameAlreadyExists")) {
      return item;
    }
    setError(error, std::move(requestError));
    return std::nullopt;
  }
  // The answer is parsed only to confirm that it is JSON; the returned item is built from the
  // requested name, just as for a folder that already existed.
  if (!ServiceJSON::parse(*data, error)) return std::nullopt;
  return item;
}

// Files and folders are deleted with the same call on the path, and Graph removes a folder
// together with its contents, so no walk through the children is needed.
bool MSGraph::removeDirectoryItem(const Item& directoryItem, const Item*, const std::string& itemPath,
                                  TargetConnectionDelegate* tcd, Error* error) {
  return removeFileItem(directoryItem, itemPath, tcd, error);
}

std::optional<Data> MSGraph::contentsOfRange(const ByteRange& range, const Item*, const std::string& itemPath,
                                             DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "getting contents of MSGraph item %@", itemPath);
  // An empty range must not reach the header code below: its last byte would lie before its first,
  // and at location 0 the subtraction would wrap around.
  if (!range.isWholeFile() && range.length == 0) return Data();
  std::unique_ptr<MSGraphRequest> request =
      newRequest("GET", drivePrefix() + "/drive/root:" + itemPath + ":/content", dtd, error);
  if (!request) return std::nullopt;
  // HTTP ranges include their last byte, hence the minus one: location 100 with length 50 becomes
  // "bytes=100-149".
  if (!range.isWholeFile()) {
    request->setRequestHeader(
        stringWithFormat("bytes=%" PRIu64 "-%" PRIu64, range.location, range.location + range.length - 1), "Range");
  }
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(tcd, error);
  if (!data) return std::nullopt;
  // Catches a range that runs past the end of the file as well as an answer that ignored the
  // header and sent a different amount. A whole-file read has no expected length to compare with.
  if (!range.isWholeFile() && data->size() != range.length) {
    setError(error,
             graphError(-1, stringWithFormat("requested bytes at %" PRIu64 " length %" PRIu64 " but got %ld bytes",
                                             range.location, range.length, data->size())));
    return std::nullopt;
  }
  return data;
}

// Repeats complete uploads, each from the first byte with a new session, since nothing is carried
// over from a failed attempt. Conflicts are sorted out before the general transient test because
// they have their own limit, and they are retried without asking the connection delegate.
std::optional<Item> MSGraph::createFileWithData(const Data& data, const std::string& name, const Item*, const Item*,
                                                const std::string& itemPath, DataTransferDelegate* dtd,
                                                TargetConnectionDelegate* tcd, Error* error) {
  int count = 0;
  RequestRetryLimit retryLimit;
  for (;;) {
    Error e;
    std::optional<Item> item = doCreateOrOverwriteFileItemAtomicallyWithData(data, name, itemPath, dtd, tcd, &e);
    if (item) return item;
    const std::optional<std::string> code = e.stringEntry("code");
    if (isGraphError(e, 409) && code == std::optional<std::string>("resourceModified")) {
      VTLogDebugObj(this, "resource was modified; retrying create file %@", itemPath);
    } else if (isGraphError(e, 409) && code == std::optional<std::string>("nameAlreadyExists")) {
      VTLogDebugObj(this, "file already exists; retrying to overwrite file %@", itemPath);
    } else if (isGraphError(e, 404)) {
      // This is the bare HTTP status, which MSGraphErrorResult keeps for an answer without usable
      // JSON; a 404 with a JSON body carries kErrorNotFound instead.
      VTLogDebugObj(this, "upload session went away; try again");
    } else if (isTransientError(e)) {
      // The retry limit is consulted first and the delegate only if it agrees. Without a
      // connection delegate there is nobody to consent, so the first transient failure is final.
      if (!retryLimit.allowsRetry("create file " + itemPath, e) || !tcd ||
          !tcd->targetConnectionShouldRetryOnTransientError(&e)) {
        setError(error, std::move(e));
        return std::nullopt;
      }
      // Skips the counter below, so transient failures do not use up the uploads allowed for
      // conflicts.
      continue;
    } else {
      setError(error, std::move(e));
      return std::nullopt;
    }
    // Counts failed uploads, not repeats: with a limit of 9, the ninth conflict ends the loop and
    // its error is the one returned.
    if (++count >= kMaxUploads) {
      VTLogError("tried %ld times to overwrite %@", static_cast<long>(count), itemPath);
      setError(error, std::move(e));
      return std::nullopt;
    }
  }
}

// Size and time are taken from the local data and the environment's clock, not from the answer.
// SHA-1 is preferred, and QuickXorHash is looked at only when the answer has no SHA-1. A mismatch
// fails the upload although the service has already answered with success.
std::optional<Item> MSGraph::uploadedItem(const Data& answer, const Data& data, const std::string& name, Error* error) {
  std::optional<nlohmann::json> json = ServiceJSON::parse(answer, error);
  if (!json) return std::nullopt;
  Item item;
  item.setName(name);
  item.setIsDirectory(false);
  item.setFileSize(data.size());
  item.setFileLastModified(settings_.environmentOrStandard()->now());
  if (std::optional<std::string> sha1 = ServiceJSON::string(*json, {"file", "hashes", "sha1Hash"})) {
    if (!equalsIgnoringCase(SHA1Hash::hashData(data), *sha1)) {
      setError(error, graphError(-1, "sha1 of uploaded file does not match"));
      return std::nullopt;
    }
    // The prefix names the algorithm, so that a stored checksum can be told apart from one of the
    // other kind. The value keeps the service's own spelling.
    item.setChecksum("sha1:" + *sha1);
  } else if (std::optional<std::string> qx = ServiceJSON::string(*json, {"file", "hashes", "quickXorHash"})) {
    if (!equalsIgnoringCase(QuickXorHash::hashData(data), *qx)) {
      setError(error, graphError(-1, "quickxorhash of uploaded file does not match"));
      return std::nullopt;
    }
    item.setChecksum("quickXorHash:" + *qx);
  }
  return item;
}

// Each failure returns straight to createFileWithData(), which decides from the error's code and
// its "code" entry whether to start again. For this reason both kinds of request treat a conflict
// as final.
std::optional<Item> MSGraph::doCreateOrOverwriteFileItemAtomicallyWithData(const Data& data, const std::string& name,
                                                                           const std::string& itemPath,
                                                                           DataTransferDelegate* dtd,
                                                                           TargetConnectionDelegate* tcd,
                                                                           Error* error) {
  VTLogDebugObj(this, "creating/overwriting MSGraph item %@", itemPath);
  if (data.empty()) {
    // An upload session takes no empty chunk; the one-request upload of
    // small files does take an empty body.
    std::unique_ptr<MSGraphRequest> request =
        newRequest("PUT", drivePrefix() + "/drive/root:" + itemPath + ":/content", dtd, error);
    if (!request) return std::nullopt;
    request->setRequestHeader("application/octet-stream", "Content-Type");
    request->setRequestBody(Data());
    request->setConflictIsFinal(true);
    std::optional<Data> answer = request->dataWithTargetConnectionDelegate(tcd, error);
    if (!answer) return std::nullopt;
    return uploadedItem(*answer, data, name, error);
  }
  std::unique_ptr<MSGraphRequest> request =
      newRequest("POST", drivePrefix() + "/drive/root:" + itemPath + ":/createUploadSession", dtd, error);
  if (!request) return std::nullopt;
  request->setRequestHeader("application/json", "Content-Type");
  // With "replace" an existing file at the path is overwritten instead of causing the upload to be
  // refused or renamed.
  request->setRequestBody(ServiceJSON::bodyData({{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}}));
  request->setConflictIsFinal(true);
  std::optional<Data> sessionAnswer = request->dataWithTargetConnectionDelegate(tcd, error);
  if (!sessionAnswer) return std::nullopt;
  std::optional<nlohmann::json> session = ServiceJSON::parse(*sessionAnswer, error);
  if (!session) return std::nullopt;
  std::optional<std::string> uploadURLText = ServiceJSON::string(*session, {"uploadUrl"});
  std::optional<URL> uploadURL = uploadURLText ? URL::create(*uploadURLText) : std::nullopt;
  // An address can parse and still lack a host, and then there would be nowhere to send the
  // chunks.
  if (!uploadURL || uploadURL->host().empty()) {
    setError(error, graphError(-1, stringWithFormat("invalid uploadUrl: %@",
                                                    uploadURL ? loggableUploadAddress(*uploadURL) : uploadURLText)));
    return std::nullopt;
  }

  const uint64_t total = data.size();
  Data lastAnswer;
  int32_t lastStatus = 0;
  // Chunks go up in order, and only the last may be shorter. For 1500000 bytes they start at 0,
  // 655360 and 1310720, the last being 189280 bytes long with the range "bytes
  // 1310720-1499999/1500000". Empty data has returned above, so the loop runs at least once and
  // sets lastStatus.
  for (uint64_t offset = 0; offset < total; offset += kChunkSize) {
    const uint64_t length = std::min<uint64_t>(kChunkSize, total - offset);
    const Data chunk(data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    ServiceAttempt put("PUT", *uploadURL, dtd);
    // The session address is itself a credential, so log lines get the form without the query
    // while the request uses the full one.
    put.setLoggedAddress(loggableUploadAddress(*uploadURL));
    put.setRequestHeader(std::to_string(length), "Content-Length");
    put.setRequestHeader(stringWithFormat("bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, offset, offset + length - 1, total),
                         "Content-Range");
    ServiceResponse response;
    // Gives chunk failures the same codes and entries as other Graph errors, which
    // createFileWithData() relies on to recognise a conflict.
    auto mapper = [](const std::string&, const ServiceResponse& r) { return MSGraphErrorResult("PUT", r).error(); };
    std::optional<Data> answer = put.run(&chunk, mapper, &response, error);
    if (!answer) return std::nullopt;
    VTLogDebugObj(this, "uploaded chunk to session returned %@", loggableAnswer(*answer));
    // 202 is the normal reply while bytes are still due, and 200 or 201 comes with the finished
    // file. Getting an answer from run() is not enough; another status ends the upload.
    if (response.statusCode != 200 && response.statusCode != 201 && response.statusCode != 202) {
      setError(error, mapper("PUT", response));
      return std::nullopt;
    }
    // Only the final answer describes the stored file and its hashes, so earlier ones are
    // overwritten.
    lastAnswer = std::move(*answer);
    lastStatus = response.statusCode;
  }
  // 202 asks for more bytes: after the last chunk that means the service
  // did not take the file, whatever else the answer says.
  if (lastStatus == 202) {
    setError(error, graphError(-1, stringWithFormat("upload session of %@ did not complete", itemPath)));
    return std::nullopt;
  }
  return uploadedItem(lastAnswer, data, name, error);
}

// One PATCH on the old path changes both parent and name, so a pure rename and a pure move take
// the same route. Moving "a" from "/docs" to "/old" as "b" patches "/me/drive/root:/docs/a" with
// the parent path "/me/drive/root:/old" and the name "b". An answer that is not JSON counts as
// failure.
bool MSGraph::moveItem(const Item& item, const std::string& toNewName, const Item*, const std::string& fromDirectory,
                       const Item*, const std::string& toDirectory, TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "moving MSGraph item %@/%@ to %@/%@", fromDirectory, item.name(), toDirectory, toNewName);
  std::unique_ptr<MSGraphRequest> request =
      newRequest("PATCH", drivePrefix() + "/drive/root:" + joinedPath(fromDirectory, item.name()), nullptr, error);
  if (!request) return false;
  request->setRequestHeader("application/json", "Content-Type");
  request->setRequestBody(ServiceJSON::bodyData(
      {{"parentReference", {{"path", drivePrefix() + "/drive/root:" + toDirectory}}}, {"name", toNewName}}));
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(tcd, error);
  return data && ServiceJSON::parse(*data, error);
}

// Works with locals and constant members only, which is what allows parallel calls; keep it free
// of writable members.
bool MSGraph::removeFileItem(const Item&, const std::string& itemPath, TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "removing MSGraph item %@", itemPath);
  std::unique_ptr<MSGraphRequest> request =
      newRequest("DELETE", drivePrefix() + "/drive/root:" + itemPath, nullptr, error);
  if (!request) return false;
  Error requestError;
  if (request->dataWithTargetConnectionDelegate(tcd, &requestError)) return true;
  // An entry that is already gone is the wanted result, so repeating a removal succeeds and the
  // caller's error stays untouched.
  if (isGraphError(requestError, kErrorNotFound)) return true;
  setError(error, std::move(requestError));
  return false;
}

std::optional<uint64_t> MSGraph::freeBytesAtPath(const std::string&, TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "getting MSGraph free space");
  std::unique_ptr<MSGraphRequest> request = newRequest("GET", "/me/drive", nullptr, error);
  if (!request) return std::nullopt;
  std::optional<Data> data = request->dataWithTargetConnectionDelegate(tcd, error);
  if (!data) return std::nullopt;
  VTLogDebugObj(this, "/me/drive response: %@", loggableAnswer(*data));
  std::optional<nlohmann::json> json = ServiceJSON::parse(*data, error);
  if (!json) return std::nullopt;
  std::optional<int64_t> remaining = ServiceJSON::integer(*json, {"quota", "remaining"});
  // A zero alone is ambiguous, because a full drive reports it too; only together with the type
  // "business" is it taken as unknown. Other drives with 0 go on and return 0.
  if (remaining && *remaining == 0 &&
      ServiceJSON::string(*json, {"driveType"}) == std::optional<std::string>("business")) {
    VTLogWarn("Microsoft doesn't return quota information for OneDrive Business accounts; ignoring");
    return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (!remaining) {
    setError(error, graphError(-1, "the MSGraph drive answer has no remaining quota"));
    return std::nullopt;
  }
  VTLogInfo("available bytes in MSGraph account: %@", *remaining);
  // A negative remainder, as for a drive over its quota, becomes 0. Cast directly, -5 would turn
  // into 18446744073709551611 free bytes.
  return *remaining > 0 ? static_cast<uint64_t>(*remaining) : 0;
}

bool MSGraph::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) { return true; }

// Objects here are readable at any time, so callers are told at once that no restore has to be
// waited for.
std::optional<bool> MSGraph::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

// Succeeds without a request and does not write to the bool output.
bool MSGraph::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*, Error*) {
  return true;
}

bool MSGraph::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, graphError(-1, "removeItemById not implemented"));
  return false;
}

// Asks about the signed-in user, so the path does not depend on drivePrefix() as the drive queries
// do.
std::optional<nlohmann::json> MSGraph::aboutWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) {
  VTLogDebugObj(this, "getting user info");
  return jsonForGET("/me/", tcd, error);
}

std::optional<nlohmann::json> MSGraph::driveWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) {
  return jsonForGET(drivePrefix() + "/drive", tcd, error);
}

std::optional<nlohmann::json> MSGraph::drivesWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) {
  return jsonForGET(drivePrefix() + "/drives", tcd, error);
}
