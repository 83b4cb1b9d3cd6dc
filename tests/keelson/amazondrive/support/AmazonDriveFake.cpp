/*
 * Serves an in-memory Amazon Drive API to tests over a local HTTP server. Each request reaches
 * handle(), which first offers it to the interceptor, then grants tokens or checks the access
 * token, and passes the rest by host and path to metadata() or content(). All the drive's state is
 * in nodes_, with order_ keeping the ids in creation order; trashing only sets a flag, so a node
 * is never erased here. lock_ guards the state shared by the test and the server: the public calls
 * take it, while newNode(), liveNode(), childNamed() and nodeJSON() don't, and rely on the caller.
 */
#include "keelson/amazondrive/support/AmazonDriveFake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

// Named, not anonymous: the restore tests build several fakes in one unit.
namespace amazondrive_fake_detail {

using json = nlohmann::json;

const std::vector<std::pair<std::string, std::string>> kJSON = {{"Content-Type", "application/json"}};

// Decodes %XX escapes, and "+" as a space only if asked, since "+" means a space in form text but
// stands for itself in a path. A "%" without two hex digits after it is kept as it is, so "a%" and
// "%zz" come back unchanged.
std::string percentDecode(const std::string& s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // "%2F" gives strtol "2F", which is 47, the "/" character; the skip of 2 plus the loop's own
      // step passes all three characters.
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads both query strings and form bodies. The text is split at "&" and "=" before decoding, so
// an escaped "%26" stays inside its value. "a=1&&b" gives a = "1" and b = "", the empty pair is
// dropped, and the last of several equal names wins.
std::map<std::string, std::string> parseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (!pair.empty()) {
      // Without "=", eq is npos and substr(0, eq) takes the whole pair as the name.
      out[percentDecode(pair.substr(0, eq), true)] =
          eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

// Lower-case hex, two digits a byte with the high half first: 0xAF gives "a" from 10 and "f" from
// 15.
std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// The parts of a multipart/form-data body (CRLF line ends), by the name of
// their Content-Disposition; "filename" of the content part in `fileName`.
struct FormPart {
  std::string body;
  // Stays empty when the part's header gives no filename.
  std::string fileName;
  std::map<std::string, std::string> headers;  // lower-case names
};
// Strict parser: a body that breaks the expected layout gives nullopt, which content() answers
// with 400. The boundary is all the text after the prefix, so a quoted boundary or a further
// parameter would be taken as part of it. If two parts share a name, the later one replaces the
// earlier.
std::optional<std::map<std::string, FormPart>> parseFormData(const std::optional<std::string>& contentType,
                                                              const std::string& body) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (!contentType || contentType->rfind(prefix, 0) != 0) return std::nullopt;
  const std::string delimiter = "--" + contentType->substr(prefix.size());
  const std::string closing = "\r\n" + delimiter + "--\r\n";
  // The body must open with a delimiter line and end exactly with the closing one. The size test
  // comes before the compare because the subtraction in it would wrap round on a shorter body.
  if (body.rfind(delimiter + "\r\n", 0) != 0 || body.size() < closing.size() ||
      body.compare(body.size() - closing.size(), closing.size(), closing) != 0) {
    return std::nullopt;
  }
  std::map<std::string, FormPart> parts;
  size_t pos = delimiter.size() + 2;
  // Points at the CRLF before the closing delimiter, the last place where a part's data can stop.
  const size_t end = body.size() - closing.size();
  for (;;) {
    FormPart part;
    std::string name;
    // Reads header lines up to the blank line; pos is then at the first byte of the part's data.
    for (;;) {
      const size_t lineEnd = body.find("\r\n", pos);
      if (lineEnd == std::string::npos || lineEnd > end) return std::nullopt;
      const std::string line = body.substr(pos, lineEnd - pos);
      pos = lineEnd + 2;
      if (line.empty()) break;
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) return std::nullopt;
      std::string header = line.substr(0, colon);
      // Names are lowered so that lookups such as "content-type" work however the client writes
      // them; values keep their case.
      std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::string value = line.substr(colon + 2);
      part.headers[header] = value;
      if (header == "content-disposition") {
        if (value.rfind("form-data; name=\"", 0) != 0) return std::nullopt;
        // 17 is the length of the prefix just checked, so the search starts at the first character
        // of the name and finds its closing quote.
        const size_t q = value.find('"', 17);
        if (q == std::string::npos) return std::nullopt;
        name = value.substr(17, q - 17);
        const std::string fileKey = "; filename=\"";
        const size_t f = value.find(fileKey, q);
        if (f != std::string::npos) {
          if (value.back() != '"') return std::nullopt;
          // Takes what lies between the key and the final quote, so quotes inside the file name
          // are kept. For a 43-character value with the key at 25, the length is 43 - 25 - 12 - 1
          // = 5, as in "a.txt".
          part.fileName = value.substr(f + fileKey.size(), value.size() - f - fileKey.size() - 1);
        }
      }
    }
    // The CRLF before a delimiter belongs to the delimiter, not to the data, so binary content
    // comes out byte for byte. Delimiter text inside the data without CRLF on both sides doesn't
    // end the part.
    size_t next = body.find("\r\n" + delimiter + "\r\n", pos);
    if (next == std::string::npos || next > end) next = end;
    part.body = body.substr(pos, next - pos);
    if (name.empty()) return std::nullopt;
    parts[name] = std::move(part);
    if (next == end) break;
    // Skips the CRLF, the delimiter and the CRLF after it, to the next part's first header line.
    pos = next + 2 + delimiter.size() + 2;
  }
  return parts;
}

// The path's segments after `prefix`, each percent-decoded.
std::vector<std::string> segmentsAfter(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  std::string rest = path.substr(prefix.size());
  size_t start = 0;
  // "<=" keeps an empty last segment: "nodes/" gives "nodes" and "", and an empty rest gives one
  // empty segment. The result therefore has at least one entry, and callers may read s[0] without
  // a size check.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    out.push_back(percentDecode(rest.substr(start, slash - start), false));
    start = slash + 1;
  }
  return out;
}

}  // namespace amazondrive_fake_detail

