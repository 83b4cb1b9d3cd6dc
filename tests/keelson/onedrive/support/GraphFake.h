#pragma once
// A loopback stand-in for Microsoft Graph v1.0 drive calls addressed by
// path, its download and upload-session hosts, and the identity platform's
// token endpoint, written from the wire formats the Graph client is built
// to: one TestHTTPServer (plain HTTP, or TLS with the given certificate)
// answers them all, told apart by path; the download redirect and the
// upload addresses name `contentRoot`, which must be another host name
// than `graphRoot` (the client must not send its Authorization there).
//
// Served:
//   POST /common/oauth2/v2.0/token              refresh-token grant (form)
//   GET  /v1.0/me/drive                         drive and quota
//   GET  /v1.0<P>/drive/root/children, .../root:<path>:/children
//                                               paged listing (pageSize)
//   POST the same                               folder creation
//   GET  /v1.0<P>/drive/root:<path>:/content    302 to <contentRoot>/download/<id>
//   PUT  the same                               one-request upload
//   POST /v1.0<P>/drive/root:<path>:/createUploadSession
//   PUT  <contentRoot>/upload/<session>         chunks with Content-Range
//   GET, PATCH, DELETE /v1.0<P>/drive/root:<path>
//                                               the item, move and rename, removal
// with <P> "/me" for OneDrive and "" for SharePoint; the other drive prefix
// is refused (400). Graph calls need "Authorization: Bearer <token>" with a
// token the fake handed out and has not expired (expireTokens()), else 401;
// the download and upload hosts refuse one that carries Authorization.
// Errors are Graph's JSON error objects. Every request is recorded.
//
// Thread-safe; the server runs until the fake is destroyed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/http/support/ListingFault.h"
#include "keelson/http/support/TestHTTPServer.h"

class GraphFake {
 public:
  struct Options {
    bool sharePoint = false;
    // A business drive: files carry only "quickXorHash", and the quota's
    // "remaining" is 0.
    bool business = false;
    size_t pageSize = 1000;
    // Next links carry an "access_token" parameter, as some services do.
    bool accessTokenInNextLink = false;
    // Listing dates with milliseconds.
    bool millisecondDates = false;
    std::string refreshToken = "graph-refresh-token";
    // When set, the token endpoint also insists on these form fields.
    std::optional<std::string> clientId, clientSecret, redirectURI;
    // TLS, and the roots the fake writes into its answers; empty: plain
    // HTTP on 127.0.0.1 (Graph) and localhost (content), with the port.
    std::string certFile, keyFile;
    std::string graphRoot, contentRoot;
  };

  explicit GraphFake(Options options);
  GraphFake() : GraphFake(Options()) {}
  GraphFake(const GraphFake&) = delete;
  GraphFake& operator=(const GraphFake&) = delete;

  int port() const { return server_->port(); }
  const std::string& graphRoot() const { return graphRoot_; }
  const std::string& contentRoot() const { return contentRoot_; }

  // The drive's contents (paths as the client names them, "/" the root).
  void putFile(const std::string& path, const std::string& data);
  void makeFolder(const std::string& path);
  bool exists(const std::string& path) const;
  bool isFolder(const std::string& path) const;
  std::optional<std::string> fileData(const std::string& path) const;
  std::vector<std::string> allPaths() const;

  // Every access token handed out so far stops working.
  void expireTokens();
  size_t tokensIssued() const;

  // Takes a request before the fake's own handling: return true when it
  // answered. Runs on the server's threads.
  using Interceptor = std::function<bool(TestHTTPExchange&)>;
  void setInterceptor(Interceptor interceptor);
  // How the children listings misbehave from now on (see ListingFault).
  void setListingFault(ListingFault fault);

  std::vector<TestHTTPRequest> requests() const { return server_->requests(); }

  // Graph's JSON error answer.
  static void respondError(TestHTTPExchange& x, int status, const std::string& code, const std::string& message,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Node {
    bool folder = false;
    std::string data;
    std::string id;
    std::string modified;  // lastModifiedDateTime text
  };
  struct Session {
    std::string path;
    std::string data;
  };

  void handle(TestHTTPExchange& x);
  void handleToken(TestHTTPExchange& x);
  void handleGraph(TestHTTPExchange& x, const std::string& path, const std::string& query);
  void handleDownload(TestHTTPExchange& x, const std::string& id);
  void handleUpload(TestHTTPExchange& x, const std::string& session);
  std::string itemJSON(const std::string& path, const Node& node) const;  // lock held
  std::string newModifiedText();
  void removeSubtree(const std::string& path);  // lock held
  static std::string parentOf(const std::string& path);

  const Options options_;
  std::string graphRoot_, contentRoot_;
  mutable std::mutex lock_;  // guards everything below
  std::map<std::string, Node> nodes_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> validTokens_;
  size_t tokensIssued_ = 0;
  uint64_t nextId_ = 1;
  Interceptor interceptor_;
  ListingFault listingFault_ = ListingFault::kNone;
  size_t linkSerial_ = 0;    // numbers fresh next links
  size_t fillerSerial_ = 0;  // numbers invented entries
  std::unique_ptr<TestHTTPServer> server_;  // last: stops before the rest goes
};
