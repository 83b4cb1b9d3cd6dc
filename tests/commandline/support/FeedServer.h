#pragma once
// A small HTTPS server on 127.0.0.1 (a free port) for the update tests. It
// serves fixed responses by request path and records the paths asked for.
// The test CA and the server certificate for 127.0.0.1 are made with the
// openssl tool when the server starts; clients trust the CA through
// KIV_TEST_CA_FILE. One connection at a time, each closed after its
// response. Stops on destruction.
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixtures {

struct FeedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FeedServer {
 public:
  // Makes the CA and certificate in `folder` and starts listening.
  explicit FeedServer(const std::string& folder);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  bool started() const { return listenFd_ >= 0; }
  const std::string& caFile() const { return caFile_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  void serve(const std::string& path, FeedResponse response);
  std::vector<std::string> requestedPaths() const;
  // While held, each request is recorded at once and answered only once
  // the server is released (which holds up every later connection too).
  void hold(bool held) { held_ = held; }

 private:
  void loop();
  void handle(int fd);

  std::string caFile_;
  SSL_CTX* context_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::map<std::string, FeedResponse> routes_;
  std::vector<std::string> requested_;
};

}  // namespace fixtures