namespace afd = amazondrive_fake_detail;
using json = nlohmann::json;

// The root folder is made before the server, so that a request can't arrive before there is a
// root. No lock is needed for newNode() here, as nothing else can reach the object yet.
AmazonDriveFake::AmazonDriveFake(Options options) : options_(std::move(options)) {
  rootId_ = newNode("", "", "", true);
  auto handler = [this](TestHTTPExchange& x) { handle(x); };
  server_ = options_.certFile.empty() ? std::make_unique<TestHTTPServer>(handler)
                                      : std::make_unique<TestHTTPServer>(handler, options_.certFile, options_.keyFile);
}

// Builds a comma-separated list in the form of curl's connect-to option, host:port:target:port.
// Each service host's port 443 is led to this server's local port, so the client can keep using
// the real host names.
std::string AmazonDriveFake::connectTo() const {
  std::string text;
  for (const std::string& host : hosts()) {
    text += (text.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(port());
  }
  return text;
}

void AmazonDriveFake::addRefreshToken(const std::string& refreshToken) {
  std::lock_guard<std::mutex> guard(lock_);
  refreshTokens_.insert(refreshToken);
}

// Moves the tokens to a set of their own instead of dropping them, so handle() can tell an expired
// token from an unknown one. Refresh tokens are untouched, and the client can get a new access
// token at once.
void AmazonDriveFake::expireAccessTokens() {
  std::lock_guard<std::mutex> guard(lock_);
  expiredTokens_.insert(accessTokens_.begin(), accessTokens_.end());
  accessTokens_.clear();
}

int AmazonDriveFake::grants() const {
  std::lock_guard<std::mutex> guard(lock_);
  return grants_;
}

void AmazonDriveFake::setListingFault(ListingFault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  listingFault_ = fault;
}

void AmazonDriveFake::setEndpointAnswer(std::optional<json> answer) {
  std::lock_guard<std::mutex> guard(lock_);
  endpointAnswer_ = std::move(answer);
}

// Marks only the continuation tokens handed out so far; a listing started afterwards gets new ones
// that work.
void AmazonDriveFake::expireNextTokens() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [token, cursor] : cursors_) cursor.expired = true;
}

void AmazonDriveFake::setInterceptor(Interceptor interceptor) {
  std::lock_guard<std::mutex> guard(lock_);
  interceptor_ = std::move(interceptor);
}

