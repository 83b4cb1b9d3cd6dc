/*
 * Answers HTTP requests in the manner of the B2 service, from keys, buckets and file versions held
 * in memory. A request enters at handle() on a server thread, which picks its call from host,
 * method and path, takes a queued fault if there is one, and otherwise goes through dispatch() to
 * one handler; the reply is recorded, then sent. Tokens tie the calls together: authorize() issues
 * the account token that the bucket and file handlers ask for, and getUploadUrl() issues the token
 * and path that uploadFile() matches. The shared state sits behind lock_, which is not recursive,
 * so the public methods and handlers take it themselves while helpers such as newVersion() and
 * bucketById() expect it to be held.
 */
#include "keelson/b2/support/B2Fake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "keelson/s3/support/TestCertificates.h"

using nlohmann::json;

namespace {

// Lower-case hex, high nibble first, so a byte 0x3f gives "3f". uploadFile() compares this text
// exactly, so the case of the digits matters.
std::string sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Gives -1 for a character that is no hex digit, which decodeName() takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The service's decoding of names in URLs and in "X-Bz-File-Name":
// percent escapes, and "+" for a space. Nothing for a broken escape.
std::optional<std::string> decodeName(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two characters after the percent sign: in "%41" the index 2 still lies
      // inside the three characters, in "%4" it does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the decoded value of the first pair with this name. The name itself is compared
// undecoded, and a pair without "=" is passed over. A value with a broken escape gives nothing,
// just like a missing name.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return decodeName(pair.substr(eq + 1));
    // For "a=1&b=2" the pairs start at 0 and 4; after the last one, start becomes 8, beyond the
    // size of 7, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

// Returns an empty string for input that does not decode; authorize() then finds no colon in it
// and refuses the request.
std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts whole groups of three bytes and turns padding into zero bytes, so these
  // are cut off by hand: "YTo=" decodes to n = 3 with one "=", which leaves the two bytes "a:".
  // The min keeps the subtraction from wrapping when there are more "=" than decoded bytes.
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

B2Fake::Reply jsonReply(int status, const json& body) {
  B2Fake::Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Gives nothing for text that is not JSON, and also for valid JSON that is not an object, so that
// callers may index the result by member name.
std::optional<json> parseBody(const std::string& body) {
  // The false turns off exceptions: a syntax error comes back as a discarded value instead.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

B2Fake::Reply B2Fake::errorReply(int status, const std::string& code, const std::string& message,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  Reply r = jsonReply(status, json{{"status", status}, {"code", code}, {"message", message}});
  r.headers = std::move(headers);
  return r;
}

// Each early return leaves ok_ false and server_ null, so port() is 0; a folder made by then is
// still removed by the destructor. The certificates come before the server because the server is
// given their files.
B2Fake::B2Fake() {
  // A writable array, as mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kiv-b2-fake-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  folder_ = tmpl;
  TestCertificates certificates(folder_, {kAuthorizationHost, kApiHost, kDownloadHost, kUploadHost});
  if (!certificates.ok()) return;
  caFile_ = certificates.caFile();
  server_ = std::make_unique<TestHTTPServer>([this](TestHTTPExchange& x) { handle(x); }, certificates.certFile(),
                                             certificates.keyFile());
  ok_ = true;
}

B2Fake::~B2Fake() {
  // Stops the server before the environment and the certificate folder are taken away. The member
  // order alone would stop it only after this body has run.
  server_.reset();
  if (exported_) {
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }
  // With an error code, remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

// Joins one entry per host with commas, each sending the host's port 443 to this server's port on
// loopback. It needs a running server, as port() is 0 without one.
std::string B2Fake::connectTo() const {
  std::string out;
  for (const char* host : {kAuthorizationHost, kApiHost, kDownloadHost, kUploadHost}) {
    if (!out.empty()) out += ",";
    out += std::string(host) + ":443:127.0.0.1:" + std::to_string(port());
  }
  return out;
}

// Overwrites values that are already set, and the destructor removes the variables rather than
// restoring them. Two fakes exported at the same time would therefore share one setting, that of
// the later call.
void B2Fake::exportEnvironment() {
  setenv("KIV_TEST_CONNECT_TO", connectTo().c_str(), 1);
  setenv("KIV_TEST_CA_FILE", caFile_.c_str(), 1);
  exported_ = true;
}

std::vector<std::string> B2Fake::environment() const {
  return {"KIV_TEST_CONNECT_TO=" + connectTo(), "KIV_TEST_CA_FILE=" + caFile_};
}

// Adding a key id again replaces its secret and its restriction. Nothing removes a key, which lets
// the handlers look up the key behind a token without a check.
void B2Fake::addKey(const std::string& keyId, const std::string& key,
                    const std::optional<std::string>& restrictedToBucket) {
  std::lock_guard<std::mutex> lock(lock_);
  keys_[keyId] = Key{key, restrictedToBucket};
}

// Does not look for an existing bucket of that name; createBucket() does so before it calls this.
// Takes lock_, so the caller must not hold it.
std::string B2Fake::addBucket(const std::string& name) {
  // The id follows from the name, as the bucket-id cache of a client
  // process outlives one fake.
  const std::string id = sha1Hex("bucket:" + name).substr(0, 24);
  std::lock_guard<std::mutex> lock(lock_);
  buckets_.push_back(Bucket{id, name, {}});
  return id;
}

std::optional<std::string> B2Fake::bucketId(const std::string& name) const {
  std::lock_guard<std::mutex> lock(lock_);
  const Bucket* b = bucketByName(name);
  if (!b) return std::nullopt;
  return b->id;
}

// The caller holds lock_ and must drop the pointer before releasing it: addBucket() may move the
// whole vector when it grows.
B2Fake::Bucket* B2Fake::bucketById(const std::string& id) {
  for (Bucket& b : buckets_) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

B2Fake::Bucket* B2Fake::bucketByName(const std::string& name) {
  for (Bucket& b : buckets_) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

const B2Fake::Bucket* B2Fake::bucketByName(const std::string& name) const {
  for (const Bucket& b : buckets_) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// Appends the version, which makes it the newest, as readers take back(). The counter is shared
// with the tokens, so ids do not repeat within one fake but may skip numbers: with the counter at
// 4 the id ends in "_f5". The caller holds lock_.
std::string B2Fake::newVersion(Bucket& bucket, const std::string& fileName, const std::string& bytes,
                               uint64_t timestamp) {
  std::string fileId = "4_z" + bucket.id + "_f" + std::to_string(++counter_);
  bucket.files[fileName].push_back(Version{fileId, bytes, sha1Hex(bytes), timestamp});
  return fileId;
}

// Stores the bytes directly, without tokens, checks or an entry in calls(). Throws for an unknown
// bucket, so that a mistake in a test's setup shows at once.
std::string B2Fake::putFile(const std::string& bucket, const std::string& fileName, const std::string& bytes,
                            uint64_t uploadTimestampMillis) {
  std::lock_guard<std::mutex> lock(lock_);
  Bucket* b = bucketByName(bucket);
  if (!b) throw std::runtime_error("no bucket " + bucket);
  return newVersion(*b, fileName, bytes, uploadTimestampMillis);
}

// Gives nothing for an unknown bucket as well as for an unknown file.
std::optional<std::string> B2Fake::fileContents(const std::string& bucket, const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(lock_);
  const Bucket* b = bucketByName(bucket);
  if (!b) return std::nullopt;
  auto it = b->files.find(fileName);
  if (it == b->files.end() || it->second.empty()) return std::nullopt;
  return it->second.back().bytes;
}

size_t B2Fake::versionCount(const std::string& bucket, const std::string& fileName) const {
  std::lock_guard<std::mutex> lock(lock_);
  const Bucket* b = bucketByName(bucket);
  if (!b) return 0;
  auto it = b->files.find(fileName);
  return it == b->files.end() ? 0 : it->second.size();
}

// The names come out sorted by bytes, as the map keeps them.
std::vector<std::string> B2Fake::fileNames(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> names;
  if (const Bucket* b = bucketByName(bucket)) {
    for (const auto& [name, versions] : b->files) {
      if (!versions.empty()) names.push_back(name);
    }
  }
  return names;
}

// Queues behind the faults already waiting for this call, and handle() takes them from the front.
// A count of zero or less queues nothing.
void B2Fake::failNext(Call call, Reply reply, int count) {
  std::lock_guard<std::mutex> lock(lock_);
  for (int i = 0; i < count; ++i) faults_[call].push_back(reply);
}

// Lets a test check that all the faults it queued were used up: the sum falls by one with each
// faulted request.
size_t B2Fake::pendingFaults() const {
  std::lock_guard<std::mutex> lock(lock_);
  size_t n = 0;
  for (const auto& [call, replies] : faults_) n += replies.size();
  return n;
}

// Moves the tokens over instead of dropping them, so that accountKeyForToken() can tell an expired
// token from one that was never issued. Upload tokens are left alone and go on working.
void B2Fake::expireAccountTokens() {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto& [token, keyId] : accountTokens_) expiredTokens_[token] = keyId;
  accountTokens_.clear();
}

void B2Fake::misreportNextUploadSha1() {
  std::lock_guard<std::mutex> lock(lock_);
  misreportSha1_ = true;
}

void B2Fake::setListingFault(ListingFault fault) {
  std::lock_guard<std::mutex> lock(lock_);
  listingFault_ = fault;
}

// Counts requests answered by a queued fault too, and with Call::Unknown those that matched no
// route.
size_t B2Fake::count(Call call) const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const Recorded& r) { return r.call == call; });
}

std::vector<B2Fake::Recorded> B2Fake::calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

std::string B2Fake::lastCreateBucketBody() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastCreateBucketBody_;
}

void B2Fake::handle(TestHTTPExchange& x) {
  const TestHTTPRequest& request = x.request();
  std::string host = request.header("Host").value_or("");
  // Drops the port, so that "host:443" matches a route just as "host" does.
  if (size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  std::string path = request.target, query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.erase(q);
  }
  struct Route {
    const char* host;
    const char* method;
    const char* path;  // exact, or a prefix when it ends in "/"
    Call call;
  } routes[] = {
      {kAuthorizationHost, "GET", "/b2api/v1/b2_authorize_account", Call::Authorize},
      {kApiHost, "GET", "/b2api/v1/b2_list_buckets", Call::ListBuckets},
      {kApiHost, "POST", "/b2api/v1/b2_list_file_names", Call::ListFileNames},
      {kApiHost, "POST", "/b2api/v1/b2_get_upload_url", Call::GetUploadUrl},
      {kApiHost, "POST", "/b2api/v1/b2_delete_file_version", Call::DeleteFileVersion},
      {kApiHost, "POST", "/b2api/v1/b2_create_bucket", Call::CreateBucket},
      {kUploadHost, "POST", "/b2api/v1/b2_upload_file/", Call::UploadFile},
      {kDownloadHost, "GET", "/file/", Call::Download},
  };
  // Stays Unknown unless host, method and path all match one route, so the right path on the wrong
  // host is refused.
  Call call = Call::Unknown;
  for (const Route& r : routes) {
    const std::string p = r.path;
    const bool pathMatches = p.back() == '/' ? path.rfind(p, 0) == 0 : path == p;
    if (host == r.host && request.method == r.method && pathMatches) call = r.call;
  }
  Reply reply;
  bool faulted = false;
  {
    // The lock covers only the taking of the fault. It has to be free again before dispatch(), as
    // the handlers lock it themselves.
    std::lock_guard<std::mutex> lock(lock_);
    auto& pending = faults_[call];
    if (call != Call::Unknown && !pending.empty()) {
      reply = pending.front();
      pending.erase(pending.begin());
      faulted = true;
    }
  }
  // A faulted request skips everything in here: the user agent and token checks, the authorize
  // delay and the count of authorizations in flight.
  if (!faulted) {
    AuthorizationsInFlight inFlight(*this, call == Call::Authorize);
    try {
      reply = call == Call::Unknown
                  ? errorReply(400, "bad_request", "no such call: " + request.method + " " + host + path)
                  : dispatch(call, request, path, query);
    } catch (const std::exception& e) {
      // A member of the wrong type in a request, for one.
      reply = errorReply(400, "bad_request", e.what());
    }
  }
  {
    // Recorded before the answer is sent, so a client that has its answer can already find the
    // call in calls().
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(Recorded{call, host, request, faulted, reply.status});
  }
  // A raw reply writes the whole answer itself; its status field then serves only for the record
  // above.
  if (reply.raw) {
    reply.raw(x);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = reply.headers;
  headers.emplace_back("Content-Type", reply.contentType);
  x.respond(reply.status, reply.body, headers);
}

// Checks what the calls have in common, then picks the handler. Authorize carries the key itself
// and UploadFile its own upload token, so both branch off before the account token check.
B2Fake::Reply B2Fake::dispatch(Call call, const TestHTTPRequest& request, const std::string& path,
                               const std::string& query) {
  if (request.header("User-Agent").value_or("").rfind("Kiv/", 0) != 0) {
    return errorReply(400, "bad_request", "no Kiv user agent");
  }
  if (call == Call::Authorize) return authorize(request);
  if (call == Call::UploadFile) return uploadFile(request, path);
  Reply refusal;
  std::optional<std::string> keyId = accountKeyForToken(request, &refusal);
  if (!keyId) return refusal;
  switch (call) {
    case Call::ListBuckets: return listBuckets(*keyId, query);
    case Call::ListFileNames: return listFileNames(*keyId, request.body);
    case Call::GetUploadUrl: return getUploadUrl(*keyId, request.body);
    case Call::Download: return download(*keyId, request, path);
    case Call::DeleteFileVersion: return deleteFileVersion(*keyId, request.body);
    case Call::CreateBucket: return createBucket(*keyId, request.body);
    default: return errorReply(400, "bad_request", "unexpected call");
  }
}

// Counts one authorization as in flight from here to the destructor and keeps the highest count
// seen. For other calls, counts is false and the object does nothing.
B2Fake::AuthorizationsInFlight::AuthorizationsInFlight(B2Fake& fake, bool counts) : fake_(fake), counts_(counts) {
  if (!counts_) return;
  double delay;
  {
    std::lock_guard<std::mutex> lock(fake_.lock_);
    ++fake_.authorizationsInFlight_;
    fake_.maxAuthorizationsInFlight_ = std::max(fake_.maxAuthorizationsInFlight_, fake_.authorizationsInFlight_);
    delay = fake_.authorizeDelaySeconds_;
  }
  // Sleeps without the lock. Otherwise other requests would wait for it and authorizations could
  // never overlap; this way two that arrive within the delay bring the maximum to 2.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
}

B2Fake::AuthorizationsInFlight::~AuthorizationsInFlight() {
  if (!counts_) return;
  std::lock_guard<std::mutex> lock(fake_.lock_);
  --fake_.authorizationsInFlight_;
}

void B2Fake::setAuthorizeDelay(double seconds) {
  std::lock_guard<std::mutex> lock(lock_);
  authorizeDelaySeconds_ = seconds;
}

int B2Fake::maxConcurrentAuthorizations() const {
  std::lock_guard<std::mutex> lock(lock_);
  return maxAuthorizationsInFlight_;
}

// Returns the key id, or nothing with *refusal filled in. The lock is released on return, so a
// token expired just afterwards still lets the running handler finish.
std::optional<std::string> B2Fake::accountKeyForToken(const TestHTTPRequest& request, Reply* refusal) const {
  std::lock_guard<std::mutex> lock(lock_);
  const std::string token = request.header("Authorization").value_or("");
  if (auto it = accountTokens_.find(token); it != accountTokens_.end()) return it->second;
  *refusal = expiredTokens_.count(token) ? errorReply(401, "expired_auth_token", "Authorization token has expired")
                                         : errorReply(401, "bad_auth_token", "Invalid authorization token");
  return std::nullopt;
}

// True for an unrestricted key or one restricted to this very bucket, compared by name; false for
// an unknown key. The caller holds lock_.
bool B2Fake::mayUseBucket(const std::string& keyId, const Bucket& bucket) const {
  auto it = keys_.find(keyId);
  return it != keys_.end() && (!it->second.bucketName || *it->second.bucketName == bucket.name);
}

// Expects "Basic " and the base64 of "keyId:key", split at the first colon, so a key may contain
// colons but a key id may not. Each success issues a further token, and earlier ones stay valid.
B2Fake::Reply B2Fake::authorize(const TestHTTPRequest& request) {
  const std::string header = request.header("Authorization").value_or("");
  if (header.rfind("Basic ", 0) != 0) return errorReply(401, "bad_auth_token", "");
  const std::string credentials = base64Decode(header.substr(6));
  const size_t colon = credentials.find(':');
  std::lock_guard<std::mutex> lock(lock_);
  // Credentials without a colon become "not found" here, which also keeps the comparison below
  // from running with colon at npos.
  auto key = colon == std::string::npos ? keys_.end() : keys_.find(credentials.substr(0, colon));
  if (key == keys_.end() || key->second.key != credentials.substr(colon + 1)) {
    return errorReply(401, "unauthorized", "");
  }
  const std::string token = "4_002" + std::to_string(++counter_) + "_acct";
  accountTokens_[token] = key->first;
  json allowed{{"capabilities", json::array({"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"})},
               {"bucketId", nullptr},
               {"bucketName", nullptr},
               {"namePrefix", nullptr}};
  // If the bucket of a restricted key does not exist, both members stay null, as they are for an
  // unrestricted key.
  if (key->second.bucketName) {
    if (const Bucket* b = bucketByName(*key->second.bucketName)) {
      allowed["bucketId"] = b->id;
      allowed["bucketName"] = b->name;
    }
  }
  return jsonReply(200, json{{"absoluteMinimumPartSize", 5000000},
                             {"accountId", kAccountId},
                             {"allowed", allowed},
                             {"apiUrl", std::string("https://") + kApiHost},
                             {"authorizationToken", token},
                             {"downloadUrl", std::string("https://") + kDownloadHost},
                             {"recommendedPartSize", 100000000}});
}

B2Fake::Reply B2Fake::listBuckets(const std::string& keyId, const std::string& query) {
  std::lock_guard<std::mutex> lock(lock_);
  if (queryValue(query, "accountId") != std::optional<std::string>(kAccountId)) {
    return errorReply(400, "bad_request", "accountId is missing or wrong");
  }
  std::optional<std::string> byId = queryValue(query, "bucketId");
  std::optional<std::string> byName = queryValue(query, "bucketName");
  // Cannot throw: a token is issued only for a key in keys_, and keys are never removed.
  const Key& key = keys_.at(keyId);
  // A restricted key must name its own bucket, by id or by name; a request for the full list is
  // refused rather than cut down to that bucket.
  if (key.bucketName) {
    const Bucket* allowed = bucketByName(*key.bucketName);
    const bool named = allowed && ((byId && *byId == allowed->id) || (byName && *byName == allowed->name));
    if (!named) return errorReply(401, "unauthorized", "the key is restricted to one bucket");
  }
  json list = json::array();
  for (const Bucket& b : buckets_) {
    // Both filters apply when both are given, so an id and a name of different buckets yield an
    // empty list, not an error.
    if ((byId && b.id != *byId) || (byName && b.name != *byName)) continue;
    list.push_back(json{{"accountId", kAccountId},
                        {"bucketId", b.id},
                        {"bucketInfo", json::object()},
                        {"bucketName", b.name},
                        {"bucketType", "allPrivate"},
                        {"lifecycleRules", json::array()},
                        {"revision", 1}});
  }
  return jsonReply(200, json{{"buckets", list}});
}

// Lists one page in name order, showing the newest version of each file. With a delimiter, names
// that share the part up to it become one folder entry. nextFileName is the first entry that did
// not fit, so a client passes it back as startFileName, which is inclusive.
B2Fake::Reply B2Fake::listFileNames(const std::string& keyId, const std::string& body) {
  std::optional<json> request = parseBody(body);
  // Indexing adds a missing member as null, which is no string, so an absent bucketId and one of
  // the wrong type are refused alike.
  if (!request || !(*request)["bucketId"].is_string()) return errorReply(400, "bad_request", "bucketId is required");
  std::lock_guard<std::mutex> lock(lock_);
  Bucket* bucket = bucketById((*request)["bucketId"].get<std::string>());
  if (!bucket) return errorReply(400, "bad_bucket_id", "Invalid bucketId");
  if (!mayUseBucket(keyId, *bucket)) return errorReply(401, "unauthorized", "not allowed for this bucket");
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto v = request->find(name);
    if (v == request->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const std::string prefix = text("prefix").value_or("");
  const std::optional<std::string> delimiter = text("delimiter");
  std::string start = text("startFileName").value_or("");
  if (listingFault_ == ListingFault::kEmptyPagesForever) {
    // Appending to the name it was given makes every answer differ from the last: "a" leads to
    // "a~", then "a~~". A client cannot notice this fault by watching for a repeated name.
    return jsonReply(200, json{{"files", json::array()}, {"nextFileName", (start.empty() ? prefix : start) + "~"}});
  }
  // Must come before lower_bound below, which then begins at the first file whatever page was
  // asked for.
  if (listingFault_ == ListingFault::kRepeatFirstPage) start.clear();
  // A maxFileCount that is not a number throws here, and handle() turns that into a 400.
  int64_t maxCount = (*request).contains("maxFileCount") ? (*request)["maxFileCount"].get<int64_t>() : 100;
  if (maxCount < 1 || maxCount > 10000) return errorReply(400, "bad_request", "maxFileCount out of range");

  json files = json::array();
  std::optional<std::string> next;
  std::string lastFolder;
  for (auto it = bucket->files.lower_bound(start); it != bucket->files.end(); ++it) {
    const std::string& name = it->first;
    if (it->second.empty() || name.rfind(prefix, 0) != 0) continue;
    std::optional<std::string> folder;
    if (delimiter && !delimiter->empty()) {
      // Searches only behind the prefix, so listing "a/" does not fold into itself: with delimiter
      // "/", "a/b/c" is found at 3 and becomes the folder "a/b/".
      size_t at = name.find(*delimiter, prefix.size());
      if (at != std::string::npos) folder = name.substr(0, at + delimiter->size());
    }
    // Files of one folder are neighbours in the sorted map, so remembering the last folder is
    // enough to report it once.
    if (folder && *folder == lastFolder) continue;
    const std::string entryName = folder ? *folder : name;
    // Tested only when a further entry turns up, so a page that is exactly full at the end still
    // gives a null next name. With "a/1", "a/2" and "b", delimiter "/" and a count of 1, the page
    // holds "a/", skips "a/2" and names "b" as next.
    if (static_cast<int64_t>(files.size()) == maxCount) {
      next = entryName;
      break;
    }
    if (folder) {
      lastFolder = *folder;
      files.push_back(json{{"accountId", kAccountId}, {"action", "folder"}, {"bucketId", bucket->id},
                           {"contentLength", 0}, {"contentSha1", nullptr}, {"contentType", nullptr},
                           {"fileId", nullptr}, {"fileInfo", json::object()}, {"fileName", *folder},
                           {"uploadTimestamp", 0}});
    } else {
      const Version& v = it->second.back();
      files.push_back(json{{"accountId", kAccountId}, {"action", "upload"}, {"bucketId", bucket->id},
                           {"contentLength", v.bytes.size()}, {"contentSha1", v.sha1},
                           {"contentType", "application/octet-stream"}, {"fileId", v.fileId},
                           {"fileInfo", json::object()}, {"fileName", name}, {"uploadTimestamp", v.uploadTimestamp}});
    }
  }
  // Replaces even a null next name, so the listing never comes to an end; a page without entries
  // keeps its null.
  if (listingFault_ == ListingFault::kRepeatFirstPage && !files.empty()) {
    next = files.back()["fileName"].get<std::string>();
  }
  return jsonReply(200, json{{"files", files}, {"nextFileName", next ? json(*next) : json(nullptr)}});
}

B2Fake::Reply B2Fake::getUploadUrl(const std::string& keyId, const std::string& body) {
  std::optional<json> request = parseBody(body);
  if (!request || !(*request)["bucketId"].is_string()) return errorReply(400, "bad_request", "bucketId is required");
  std::lock_guard<std::mutex> lock(lock_);
  Bucket* bucket = bucketById((*request)["bucketId"].get<std::string>());
  if (!bucket) return errorReply(400, "bad_bucket_id", "Invalid bucketId");
  if (!mayUseBucket(keyId, *bucket)) return errorReply(401, "unauthorized", "not allowed for this bucket");
  // One number goes into both the path and the token, so each answer is a new pair, even for the
  // same bucket.
  const std::string n = std::to_string(++counter_);
  const std::string path = "/b2api/v1/b2_upload_file/" + bucket->id + "/c001_v0001000_t00" + n;
  const std::string token = "4_002" + n + "_upld";
  uploadTokens_[token] = path;
  uploadPathBucket_[path] = bucket->id;
  return jsonReply(200, json{{"bucketId", bucket->id},
                             {"uploadUrl", std::string("https://") + kUploadHost + path},
                             {"authorizationToken", token}});
}

B2Fake::Reply B2Fake::uploadFile(const TestHTTPRequest& request, const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  auto token = uploadTokens_.find(request.header("Authorization").value_or(""));
  // The token must belong to this very path; one issued for another upload URL is refused even if
  // the bucket is the same. Tokens are not used up, so one pair can serve several uploads.
  if (token == uploadTokens_.end() || token->second != path) {
    return errorReply(401, "bad_auth_token", "Invalid upload authorization token");
  }
  // The path is present in the map, as getUploadUrl() writes both maps together under the lock.
  Bucket* bucket = bucketById(uploadPathBucket_[path]);
  std::optional<std::string> encodedName = request.header("X-Bz-File-Name");
  std::optional<std::string> name = encodedName ? decodeName(*encodedName) : std::nullopt;
  std::optional<std::string> sha1 = request.header("X-Bz-Content-Sha1");
  std::optional<std::string> length = request.header("Content-Length");
  // The name is checked after decoding, so the limit of 1024 counts its bytes and not those of the
  // escaped header.
  if (!bucket || !name || name->empty() || name->size() > 1024 || (*name)[0] == '/' || !sha1 ||
      !request.header("Content-Type") || !length || *length != std::to_string(request.body.size())) {
    return errorReply(400, "bad_request", "invalid upload request");
  }
  // Checked before newVersion(), so a damaged upload stores nothing.
  if (*sha1 != sha1Hex(request.body)) return errorReply(400, "bad_request", "Sha1 did not match data received");
  // The counter grows with each upload, so a later upload gets a later time. At a counter of 7
  // this gives 1700000000007, and the file id below then ends in "_f8".
  const uint64_t now = 1700000000000ull + counter_;
  const std::string fileId = newVersion(*bucket, *name, request.body, now);
  std::string reported = *sha1;
  // Reached only by an upload that passed every check, so a refused one leaves the flag set for
  // the next. Only the answer is altered: the stored version keeps the right SHA-1, and listings
  // and downloads show it.
  if (misreportSha1_) {
    reported = sha1Hex(request.body + "x");
    misreportSha1_ = false;
  }
  return jsonReply(200, json{{"accountId", kAccountId}, {"action", "upload"}, {"bucketId", bucket->id},
                             {"contentLength", request.body.size()}, {"contentSha1", reported},
                             {"contentType", *request.header("Content-Type")}, {"fileId", fileId},
                             {"fileInfo", json::object()}, {"fileName", *name}, {"uploadTimestamp", now}});
}

B2Fake::Reply B2Fake::download(const std::string& keyId, const TestHTTPRequest& request, const std::string& path) {
  std::optional<std::string> rest = decodeName(path.substr(std::string("/file/").size()));
  const size_t slash = rest ? rest->find('/') : std::string::npos;
  // A path with a broken escape also ends up here, as slash is then npos.
  if (slash == std::string::npos) return errorReply(400, "bad_request", "no file name");
  // Split at the first slash, so the others belong to the file name: "/file/b/x/y" is the file
  // "x/y" in bucket "b".
  const std::string bucketName = rest->substr(0, slash), fileName = rest->substr(slash + 1);
  std::lock_guard<std::mutex> lock(lock_);
  Bucket* bucket = bucketByName(bucketName);
  // Comes before the file lookup, so a restricted key gets 401 for another bucket whether or not
  // the file exists there.
  if (bucket && !mayUseBucket(keyId, *bucket)) return errorReply(401, "unauthorized", "not allowed for this bucket");
  auto file = bucket ? bucket->files.find(fileName) : decltype(bucket->files.end())();
  if (!bucket || file == bucket->files.end() || file->second.empty()) {
    return errorReply(404, "not_found", "File with such name does not exist.");
  }
  const Version& v = file->second.back();
  Reply r;
  r.contentType = "application/octet-stream";
  r.headers = {{"x-bz-file-id", v.fileId}, {"x-bz-content-sha1", v.sha1}};
  std::optional<std::string> range = request.header("Range");
  if (!range) {
    r.status = 200;
    r.body = v.bytes;
    return r;
  }
  unsigned long long first = 0, last = 0;
  // Both ends are required: "bytes=5-" yields one number and is refused with 400.
  if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first) {
    return errorReply(400, "bad_request", "invalid Range " + *range);
  }
  // Also catches every range of an empty file, so size() - 1 below cannot wrap.
  if (first >= v.bytes.size()) return errorReply(416, "range_not_satisfiable", "The range is not satisfiable");
  // Both ends are inclusive, and an end beyond the file is cut back: "bytes=2-99" of 10 bytes
  // sends 8 bytes as "bytes 2-9/10".
  last = std::min<unsigned long long>(last, v.bytes.size() - 1);
  r.status = 206;
  r.body = v.bytes.substr(first, last - first + 1);
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(v.bytes.size()));
  return r;
}

// Removes one version, found by name and id across all the buckets, since the request names no
// bucket. If it was the newest, the one before it becomes the current file.
B2Fake::Reply B2Fake::deleteFileVersion(const std::string& keyId, const std::string& body) {
  std::optional<json> request = parseBody(body);
  if (!request || !(*request)["fileName"].is_string() || !(*request)["fileId"].is_string()) {
    return errorReply(400, "bad_request", "fileName and fileId are required");
  }
  const std::string name = (*request)["fileName"], id = (*request)["fileId"];
  std::lock_guard<std::mutex> lock(lock_);
  for (Bucket& bucket : buckets_) {
    auto file = bucket.files.find(name);
    if (file == bucket.files.end()) continue;
    auto& versions = file->second;
    auto v = std::find_if(versions.begin(), versions.end(), [&](const Version& x) { return x.fileId == id; });
    if (v == versions.end()) continue;
    if (!mayUseBucket(keyId, bucket)) return errorReply(401, "unauthorized", "not allowed for this bucket");
    versions.erase(v);
    // Drops the name with its last version, so the file is gone from listings. Neither v nor file
    // may be used after this, which is why the loop ends here.
    if (versions.empty()) bucket.files.erase(file);
    return jsonReply(200, json{{"fileId", id}, {"fileName", name}});
  }
  return errorReply(400, "file_not_present", "File not present: " + name + " " + id);
}

B2Fake::Reply B2Fake::createBucket(const std::string& keyId, const std::string& body) {
  std::optional<json> request = parseBody(body);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Kept before any check, so a test can read the body of a refused or malformed request too.
    lastCreateBucketBody_ = body;
    if (keys_.at(keyId).bucketName) return errorReply(401, "unauthorized", "the key may not create buckets");
  }
  if (!request || (*request)["accountId"] != kAccountId || !(*request)["bucketName"].is_string() ||
      !(*request)["bucketType"].is_string()) {
    return errorReply(400, "bad_request", "accountId, bucketName and bucketType are required");
  }
  const std::string name = (*request)["bucketName"];
  // The lock from the block above has to be released by now, as bucketId() and addBucket() each
  // take it again and would otherwise block on this same thread.
  if (this->bucketId(name)) return errorReply(400, "duplicate_bucket_name", "Bucket name is already in use.");
  const std::string id = addBucket(name);
  return jsonReply(200, json{{"accountId", kAccountId}, {"bucketId", id}, {"bucketName", name},
                             {"bucketType", (*request)["bucketType"]}, {"revision", 1}});
}
