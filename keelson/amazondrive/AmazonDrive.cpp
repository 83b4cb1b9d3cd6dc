/*
 * Implements a file store on Amazon Drive, where entries are addressed by node id and paths serve
 * mainly for names and messages. Most operations first obtain the account's metadata address,
 * content address and root folder id, which are read from a saved endpoint or fetched once and
 * then shared between threads under a lock. Folder changes, moves, trashing and quota go to the
 * metadata address, while uploads and downloads go to the content address. Answers are parsed as
 * JSON and failures come back through the caller's error. Creating, moving and trashing accept
 * answers that say the work is already done, so repeating them does no harm.
 */
#include "keelson/amazondrive/AmazonDrive.h"

#include <strings.h>

#include <cinttypes>

#include "keelson/amazondrive/AmazonDriveConstants.h"
#include "keelson/amazondrive/AmazonDriveFolderLister.h"
#include "keelson/amazondrive/AmazonDriveRequest.h"
#include "keelson/crypto/MD5Hash.h"
#include "keelson/servicerequest/MultipartBody.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

Error driveError(int64_t code, const std::string& description) {
  return Error(kAmazonDriveErrorDomain, code, description);
}

// The domain is compared along with the code because a number such as 409 or -1 means this
// service's answer only within its own domain; a transport error may carry the same number.
bool isOwn(const Error& e, int64_t code) { return e.domain() == kAmazonDriveErrorDomain && e.code() == code; }

// "/a/b.txt" gives "b.txt"; a path without a slash comes back whole, and one that ends in a slash
// gives an empty string.
std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bytes that are not valid UTF-8, which a file name may hold, are replaced with U+FFFD. With the
// default handler dump() would throw on them. The indent of -1 keeps the text on one line.
Data jsonBody(const nlohmann::ordered_json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Data(text.begin(), text.end());
}

// The id of an Item that must have one; -1 naming the path otherwise.
std::optional<std::string> idOf(const Item* item, const char* what, const std::string& path, Error* error) {
  // A null item and an item without an id are treated alike, so callers may pass on an optional
  // folder or file unchecked and just test the result.
  if (item && item->itemId()) return *item->itemId();
  setError(error, driveError(-1, stringWithFormat("%s %@ has no Amazon Drive id", what, path)));
  return std::nullopt;
}

// The content part of an upload: the file's name (as given) and its bytes.
void addContentPart(MultipartBody& body, const std::string& fileName, const Data& data) {
  body.addPart({"Content-Disposition: form-data; name=\"content\"; filename=\"" + fileName + "\"",
                "Content-Type: application/octet-stream"},
               data);
}

}  // namespace

// Nothing is requested here. The addresses are looked up by the first operation that needs them,
// so a bad refresh token shows up there and not at construction.
AmazonDrive::AmazonDrive(std::string cacheUUID, std::string refreshToken, AmazonDriveDelegate& delegate,
                         AmazonDriveSettings settings)
    : cacheUUID_(std::move(cacheUUID)),
      refreshToken_(std::move(refreshToken)),
      delegate_(delegate),
      settings_(std::move(settings)) {}

std::string AmazonDrive::escapedNodeId(const std::string& nodeId) { return PercentEscaping::escape(nodeId, "-_.~"); }

// The common path for requests that need no special set-up: it checks the address, adds the body
// and its type when given, and returns the raw answer. Each call builds a new request with the
// same token, delegate and settings. An absent answer means that the error has been filled in.
std::optional<Data> AmazonDrive::run(const std::string& method, const std::string& urlText,
                                     const std::optional<Data>& body, const std::optional<std::string>& contentType,
                                     DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error) {
  std::optional<URL> url = URL::create(urlText);
  // Text can parse as a URL and still name no host, so both are tested before a request is built
  // from it.
  if (!url || url->host().empty()) {
    setError(error, driveError(-1, stringWithFormat("invalid URL: %@", urlText)));
    return std::nullopt;
  }
  AmazonDriveRequest request(method, *url, refreshToken_, &delegate_, dtd, tcd, settings_);
  if (contentType) request.setRequestHeader(*contentType, "Content-Type");
  if (body) request.setRequestBody(*body);
  return request.data(error);
}