// The caller holds lock_, except in the constructor. An empty parentId makes a node without
// parents, which is how the root is made. The parent's existence and the name's uniqueness aren't
// checked here; the HTTP handlers do that before they call.
std::string AmazonDriveFake::newNode(const std::string& parentId, const std::string& name, const std::string& data,
                                     bool folder) {
  Node node;
  // Ids of the service's kind: letters, digits, "-" and "_".
  ++nextId_;
  // The counter makes the id unique and the last letter only follows from it: 27 gives
  // "nd27-Qx_b", as 27 % 26 is 1.
  node.id = "nd" + std::to_string(nextId_) + "-Qx_" + std::string(1, static_cast<char>('a' + nextId_ % 26));
  node.name = name;
  node.folder = folder;
  if (!parentId.empty()) node.parents = {parentId};
  node.data = data;
  nodes_[node.id] = node;
  // Listings and name lookups walk order_, which keeps their order, and so the pages, steady
  // between calls.
  order_.push_back(node.id);
  return node.id;
}

std::string AmazonDriveFake::addNode(const std::string& parentId, const std::string& name, const std::string& data,
                                     bool folder) {
  std::lock_guard<std::mutex> guard(lock_);
  return newNode(parentId, name, data, folder);
}

// Finds trashed nodes too, unlike the lookups by path or parent, so a test can check the `trashed`
// flag. The result is a copy and stays valid after the lock is released.
std::optional<AmazonDriveFake::Node> AmazonDriveFake::node(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

// Null for an unknown id as well as for a trashed node. The pointer leads into nodes_, so the
// caller must hold lock_ for as long as it uses it. Only the node's own flag counts: a child of a
// trashed folder is still live.
const AmazonDriveFake::Node* AmazonDriveFake::liveNode(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() || it->second.trashed ? nullptr : &it->second;
}

// Compares names exactly, with case, and gives the oldest match. Trashed nodes don't match, so
// their names can be used again. The caller holds lock_.
const AmazonDriveFake::Node* AmazonDriveFake::childNamed(const std::string& parentId, const std::string& name) const {
  for (const std::string& id : order_) {
    const Node* n = liveNode(id);
    if (n && n->name == name && std::find(n->parents.begin(), n->parents.end(), parentId) != n->parents.end()) {
      return n;
    }
  }
  return nullptr;
}

// Walks from the root one name at a time and stops at the first that isn't found.
std::optional<AmazonDriveFake::Node> AmazonDriveFake::nodeAtPath(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Node* current = liveNode(rootId_);
  // Starts at 1 to pass the leading "/". Both "" and "/" therefore give the root, and "/a/" gives
  // the same node as "/a".
  size_t start = 1;
  while (current && start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    current = childNamed(current->id, path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!current) return std::nullopt;
  return *current;
}

std::vector<AmazonDriveFake::Node> AmazonDriveFake::children(const std::string& parentId) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Node> out;
  for (const std::string& id : order_) {
    const Node* n = liveNode(id);
    if (n && std::find(n->parents.begin(), n->parents.end(), parentId) != n->parents.end()) out.push_back(*n);
  }
  return out;
}

// Sends the error body with the optional id of the node concerned under "info". The name conflicts
// pass that id, so the client can find the node already there.
void AmazonDriveFake::respondError(TestHTTPExchange& x, int status, const std::string& message,
                                   const std::string& code, const std::optional<std::string>& nodeId) {
  json body = {{"logref", "00000000-fake"}, {"message", message}, {"code", code}};
  if (nodeId) body["info"] = {{"nodeId", *nodeId}};
  x.respond(status, body.dump(), {{"Content-Type", "application/vnd.error+json"}});
}

// The caller holds lock_. Size and MD5 are worked out from the data at each call, so an overwrite
// shows in the very next answer. Folders carry no contentProperties.
json AmazonDriveFake::nodeJSON(const Node& node) const {
  json j = {{"id", node.id},
            {"name", node.name},
            {"kind", node.folder ? "FOLDER" : "FILE"},
            {"parents", node.parents},
            {"status", node.trashed ? "TRASH" : "AVAILABLE"},
            {"createdDate", node.modified},
            {"modifiedDate", node.modified},
            {"version", 1}};
  if (node.id == rootId_) j["isRoot"] = true;
  if (!node.folder) {
    j["contentProperties"] = {{"size", node.data.size()},
                              {"md5", afd::md5Hex(node.data)},
                              {"contentType", "application/octet-stream"},
                              {"version", 1}};
  }
  return j;
}

void AmazonDriveFake::handle(TestHTTPExchange& x) {
  Interceptor interceptor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The interceptor is copied out and run without the lock, because it may call this object's
    // own methods, and locking a std::mutex twice on one thread is undefined. A result of true
    // means it has dealt with the request.
    interceptor = interceptor_;
  }
  if (interceptor && interceptor(x)) return;
  const TestHTTPRequest& r = x.request();
  std::string host = r.header("Host").value_or("");
  // Drops a port from the Host header, so that "host:443" still matches the bare names below.
  host = host.substr(0, host.find(':'));
  const size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  const std::map<std::string, std::string> query =
      q == std::string::npos ? std::map<std::string, std::string>() : afd::parseForm(r.target.substr(q + 1));

  // Comes before the token check, since a client asking for its first access token has none to
  // show.
  if (host == kAPIHost && r.method == "POST" && path == "/auth/o2/token") return tokenGrant(x);

  // Every other request carries an access token.
  const std::optional<std::string> authorization = r.header("Authorization");
  // A missing or non-Bearer header leaves the token empty. Granted tokens are never empty, so it
  // ends in the 401 below.
  const std::string token =
      authorization && authorization->rfind("Bearer ", 0) == 0 ? authorization->substr(7) : std::string();
  {
    std::unique_lock<std::mutex> guard(lock_);
    // Must be asked before the next test: expired tokens are gone from accessTokens_ too and would
    // be answered as merely unknown. The option picks the status, so tests can cover clients that
    // must see expiry behind a 400.
    if (expiredTokens_.count(token)) {
      guard.unlock();
      return respondError(x, options_.expiredAs400 ? 400 : 401, "Token has expired");
    }
    // Exactly one Authorization header is accepted, so a client that adds a second one on a retry
    // is refused.
    if (!accessTokens_.count(token) || r.headerCount("Authorization") != 1) {
      guard.unlock();
      return respondError(x, 401, "Unauthorized");
    }
  }
  if (host == kAPIHost && r.method == "GET" && path == "/user/profile") {
    return (void)x.respond(200, json({{"user_id", "amzn1.account.FAKE"}, {"name", "Someone"}}).dump(), afd::kJSON);
  }
  if (host == kDriveHost && r.method == "GET" && path == "/drive/v1/account/endpoint") {
    json answer;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // An answer set by the test replaces the whole default object; it isn't merged with it.
      answer = endpointAnswer_ ? *endpointAnswer_
                               : json{{"customerExists", true},
                                      {"contentUrl", contentURL()},
                                      {"metadataUrl", metadataURL()}};
    }
    return (void)x.respond(200, answer.dump(), afd::kJSON);
  }
  if (host == kMetadataHost && path.rfind("/drive/v1/", 0) == 0) return metadata(x, path, query);
  if (host == kContentHost && path.rfind("/cdproxy/", 0) == 0) return content(x, path);
  respondError(x, 404, "no such resource: " + host + path);
}

