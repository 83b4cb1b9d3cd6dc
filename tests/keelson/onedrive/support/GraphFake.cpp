/*
 * Plays an in-memory OneDrive over HTTP for tests: one server answers the token, Graph, download
 * and upload endpoints from a table of nodes keyed by absolute path. A request enters handle(),
 * which offers it to the interceptor and then routes it by path prefix. A client first gets a
 * bearer token from handleToken(), and handleGraph() wants that token before it does anything
 * else. File bodies move through download and upload URLs that handleGraph() hands out, and those
 * two handlers refuse an Authorization header. The nodes, sessions, tokens and serial counters are
 * shared between requests and test code, so they are guarded by lock_.
 */
#include "keelson/onedrive/support/GraphFake.h"

#include <strings.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "keelson/servicerequest/support/IndependentHashes.h"

// Named, not anonymous: the restore tests build both fakes in one unit.
namespace graph_fake_detail {

using json = nlohmann::json;

// Gives -1 for a character that is not a hex digit, which percentDecode() uses to tell a real
// escape from a stray percent sign.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes in one pass, so "%41" becomes 4 * 16 + 1 = 65, "A", while "%2541" becomes "%41" and is
// not decoded again. A percent sign without two hex digits after it is kept as it stands.
std::string percentDecode(const std::string& s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      // The loop's own increment steps over the third character of the escape.
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at the separators before decoding, so an escaped one stays inside its value:
// "a=1%262&b=x+y" gives a = "1&2" and b = "x y". A piece without an equals sign is dropped, and of
// two fields with the same name the later one wins.
std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // The bound is inclusive so that an empty last piece is still a valid substr() call; the step
  // past the end then stops the loop.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(start, amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      fields[percentDecode(pair.substr(0, eq), true)] = percentDecode(pair.substr(eq + 1), true);
    }
    start = amp + 1;
  }
  return fields;
}

// Returns the raw text of the first match, not percent-decoded. An absent name and an empty value
// both give "", so callers treat the two alike.
std::string queryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = amp + 1;
  }
  return "";
}

const std::vector<std::pair<std::string, std::string>> kGraphJSON = {
    {"Content-Type", "application/json; odata.metadata=minimal; charset=utf-8"}};

}  // namespace graph_fake_detail

using namespace graph_fake_detail;

GraphFake::GraphFake(Options options) : options_(std::move(options)) {
  // The root has to exist before requests come in: parentOf() leads to it for top-level items, and
  // uploads and folder creation look the parent up.
  nodes_["/"] = Node{true, "", "root", ""};
  // The handler keeps a pointer to this object, so the object must stay at its address for as long
  // as the server runs.
  auto handler = [this](TestHTTPExchange& x) { handle(x); };
  server_ = options_.certFile.empty() ? std::make_unique<TestHTTPServer>(handler)
                                      : std::make_unique<TestHTTPServer>(handler, options_.certFile, options_.keyFile);
  // The port is known only once the server exists, so the default roots are built after it. Both
  // defaults reach the same server, but under two host names, so a client sees the content URLs as
  // being on a different host from the Graph calls.
  const std::string port = std::to_string(server_->port());
  graphRoot_ = options_.graphRoot.empty() ? "http://127.0.0.1:" + port : options_.graphRoot;
  contentRoot_ = options_.contentRoot.empty() ? "http://localhost:" + port : options_.contentRoot;
}

// Takes no lock itself, so it can be called with or without lock_ held. The extra headers are
// added to a copy because kGraphJSON is shared by the other answers.
void GraphFake::respondError(TestHTTPExchange& x, int status, const std::string& code, const std::string& message,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  json body = {{"error", {{"code", code}, {"message", message}, {"innerError", {{"request-id", "r-1"}}}}}};
  auto all = kGraphJSON;
  all.insert(all.end(), headers.begin(), headers.end());
  x.respond(status, body.dump(), all);
}

