#pragma once
// A small stateful stand-in for the B2 service (native interface, version
// 1) on loopback, over TLS with a certificate authority made by the test
// run. It serves the service's own host names, which the client reaches
// through the HTTP layer's connect-to hook (exportEnvironment() sets
// KIV_TEST_CONNECT_TO and KIV_TEST_CA_FILE, for this process and, through
// environment(), for child processes):
//
//   api.backblazeb2.com            b2_authorize_account
//   api001.backblazeb2.com         b2_list_buckets, b2_list_file_names,
//                                  b2_get_upload_url, b2_delete_file_version,
//                                  b2_create_bucket
//   f001.backblazeb2.com           /file/<bucket>/<name> (ranges too)
//   pod-000-1000-00.backblaze.com  b2_upload_file
//
// It keeps keys (optionally restricted to one bucket), buckets and file
// versions, issues account tokens and upload tokens, checks every token,
// the Host, the request's JSON and the upload's SHA-1, and answers with the
// service's JSON documents and error documents ({"status", "code",
// "message"}). Faults can be queued per call kind, every account token can
// be expired at once, and an upload answer can misreport its SHA-1.
//
// Thread-safe: requests arrive on the server's connection threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelson/http/support/ListingFault.h"
#include "keelson/http/support/TestHTTPServer.h"

class B2Fake {
 public:
  static constexpr const char* kAuthorizationHost = "api.backblazeb2.com";
  static constexpr const char* kApiHost = "api001.backblazeb2.com";
  static constexpr const char* kDownloadHost = "f001.backblazeb2.com";
  static constexpr const char* kUploadHost = "pod-000-1000-00.backblaze.com";
  static constexpr const char* kAccountId = "a1b2c3d4e5f6";

  enum class Call {
    Authorize,
    ListBuckets,
    ListFileNames,
    GetUploadUrl,
    UploadFile,
    Download,
    DeleteFileVersion,
    CreateBucket,
    Unknown,
  };

  struct Reply {
    Reply() = default;
    // A plain answer: the status, a body of the given type and any headers.
    Reply(int status, std::string body, std::string contentType,
          std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}
    int status = 500;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, writes the raw answer itself instead (a hostile transfer).
    std::function<void(TestHTTPExchange&)> raw;
  };
  // An error document of the service.
  static Reply errorReply(int status, const std::string& code, const std::string& message,
                          std::vector<std::pair<std::string, std::string>> headers = {});

  struct Recorded {
    Call call;
    std::string host;
    TestHTTPRequest request;
    bool faulted;  // answered by a queued fault
    int status;
  };

  B2Fake();
  ~B2Fake();
  B2Fake(const B2Fake&) = delete;
  B2Fake& operator=(const B2Fake&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return server_ ? server_->port() : 0; }
  const std::string& caFile() const { return caFile_; }
  // The connect-to entries for the four hosts.
  std::string connectTo() const;
  // Sets KIV_TEST_CONNECT_TO and KIV_TEST_CA_FILE in this process until the
  // fake goes (then removes them).
  void exportEnvironment();
  // The same two as "NAME=value" lines, for a child process.
  std::vector<std::string> environment() const;

  void addKey(const std::string& keyId, const std::string& key,
              const std::optional<std::string>& restrictedToBucket = std::nullopt);
  // Returns the new bucket's id.
  std::string addBucket(const std::string& name);
  std::optional<std::string> bucketId(const std::string& name) const;
  // A new version of the file, as an upload would make it.
  std::string putFile(const std::string& bucket, const std::string& fileName, const std::string& bytes,
                      uint64_t uploadTimestampMillis = 1700000000123ull);
  // The newest version's bytes.
  std::optional<std::string> fileContents(const std::string& bucket, const std::string& fileName) const;
  size_t versionCount(const std::string& bucket, const std::string& fileName) const;
  std::vector<std::string> fileNames(const std::string& bucket) const;

  // The next `count` calls of that kind answer `reply`, before any check.
  void failNext(Call call, Reply reply, int count = 1);
  size_t pendingFaults() const;
  // Every account token issued so far is refused from now on, with 401
  // "expired_auth_token".
  void expireAccountTokens();
  // The next successful upload answers with another "contentSha1".
  void misreportNextUploadSha1();
  // How b2_list_file_names misbehaves from now on (see ListingFault): the
  // repeated page names its last entry as the next name; the empty pages
  // name ever longer next names.
  void setListingFault(ListingFault fault);

  // Each authorization answer waits this long first (0 by default).
  void setAuthorizeDelay(double seconds);
  // The most authorization requests that were being answered at once.
  int maxConcurrentAuthorizations() const;

  size_t count(Call call) const;
  std::vector<Recorded> calls() const;
  // The JSON body of the last b2_create_bucket request.
  std::string lastCreateBucketBody() const;

 private:
  struct Version {
    std::string fileId;
    std::string bytes;
    std::string sha1;
    uint64_t uploadTimestamp;
  };
  struct Bucket {
    std::string id;
    std::string name;
    std::map<std::string, std::vector<Version>> files;  // name -> versions, oldest first
  };
  struct Key {
    std::string key;
    std::optional<std::string> bucketName;
  };

  class AuthorizationsInFlight {
   public:
    AuthorizationsInFlight(B2Fake& fake, bool counts);
    ~AuthorizationsInFlight();

   private:
    B2Fake& fake_;
    const bool counts_;
  };

  void handle(TestHTTPExchange& x);
  Reply dispatch(Call call, const TestHTTPRequest& request, const std::string& path, const std::string& query);
  Reply authorize(const TestHTTPRequest& request);
  Reply listBuckets(const std::string& keyId, const std::string& query);
  Reply listFileNames(const std::string& keyId, const std::string& body);
  Reply getUploadUrl(const std::string& keyId, const std::string& body);
  Reply uploadFile(const TestHTTPRequest& request, const std::string& path);
  Reply download(const std::string& keyId, const TestHTTPRequest& request, const std::string& path);
  Reply deleteFileVersion(const std::string& keyId, const std::string& body);
  Reply createBucket(const std::string& keyId, const std::string& body);
  // The key id of a valid account token, or the 401 reply.
  std::optional<std::string> accountKeyForToken(const TestHTTPRequest& request, Reply* refusal) const;
  bool mayUseBucket(const std::string& keyId, const Bucket& bucket) const;
  Bucket* bucketById(const std::string& id);
  Bucket* bucketByName(const std::string& name);
  const Bucket* bucketByName(const std::string& name) const;
  std::string newVersion(Bucket& bucket, const std::string& fileName, const std::string& bytes, uint64_t timestamp);

  std::string folder_;
  std::string caFile_;
  bool ok_ = false;
  bool exported_ = false;

  mutable std::mutex lock_;  // guards everything below
  std::map<std::string, Key> keys_;
  std::map<std::string, std::string> accountTokens_;  // token -> key id
  std::map<std::string, std::string> expiredTokens_;
  std::map<std::string, std::string> uploadTokens_;    // token -> upload URL path
  std::map<std::string, std::string> uploadPathBucket_;  // upload URL path -> bucket id
  std::vector<Bucket> buckets_;
  std::map<Call, std::vector<Reply>> faults_;
  bool misreportSha1_ = false;
  ListingFault listingFault_ = ListingFault::kNone;
  uint64_t counter_ = 0;
  std::vector<Recorded> calls_;
  std::string lastCreateBucketBody_;
  double authorizeDelaySeconds_ = 0;
  int authorizationsInFlight_ = 0;
  int maxAuthorizationsInFlight_ = 0;

  std::unique_ptr<TestHTTPServer> server_;  // last: stops before the state goes
};
