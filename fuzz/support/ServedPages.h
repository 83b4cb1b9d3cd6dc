#pragma once
// Answers for the targets whose parser sits behind an HTTP request: a
// loopback server (the HTTP tests' TestHTTPServer) that answers the n-th
// request of an input with the n-th page of the input, and every request
// after the last page with `afterLast`. Pages are separated by the line
// "--page--"; the first byte of the input picks the HTTP status of the
// answers (see statusOf). A page that begins with the line "HTTP nnn" is
// answered with that status (a final one with a body) instead. "@BASE@" in a page stands for the
// server's own address ("https://127.0.0.1:<port>", or the one given to
// setBase()), which the input cannot know, so that next-page links and API
// addresses can point back at the server.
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
  // TLS with the given certificate and key (for a server that stands in
  // for a named service host); the answers carry `contentType`.
  ServedPages(const std::string& certFile, const std::string& keyFile,
              std::string contentType = "application/xml");
  void setContentType(std::string contentType) { contentType_ = std::move(contentType); }
  // Splits the input (after its first byte) into pages.
  void serve(const uint8_t* data, size_t size, std::string afterLast);
  std::string url(const std::string& path) const { return server_->url(path); }
  // What "@BASE@" stands for (for a server reached under another name).
  void setBase(std::string base) { base_ = std::move(base); }
  uint16_t port() const { return server_->port(); }
  int status() const { return status_; }
  size_t requests() const { return next_.load(); }

  // Mostly 200; now and then an error status the clients must turn into
  // their own errors.
  static int statusOf(uint8_t first);

  // Keeps `pages` for the rest of the process (the targets make theirs once
  // and use it for every input). At exit its server stops, its threads
  // joined and its TLS context freed, before OpenSSL's own exit handler
  // runs: a connection thread still ending after that handler would never
  // free its per-thread OpenSSL state, and the leak check at exit would
  // report it (or it would use what the handler has freed).
  static ServedPages* keepUntilExit(std::unique_ptr<ServedPages> pages);

 private:
  void answer(TestHTTPExchange& exchange);

  std::mutex lock_;  // guards pages_, afterLast_, status_
  std::vector<std::string> pages_;
  std::string contentType_ = "application/xml";
  std::string base_;  // empty: the server's own address
  std::string afterLast_;
  int status_ = 200;
  std::atomic<size_t> next_{0};
  std::unique_ptr<TestHTTPServer> server_;
};

}  // namespace fuzzsupport