void AmazonDriveFake::tokenGrant(TestHTTPExchange& x) {
  const TestHTTPRequest& r = x.request();
  const std::vector<std::pair<std::string, std::string>> oauthJSON = {
      {"Content-Type", "application/json;charset=UTF-8"}};
  auto refuse = [&](int status, const std::string& error, const std::string& why) {
    x.respond(status, json({{"error", error}, {"error_description", why}}).dump(), oauthJSON);
  };
  // An exact match: a charset added to the type is refused.
  if (r.header("Content-Type") != "application/x-www-form-urlencoded") {
    return refuse(400, "invalid_request", "content type");
  }
  auto form = afd::parseForm(r.body);
  if (form["grant_type"] != "refresh_token") return refuse(400, "unsupported_grant_type", "grant type");
  // A field left out of the form reads as an empty string through operator[].
  if (form["client_id"] != options_.clientId || form["client_secret"] != options_.clientSecret) {
    return refuse(401, "invalid_client", "client authentication failed");
  }
  std::string token;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!refreshTokens_.count(form["refresh_token"])) {
      token.clear();
    } else {
      // The number makes every grant's token different; the fourth ends in "4+/=". Older tokens
      // stay valid until expireAccessTokens() is called. A client that changes "|", "+", "/" or
      // "=" on the way to its Authorization header won't match the stored token.
      token = "Atza|fake-access-" + std::to_string(++grants_) + "+/=";
      accessTokens_.insert(token);
    }
  }
  if (token.empty()) return refuse(400, "invalid_grant", "The request has an invalid grant parameter : refresh_token");
  x.respond(200,
            json({{"access_token", token},
                  {"refresh_token", form["refresh_token"]},
                  {"token_type", "bearer"},
                  {"expires_in", options_.expiresIn}})
                .dump(),
            oauthJSON);
}