// "/a/b" gives "/a", while "/a" and "/" both give "/". The root is thus its own parent, and code
// that walks upwards needs its own stop.
std::string GraphFake::parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Stores the file without looking for its parent folder, so a test that wants the folder listed
// must call makeFolder() too. Putting a path again replaces the node and gives it a new id. The
// fixed date keeps the answers predictable.
void GraphFake::putFile(const std::string& path, const std::string& data) {
  std::lock_guard<std::mutex> guard(lock_);
  nodes_[path] = Node{false, data, "id" + std::to_string(nextId_++), "2023-04-05T06:07:08Z"};
}

void GraphFake::makeFolder(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  nodes_[path] = Node{true, "", "id" + std::to_string(nextId_++), "2023-04-05T06:07:08Z"};
}

bool GraphFake::exists(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  return nodes_.count(path) != 0;
}

bool GraphFake::isFolder(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(path);
  return it != nodes_.end() && it->second.folder;
}

// A missing path and a folder both give nullopt; an empty file gives an empty string.
std::optional<std::string> GraphFake::fileData(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second.folder) return std::nullopt;
  return it->second.data;
}

std::vector<std::string> GraphFake::allPaths() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) paths.push_back(path);
  return paths;
}

// Tokens already handed out get a 401 from the next Graph request on. The issue count is left
// alone, so the next token differs from the old ones.
void GraphFake::expireTokens() {
  std::lock_guard<std::mutex> guard(lock_);
  validTokens_.clear();
}

size_t GraphFake::tokensIssued() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tokensIssued_;
}

// Takes effect for requests that have not yet fetched their copy in handle(); one already past
// that point goes on with the old interceptor.
void GraphFake::setInterceptor(Interceptor interceptor) {
  std::lock_guard<std::mutex> guard(lock_);
  interceptor_ = std::move(interceptor);
}

void GraphFake::setListingFault(ListingFault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  listingFault_ = fault;
}

// The fraction is the fixed text ".250", not the real milliseconds. gmtime_r fills a local struct,
// where gmtime would share one buffer between threads.
std::string GraphFake::newModifiedText() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char text[64];
  strftime(text, sizeof(text), options_.millisecondDates ? "%Y-%m-%dT%H:%M:%S.250Z" : "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Reads nodes_ without locking, so the caller must hold lock_. The node is passed separately from
// the path, which lets a listing describe an item that is not in nodes_ at all.
std::string GraphFake::itemJSON(const std::string& path, const Node& node) const {
  json item = {{"id", node.id},
               {"name", path == "/" ? "root" : path.substr(path.find_last_of('/') + 1)},
               {"lastModifiedDateTime", node.modified},
               {"parentReference", {{"path", "/drive/root:" + parentOf(path)}}}};
  if (node.folder) {
    size_t children = 0;
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [p, n] : nodes_) {
      // Counts direct children only: for "/a" the prefix is "/a/", so "/a/b" counts, "/a/b/c" has
      // a further slash and does not, and "/ab" fails the prefix. The inequality matters for the
      // root, whose own path begins with its prefix.
      if (p != path && p.rfind(prefix, 0) == 0 && p.find('/', prefix.size()) == std::string::npos) ++children;
    }
    item["folder"] = {{"childCount", children}};
    item["size"] = 0;
  } else {
    json hashes = {{"quickXorHash", independent::quickXorHashBase64(node.data)}};
    // A business drive reports the quickXorHash alone; a personal one adds the SHA-1, in
    // upper-case hex.
    if (!options_.business)
      hashes["sha1Hash"] = [&] {
        std::string h = independent::sha1Hex(node.data);
        std::transform(h.begin(), h.end(), h.begin(), ::toupper);
        return h;
      }();
    item["size"] = node.data.size();
    item["file"] = {{"mimeType", "application/octet-stream"}, {"hashes", hashes}};
  }
  return item.dump();
}

// The caller must hold lock_. The slash in the prefix keeps siblings apart: removing "/a" takes
// "/a/b" along but leaves "/ab".
void GraphFake::removeSubtree(const std::string& path) {
  const std::string prefix = path + "/";
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == path || it->first.rfind(prefix, 0) == 0) {
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
}