// ---------------------------------------------------------------------------
// Set-up.

bool AmazonDrive::setUpWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) {
  {
    // The inner block ends the lock before the fetch below, so a slow request does not hold up
    // other threads that use the addresses.
    std::lock_guard<std::mutex> guard(lock_);
    if (addresses_) return true;
  }
  // Not under the lock: two threads may both fetch, and both store the same.
  std::optional<AmazonDriveEndpoint> endpoint = amazonDriveEndpointWithTargetConnectionDelegate(tcd, error);
  // Nothing is stored on failure, so the next operation tries the whole lookup again.
  if (!endpoint) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // The three values are stored together in one assignment under the lock, so a reader sees either
  // none of them or a matching set.
  addresses_ = Addresses{endpoint->metadataURL(), endpoint->contentURL(), endpoint->rootFolderId()};
  return true;
}

// Hands out a copy taken under the lock, which callers then use for the length of their requests
// without holding it. The set-up has to return before the lock is taken here, because it locks the
// same mutex itself and a std::mutex cannot be locked twice by one thread.
std::optional<AmazonDrive::Addresses> AmazonDrive::addresses(TargetConnectionDelegate* tcd, Error* error) {
  if (!setUpWithTargetConnectionDelegate(tcd, error)) return std::nullopt;
  std::lock_guard<std::mutex> guard(lock_);
  return addresses_;
}

