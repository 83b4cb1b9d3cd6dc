/*
 * Answers storage requests from in-memory maps, so that tests can prepare buckets and objects, run
 * the real client against them and then look at what was stored. Each request passes through
 * handle(): the test's intercept may answer first, then the token endpoints, then the access token
 * is checked, and only then are the storage routes tried, with lock_ held. Listings continue
 * through pageTokens_, which maps each issued token to the offset where the next page starts.
 */
#pragma once
// A loopback fake of the Cloud Storage JSON interface, version 1, with the
// token endpoints of GoogleTokenFake (the assertion grant verifies the
// signature with the account's public key), over TLS for the service's
// host names:
//
//   GET    /storage/v1/b?project=&pageToken=           (pages of bucketPageLimit)
//   POST   /storage/v1/b?project=                      (JSON: name, storageClass, location)
//   GET    /storage/v1/b/{b}/o?prefix=&delimiter=&pageToken=&maxResults=
//   GET    /storage/v1/b/{b}/o/{name}[?alt=media]      (Range: bytes=a-b)
//   POST   /upload/storage/v1/b/{b}/o?uploadType=multipart
//   DELETE /storage/v1/b/{b}/o/{name}
//   POST   /storage/v1/b/{b}/acl, /defaultObjectAcl; GET /acl; DELETE /acl/{entity}
//
// Object names travel escaped in the path ("/" as %2F); queries are
// decoded as Google's servers do ("+" is a space). Listing pages hold at
// most pageLimit entries and their tokens hold "+". setListingFault()
// makes object listings misbehave (see ListingFault), and bucket listings
// in the ways that repeat or stay empty. Every request needs a
// valid access token. Thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keelson/googledrive/support/GoogleFakeWire.h"
#include "keelson/googledrive/support/GoogleTokenFake.h"
#include "keelson/http/support/ListingFault.h"
#include "keelson/http/support/TestHTTPServer.h"
#include "keelson/s3/support/TestCertificates.h"

class GCSFake {
 public:
  struct Object {
    std::string data;
    double updated = 1700000000.5;
  };

  // The certificate names both hosts that connectTo() redirects, so that the client can keep
  // verifying host names. The handler captures this, so the fake must stay where it was built.
  explicit GCSFake(const std::string& folder)
      : certificates_(folder, {"www.googleapis.com", "accounts.google.com"}),
        server_([this](TestHTTPExchange& x) { handle(x); }, certificates_.certFile(), certificates_.keyFile()) {}

  GoogleTokenFake& tokens() { return tokens_; }
  TestHTTPServer& server() { return server_; }
  const TestCertificates& certificates() const { return certificates_; }
  // Gives comma-separated entries of host, port, target host and target port, the form of curl's
  // connect-to option. With the server on port 50123, connections meant for port 443 of either
  // Google host go to loopback port 50123.
  std::string connectTo() const {
    const std::string port = std::to_string(server_.port());
    return "www.googleapis.com:443:127.0.0.1:" + port + ",accounts.google.com:443:127.0.0.1:" + port;
  }
  void setPageLimit(size_t limit) { pageLimit_ = limit; }
  // How object listings misbehave from now on (see ListingFault).
  void setListingFault(ListingFault fault) {
    std::lock_guard<std::mutex> g(lock_);
    listingFault_ = fault;
  }
  void setBucketPageLimit(size_t limit) { bucketPageLimit_ = limit; }
  // An intercept that returns true must have answered the request itself; with false the request
  // goes on through the normal routes.
  void setIntercept(std::function<bool(TestHTTPExchange&)> intercept) {
    std::lock_guard<std::mutex> g(lock_);
    intercept_ = std::move(intercept);
  }
  // Makes the next upload answer with this md5Hash instead of the real one.
  void setWrongMD5Once() { wrongMD5_ = true; }

  // A bucket needs both entries: projects_ feeds the bucket listing, while buckets_ is what the
  // object routes look in. The bare index expression creates the empty bucket and keeps the
  // objects of one that exists.
  void addBucket(const std::string& project, const std::string& bucket) {
    std::lock_guard<std::mutex> g(lock_);
    projects_[project].push_back(bucket);
    buckets_[bucket];
  }
  // Creates the bucket in buckets_ if it is absent, but not in any project, so such a bucket
  // serves its objects without appearing in a bucket listing.
  void putObject(const std::string& bucket, const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> g(lock_);
    buckets_[bucket][name].data = data;
  }
  // Returns a copy, which stays valid after the lock is released even if a request then overwrites
  // or deletes the object.
  std::optional<Object> object(const std::string& bucket, const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return std::nullopt;
    auto o = b->second.find(name);
    if (o == b->second.end()) return std::nullopt;
    return o->second;
  }
  // Entries read "acl:entity:role" or "defaultObjectAcl:entity:role", in the order they were
  // added.
  std::vector<std::string> acl(const std::string& bucket) {
    std::lock_guard<std::mutex> g(lock_);
    return acls_[bucket];
  }