void GraphFake::handle(TestHTTPExchange& x) {
  Interceptor interceptor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The interceptor is copied so that it runs without lock_ held. It may then call putFile(),
    // expireTokens() and the like, which take the same mutex and would otherwise deadlock.
    interceptor = interceptor_;
  }
  // A true result means the interceptor has dealt with the request; false lets the normal handling
  // go on.
  if (interceptor && interceptor(x)) return;
  const std::string& target = x.request().target;
  const size_t question = target.find('?');
  // Without a question mark the position is npos and substr() takes the whole target. Splitting
  // comes before decoding, so a "%3F" in a file name does not start a query.
  const std::string rawPath = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  if (rawPath == "/common/oauth2/v2.0/token") return handleToken(x);
  if (rawPath.rfind("/download/", 0) == 0) return handleDownload(x, rawPath.substr(10));
  if (rawPath.rfind("/upload/", 0) == 0) return handleUpload(x, rawPath.substr(8));
  // Cutting 5 characters keeps the slash: "/v1.0/me/drive" becomes "/me/drive". A plus sign stays
  // a plus here, since only form bodies use it for a space.
  if (rawPath.rfind("/v1.0/", 0) == 0) return handleGraph(x, percentDecode(rawPath.substr(5), false), query);
  x.respond(404, "no such endpoint");
}

void GraphFake::handleToken(TestHTTPExchange& x) {
  const TestHTTPRequest& r = x.request();
  std::map<std::string, std::string> fields = formFields(r.body);
  const auto contentType = r.header("Content-Type");
  // Indexing the map yields "" for a field that was not sent, so a missing field fails these
  // comparisons like a wrong one.
  if (r.method != "POST" || !contentType || *contentType != "application/x-www-form-urlencoded" ||
      fields["grant_type"] != "refresh_token") {
    x.respond(400, R"({"error":"invalid_request","error_description":"bad token request"})",
              {{"Content-Type", "application/json"}});
    return;
  }
  // An option left unset is not compared, so a test checks only the client details it sets.
  if ((options_.clientId && fields["client_id"] != *options_.clientId) ||
      (options_.clientSecret && fields["client_secret"] != *options_.clientSecret) ||
      (options_.redirectURI && fields["redirect_uri"] != *options_.redirectURI)) {
    x.respond(401, R"({"error":"invalid_client","error_description":"client mismatch"})",
              {{"Content-Type", "application/json"}});
    return;
  }
  if (fields["refresh_token"] != options_.refreshToken) {
    x.respond(400, R"({"error":"invalid_grant","error_description":"AADSTS70000: The refresh token was revoked."})",
              {{"Content-Type", "application/json; charset=utf-8"}});
    return;
  }
  std::string token;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The counter is raised before use and never reset here, so the first token ends in the count
    // after the raise and no two tokens are equal.
    token = "graph-access-token-" + std::to_string(++tokensIssued_);
    validTokens_.push_back(token);
  }
  json answer = {{"token_type", "Bearer"},
                 {"expires_in", 3600},
                 {"access_token", token},
                 {"refresh_token", "rotated-refresh-token"}};
  x.respond(200, answer.dump(), {{"Content-Type", "application/json; charset=utf-8"}});
}

