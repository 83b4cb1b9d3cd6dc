#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a free port) for the tests of
// anything that speaks HTTP, optionally over TLS (see TestCA for
// certificates). Each connection runs on its own thread; every parsed
// request is recorded and handed to the test's handler, which writes the
// raw response bytes itself (so a test can send chunked, truncated, stalled
// or trickled responses). Stops and joins every thread on destruction.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keelson/http/support/TestCA.h"

struct TestHTTPRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(const std::string& name) const;
  // How many headers of that name were sent.
  size_t headerCount(const std::string& name) const;
};

class TestHTTPServer;

// One accepted connection as the handler sees it.
class TestHTTPExchange {
 public:
  const TestHTTPRequest& request() const { return request_; }
  // Writes bytes as they are; false once the peer has gone.
  bool send(const std::string& bytes);
  // A complete response with Content-Length.
  bool respond(int status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Waits `seconds`, or less when the server stops meanwhile.
  void pause(double seconds);
  // Closes the connection after the handler returns (no further requests).
  void closeAfterResponse() { close_ = true; }
  // Closes the connection with a TCP reset (no orderly shutdown) after the
  // handler returns: the client sees ECONNRESET.
  void resetAfterResponse() { close_ = reset_ = true; }

 private:
  friend class TestHTTPServer;
  TestHTTPExchange(TestHTTPServer* server, int fd, SSL* ssl, TestHTTPRequest request)
      : server_(server), fd_(fd), ssl_(ssl), request_(std::move(request)) {}
  TestHTTPServer* server_;
  int fd_;
  SSL* ssl_;
  TestHTTPRequest request_;
  bool close_ = false;
  bool reset_ = false;
};

class TestHTTPServer {
 public:
  using Handler = std::function<void(TestHTTPExchange&)>;

  // Plain HTTP, or TLS with the certificate and key PEM files given, on
  // `address` (a loopback address).
  explicit TestHTTPServer(Handler handler);
  TestHTTPServer(Handler handler, const std::string& certFile, const std::string& keyFile,
                 const std::string& address = "127.0.0.1");
  // TLS with a leaf certificate of a TestCA (for example
  // TestCA::shared().leafFor({"s3.amazonaws.com"})).
  TestHTTPServer(Handler handler, const TestCA::Leaf& leaf, const std::string& address = "127.0.0.1")
      : TestHTTPServer(std::move(handler), leaf.certificateFile, leaf.keyFile, address) {}
  ~TestHTTPServer();

  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://<address>:<port>" (or https) followed by `pathAndQuery`.
  std::string url(const std::string& pathAndQuery) const;
  // When set, the server closes each connection as soon as it has read a
  // request's headers, without reading its body or answering.
  void setClosesBeforeBody(bool close) { closesBeforeBody_ = close; }

  // Every request received so far, in order.
  std::vector<TestHTTPRequest> requests() const;
  // How many connections the server has accepted so far.
  size_t connectionCount() const;

 private:
  friend class TestHTTPExchange;
  void start(const std::string& address);
  void acceptLoop();
  void serveConnection(int fd);
  // Closes the connection with a reset at once (the fd is closed here, not
  // by stop()).
  void resetConnection(int fd);
  void stop();

  Handler handler_;
  std::atomic<bool> closesBeforeBody_{false};
  SSL_CTX* sslContext_ = nullptr;
  std::string address_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex lock_;  // guards the fields below
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> connectionThreads_;
  std::vector<int> connectionFds_;
  std::vector<TestHTTPRequest> requests_;
};
