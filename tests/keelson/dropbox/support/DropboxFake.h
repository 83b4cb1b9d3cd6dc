#pragma once
// A loopback stand-in for the Dropbox API v2 (RPC and content endpoints),
// written from the wire formats the Dropbox client is built to: one
// TestHTTPServer (plain HTTP, or TLS with the given certificate) answers
// both hosts, told apart by path. Every call is a POST with
// "Authorization: Bearer <accessToken>" (anything else: 401
// invalid_access_token). RPC calls take a JSON body; the content calls take
// their argument as JSON in the header "Dropbox-API-Arg", which must be
// ASCII.
//
// Served: /2/files/list_folder (paged by pageSize, "" is the root),
// /2/files/list_folder/continue, /2/files/create_folder (makes parents),
// /2/files/delete, /2/files/move, /2/users/get_space_usage,
// /2/users/get_current_account, /2/files/download (Range), /2/files/upload
// (makes parents; answers with the content hash). Errors are Dropbox's
// JSON error objects with "error_summary". Every request is recorded.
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

class DropboxFake {
 public:
  struct Options {
    std::string accessToken = "dropbox-access-token";
    size_t pageSize = 2000;
    // TLS and the address the tests give the client; empty: plain HTTP on
    // 127.0.0.1 with the port.
    std::string certFile, keyFile;
  };

  explicit DropboxFake(Options options);
  DropboxFake() : DropboxFake(Options()) {}
  DropboxFake(const DropboxFake&) = delete;
  DropboxFake& operator=(const DropboxFake&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:<port>".
  std::string root() const;

  void putFile(const std::string& path, const std::string& data,
               const std::string& clientModified = "2015-05-12T15:50:38Z");
  void makeFolder(const std::string& path);
  bool exists(const std::string& path) const;
  bool isFolder(const std::string& path) const;
  std::optional<std::string> fileData(const std::string& path) const;

  using Interceptor = std::function<bool(TestHTTPExchange&)>;
  void setInterceptor(Interceptor interceptor);
  // How folder listings misbehave from now on (see ListingFault).
  void setListingFault(ListingFault fault);
  std::vector<TestHTTPRequest> requests() const { return server_->requests(); }

  // Dropbox's JSON error answer: {"error_summary": summary, "error": error}.
  static void respondError(TestHTTPExchange& x, int status, const std::string& summary, const std::string& errorJSON);

 private:
  struct Node {
    bool folder = false;
    std::string data;
    std::string clientModified;
    std::string displayPath;
  };

  void handle(TestHTTPExchange& x);
  std::string metadataJSON(const std::string& key, const Node& node) const;  // lock held
  void makeParents(const std::string& path);                                 // lock held
  static std::string keyOf(const std::string& path);                         // lowercased path

  const Options options_;
  mutable std::mutex lock_;            // guards everything below
  std::map<std::string, Node> nodes_;  // by lowercased path; "" is the root
  Interceptor interceptor_;
  ListingFault listingFault_ = ListingFault::kNone;
  size_t cursorSerial_ = 0;  // numbers fresh cursors
  size_t fillerSerial_ = 0;  // numbers invented entries
  std::unique_ptr<TestHTTPServer> server_;  // last: stops before the rest goes
};