 private:
  // The size travels as a decimal string, as the service sends 64-bit numbers in JSON. The hash is
  // computed from the stored data at each call, so it always fits the current content.
  nlohmann::json resource(const std::string& bucket, const std::string& name, const Object& o) {
    return {{"kind", "storage#object"},
            {"bucket", bucket},
            {"name", name},
            {"size", std::to_string(o.data.size())},
            {"updated", googlefake::rfc3339(o.updated)},
            {"md5Hash", googlefake::base64(googlefake::md5(o.data))},
            {"owner", {{"entity", "user-owner@example.com"}}}};
  }

  // Call with lock_ held. The serial makes each token new even for an equal index: the first is
  // "CgR+0/x=", the next "CgR+1/x=". A client that sends the "+" unescaped has it decoded to a
  // space, and the lookup then fails. Tokens are never removed, so one can be used again.
  std::string pageToken(size_t index) {
    const std::string token = "CgR+" + std::to_string(tokens_issued_++) + "/x=";
    pageTokens_[token] = index;
    return token;
  }

  // Runs with lock_ held by handle(). Indexing q inserts an empty value for a missing key, so
  // whether a page token was sent must be asked with count() before q["pageToken"] is read.
  void listObjects(TestHTTPExchange& x, const std::string& bucket, std::map<std::string, std::string>& q) {
    // The client must ask for exactly 2000 results per page; the page size itself comes from
    // pageLimit_.
    if (q["delimiter"] != "/" || q["maxResults"] != "2000") return googlefake::respondError(x, 400, "Invalid");
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return googlefake::respondError(x, 404, "Not Found");
    const std::string prefix = q["prefix"];
    // Prefixes and objects of this level, in name order (as the service).
    std::vector<std::pair<std::string, bool>> entries;  // name, isPrefix
    std::set<std::string> seenPrefixes;
    // The map yields names in sorted order. With prefix "a/", the names "a/1", "a/b/2" and "a/b/3"
    // give the object "a/1" and the prefix "a/b/". An object named just "a/" has no slash after
    // the prefix and is listed as an object.
    for (const auto& [name, o] : b->second) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      size_t slash = name.find('/', prefix.size());
      if (slash != std::string::npos) {
        std::string p = name.substr(0, slash + 1);
        // insert() reports false for a prefix already seen, so a folder with many objects makes
        // one entry.
        if (seenPrefixes.insert(p).second) entries.push_back({p, true});
      } else {
        entries.push_back({name, false});
      }
    }
    // Neither items nor prefixes are sent, yet there is always a next token, so a client that
    // stops only when the token is absent would never finish.
    if (listingFault_ == ListingFault::kEmptyPagesForever) {
      return googlefake::respondJSON(x, 200, {{"kind", "storage#objects"}, {"nextPageToken", pageToken(0)}});
    }
    size_t start = 0;
    if (q.count("pageToken")) {
      auto t = pageTokens_.find(q["pageToken"]);
      if (t == pageTokens_.end()) return googlefake::respondError(x, 400, "Invalid page token");
      start = t->second;
    }
    const bool repeats = listingFault_ == ListingFault::kRepeatFirstPage ||
                         listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations;
    // The token was still checked above; only its offset is ignored.
    if (repeats) start = 0;
    nlohmann::json items = nlohmann::json::array(), prefixes = nlohmann::json::array();
    // The serial runs on across requests, so no invented name ever comes twice and looking for
    // repeated entries can't end the listing. The entries aren't stored in buckets_.
    if (listingFault_ == ListingFault::kFreshEntriesForever) {
      for (size_t n = 0; n < pageLimit_; ++n) {
        items.push_back(resource(bucket, prefix + "filler-" + std::to_string(++fillerSerial_), Object()));
      }
      return googlefake::respondJSON(
          x, 200, {{"kind", "storage#objects"}, {"items", items}, {"nextPageToken", pageToken(0)}});
    }
    // Objects and prefixes count together towards the limit. Five entries with a limit of 2 make
    // pages from offsets 0, 2 and 4; the last reaches the end and gets no token.
    size_t i = start;
    for (; i < entries.size() && i < start + pageLimit_; ++i) {
      if (entries[i].second) {
        prefixes.push_back(entries[i].first);
      } else {
        items.push_back(resource(bucket, entries[i].first, b->second[entries[i].first]));
      }
    }
    nlohmann::json answer = {{"kind", "storage#objects"}};
    if (!items.empty()) answer["items"] = items;
    if (!prefixes.empty()) answer["prefixes"] = prefixes;
    if (i < entries.size()) answer["nextPageToken"] = pageToken(nextListingOffset(listingFault_, start, i - start));
    // The same token is sent every time, even after a page that reached the end. It has to be
    // registered in pageTokens_, or the next request would be refused as invalid.
    if (listingFault_ == ListingFault::kRepeatFirstPage) {
      pageTokens_["CgR+first/x="] = 0;
      answer["nextPageToken"] = "CgR+first/x=";
    }
    // Here the page repeats but the token differs each time, so comparing tokens doesn't reveal
    // the loop.
    if (listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations) answer["nextPageToken"] = pageToken(0);
    googlefake::respondJSON(x, 200, answer);
  }

  void handle(TestHTTPExchange& x) {
    {
      // The intercept is copied under the lock and called without it, since lock_ isn't recursive:
      // an intercept may then call putObject() or another locking method without deadlocking.
      std::function<bool(TestHTTPExchange&)> intercept;
      {
        std::lock_guard<std::mutex> g(lock_);
        intercept = intercept_;
      }
      if (intercept && intercept(x)) return;
    }
    // Must come before the access-token check, because a client asking for its first token has
    // none to show.
    if (tokens_.handle(x)) return;
    const TestHTTPRequest& r = x.request();
    if (!tokens_.isValidAccessToken(r.header("Authorization"))) {
      return googlefake::respondError(x, 401, "Invalid Credentials");
    }
    // rawPath stays escaped while it is split, so a "%2F" inside an object name isn't taken for a
    // path separator. Each piece is decoded after it has been cut out.
    auto [rawPath, q] = googlefake::splitTarget(r.target);
    std::lock_guard<std::mutex> g(lock_);
    const std::string b = "/storage/v1/b", upload = "/upload/storage/v1/b/";
    if (rawPath == b && r.method == "GET") {
      // An unknown project gets an empty list and so answers with no buckets, not with an error.
      auto& list = projects_[q["project"]];
      if (listingFault_ == ListingFault::kEmptyPagesForever) {
        return googlefake::respondJSON(x, 200, {{"items", nlohmann::json::array()}, {"nextPageToken", pageToken(0)}});
      }
      size_t start = 0;
      if (q.count("pageToken")) start = pageTokens_.at(q["pageToken"]);
      const bool repeats = listingFault_ == ListingFault::kRepeatFirstPage ||
                           listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations;
      if (repeats) start = 0;
      nlohmann::json items = nlohmann::json::array();
      size_t i = start;
      for (; i < list.size() && i < start + bucketPageLimit_; ++i) {
        items.push_back({{"name", list[i]}, {"storageClass", "STANDARD"}});
      }
      nlohmann::json answer = {{"items", items}};
      if (i < list.size()) answer["nextPageToken"] = pageToken(i);
      if (listingFault_ == ListingFault::kRepeatFirstPage) {
        pageTokens_["CgR+first/x="] = 0;
        answer["nextPageToken"] = "CgR+first/x=";
      }
      if (listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations) {
        answer["nextPageToken"] = pageToken(0);
      }
      return googlefake::respondJSON(x, 200, answer);
    }
    if (rawPath == b && r.method == "POST") {
      // With exceptions turned off, a malformed body parses to a discarded value, which
      // is_object() rejects before the name is looked up.
      nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
      if (r.header("Content-Type") != "application/json" || !j.is_object() || !j["name"].is_string()) {
        return googlefake::respondError(x, 400, "Invalid");
      }
      projects_[q["project"]].push_back(j["name"]);
      buckets_[j["name"]];
      return googlefake::respondJSON(x, 200, j);
    }
    if (rawPath.rfind(upload, 0) == 0 && r.method == "POST") {
      // The 2 removes the closing "/o". For "/upload/storage/v1/b/my/o" that is 25 - 21 - 2 = 2
      // characters, "my".
      const std::string bucket = googlefake::pathDecode(rawPath.substr(upload.size(), rawPath.size() - upload.size() - 2));
      auto parts = googlefake::parseMultipart(r.header("Content-Type"), r.body);
      if (q["uploadType"] != "multipart" || !parts || parts->size() != 2) {
        return googlefake::respondError(x, 400, "Bad multipart");
      }
      nlohmann::json metadata = nlohmann::json::parse((*parts)[0].body, nullptr, false);
      if (!metadata.is_object() || !metadata["name"].is_string()) return googlefake::respondError(x, 400, "metadata");
      if (!buckets_.count(bucket)) return googlefake::respondError(x, 404, "Not Found");
      // Creates the object or reuses the existing one, whose data is then replaced; its updated
      // time stays as it was.
      Object& o = buckets_[bucket][metadata["name"]];
      o.data = (*parts)[1].body;
      nlohmann::json answer = resource(bucket, metadata["name"], o);
      // exchange() clears the flag as it reads it, so one upload gets the wrong hash. The stored
      // data is still what was sent, and uploads refused above don't use the flag up.
      if (wrongMD5_.exchange(false)) answer["md5Hash"] = googlefake::base64(googlefake::md5("other"));
      return googlefake::respondJSON(x, 200, answer);
    }
    if (rawPath.rfind(b + "/", 0) != 0) return googlefake::respondError(x, 404, "Not Found");
    // "/storage/v1/b/my/o/a%2Fb" gives the bucket "my" and leaves rest as "/o/a%2Fb". Without a
    // further slash rest is empty, matches no route below and ends in a 404.
    std::string rest = rawPath.substr(b.size() + 1);
    const size_t slash = rest.find('/');
    const std::string bucket = googlefake::pathDecode(rest.substr(0, slash));
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    if (!buckets_.count(bucket)) return googlefake::respondError(x, 404, "Not Found");
    if (rest == "/o" && r.method == "GET") return listObjects(x, bucket, q);
    // Both lists share one vector per bucket, told apart by the word in front. Posting entity
    // "allUsers" with role "READER" to /acl stores "acl:allUsers:READER", and a GET of either path
    // returns the entries of both.
    if (rest == "/acl" || rest == "/defaultObjectAcl") {
      if (r.method == "GET") return googlefake::respondJSON(x, 200, {{"items", acls_[bucket]}});
      nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
      if (r.method != "POST" || !j.is_object()) return googlefake::respondError(x, 400, "Invalid");
      acls_[bucket].push_back(rest.substr(1) + ":" + j["entity"].get<std::string>() + ":" + j["role"].get<std::string>());
      return googlefake::respondJSON(x, 200, j);
    }
    if (rest.rfind("/acl/", 0) == 0 && r.method == "DELETE") {
      const std::string entity = googlefake::pathDecode(rest.substr(5));
      auto& list = acls_[bucket];
      auto before = list.size();
      // The closing colon keeps "user-a" from also removing "user-ab", and the leading "acl:"
      // spares the default object entries. All roles of the entity go at once.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const std::string& e) { return e.rfind("acl:" + entity + ":", 0) == 0; }),
                 list.end());
      if (list.size() == before) return googlefake::respondError(x, 404, "Not Found");
      x.respond(204, "");
      return;
    }
    if (rest.rfind("/o/", 0) != 0) return googlefake::respondError(x, 404, "Not Found");
    const std::string name = googlefake::pathDecode(rest.substr(3));
    auto& objects = buckets_[bucket];
    auto it = objects.find(name);
    if (it == objects.end()) return googlefake::respondError(x, 404, "No such object: " + bucket + "/" + name);
    if (r.method == "DELETE") {
      objects.erase(it);
      x.respond(204, "");
      return;
    }
    if (r.method != "GET") return googlefake::respondError(x, 400, "unsupported");
    if (q["alt"] != "media") return googlefake::respondJSON(x, 200, resource(bucket, name, it->second));
    const std::string& data = it->second.data;
    std::optional<std::string> range = r.header("Range");
    if (!range) {
      x.respond(200, data, {{"Content-Type", "application/octet-stream"}});
      return;
    }
    unsigned long long first = 0, last = 0;
    // Both ends must be given, so "bytes=5-" is refused. Any range on an empty object fails first
    // >= size, which also keeps size() - 1 below from wrapping.
    if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first > last || first >= data.size()) {
      return googlefake::respondError(x, 416, "Range Not Satisfiable");
    }
    // The end is inclusive and cut to the data: "bytes=4-99" of 10 bytes gives last = 9 and 9 - 4
    // + 1 = 6 bytes.
    last = std::min<unsigned long long>(last, data.size() - 1);
    x.respond(206, data.substr(first, last - first + 1), {{"Content-Type", "application/octet-stream"}});
  }

  TestCertificates certificates_;
  GoogleTokenFake tokens_;
  std::mutex lock_;  // guards the fields below
  std::map<std::string, std::vector<std::string>> projects_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
  std::map<std::string, std::vector<std::string>> acls_;
  // Shared by bucket and object listings; the value is an offset into the list as it is rebuilt at
  // each request.
  std::map<std::string, size_t> pageTokens_;
  size_t tokens_issued_ = 0;
  std::function<bool(TestHTTPExchange&)> intercept_;
  // Atomic because setWrongMD5Once() sets it without taking lock_.
  std::atomic<bool> wrongMD5_{false};
  size_t pageLimit_ = 2000;
  size_t bucketPageLimit_ = 1000;
  ListingFault listingFault_ = ListingFault::kNone;
  size_t fillerSerial_ = 0;  // numbers invented entries
  // Declared last so that it is built after, and destroyed before, the members its handler uses;
  // its constructor also needs the files of certificates_.
  TestHTTPServer server_;
};