void AmazonDriveFake::metadata(TestHTTPExchange& x, const std::string& path,
                               const std::map<std::string, std::string>& query) {
  const TestHTTPRequest& r = x.request();
  const std::vector<std::string> s = afd::segmentsAfter(path, "/drive/v1/");
  // Held while nodes are looked up and changed, so a check and the change that follows it are one
  // step. Each branch releases it before it responds.
  std::unique_lock<std::mutex> guard(lock_);

  // Accepts the path with or without a trailing slash; the latter form gives an empty second
  // segment.
  if (r.method == "GET" && s[0] == "nodes" && (s.size() == 1 || (s.size() == 2 && s[1].empty()))) {
    auto filter = query.find("filters");
    if (filter == query.end() || filter->second != "isRoot:true") {
      guard.unlock();
      return respondError(x, 400, "unsupported filter");
    }
    const json answer = {{"count", 1}, {"data", json::array({nodeJSON(nodes_.at(rootId_))})}};
    guard.unlock();
    return (void)x.respond(200, answer.dump(), afd::kJSON);
  }

  if (r.method == "GET" && s.size() == 3 && s[0] == "nodes" && s[2] == "children") {
    const Node* folder = liveNode(s[1]);
    if (!folder || !folder->folder) {
      guard.unlock();
      return respondError(x, 404, "Node does not exist");
    }
    size_t offset = 0;
    auto start = query.find("startToken");
    if (start != query.end()) {
      auto cursor = cursors_.find(start->second);
      // A continuation token works only for the folder whose listing issued it.
      if (cursor == cursors_.end() || cursor->second.folderId != folder->id) {
        guard.unlock();
        return respondError(x, 400, "Invalid startToken");
      }
      if (cursor->second.expired) {
        guard.unlock();
        return respondError(x, 400, "Next token is expired");
      }
      // The offset counts into the list of live children as it stands at this request, so changes
      // between two pages shift what the next one holds.
      offset = cursor->second.offset;
    }
    const bool repeats = listingFault_ == ListingFault::kRepeatFirstPage ||
                         listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations;
    // Both repeating faults serve the first page whatever token came in. They differ in the token
    // sent back: one fixed text, or a new one each time.
    if (repeats) offset = 0;
    size_t limit = options_.pageSize;
    auto limitText = query.find("limit");
    // The client can only lower the page size: with a pageSize of 100, limit=20 gives 20 and
    // limit=500 gives 100.
    if (limitText != query.end()) limit = std::min<size_t>(limit, std::strtoul(limitText->second.c_str(), nullptr, 10));
    std::vector<const Node*> all;
    for (const std::string& id : order_) {
      const Node* n = liveNode(id);
      if (n && std::find(n->parents.begin(), n->parents.end(), folder->id) != n->parents.end()) all.push_back(n);
    }
    json data = json::array();
    if (listingFault_ == ListingFault::kFreshEntriesForever) {
      // Fillers exist only in the answer, not in nodes_, and the running serial keeps their ids
      // from repeating across pages.
      for (size_t i = 0; i < limit; ++i) {
        Node filler;
        filler.id = "filler-id-" + std::to_string(++fillerSerial_);
        filler.name = "filler-" + std::to_string(fillerSerial_);
        filler.parents = {folder->id};
        data.push_back(nodeJSON(filler));
      }
    } else if (listingFault_ != ListingFault::kEmptyPagesForever) {
      for (size_t i = offset; i < all.size() && i < offset + limit; ++i) data.push_back(nodeJSON(*all[i]));
    }
    // "count" is the number of live children in the folder, not of the entries on this page.
    json answer = {{"count", all.size()}, {"data", data}};
    if (listingFault_ == ListingFault::kRepeatFirstPage) {
      cursors_["tok/first=="] = Cursor{folder->id, 0};
      answer["nextToken"] = "tok/first==";
    } else if (offset + limit < all.size() || listingFault_ == ListingFault::kEmptyPagesForever ||
               listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations ||
               listingFault_ == ListingFault::kFreshEntriesForever) {
      // Tokens of the service's kind hold "/" and "=", which must come back
      // escaped in the query.
      const std::string token = "tok/" + std::to_string(cursors_.size() + 1) + "==";
      cursors_[token] = Cursor{folder->id, nextListingOffset(listingFault_, offset, limit)};
      answer["nextToken"] = token;
    }
    guard.unlock();
    return (void)x.respond(200, answer.dump(), afd::kJSON);
  }

  if (r.method == "POST" && s.size() == 1 && s[0] == "nodes") {
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test and
    // becomes a 400.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("kind", "") != "FOLDER" || !body["name"].is_string() ||
        !body["parents"].is_array() || body["parents"].size() != 1 || !body["parents"][0].is_string()) {
      guard.unlock();
      return respondError(x, 400, "bad folder request");
    }
    const std::string parent = body["parents"][0];
    if (!liveNode(parent)) {
      guard.unlock();
      // A missing parent is answered with status 400 and the 404 only inside the message text, so
      // a client has to look into the message to recognise it.
      return respondError(x, 400, "{\"statusCode\":\"404\",\"message\":\"parent not found\"}");
    }
    if (const Node* existing = childNamed(parent, body["name"])) {
      // Copied before the unlock, since `existing` points into nodes_.
      const std::string id = existing->id;
      guard.unlock();
      return respondError(x, 409,
                          "Node with the name " + body["name"].get<std::string>() + " already exists under parentId " +
                              parent + " conflicting NodeId: " + id,
                          "NAME_ALREADY_EXISTS", id);
    }
    const std::string id = newNode(parent, body["name"], "", true);
    const json answer = nodeJSON(nodes_.at(id));
    guard.unlock();
    return (void)x.respond(201, answer.dump(), afd::kJSON);
  }

  // Moves a node: the path names the new parent, the body the child and the parent it leaves.
  if (r.method == "POST" && s.size() == 3 && s[0] == "nodes" && s[2] == "children") {
    const json body = json::parse(r.body, nullptr, false);
    const Node* to = liveNode(s[1]);
    if (!body.is_object() || !body["fromParent"].is_string() || !body["childId"].is_string() || !to) {
      guard.unlock();
      return respondError(x, 400, "bad move request");
    }
    auto child = nodes_.find(body["childId"].get<std::string>());
    if (child == nodes_.end() || child->second.trashed) {
      guard.unlock();
      return respondError(x, 404, "Node does not exist");
    }
    std::vector<std::string>& parents = child->second.parents;
    // Refusing a parent the node already has keeps the same id from standing twice in its list.
    if (std::find(parents.begin(), parents.end(), to->id) != parents.end()) {
      guard.unlock();
      return respondError(x, 400, "Node " + child->first + " already has parent " + to->id);
    }
    // Only the matching entry is replaced, in place, so other parents are kept: moving from A to C
    // turns {A, B} into {C, B}.
    auto from = std::find(parents.begin(), parents.end(), body["fromParent"].get<std::string>());
    if (from == parents.end()) {
      guard.unlock();
      return respondError(x, 400, "fromParent is not a parent of the node");
    }
    *from = to->id;
    const json answer = nodeJSON(child->second);
    guard.unlock();
    return (void)x.respond(200, answer.dump(), afd::kJSON);
  }

  if (r.method == "PUT" && s.size() == 2 && s[0] == "trash") {
    auto it = nodes_.find(s[1]);
    if (it == nodes_.end()) {
      guard.unlock();
      return respondError(x, 404, "Node does not exist");
    }
    if (it->second.trashed) {
      guard.unlock();
      return respondError(x, 409, "Node is already in trash", "ALREADY_TRASHED");
    }
    // The node keeps its data and parents and stays in nodes_. That is how a second request can be
    // told apart and answered with 409 rather than 404.
    it->second.trashed = true;
    const json answer = nodeJSON(it->second);
    guard.unlock();
    return (void)x.respond(200, answer.dump(), afd::kJSON);
  }

  if (r.method == "GET" && s.size() == 2 && s[0] == "account" && s[1] == "quota") {
    uint64_t used = 0;
    // Trashed nodes are counted too, so trashing a file frees no space. With 1,000 bytes stored,
    // 4,999,999,999,000 are available.
    for (const auto& [id, n] : nodes_) used += n.data.size();
    const uint64_t quota = 5000000000000ull;
    guard.unlock();
    return (void)x.respond(200, json({{"quota", quota}, {"available", quota - used}}).dump(), afd::kJSON);
  }
  guard.unlock();
  respondError(x, 404, "no such resource: " + path);
}