// Tries the endpoint saved for this cache UUID, and otherwise asks the service for the two
// addresses, then for the root folder through the metadata address, and saves the result. Only a
// complete set is returned or saved; a failure in any of the requests ends the lookup.
std::optional<AmazonDriveEndpoint> AmazonDrive::amazonDriveEndpointWithTargetConnectionDelegate(
    TargetConnectionDelegate* tcd, Error* error) {
  // Kept apart from the caller's error, since a cache that cannot be read is no failure of the
  // operation: the lookup goes on to the service.
  Error readError;
  std::optional<AmazonDriveEndpoint> cached = AmazonDriveEndpoint::endpointForCacheUUID(cacheUUID_, &readError);
  if (cached) return cached;
  // No saved endpoint is the normal case on first use and is not worth a log line; other read
  // failures are logged.
  if (!isOwn(readError, kErrorNotFound)) {
    VTLogError("failed to read cached Amazon Cloud Drive endpoint: %@", readError);
  }

  VTLogInfo("fetching Amazon Drive endpoint info");
  // The account's document has the small answer's bound, whatever read
  // the set-up happens in.
  AmazonDriveRequest request(
      "GET", *URL::create(std::string("https://") + AmazonDriveConstants::kDriveHost + "/drive/v1/account/endpoint"),
      refreshToken_, &delegate_, nullptr, tcd, settings_);
  request.boundAsSmallAnswer();
  std::optional<Data> answer = request.data(error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  // Both addresses will receive the access token: only the service's own.
  auto address = [&json, error](const char* member, const char* name) -> std::optional<URL> {
    const std::optional<std::string> text = ServiceJSON::string(*json, {member});
    std::optional<URL> url = text ? URL::create(*text) : std::nullopt;
    // Absent text, text that is no URL and a URL without a host are all reported as missing. An
    // address that parses but belongs elsewhere is reported as invalid below, with its text.
    if (!url || url->host().empty()) {
      setError(error, driveError(-1, stringWithFormat("missing %s", name)));
      return std::nullopt;
    }
    if (!AmazonDriveEndpoint::isServiceURL(*url)) {
      setError(error, driveError(-1, stringWithFormat("invalid %s %@", name, *text)));
      return std::nullopt;
    }
    return url;
  };
  std::optional<URL> contentURL = address("contentUrl", "contentURL");
  if (!contentURL) return std::nullopt;
  std::optional<URL> metadataURL = address("metadataUrl", "metadataURL");
  if (!metadataURL) return std::nullopt;
  // The address is passed in because the shared addresses are not stored yet at this point. Going
  // through addresses() here would start the set-up again from within itself. Both addresses have
  // passed the check above before this request carries the token to one of them.
  std::optional<std::string> rootFolderId = rootFolderIdWithMetadataURL(*metadataURL, tcd, error);
  if (!rootFolderId) return std::nullopt;

  AmazonDriveEndpoint endpoint(cacheUUID_, *metadataURL, *contentURL, *rootFolderId);
  Error saveError;
  // A failed save costs only a new fetch the next time the saved endpoint is looked for, so it is
  // logged and the endpoint is still returned.
  if (!endpoint.save(&saveError)) {
    VTLogError("failed to save Amazon Cloud Drive endpoints to file: %@", saveError);
  }
  return endpoint;
}

// Asks for the nodes marked as root and takes the id of the first one. It needs only the metadata
// address, not the stored set, and so can run during the set-up.
std::optional<std::string> AmazonDrive::rootFolderIdWithMetadataURL(const URL& metadataURL,
                                                                    TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Data> answer = run("GET", stringWithFormat("%@nodes/?filters=isRoot:true", metadataURL.absoluteString()),
                                   std::nullopt, std::nullopt, nullptr, tcd, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  const nlohmann::json* data = ServiceJSON::member(*json, {"data"});
  std::optional<std::string> id;
  // The emptiness test has to come before front(), which is undefined on an empty array. An empty
  // list, a member of another type and a node without an id all leave the id unset and end as
  // "root folder not found".
  if (data && data->is_array() && !data->empty()) id = ServiceJSON::string(data->front(), {"id"});
  if (!id || id->empty()) {
    setError(error, driveError(kErrorNotFound, "root folder not found"));
    return std::nullopt;
  }
  return id;
}

// ---------------------------------------------------------------------------
// ItemFS.

std::optional<Item> AmazonDrive::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                               Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  // The root is put together from the stored id without a request of its own, apart from what the
  // set-up may need.
  Item root;
  root.setItemId(a->rootFolderId);
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

std::optional<ItemsByName> AmazonDrive::itemsByNameInDirectoryItem(const Item* directoryItem, const std::string& path,
                                                                   TargetConnectionDelegate* tcd,
                                                                   bool* duplicatesWereMerged, Error* error) {
  // Cleared before anything can fail, so the caller finds a defined value on the error paths too.
  // The pointer may be null.
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  AmazonDriveFolderLister lister(refreshToken_, a->metadataURL, path,
                                 directoryItem ? directoryItem->itemId() : std::nullopt, &delegate_, tcd, settings_);
  return lister.itemsByName(error);
}

// Creates the folder, or takes over the one that already holds the name. The returned item is
// built from the arguments; only its id comes from the service.
std::optional<Item> AmazonDrive::createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                                         const std::string& itemPath, TargetConnectionDelegate* tcd,
                                                         Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  std::optional<std::string> parentId = idOf(inDirectoryItem, "the folder above", itemPath, error);
  if (!parentId) return std::nullopt;
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  item.setParentId(*parentId);
  const std::string base = a->metadataURL.absoluteString();
  // The parent goes in as an array of one. For parent "p1" and path "/a/b" the body is
  // {"parents":["p1"],"name":"b","kind":"FOLDER"}.
  const nlohmann::ordered_json body = {
      {"parents", {*parentId}}, {"name", lastComponent(itemPath)}, {"kind", "FOLDER"}};
  // A local error lets a name clash be examined and turned into success without leaving an error
  // behind for the caller.
  Error requestError;
  // The slash is added only when the metadata address does not end in one, so the path has exactly
  // one before "nodes".
  std::optional<Data> answer = run("POST", base + (base.back() == '/' ? "" : "/") + "nodes", jsonBody(body),
                                   std::string("application/json"), nullptr, tcd, &requestError);
  if (!answer) {
    // The folder exists already, perhaps from an earlier attempt whose answer was lost. The
    // service names the existing node in the error, and that id is returned as if it had just been
    // created. Any other 409 remains a failure.
    if (isOwn(requestError, 409) && requestError.stringEntry("code") == std::optional<std::string>("NAME_ALREADY_EXISTS")) {
      item.setItemId(requestError.stringEntry("nodeId"));
      VTLogDebug("CreateDirectory(%@): folderId already exists: %@", itemPath, item.itemId());
      return item;
    }
    setError(error, std::move(requestError));
    return std::nullopt;
  }
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  item.setItemId(ServiceJSON::string(*json, {"id"}));
  VTLogDebug("CreateDirectory(%@): folderId = %@", itemPath, item.itemId());
  return item;
}

// The service trashes a folder by its node id just as it does a file, so both share one path and
// the parent item is not needed.
bool AmazonDrive::removeDirectoryItem(const Item& directoryItem, const Item*, const std::string& itemPath,
                                      TargetConnectionDelegate* tcd, Error* error) {
  return removeFileItem(directoryItem, itemPath, tcd, error);
}

// Reads the whole file or one range of it. The id is checked before the shortcut for empty ranges,
// so an item without an id fails even when no byte is asked for.
std::optional<Data> AmazonDrive::contentsOfRange(const ByteRange& range, const Item* fileItem,
                                                 const std::string& itemPath, DataTransferDelegate* dtd,
                                                 TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  std::optional<std::string> id = idOf(fileItem, "file", itemPath, error);
  if (!id) return std::nullopt;
  // An empty range has no byte to ask for ("bytes=a-(a-1)" is no range).
  if (!range.isWholeFile() && range.length == 0) return Data();
  std::optional<URL> url = URL::create(stringWithFormat("%@nodes/%@/content", a->contentURL.absoluteString(),
                                                        escapedNodeId(*id)));
  if (!url) {
    setError(error, driveError(-1, stringWithFormat("invalid URL for %@", itemPath)));
    return std::nullopt;
  }
  AmazonDriveRequest request("GET", *url, refreshToken_, &delegate_, dtd, tcd, settings_);
  if (!range.isWholeFile()) {
    // The end of an HTTP range is inclusive, hence the minus one: location 100 with length 50 asks
    // for "bytes=100-149". A length of zero has returned earlier, so the subtraction cannot step
    // below the start.
    request.setRequestHeader(
        stringWithFormat("bytes=%" PRIu64 "-%" PRIu64, range.location, range.location + range.length - 1), "Range");
  }
  std::optional<Data> data = request.data(error);
  if (!data) return std::nullopt;
  // A server may ignore the Range header and send the whole file, or the range may reach past the
  // end of the file. Either would give the caller wrong bytes, so any other length is an error.
  // For a whole file no length is known here to compare with.
  if (!range.isWholeFile() && data->size() != range.length) {
    setError(error,
             driveError(-1, stringWithFormat("requested bytes at %" PRIu64 " length %" PRIu64 " but got %ld bytes",
                                             range.location, range.length, data->size())));
    return std::nullopt;
  }
  return data;
}

std::optional<Item> AmazonDrive::createFileWithData(const Data& data, const std::string& name,
                                                    const Item* inDirectoryItem, const Item* existingItem,
                                                    const std::string& itemPath, DataTransferDelegate* dtd,
                                                    TargetConnectionDelegate* tcd, Error* error) {
  return doCreateFileWithData(data, name, inDirectoryItem, existingItem, itemPath, dtd, tcd, error);
}

// There are three ways to a node id: an existing item with an id is overwritten directly;
// otherwise a new node is posted; and if that post meets a conflict, the node named in the answer
// is overwritten instead. All of them end in the same item built at the bottom.
std::optional<Item> AmazonDrive::doCreateFileWithData(const Data& data, const std::string& name,
                                                      const Item* inDirectoryItem, const Item* existingItem,
                                                      const std::string& itemPath, DataTransferDelegate* dtd,
                                                      TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  std::optional<std::string> parentId = idOf(inDirectoryItem, "the folder above", itemPath, error);
  if (!parentId) return std::nullopt;

  std::optional<std::string> nodeId;
  // Set only when a new node is posted. After an overwrite it stays empty and the returned item
  // carries no checksum.
  std::optional<std::string> serviceMD5;
  if (existingItem && existingItem->itemId()) {
    nodeId = overwriteNodeId(*existingItem->itemId(), itemPath, data, dtd, tcd, error);
    if (!nodeId) return std::nullopt;
  } else {
    MultipartBody body(MultipartBody::newBoundary(), MultipartBody::LineEnd::kCRLF);
    const nlohmann::ordered_json metadata = {{"name", name}, {"kind", "FILE"}, {"parents", {*parentId}}};
    body.addPart({"Content-Disposition: form-data; name=\"metadata\""}, stringFromData(jsonBody(metadata)));
    addContentPart(body, name, data);
    // Holds the post's failure until it is known whether it is a conflict that an overwrite can
    // settle.
    Error requestError;
    std::optional<Data> answer =
        run("POST", stringWithFormat("%@nodes?suppress=deduplication", a->contentURL.absoluteString()), body.finish(),
            stringWithFormat("multipart/form-data; boundary=%@", body.boundary()), dtd, tcd, &requestError);
    if (answer) {
      std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
      if (!json) return std::nullopt;
      const nlohmann::json* parents = ServiceJSON::member(*json, {"parents"});
      // The tests run from left to right and guard each other: back() needs a non-empty array, and
      // get<std::string>() throws on a value that is not a string. The last parent listed is the
      // one compared.
      const bool parentMatches = parents && parents->is_array() && !parents->empty() &&
                                 parents->back().is_string() && parents->back().get<std::string>() == *parentId;
      if (!parentMatches) {
        setError(error, driveError(-1, stringWithFormat("parent id of newly-created item %@ doesn't match expected "
                                                        "parent id %@!",
                                                        parents ? ServiceJSON::asciiText(*parents) : "(null)",
                                                        *parentId)));
        return std::nullopt;
      }
      nodeId = ServiceJSON::string(*json, {"id"});
      // Not yet an error here: the MD5 check still runs first, and the test after the branches
      // then reports the missing id.
      if (!nodeId) {
        VTLogDebug("item ID is missing in response for newly-created item %@: %@", itemPath,
                   ServiceJSON::loggableText(*answer));
      }
      serviceMD5 = ServiceJSON::string(*json, {"contentProperties", "md5"});
      // Compared without regard to case, as hex digits may come in either. An answer without an
      // MD5 skips the check and is accepted.
      if (serviceMD5 && strcasecmp(serviceMD5->c_str(), MD5Hash::hashData(data).c_str()) != 0) {
        VTLogError("incorrect received MD5 for just-uploaded file %@", itemPath);
        Error trashError;
        // The damaged copy is trashed so that it does not stay under the file's name. If that
        // fails too it is only logged, and the caller gets the MD5 error in both cases.
        if (nodeId && !trashNodeId(*a, *nodeId, tcd, &trashError)) {
          VTLogError("failed to remove just-uploaded file with incorrect MD5 %@: %@", itemPath, trashError);
        }
        setError(error, driveError(500, stringWithFormat("invalid received MD5 for just-uploaded file %@", itemPath)));
        return std::nullopt;
      }
    } else if (requestError.code() == 409 &&
               (requestError.stringEntry("code") == std::optional<std::string>("NAME_ALREADY_EXISTS") ||
                requestError.description() == "The node has been concurrently modified")) {
      // The name is taken or the node was changed by someone else at the same moment. The upload
      // becomes an overwrite of the node named in the error; without that id there is nothing to
      // aim at.
      std::optional<std::string> existing = requestError.stringEntry("nodeId");
      if (!existing) {
        setError(error, driveError(-1, stringWithFormat("missing nodeId; can't overwrite %@", itemPath)));
        return std::nullopt;
      }
      nodeId = overwriteNodeId(*existing, itemPath, data, dtd, tcd, error);
      if (!nodeId) return std::nullopt;
    } else {
      setError(error, std::move(requestError));
      return std::nullopt;
    }
  }
  // Only a successful post whose answer had no id gets this far without one; the overwrites have
  // already returned on failure.
  if (!nodeId) {
    VTLogError("failed to find item ID for the file we just created: %@", itemPath);
    setError(error, driveError(-1, stringWithFormat("Missing item ID for just-created file %@", itemPath)));
    return std::nullopt;
  }
  Item item;
  item.setItemId(*nodeId);
  item.setParentId(*parentId);
  item.setName(name);
  item.setIsDirectory(false);
  item.setFileSize(data.size());
  // The time comes from the environment's clock and not from the service's answer, so it can
  // differ from the date that the service records.
  item.setFileLastModified(settings_.environmentOrStandard()->now());
  if (serviceMD5) item.setChecksum("md5:" + *serviceMD5);
  return item;
}

// Replaces a node's content and returns the id from the answer, which callers must use from then
// on in place of the one passed in. No checksum or parent is compared on this path.
std::optional<std::string> AmazonDrive::overwriteNodeId(const std::string& nodeId, const std::string& path,
                                                        const Data& data, DataTransferDelegate* dtd,
                                                        TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  VTLogDetail("overwriting Amazon Cloud Drive node %@ path %@ (%ld bytes)", nodeId, path, data.size());
  MultipartBody body(MultipartBody::newBoundary(), MultipartBody::LineEnd::kCRLF);
  addContentPart(body, lastComponent(path), data);
  std::optional<Data> answer =
      run("PUT", stringWithFormat("%@nodes/%@/content", a->contentURL.absoluteString(), nodeId), body.finish(),
          stringWithFormat("multipart/form-data; boundary=%@", body.boundary()), dtd, tcd, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  std::optional<std::string> newId = ServiceJSON::string(*json, {"id"});
  if (!newId) {
    setError(error, driveError(-1, "missing item ID in overwrite-file output"));
    return std::nullopt;
  }
  VTLogDebug("overwrote node ID %@ path %@; new item ID is %@", nodeId, path, *newId);
  return newId;
}

// Moves by changing the parent: the body names the old parent and the entry, the address names the
// new parent. The entry's name is not part of the request, so this does not rename.
bool AmazonDrive::moveItem(const Item& item, const std::string&, const Item* fromDirectoryItem,
                           const std::string& fromDirectory, const Item* toDirectoryItem,
                           const std::string& toDirectory, TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return false;
  std::optional<std::string> childId = idOf(&item, "entry", item.name(), error);
  // Each lookup runs only when the one before it succeeded. The error therefore names the first id
  // that is missing, and a destination id further down proves that the other two are there to be
  // dereferenced.
  std::optional<std::string> fromId = childId ? idOf(fromDirectoryItem, "folder", fromDirectory, error) : std::nullopt;
  std::optional<std::string> toId = fromId ? idOf(toDirectoryItem, "folder", toDirectory, error) : std::nullopt;
  if (!toId) return false;
  const nlohmann::ordered_json body = {{"fromParent", *fromId}, {"childId", *childId}};
  Error requestError;
  if (run("POST", stringWithFormat("%@nodes/%@/children", a->metadataURL.absoluteString(), escapedNodeId(*toId)),
          jsonBody(body), std::string("application/json"), nullptr, tcd, &requestError)) {
    return true;
  }
  // A repeated move finds the entry already in place, which is the result wanted. This answer is
  // told apart from other 400 errors only by its text, so a change of the service's wording would
  // turn it into a failure.
  if (requestError.code() == 400 && requestError.description().find("already has parent") != std::string::npos) {
    VTLogDebug("%@ is already moved to %@", item.name(), toDirectory);
    return true;
  }
  setError(error, std::move(requestError));
  return false;
}

// Moves a node to the trash; nothing here deletes it for good. A node that is not found or already
// in the trash counts as success, so a removal can be repeated. The addresses are a parameter, so
// no set-up happens here.
bool AmazonDrive::trashNodeId(const Addresses& addresses, const std::string& nodeId, TargetConnectionDelegate* tcd,
                              Error* error) {
  Error requestError;
  if (run("PUT", stringWithFormat("%@trash/%@", addresses.metadataURL.absoluteString(), escapedNodeId(nodeId)),
          std::nullopt, std::nullopt, nullptr, tcd, &requestError)) {
    VTLogDebug("trashed %@", nodeId);
    return true;
  }
  if (isOwn(requestError, kErrorNotFound)) {
    VTLogDebug("can't trash %@ because it wasn't found", nodeId);
    return true;
  }
  if (isOwn(requestError, 409)) {
    VTLogDebug("file was already trashed");
    return true;
  }
  setError(error, std::move(requestError));
  return false;
}

bool AmazonDrive::removeFileItem(const Item& fileItem, const std::string& itemPath, TargetConnectionDelegate* tcd,
                                 Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return false;
  std::optional<std::string> id = idOf(&fileItem, "entry", itemPath, error);
  if (!id) return false;
  return trashNodeId(*a, *id, tcd, error);
}

std::optional<uint64_t> AmazonDrive::freeBytesAtPath(const std::string&, TargetConnectionDelegate* tcd,
                                                     Error* error) {
  std::optional<Addresses> a = addresses(tcd, error);
  if (!a) return std::nullopt;
  VTLogDetail("getting Amazon Cloud Drive free space");
  std::optional<Data> answer = run("GET", stringWithFormat("%@account/quota", a->metadataURL.absoluteString()),
                                   std::nullopt, std::nullopt, nullptr, tcd, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  // An absent value is an error and not zero, which callers could not tell from a full account.
  std::optional<int64_t> available = ServiceJSON::integer(*json, {"available"});
  if (!available) {
    setError(error, driveError(-1, "quota answer has no available"));
    return std::nullopt;
  }
  VTLogDebug("free space: %ld", *available);
  // Zero and negative amounts become 0. A plain cast would turn -1 into 18446744073709551615 and
  // make a full account look almost endless.
  return *available > 0 ? static_cast<uint64_t>(*available) : 0;
}

// Nothing is fetched or compared for this store, so success is reported without a request.
bool AmazonDrive::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) { return true; }

// Objects here can be read at once, with no earlier restore step, so the answer is yes without
// asking the service.
std::optional<bool> AmazonDrive::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

// There is nothing to start, so this succeeds at once. The bool passed in is not written and keeps
// the caller's value.
bool AmazonDrive::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*,
                                      Error*) {
  return true;
}

// Fails for every id without a request; entries are removed through removeFileItem or
// removeDirectoryItem, which take an item.
bool AmazonDrive::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, driveError(-1, "removeItemById not implemented"));
  return false;
}

// The profile comes from a fixed host, not from the account's own addresses. The set-up still has
// to succeed first, so a failed endpoint lookup is reported before the profile is asked for.
std::optional<nlohmann::json> AmazonDrive::aboutWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                            Error* error) {
  if (!setUpWithTargetConnectionDelegate(tcd, error)) return std::nullopt;
  std::optional<Data> answer = run("GET", std::string("https://") + AmazonDriveConstants::kAPIHost + "/user/profile",
                                   std::nullopt, std::nullopt, nullptr, tcd, error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = ServiceJSON::parse(*answer, error);
  if (!json) return std::nullopt;
  // A list or a bare string is valid JSON too; it is refused here so that callers can look up
  // members in the result.
  if (!json->is_object()) {
    setError(error, driveError(-1, "user profile is not a JSON object"));
    return std::nullopt;
  }
  return json;
}