void GraphFake::handleDownload(TestHTTPExchange& x, const std::string& id) {
  const TestHTTPRequest& r = x.request();
  if (r.header("Authorization")) {
    x.respond(400, "Authorization sent to the download host");
    return;
  }
  // The bytes are copied under the lock and sent after it is released, so a large answer does not
  // hold up other requests.
  std::string data;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The URL carries the node's id, not its path. A link therefore survives a move, which keeps
    // the id, but gives 404 once the file is deleted or replaced.
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& e) { return e.second.id == id; });
    if (it == nodes_.end()) {
      x.respond(404, "gone");
      return;
    }
    data = it->second.data;
  }
  if (auto range = r.header("Range")) {
    unsigned long long first = 0, last = 0;
    // Both ends of the range are required, so "bytes=5-" gets 416. The test against the size also
    // rejects ranges on an empty file and so keeps the size minus one below from wrapping.
    if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) == 2 && first <= last && first < data.size()) {
      // An end past the file is cut back: for 10 bytes, "bytes=4-99" returns the 6 bytes 4 to 9
      // and reports "bytes 4-9/10".
      last = std::min<unsigned long long>(last, data.size() - 1);
      x.respond(206, data.substr(first, last - first + 1),
                {{"Content-Range",
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size())}});
      return;
    }
    x.respond(416, "");
    return;
  }
  x.respond(200, data, {{"Content-Type", "application/octet-stream"}});
}

