#pragma once
// A loopback stand-in for Amazon Drive, version 1, and Amazon's OAuth token
// endpoint, written from the services' wire formats: one TestHTTPServer
// (TLS with the given certificate, or plain HTTP) answers four hosts, told
// apart by the "Host" header:
//
//   api.amazon.com                  POST /auth/o2/token (refresh-token grant,
//                                   form fields client_id, client_secret,
//                                   grant_type, refresh_token)
//                                   GET  /user/profile
//   drive.amazonaws.com             GET  /drive/v1/account/endpoint
//   cdws.us-east-1.amazonaws.com    the metadata service under /drive/v1/:
//                                   GET nodes?filters=isRoot:true,
//                                   GET nodes/{id}/children?startToken=&limit=
//                                   (paged, "count" is the folder's total),
//                                   POST nodes (a folder), POST
//                                   nodes/{id}/children (a move), PUT
//                                   trash/{id}, GET account/quota
//   content-na.drive.amazonaws.com  the content service under /cdproxy/:
//                                   GET nodes/{id}/content (Range), POST
//                                   nodes?suppress=deduplication and PUT
//                                   nodes/{id}/content (multipart/form-data)
//
// Every service request needs "Authorization: Bearer <token>" with a token
// the grant handed out (else 401); expireAccessTokens() makes every token
// handed out so far expired (answered 401 "Token has expired", or 400 with
// that message). Errors are the service's JSON error objects ("message",
// "code", "info") with the content type "application/vnd.error+json".
// Names are unique within a folder (409 "NAME_ALREADY_EXISTS" with the
// existing node's id). Trashed nodes are not listed.
//
// Thread-safe; the server runs until the fake is destroyed. Every request
// is recorded.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/http/support/ListingFault.h"
#include "keelson/http/support/TestHTTPServer.h"

class AmazonDriveFake {
 public:
  static constexpr const char* kAPIHost = "api.amazon.com";
  static constexpr const char* kDriveHost = "drive.amazonaws.com";
  static constexpr const char* kMetadataHost = "cdws.us-east-1.amazonaws.com";
  static constexpr const char* kContentHost = "content-na.drive.amazonaws.com";

  struct Options {
    // What the grant must carry.
    std::string clientId = "amzn1.application-oa2-client.";
    std::string clientSecret;
    // The grant's "expires_in".
    int64_t expiresIn = 3600;
    // The most entries a listing page holds (the request's limit applies
    // too).
    size_t pageSize = 200;
    // Expired tokens are answered 400 "Token has expired" instead of 401.
    bool expiredAs400 = false;
    std::string certFile, keyFile;
  };

  struct Node {
    std::string id;
    std::string name;
    bool folder = false;
    std::vector<std::string> parents;
    std::string data;
    bool trashed = false;
    std::string modified = "2015-05-12T15:50:38.123Z";
  };

  explicit AmazonDriveFake(Options options);
  AmazonDriveFake() : AmazonDriveFake(Options()) {}
  AmazonDriveFake(const AmazonDriveFake&) = delete;
  AmazonDriveFake& operator=(const AmazonDriveFake&) = delete;

  static std::vector<std::string> hosts() { return {kAPIHost, kDriveHost, kMetadataHost, kContentHost}; }
  int port() const { return server_->port(); }
  // The value of KIV_TEST_CONNECT_TO for the four hosts.
  std::string connectTo() const;
  // The addresses the account endpoint answers with.
  static std::string metadataURL() { return std::string("https://") + kMetadataHost + "/drive/v1/"; }
  static std::string contentURL() { return std::string("https://") + kContentHost + "/cdproxy/"; }

  void addRefreshToken(const std::string& refreshToken);
  void expireAccessTokens();
  int grants() const;
  // What the account endpoint answers instead (none: the two addresses).
  void setEndpointAnswer(std::optional<nlohmann::json> answer);

  const std::string& rootId() const { return rootId_; }
  std::string addNode(const std::string& parentId, const std::string& name, const std::string& data, bool folder);
  std::optional<Node> node(const std::string& id) const;
  // The node at a path from the root ("/a/b"), not trashed.
  std::optional<Node> nodeAtPath(const std::string& path) const;
  std::vector<Node> children(const std::string& parentId) const;
  // Every outstanding continuation token is refused from now on with 400
  // "Next token is expired".
  void expireNextTokens();
  // How folder listings misbehave from now on (see ListingFault).
  void setListingFault(ListingFault fault);

  // Answers a request before the fake does when it returns true.
  using Interceptor = std::function<bool(TestHTTPExchange&)>;
  void setInterceptor(Interceptor interceptor);
  std::vector<TestHTTPRequest> requests() const { return server_->requests(); }

  // The service's JSON error answer.
  static void respondError(TestHTTPExchange& x, int status, const std::string& message, const std::string& code = "",
                           const std::optional<std::string>& nodeId = std::nullopt);

 private:
  void handle(TestHTTPExchange& x);
  void tokenGrant(TestHTTPExchange& x);
  void metadata(TestHTTPExchange& x, const std::string& path, const std::map<std::string, std::string>& query);
  void content(TestHTTPExchange& x, const std::string& path);
  nlohmann::json nodeJSON(const Node& node) const;            // lock held
  const Node* liveNode(const std::string& id) const;          // lock held
  const Node* childNamed(const std::string& parentId, const std::string& name) const;  // lock held
  std::string newNode(const std::string& parentId, const std::string& name, const std::string& data,
                      bool folder);  // lock held

  const Options options_;
  mutable std::mutex lock_;  // guards everything below
  std::set<std::string> refreshTokens_;
  std::set<std::string> accessTokens_;
  std::set<std::string> expiredTokens_;
  int grants_ = 0;
  std::optional<nlohmann::json> endpointAnswer_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;  // ids in creation order
  struct Cursor {
    std::string folderId;
    size_t offset;
    bool expired = false;
  };
  std::map<std::string, Cursor> cursors_;
  int nextId_ = 0;
  std::string rootId_;
  Interceptor interceptor_;
  ListingFault listingFault_ = ListingFault::kNone;
  size_t fillerSerial_ = 0;  // numbers invented entries
  std::unique_ptr<TestHTTPServer> server_;  // last: stops before the rest goes
};
