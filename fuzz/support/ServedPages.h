#pragma once
// Answers for the targets whose parser sits behind an HTTP request: a
// loopback server (the HTTP tests' TestHTTPServer) that answers the n-th
// request of an input with the n-th page of the input, and every request
// after the last page with `afterLast`. Pages are separated by the line
// "--page--"; the first byte of the input picks the HTTP status of the
// answers (see statusOf).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/http/support/TestHTTPServer.h"

namespace fuzzsupport {

class ServedPages {
 public:
  static constexpr const char* kSeparator = "\n--page--\n";
  static constexpr size_t kMaxPages = 8;

  // Plain HTTP, or TLS with a certificate for 127.0.0.1 from the test
  // process's CA (TestCA::shared()).
  explicit ServedPages(bool tls);
  // Splits the input (after its first byte) into pages.
  void serve(const uint8_t* data, size_t size, std::string afterLast);
  std::string url(const std::string& path) const { return server_->url(path); }
  uint16_t port() const { return server_->port(); }
  int status() const { return status_; }
  size_t requests() const { return next_.load(); }

  // Mostly 200; now and then an error status the clients must turn into
  // their own errors.
  static int statusOf(uint8_t first);

 private:
  void answer(TestHTTPExchange& exchange);

  std::mutex lock_;  // guards pages_, afterLast_, status_
  std::vector<std::string> pages_;
  std::string afterLast_;
  int status_ = 200;
  std::atomic<size_t> next_{0};
  std::unique_ptr<TestHTTPServer> server_;
};

}  // namespace fuzzsupport
