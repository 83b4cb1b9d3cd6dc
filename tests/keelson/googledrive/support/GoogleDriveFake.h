/*
 * Serves an in-memory file store over HTTPS, so that a client under test can run its real request
 * code. Each request enters through handle(), which asks the test's hook first, then the token
 * endpoints, then checks the access token, and only then routes to listing, upload or the code for
 * single files. The test changes and reads the same store through the public methods, and one
 * mutex keeps the two sides apart. Helpers whose names end in Locked expect that mutex to be held
 * already, and it is not recursive.
 */
#pragma once
// A loopback fake of the Google Drive interface, version 3, with the token
// endpoints of GoogleTokenFake, over TLS for the service's real host names
// (reached through KIV_TEST_CONNECT_TO and verified against a CA the test
// makes). It keeps files and folders in memory by id, with several parents
// allowed and several entries of one name in a folder, as Drive does:
//
//   GET    /drive/v3/files?q=&pageToken=&pageSize=&spaces=&fields=
//   GET    /drive/v3/files/{id}?alt=media            (Range: bytes=a-b)
//   POST   /drive/v3/files                           (JSON: a folder)
//   POST   /upload/drive/v3/files?uploadType=multipart
//   PATCH  /upload/drive/v3/files/{id}?uploadType=multipart
//   PATCH  /drive/v3/files/{id}?removeParents=&addParents=
//   DELETE /drive/v3/files/{id}                      (recursive, permanent)
//   GET    /drive/v3/about?fields=
//
// Queries are decoded as Google's servers do ("+" is a space). Pages hold
// at most pageLimit entries, and their tokens hold "+" and "/". Every
// request needs a valid access token (else 401). setIntercept() lets a
// test answer a request itself first (faults, races). Thread-safe.
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/googledrive/support/GoogleFakeWire.h"
#include "keelson/googledrive/support/GoogleTokenFake.h"
#include "keelson/http/support/ListingFault.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/s3/support/TestCertificates.h"

class GoogleDriveFake {
 public:
  // One stored entry, file or folder. parents holds ids, data stays empty for folders, and both
  // times are seconds since 1970. The public accessors return copies, so a caller holds a snapshot
  // that later requests do not change.
  struct File {
    std::string id;
    std::string name;
    std::vector<std::string> parents;
    bool folder = false;
    std::string data;
    double created = 0;
    double modified = 0;
    std::string space = "drive";  // or "appDataFolder"
  };

  // `folder` receives the test CA and the server's certificate.
  explicit GoogleDriveFake(const std::string& folder)
      : certificates_(folder, {"www.googleapis.com", "accounts.google.com"}),
        server_([this](TestHTTPExchange& x) { handle(x); }, certificates_.certFile(), certificates_.keyFile()) {
    // This entry goes straight into files_ and not into order_, and it has no parent, so no
    // listing returns it. It exists so that children added below it inherit its space. "root" has
    // no entry at all, which is why the checks on parents name it separately.
    File appData;
    appData.id = "appDataFolder";
    appData.folder = true;
    appData.space = "appDataFolder";
    files_[appData.id] = appData;
  }

  GoogleTokenFake& tokens() { return tokens_; }
  TestHTTPServer& server() { return server_; }
  const TestCertificates& certificates() const { return certificates_; }
  // The value of KIV_TEST_CONNECT_TO for both host names.
  std::string connectTo() const {
    // The server's port is known only at run time. Each entry reads host, port, target address,
    // target port, and a comma joins the two.
    const std::string port = std::to_string(server_.port());
    return "www.googleapis.com:443:127.0.0.1:" + port + ",accounts.google.com:443:127.0.0.1:" + port;
  }

  void setPageLimit(size_t limit) { pageLimit_ = limit; }
  // How folder listings misbehave from now on (see ListingFault).
  void setListingFault(ListingFault fault) {
    std::lock_guard<std::mutex> g(lock_);
    listingFault_ = fault;
  }
  // Answers a request before the fake does when it returns true.
  void setIntercept(std::function<bool(TestHTTPExchange&)> intercept) {
    // Passing nullptr removes the hook, since handle() tests it before calling.
    std::lock_guard<std::mutex> g(lock_);
    intercept_ = std::move(intercept);
  }
  // Without a limit the quota answer leaves out its "limit" field, which is how an account without
  // a ceiling looks to the client.
  void setQuota(std::optional<long long> limit, long long usage) {
    std::lock_guard<std::mutex> g(lock_);
    quotaLimit_ = limit;
    quotaUsage_ = usage;
  }