void GraphFake::handleUpload(TestHTTPExchange& x, const std::string& sessionId) {
  const TestHTTPRequest& r = x.request();
  if (r.header("Authorization")) {
    respondError(x, 400, "invalidRequest", "Authorization sent to the upload host");
    return;
  }
  if (r.method != "PUT") {
    respondError(x, 405, "invalidRequest", "method not allowed");
    return;
  }
  unsigned long long first = 0, last = 0, total = 0;
  auto range = r.header("Content-Range");
  if (!range || sscanf(range->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3) {
    respondError(x, 400, "invalidRequest", "bad Content-Range");
    return;
  }
  // Held to the end, because s and it point into sessions_ and a second fragment must not slip in
  // between the check and the append.
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(sessionId.substr(0, sessionId.find('?')));
  if (it == sessions_.end()) {
    x.respond(404, "session not found");
    return;
  }
  Session& s = it->second;
  // Fragments must arrive in order without gaps or overlap. After "bytes 0-9/25" the session holds
  // 10 bytes, so the next one has to start at 10 and its body must be as long as its range says.
  // Testing last < first before the subtraction keeps the unsigned length from wrapping.
  if (first != s.data.size() || last < first || last - first + 1 != r.body.size() || last >= total) {
    respondError(x, 416, "invalidRange", "fragment does not continue the upload");
    return;
  }
  s.data += r.body;
  // The file stays invisible until the last byte is in: of 25 bytes, 10 and 20 are answered with
  // 202, and only 25 goes on to create the node.
  if (s.data.size() < total) {
    json answer = {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                   {"nextExpectedRanges", {std::to_string(s.data.size()) + "-"}}};
    x.respond(202, answer.dump(), kGraphJSON);
    return;
  }
  // The parent was there when the session was created, but it may have been deleted or moved
  // since.
  if (nodes_.count(parentOf(s.path)) == 0) {
    respondError(x, 404, "itemNotFound", "parent vanished");
    return;
  }
  Node node{false, s.data, "id" + std::to_string(nextId_++), newModifiedText()};
  nodes_[s.path] = node;
  const std::string answer = itemJSON(s.path, node);
  // The answer is built first because s refers to the session erased here.
  sessions_.erase(it);
  x.respond(201, answer, kGraphJSON);
}

void GraphFake::handleGraph(TestHTTPExchange& x, const std::string& path, const std::string& query) {
  const TestHTTPRequest& r = x.request();
  {
    auto auth = r.header("Authorization");
    // This lock ends with the block. The mutex is taken again further down, and locking it twice
    // in one thread is not allowed.
    std::lock_guard<std::mutex> guard(lock_);
    const bool valid = auth && auth->rfind("Bearer ", 0) == 0 &&
                       std::find(validTokens_.begin(), validTokens_.end(), auth->substr(7)) != validTokens_.end();
    if (!valid) {
      respondError(x, 401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
      return;
    }
  }
  if (path == "/me/drive" && r.method == "GET") {
    json drive = {{"id", "drive-1"},
                  {"driveType", options_.business ? "business" : "personal"},
                  {"quota",
                   {{"total", 5368709120LL},
                    {"used", 1024},
                    {"remaining", options_.business ? 0 : 5368708096LL},
                    {"state", "normal"}}}};
    x.respond(200, drive.dump(), kGraphJSON);
    return;
  }
  // A SharePoint drive is addressed without "/me", any other with it; the form that belongs to the
  // other kind is refused, so a client that mixes them up fails the test.
  const std::string ownPrefix = options_.sharePoint ? "/drive/root" : "/me/drive/root";
  const std::string otherPrefix = options_.sharePoint ? "/me/drive/root" : "/drive/root";
  if (path.rfind(otherPrefix, 0) == 0 && path.rfind(ownPrefix, 0) != 0) {
    respondError(x, 400, "invalidRequest", "wrong drive prefix for this drive");
    return;
  }
  if (path.rfind(ownPrefix, 0) != 0) {
    respondError(x, 400, "invalidRequest", "unsupported path " + path);
    return;
  }
  std::string rest = path.substr(ownPrefix.size());
  std::string itemPath, suffix;
  if (rest == "/children") {
    itemPath = "/";
    suffix = "children";
  } else if (rest.rfind(":", 0) == 0) {
    // Takes the path-addressed form apart: ":/a/b.txt:/content" loses its first colon, then the
    // tail, leaving item path "/a/b.txt" and suffix "content". With no known tail the suffix stays
    // empty and the request is about the item itself.
    rest = rest.substr(1);
    for (const char* s : {":/children", ":/content", ":/createUploadSession"}) {
      const std::string tail = s;
      if (rest.size() > tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0) {
        itemPath = rest.substr(0, rest.size() - tail.size());
        suffix = tail.substr(2);
        break;
      }
    }
    if (suffix.empty()) itemPath = rest;
  } else {
    respondError(x, 400, "invalidRequest", "unsupported path " + path);
    return;
  }
  if (itemPath.empty() || itemPath[0] != '/') {
    respondError(x, 400, "invalidRequest", "bad item path " + itemPath);
    return;
  }

  // Held for the rest of the request, so that the iterator stays valid and the checks still hold
  // when the nodes are changed.
  std::lock_guard<std::mutex> guard(lock_);
  auto node = nodes_.find(itemPath);
  if (suffix == "children" && r.method == "GET") {
    if (node == nodes_.end() || !node->second.folder) {
      respondError(x, 404, "itemNotFound", "The resource could not be found.");
      return;
    }
    std::vector<std::string> children;
    const std::string prefix = itemPath == "/" ? "/" : itemPath + "/";
    for (const auto& [p, n] : nodes_) {
      if (p != itemPath && p.rfind(prefix, 0) == 0 && p.find('/', prefix.size()) == std::string::npos) {
        children.push_back(p);
      }
    }
    size_t offset = 0;
    const std::string skip = queryValue(query, "$skiptoken");
    // The continuation token is simply an offset into the list of children, which is rebuilt for
    // each page.
    if (!skip.empty()) offset = std::stoul(skip);
    const bool repeats = listingFault_ == ListingFault::kRepeatFirstPage ||
                         listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations;
    if (repeats) offset = 0;
    size_t top = 1000;
    const std::string topText = queryValue(query, "top");
    if (!topText.empty()) top = std::stoul(topText);
    // The client may ask for smaller pages but cannot go above the configured size.
    const size_t pageSize = std::min(top, options_.pageSize);
    json page = {{"value", json::array()}};
    if (listingFault_ == ListingFault::kFreshEntriesForever) {
      for (size_t i = 0; i < pageSize; ++i) {
        // The serial carries on across requests, so no filler name or id comes twice. The filler
        // nodes are never stored and leave the other operations unaffected.
        const std::string name = "filler-" + std::to_string(++fillerSerial_);
        const Node filler{false, "", "filler-id-" + std::to_string(fillerSerial_), newModifiedText()};
        page["value"].push_back(json::parse(itemJSON(prefix + name, filler)));
      }
    } else if (listingFault_ != ListingFault::kEmptyPagesForever) {
      for (size_t i = offset; i < children.size() && i < offset + pageSize; ++i) {
        // itemJSON() returns text; parsing it back puts an object into the array instead of a
        // quoted string.
        page["value"].push_back(json::parse(itemJSON(children[i], nodes_[children[i]])));
      }
    }
    std::optional<size_t> next;
    // With 5 children and pages of 2, the pages at offsets 0 and 2 get a continuation; at 4 the
    // sum is 6 and the listing ends. The lines below override this for the endless faults, even
    // when the folder would fit on one page.
    if (offset + pageSize < children.size()) next = nextListingOffset(listingFault_, offset, pageSize);
    if (repeats) next = pageSize;
    // The growing offset makes each link differ from the one before, though no page has entries.
    if (listingFault_ == ListingFault::kEmptyPagesForever) next = offset + 1;
    if (listingFault_ == ListingFault::kFreshEntriesForever) next = 0;
    if (next) {
      // Reuses the path as it was received, still percent-encoded, so following the link leads
      // back to the same folder.
      const std::string rawPath = x.request().target.substr(0, x.request().target.find('?'));
      std::string link = graphRoot_ + rawPath + "?";
      if (options_.accessTokenInNextLink) link += "access_token=leaked-token&";
      link += "top=" + std::to_string(top) + "&$skiptoken=" + std::to_string(*next);
      // A link never given before.
      if (listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations ||
          listingFault_ == ListingFault::kFreshEntriesForever) {
        // These two faults give the same offset each time, so the serial is what makes the links
        // differ. Without it a client could stop the loop just by spotting a repeated link.
        link += "&round=" + std::to_string(++linkSerial_);
      }
      page["@odata.nextLink"] = link;
    }
    x.respond(200, page.dump(), kGraphJSON);
    return;
  }
  if (suffix == "children" && r.method == "POST") {
    // Parsing with exceptions turned off yields a discarded value for malformed text; is_object()
    // is then false and the client gets a 400.
    json body = json::parse(r.body, nullptr, false);
    auto contentType = r.header("Content-Type");
    if (!contentType || *contentType != "application/json" || !body.is_object() || !body.contains("name") ||
        !body["name"].is_string() || !body.contains("folder")) {
      respondError(x, 400, "invalidRequest", "bad folder creation body");
      return;
    }
    if (node == nodes_.end() || !node->second.folder) {
      respondError(x, 404, "itemNotFound", "The parent folder does not exist.");
      return;
    }
    const std::string newPath = (itemPath == "/" ? "" : itemPath) + "/" + body["name"].get<std::string>();
    // Creating a folder over an existing name is a conflict, whereas a content PUT to an existing
    // file replaces it.
    if (nodes_.count(newPath)) {
      respondError(x, 409, "nameAlreadyExists", "The specified item name already exists.");
      return;
    }
    Node folder{true, "", "id" + std::to_string(nextId_++), newModifiedText()};
    nodes_[newPath] = folder;
    x.respond(201, itemJSON(newPath, folder), kGraphJSON);
    return;
  }
  if (suffix == "content" && r.method == "GET") {
    if (node == nodes_.end() || node->second.folder) {
      respondError(x, 404, "itemNotFound", "The resource could not be found.");
      return;
    }
    // The client must follow the redirect without its bearer token, because handleDownload()
    // answers 400 if one is sent.
    x.respond(302, "", {{"Location", contentRoot_ + "/download/" + node->second.id + "?tempauth=download-capability"}});
    return;
  }
  if (suffix == "content" && r.method == "PUT") {
    if (nodes_.count(parentOf(itemPath)) == 0) {
      respondError(x, 404, "itemNotFound", "The parent folder does not exist.");
      return;
    }
    // A new id is given even when the file replaces an older one, and the status is 201 in both
    // cases.
    Node file{false, r.body, "id" + std::to_string(nextId_++), newModifiedText()};
    nodes_[itemPath] = file;
    x.respond(201, itemJSON(itemPath, file), kGraphJSON);
    return;
  }
  if (suffix == "createUploadSession" && r.method == "POST") {
    json body = json::parse(r.body, nullptr, false);
    // A missing conflict behaviour reads as "" and is refused like any value other than "replace".
    if (!body.is_object() || !body.contains("item") ||
        body["item"].value("@microsoft.graph.conflictBehavior", "") != "replace") {
      respondError(x, 400, "invalidRequest", "bad upload session body");
      return;
    }
    if (nodes_.count(parentOf(itemPath)) == 0) {
      respondError(x, 404, "itemNotFound", "The parent folder does not exist.");
      return;
    }
    const std::string id = "session" + std::to_string(nextId_++);
    // Only the session is recorded here; handleUpload() adds the node once all bytes have arrived.
    sessions_[id] = Session{itemPath, ""};
    json answer = {{"uploadUrl", contentRoot_ + "/upload/" + id + "?tempauth=upload-capability"},
                   {"expirationDateTime", "2030-01-01T00:00:00Z"}};
    x.respond(200, answer.dump(), kGraphJSON);
    return;
  }
  if (suffix.empty() && r.method == "GET") {
    if (node == nodes_.end()) {
      respondError(x, 404, "itemNotFound", "The resource could not be found.");
      return;
    }
    x.respond(200, itemJSON(itemPath, node->second), kGraphJSON);
    return;
  }
  if (suffix.empty() && r.method == "DELETE") {
    if (node == nodes_.end()) {
      respondError(x, 404, "itemNotFound", "The resource could not be found.");
      return;
    }
    removeSubtree(itemPath);
    x.respond(204, "");
    return;
  }
  if (suffix.empty() && r.method == "PATCH") {
    json body = json::parse(r.body, nullptr, false);
    const std::string refPrefix = options_.sharePoint ? "/drive/root:" : "/me/drive/root:";
    // A move has to give both the new name and the destination folder, even if only one of them
    // changes.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("parentReference") ||
        !body["parentReference"].is_object() || !body["parentReference"].contains("path") ||
        body["parentReference"]["path"].get<std::string>().rfind(refPrefix, 0) != 0) {
      respondError(x, 400, "invalidRequest", "bad move body");
      return;
    }
    if (node == nodes_.end()) {
      respondError(x, 404, "itemNotFound", "The resource could not be found.");
      return;
    }
    std::string toFolder = body["parentReference"]["path"].get<std::string>().substr(refPrefix.size());
    // The prefix alone means the root: "/me/drive/root:" leaves "", which becomes "/", while
    // "/me/drive/root:/b/" ends up as "/b".
    if (toFolder.empty()) toFolder = "/";
    if (toFolder.size() > 1 && toFolder.back() == '/') toFolder.pop_back();
    if (nodes_.count(toFolder) == 0) {
      respondError(x, 404, "itemNotFound", "The destination folder does not exist.");
      return;
    }
    // The root contributes an empty string, so the new path does not start with two slashes.
    const std::string newPath = (toFolder == "/" ? "" : toFolder) + "/" + body["name"].get<std::string>();
    // The subtree is collected here and its old keys erased before the new ones go in, so a move
    // onto its own path puts it back unchanged.
    std::map<std::string, Node> moved;
    const std::string prefix = itemPath + "/";
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == itemPath || it->first.rfind(prefix, 0) == 0) {
        // Moving "/a" to "/b/c" turns "/a/x" into "/b/c" plus "/x". The nodes are copied whole, so
        // ids and dates stay as they were.
        moved[newPath + it->first.substr(itemPath.size())] = it->second;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, n] : moved) nodes_[p] = n;
    // Looked up afresh, since the earlier iterator pointed at an entry that has been erased.
    x.respond(200, itemJSON(newPath, nodes_[newPath]), kGraphJSON);
    return;
  }
  respondError(x, 400, "invalidRequest", "unsupported " + r.method + " " + path);
}