void AmazonDriveFake::content(TestHTTPExchange& x, const std::string& path) {
  const TestHTTPRequest& r = x.request();
  const std::vector<std::string> s = afd::segmentsAfter(path, "/cdproxy/");
  std::unique_lock<std::mutex> guard(lock_);

  if (r.method == "GET" && s.size() == 3 && s[0] == "nodes" && s[2] == "content") {
    const Node* n = liveNode(s[1]);
    if (!n || n->folder) {
      guard.unlock();
      return respondError(x, 404, "Node does not exist");
    }
    // Copied under the lock, as `n` mustn't be used once it is released.
    const std::string data = n->data;
    guard.unlock();
    const std::optional<std::string> range = r.header("Range");
    if (!range) return (void)x.respond(200, data, {{"Content-Type", "application/octet-stream"}});
    unsigned long long first = 0, last = 0;
    // Both ends must be given: "bytes=5-" fills only one number and gets 416, as does a start at
    // or past the end. An empty file thus refuses every range, which also keeps size() - 1 below
    // from wrapping.
    if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first > last || first >= data.size()) {
      return respondError(x, 416, "Requested range not satisfiable");
    }
    // The end is inclusive and cut to the data: "bytes=8-20" on 10 bytes makes last 9 and sends 9
    // - 8 + 1 = 2 bytes.
    last = std::min<unsigned long long>(last, data.size() - 1);
    return (void)x.respond(206, data.substr(first, last - first + 1), {{"Content-Type", "application/octet-stream"}});
  }

  const bool upload = r.method == "POST" && s.size() == 1 && s[0] == "nodes";
  const bool overwrite = r.method == "PUT" && s.size() == 3 && s[0] == "nodes" && s[2] == "content";
  if (upload || overwrite) {
    std::optional<std::map<std::string, afd::FormPart>> parts = afd::parseFormData(r.header("Content-Type"), r.body);
    // Applies to uploads and overwrites alike; the type must match exactly.
    if (!parts || !parts->count("content") ||
        (*parts)["content"].headers["content-type"] != "application/octet-stream") {
      guard.unlock();
      return respondError(x, 400, "Cannot read from request.");
    }
    if (overwrite) {
      auto it = nodes_.find(s[1]);
      if (it == nodes_.end() || it->second.trashed || it->second.folder) {
        guard.unlock();
        return respondError(x, 404, "Node does not exist");
      }
      // Only the data changes: id, name and parents stay, and a metadata part, if sent, isn't
      // looked at.
      it->second.data = (*parts)["content"].body;
      const json answer = nodeJSON(it->second);
      guard.unlock();
      return (void)x.respond(200, answer.dump(), afd::kJSON);
    }
    auto suppress = r.target.find("suppress=deduplication");
    const json metadata = parts->count("metadata") ? json::parse((*parts)["metadata"].body, nullptr, false) : json();
    // A missing metadata part is null and unreadable JSON is discarded, so neither is an object
    // and both end here. The content part's file name must equal the name in the metadata, and the
    // query must ask to suppress deduplication.
    if (suppress == std::string::npos || !metadata.is_object() || metadata.value("kind", "") != "FILE" ||
        !metadata["name"].is_string() || !metadata["parents"].is_array() || metadata["parents"].size() != 1 ||
        !metadata["parents"][0].is_string() || (*parts)["content"].fileName != metadata["name"]) {
      guard.unlock();
      return respondError(x, 400, "bad upload request");
    }
    const std::string parent = metadata["parents"][0];
    if (!liveNode(parent)) {
      guard.unlock();
      return respondError(x, 400, "{\"statusCode\":\"404\",\"message\":\"parent not found\"}");
    }
    if (const Node* existing = childNamed(parent, metadata["name"])) {
      const std::string id = existing->id;
      guard.unlock();
      return respondError(x, 409, "Node with the name already exists under parentId " + parent, "NAME_ALREADY_EXISTS",
                          id);
    }
    // Runs under the same lock as the name check above, so no other request can take the name in
    // between.
    const std::string id = newNode(parent, metadata["name"], (*parts)["content"].body, false);
    const json answer = nodeJSON(nodes_.at(id));
    guard.unlock();
    return (void)x.respond(201, answer.dump(), afd::kJSON);
  }
  guard.unlock();
  respondError(x, 404, "no such resource: " + path);
}