  // Direct access to the store for setting up and checking.
  std::string addFile(const std::string& parent, const std::string& name, const std::string& data, bool folder,
                      double created = 1700000000) {
    std::lock_guard<std::mutex> g(lock_);
    return addLocked(parent, name, data, folder, created);
  }
  std::optional<File> file(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // Returned in the order of creation, the same order in which listings give them.
  std::vector<File> children(const std::string& parent) {
    std::lock_guard<std::mutex> g(lock_);
    return childrenLocked(parent);
  }
  // Counts the built-in appDataFolder entry too, so a new fake starts at 1.
  size_t fileCount() {
    std::lock_guard<std::mutex> g(lock_);
    return files_.size();
  }

 private:
  // Stores a new entry and returns its id, such as "id1-x_Y" for the first. The counter only
  // grows, so the id of a deleted file is not given out again. The space comes from the parent,
  // and below "root", which has no entry, the default "drive" stays.
  std::string addLocked(const std::string& parent, const std::string& name, const std::string& data, bool folder,
                        double created) {
    File f;
    f.id = "id" + std::to_string(++nextId_) + "-x_Y";
    f.name = name;
    f.parents = {parent};
    f.folder = folder;
    f.data = data;
    f.created = created;
    f.modified = created;
    auto p = files_.find(parent);
    if (p != files_.end()) f.space = p->second.space;
    files_[f.id] = f;
    // files_ is sorted by id as text, where "id10" comes before "id2". This list keeps the order
    // of creation, which the tests on duplicates and pages depend on.
    order_.push_back(f.id);
    return f.id;
  }

  std::vector<File> childrenLocked(const std::string& parent) {
    std::vector<File> out;
    for (const std::string& id : order_) {
      auto it = files_.find(id);
      // Deleting takes an entry out of files_ but leaves its id in order_, so such ids are skipped
      // here.
      if (it == files_.end()) continue;
      for (const std::string& p : it->second.parents) {
        if (p == parent) out.push_back(it->second);
      }
    }
    return out;
  }

  // Removes the children before the entry itself, at any depth. The loop runs over copies, so
  // erasing from files_ does not disturb it. A child goes even if it has a second parent.
  void removeLocked(const std::string& id) {
    for (const File& child : childrenLocked(id)) removeLocked(child.id);
    files_.erase(id);
  }

  nlohmann::json resource(const File& f) {
    nlohmann::json j = {{"id", f.id},
                        {"name", f.name},
                        {"mimeType", f.folder ? "application/vnd.google-apps.folder" : "binary/octet-stream"},
                        {"modifiedTime", googlefake::rfc3339(f.modified)},
                        {"createdTime", googlefake::rfc3339(f.created)}};
    if (!f.folder) {
      // The size is sent as a string, as Drive does for 64-bit numbers. Folders get neither a size
      // nor a checksum.
      j["size"] = std::to_string(f.data.size());
      j["md5Checksum"] = googlefake::hex(googlefake::md5(f.data));
    }
    return j;
  }

  // "trashed = false and '<id>' in parents[ and name contains '<text>']",
  // values with \' and \\ escapes. False when the text has another form.
  static bool parseSearch(const std::string& q, std::string* parent, std::optional<std::string>* contains) {
    const std::string head = "trashed = false and '";
    if (q.rfind(head, 0) != 0) return false;
    size_t pos = head.size();
    // Reads a literal whose opening quote is already behind pos, and leaves pos just after the
    // closing one. A backslash makes the next character count as itself, so it\'s followed by a
    // quote yields it's. Returns false if the text ends before a closing quote.
    auto literal = [&](std::string* out) {
      for (; pos < q.size(); ++pos) {
        if (q[pos] == '\\' && pos + 1 < q.size()) {
          *out += q[++pos];
        } else if (q[pos] == '\'') {
          ++pos;
          return true;
        } else {
          *out += q[pos];
        }
      }
      return false;
    };
    if (!literal(parent)) return false;
    const std::string mid = " in parents";
    if (q.compare(pos, mid.size(), mid) != 0) return false;
    pos += mid.size();
    // A search without a name condition ends here and leaves contains unset, which list() takes as
    // no filter.
    if (pos == q.size()) return true;
    const std::string tail = " and name contains '";
    if (q.compare(pos, tail.size(), tail) != 0) return false;
    pos += tail.size();
    std::string text;
    // Anything left after the closing quote makes the search invalid, so a value with an unescaped
    // quote is refused instead of being cut short.
    if (!literal(&text) || pos != q.size()) return false;
    *contains = text;
    return true;
  }

  void list(TestHTTPExchange& x, std::map<std::string, std::string>& query) {
    std::string parent;
    std::optional<std::string> contains;
    if (!parseSearch(query["q"], &parent, &contains)) return googlefake::respondError(x, 400, "Invalid Value");
    const std::string expectedFields =
        "nextPageToken,files/id,files/name,files/mimeType,files/size,files/modifiedTime,files/createdTime,"
        "files/md5Checksum";
    // The field list and page size must match exactly. This pins what the client asks for, so a
    // change there has to be made here as well.
    if (query["fields"] != expectedFields || query["pageSize"] != "1000") {
      return googlefake::respondError(x, 400, "Invalid field selection");
    }
    std::lock_guard<std::mutex> g(lock_);
    auto p = files_.find(parent);
    if (p == files_.end() && parent != "root") return googlefake::respondError(x, 404, "File not found: " + parent);
    const std::string space = query.count("spaces") ? query["spaces"] : "drive";
    std::vector<File> matching;
    for (const File& f : childrenLocked(parent)) {
      if (f.space != space) continue;
      // Matches anywhere in the name, not only at its start, so callers that want a prefix have to
      // filter the result.
      if (contains && f.name.find(*contains) == std::string::npos) continue;
      matching.push_back(f);
    }
    // Handled before the page token is looked at. The number in the token is the current size of
    // pageTokens_, and storing the token makes that map grow, so the next one differs: "pg+0/e=",
    // then "pg+1/e=".
    if (listingFault_ == ListingFault::kEmptyPagesForever) {
      const std::string token = "pg+" + std::to_string(pageTokens_.size()) + "/e=";
      pageTokens_[token] = 0;
      return googlefake::respondJSON(x, 200, {{"files", nlohmann::json::array()}, {"nextPageToken", token}});
    }
    size_t start = 0;
    if (query.count("pageToken")) {
      auto t = pageTokens_.find(query["pageToken"]);
      // Only tokens handed out earlier are accepted. A token whose "+" was not percent-encoded
      // arrives with a space and ends here.
      if (t == pageTokens_.end()) return googlefake::respondError(x, 400, "Invalid Value");
      start = t->second;
    }
    // Both faults send the first page whatever the token says. They differ in the token: one
    // repeats a fixed text, the other makes a new one each time, so that only the entries give the
    // repetition away.
    if (listingFault_ == ListingFault::kRepeatFirstPage ||
        listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations) {
      nlohmann::json files = nlohmann::json::array();
      for (size_t i = 0; i < matching.size() && i < pageLimit_; ++i) files.push_back(resource(matching[i]));
      std::string token = "pg+first/r=";
      if (listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations) {
        token = "pg+" + std::to_string(pageTokens_.size()) + "/r=";
      }
      pageTokens_[token] = 0;
      return googlefake::respondJSON(x, 200, {{"files", files}, {"nextPageToken", token}});
    }
    if (listingFault_ == ListingFault::kFreshEntriesForever) {
      nlohmann::json files = nlohmann::json::array();
      for (size_t i = 0; i < pageLimit_; ++i) {
        // Invented entries are never stored. Their serial number keeps growing across pages and
        // listings, so no id or name comes twice.
        File filler;
        filler.id = "filler-id-" + std::to_string(++fillerSerial_);
        filler.name = "filler-" + std::to_string(fillerSerial_);
        filler.parents = {parent};
        files.push_back(resource(filler));
      }
      const std::string token = "pg+" + std::to_string(pageTokens_.size()) + "/f=";
      pageTokens_[token] = 0;
      return googlefake::respondJSON(x, 200, {{"files", files}, {"nextPageToken", token}});
    }
    nlohmann::json files = nlohmann::json::array();
    size_t i = start;
    for (; i < matching.size() && i < start + pageLimit_; ++i) files.push_back(resource(matching[i]));
    nlohmann::json answer = {{"files", files}};
    // A token is sent only while entries remain. Five matches at two a page start at offsets 0, 2
    // and 4, and the third page has none.
    if (i < matching.size()) {
      const std::string token = "pg+" + std::to_string(pageTokens_.size()) + "/a=";
      // The token stands for the offset of the next page. nextListingOffset() takes the fault into
      // account, so pages can be made to overlap without a branch of their own here.
      pageTokens_[token] = nextListingOffset(listingFault_, start, i - start);
      answer["nextPageToken"] = token;
    }
    googlefake::respondJSON(x, 200, answer);
  }

  // Creates a file when id is empty and replaces the content of an existing one otherwise. The
  // first part is the JSON metadata, the second the content.
  void upload(TestHTTPExchange& x, const std::optional<std::string>& id) {
    const TestHTTPRequest& r = x.request();
    auto parts = googlefake::parseMultipart(r.header("Content-Type"), r.body);
    if (!parts || parts->size() != 2 || (*parts)[0].headers["content-type"] != "application/json; charset=UTF-8") {
      return googlefake::respondError(x, 400, "Bad multipart body");
    }
    // Parsing without exceptions gives a discarded value for bad JSON, and that fails the
    // is_object() test on the next line.
    nlohmann::json metadata = nlohmann::json::parse((*parts)[0].body, nullptr, false);
    if (!metadata.is_object() || !metadata["name"].is_string()) return googlefake::respondError(x, 400, "metadata");
    std::lock_guard<std::mutex> g(lock_);
    std::string fileId;
    if (id) {
      auto it = files_.find(*id);
      if (it == files_.end()) return googlefake::respondError(x, 404, "File not found: " + *id);
      it->second.data = (*parts)[1].body;
      it->second.name = metadata["name"];
      // The modification time moves on by a second, so a replaced file can be told from the
      // earlier one.
      it->second.modified += 1;
      fileId = *id;
    } else {
      // Only a new file needs a parent, and exactly one. When a file is replaced, parents in the
      // metadata are not looked at.
      if (!metadata["parents"].is_array() || metadata["parents"].size() != 1) {
        return googlefake::respondError(x, 400, "parents");
      }
      const std::string parent = metadata["parents"][0];
      if (!files_.count(parent) && parent != "root") return googlefake::respondError(x, 404, "File not found");
      fileId = addLocked(parent, metadata["name"], (*parts)[1].body, false, 1700000100);
    }
    googlefake::respondJSON(x, 200, {{"kind", "drive#file"}, {"id", fileId}, {"name", files_[fileId].name},
                                     {"mimeType", "binary/octet-stream"}});
  }

  void handle(TestHTTPExchange& x) {
    {
      std::function<bool(TestHTTPExchange&)> intercept;
      {
        std::lock_guard<std::mutex> g(lock_);
        // The hook is copied under the lock and called after it is released. A hook may call
        // addFile() or other methods that take the same mutex, and would deadlock if it were still
        // held.
        intercept = intercept_;
      }
      if (intercept && intercept(x)) return;
    }
    // Token requests come before the access check, because a client that asks for its first token
    // has none to show.
    if (tokens_.handle(x)) return;
    const TestHTTPRequest& r = x.request();
    if (!tokens_.isValidAccessToken(r.header("Authorization"))) {
      return googlefake::respondJSON(
          x, 401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
    }
    auto [rawPath, query] = googlefake::splitTarget(r.target);
    const std::string path = googlefake::pathDecode(rawPath);
    const std::string files = "/drive/v3/files", uploads = "/upload/drive/v3/files";
    if (r.method == "GET" && path == files) return list(x, query);
    if (r.method == "GET" && path == "/drive/v3/about") {
      std::lock_guard<std::mutex> g(lock_);
      nlohmann::json quota = {{"usage", std::to_string(quotaUsage_)}};
      if (quotaLimit_) quota["limit"] = std::to_string(*quotaLimit_);
      return googlefake::respondJSON(x, 200, {{"storageQuota", quota}});
    }
    if (r.method == "POST" && path == uploads && query["uploadType"] == "multipart") return upload(x, std::nullopt);
    if (r.method == "PATCH" && path.rfind(uploads + "/", 0) == 0 && query["uploadType"] == "multipart") {
      return upload(x, path.substr(uploads.size() + 1));
    }
    if (r.method == "POST" && path == files) {
      nlohmann::json metadata = nlohmann::json::parse(r.body, nullptr, false);
      if (r.header("Content-Type") != "application/json" || !metadata.is_object() ||
          metadata["mimeType"] != "application/vnd.google-apps.folder" || !metadata["parents"].is_array()) {
        return googlefake::respondError(x, 400, "Bad folder");
      }
      std::lock_guard<std::mutex> g(lock_);
      const std::string parent = metadata["parents"][0];
      if (!files_.count(parent) && parent != "root") return googlefake::respondError(x, 404, "File not found");
      // nextId_ is read before addLocked() raises it, so with nextId_ at 4 the folder becomes id5
      // with the time 1700000004. Folders made later get later times, which lets a client tell the
      // older of two.
      const std::string id = addLocked(parent, metadata["name"], "", true, 1700000000 + nextId_);
      return googlefake::respondJSON(x, 200, {{"id", id}, {"name", metadata["name"]}});
    }
    if (path.rfind(files + "/", 0) != 0) return googlefake::respondError(x, 404, "Not Found");
    const std::string id = path.substr(files.size() + 1);
    // Held until the function returns, since the branches below work on the entry through the
    // iterator.
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return googlefake::respondError(x, 404, "File not found: " + id);
    if (r.method == "DELETE") {
      // The iterator is invalid after this call, so the branch answers and returns without using
      // the entry again.
      removeLocked(id);
      { x.respond(204, ""); return; }
    }
    if (r.method == "PATCH") {
      auto& parents = it->second.parents;
      auto old = std::find(parents.begin(), parents.end(), query["removeParents"]);
      // The old parent must be one the entry has, and the new one must be stored, so "root" is
      // refused as a target. The new id takes the place of the old one, and other parents stay.
      if (old == parents.end() || !files_.count(query["addParents"])) {
        return googlefake::respondError(x, 400, "Bad parents");
      }
      *old = query["addParents"];
      return googlefake::respondJSON(x, 200, resource(it->second));
    }
    if (r.method == "GET" && query["alt"] == "media") {
      const std::string& data = it->second.data;
      std::optional<std::string> range = r.header("Range");
      if (!range) { x.respond(200, data, {{"Content-Type", "binary/octet-stream"}}); return; }
      unsigned long long first = 0, last = 0;
      // Both ends of the range are required, so "bytes=5-" gets a 416. An empty file fails for any
      // range, as no first byte lies inside it.
      if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first > last || first >= data.size()) {
        return googlefake::respondError(x, 416, "Range Not Satisfiable");
      }
      // A range past the end is cut and not refused: bytes=1-100 of a two-byte file becomes 1 to
      // 1. The check above made sure that there is at least one byte, so the subtraction cannot
      // wrap.
      last = std::min<unsigned long long>(last, data.size() - 1);
      { x.respond(206, data.substr(first, last - first + 1), {{"Content-Type", "binary/octet-stream"}}); return; }
    }
    googlefake::respondError(x, 400, "unsupported request");
  }

  // Has to stay ahead of server_, because members are built in the order of declaration and the
  // server's constructor reads the certificate file paths from here.
  TestCertificates certificates_;
  GoogleTokenFake tokens_;
  std::mutex lock_;  // guards the fields below
  std::map<std::string, File> files_;
  std::vector<std::string> order_;
  // Maps each token to the offset where its page starts. Entries are not removed, so a token can
  // be used more than once.
  std::map<std::string, size_t> pageTokens_;
  std::function<bool(TestHTTPExchange&)> intercept_;
  std::optional<long long> quotaLimit_;
  long long quotaUsage_ = 0;
  int nextId_ = 0;
  // The default equals the page size that listings must ask for, so pages split below that only
  // after setPageLimit().
  size_t pageLimit_ = 1000;
  ListingFault listingFault_ = ListingFault::kNone;
  size_t fillerSerial_ = 0;  // numbers invented entries
  TestHTTPServer server_;  // last: stops before the state goes
};
