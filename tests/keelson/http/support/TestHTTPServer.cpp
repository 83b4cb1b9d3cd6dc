/*
 * Serves HTTP/1.1 to loopback clients, with the answers written by a handler that the test
 * supplies. An accept thread gives each connection a thread of its own, which cuts requests out of
 * the byte stream, logs them and runs the handler on a TestHTTPExchange. The exchange merely notes
 * a wish to close or reset, and the connection thread acts on it once the handler returns. One
 * mutex covers the request log, the descriptor list and the stop flag. Shutdown relies on an
 * order: set the flag, wake the threads, join them, then close their descriptors.
 */
#include "keelson/http/support/TestHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

// Limits that keep a confused client from making the test server allocate
// without bound.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

// Strips blanks and tabs at both ends: for " a b\t" b is 1 and e is 3, which gives the three
// characters "a b". Once b is found, e must exist too, so only the first search needs a check.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> TestHTTPRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

size_t TestHTTPRequest::headerCount(const std::string& name) const {
  return std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  });
}

// Repeats until all bytes are out, because one write may take just a part of them. An empty string
// succeeds without touching the socket.
bool TestHTTPExchange::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n;
    if (ssl_) {
      n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    } else {
      // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE instead of making this call fail.
      // SSL_write has no such flag, hence the signal mask in serveConnection.
      n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TestHTTPExchange::respond(int status, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  // A Content-Length given by the caller, in any letter case, replaces the computed one, so a test
  // can announce 100 bytes and send 10.
  bool haveLength = false;
  for (const auto& [n, v] : headers) {
    head += n + ": " + v + "\r\n";
    if (strcasecmp(n.c_str(), "Content-Length") == 0) haveLength = true;
  }
  if (!haveLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  return send(head + body);
}

void TestHTTPExchange::pause(double seconds) {
  std::unique_lock<std::mutex> lock(server_->lock_);
  // The wait releases lock_, so other connections go on logging requests meanwhile. stop() sets
  // the flag and notifies, so a handler in a long pause doesn't hold up the join.
  server_->stopped_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return server_->stopping_; });
}

TestHTTPServer::TestHTTPServer(Handler handler) : handler_(std::move(handler)) {
  start("127.0.0.1");
}

TestHTTPServer::TestHTTPServer(Handler handler, const std::string& certFile,
                               const std::string& keyFile, const std::string& address)
    : handler_(std::move(handler)) {
  sslContext_ = SSL_CTX_new(TLS_server_method());
  if (!sslContext_ ||
      SSL_CTX_use_certificate_chain_file(sslContext_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sslContext_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test server: cannot load " + certFile + " / " + keyFile);
  }
  // Must come last: the accept thread starts in here, and its connections use sslContext_.
  start(address);
}

TestHTTPServer::~TestHTTPServer() {
  stop();
  if (sslContext_) SSL_CTX_free(sslContext_);
}

void TestHTTPServer::start(const std::string& address) {
  address_ = address;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("test server: not a loopback address: " + address);
  }
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on " + address);
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

std::string TestHTTPServer::url(const std::string& pathAndQuery) const {
  return std::string(sslContext_ ? "https" : "http") + "://" + address_ + ":" +
         std::to_string(port_) + pathAndQuery;
}

std::vector<TestHTTPRequest> TestHTTPServer::requests() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Returns a copy, as connection threads may append while the caller looks at the result.
  return requests_;
}

size_t TestHTTPServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Entries are not removed when a connection ends, and a reset one just becomes -1, so the size
  // is the total accepted.
  return connectionFds_.size();
}

void TestHTTPServer::resetConnection(int fd) {
  std::lock_guard<std::mutex> lock(lock_);
  // Linger switched on with a time of zero makes close() send a reset and drop unsent data.
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
  // The kernel may give this number to a new connection at once. acceptLoop adds that one under
  // the same lock, so this replaces the old entry alone, and stop() won't touch a descriptor that
  // was already closed.
  std::replace(connectionFds_.begin(), connectionFds_.end(), fd, -1);
}

void TestHTTPServer::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ regularly even if nothing wakes the poll.
    int r = poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small writes without delay, which matters to handlers that trickle their response.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(lock_);
    // stop() may have run since the check above. It has then already walked connectionFds_, so
    // this descriptor has to be closed here.
    if (stopping_) {
      close(fd);
      return;
    }
    connectionFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void TestHTTPServer::serveConnection(int fd) {
  // TLS writes to a peer that has gone raise SIGPIPE in the writing thread;
  // the server's threads block it (the signal stays pending and dies with
  // the thread), so that only the code under test decides about SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = nullptr;
  if (sslContext_) {
    ssl = SSL_new(sslContext_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;  // the client refused our certificate, or went away
    }
  }
  auto readSome = [&](std::string& into) -> bool {
    char buf[16384];
    ssize_t n = ssl ? SSL_read(ssl, buf, sizeof(buf)) : recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  };

  // Holds bytes read but not yet used. What follows one request stays here as the start of the
  // next.
  std::string pending;
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHeaderBytes || !readSome(pending)) goto done;
    }
    {
      TestHTTPRequest request;
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      size_t sp1 = requestLine.find(' ');
      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters between.
      // With a single space both searches meet, and the connection is dropped.
      size_t sp2 = requestLine.rfind(' ');
      if (sp1 == std::string::npos || sp2 <= sp1) goto done;
      request.method = requestLine.substr(0, sp1);
      request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        pos = e + 2;
      }
      if (closesBeforeBody_) {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back(request);
        goto done;
      }
      size_t length = 0;
      if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
      if (length > kMaxBodyBytes) goto done;
      while (pending.size() < length) {
        if (!readSome(pending)) goto done;
      }
      request.body = pending.substr(0, length);
      pending.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(lock_);
        // Logged before the handler runs, so a client that has its response will find the request
        // in requests(). The lock is released first, which lets the handler call requests() or
        // pause().
        requests_.push_back(request);
      }
      TestHTTPExchange exchange(this, fd, ssl, std::move(request));
      handler_(exchange);
      if (exchange.reset_) {
        // Freed without SSL_shutdown, so no TLS closing message precedes the reset.
        if (ssl) SSL_free(ssl);
        resetConnection(fd);
        return;
      }
      if (exchange.close_) goto done;
    }
  }
done:
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // The descriptor stays open until stop() closes it, so its number can't be reused while it is in
  // connectionFds_.
  shutdown(fd, SHUT_RDWR);
}

void TestHTTPServer::stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes the accept loop at once, and connection threads blocked in a
    // read.
    shutdown(listenFd_, SHUT_RDWR);
    for (int fd : connectionFds_) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  // The list can't grow any more, as the accept thread has ended. lock_ must not be held here,
  // because the threads being joined may need it to finish.
  for (std::thread& t : connectionThreads_) t.join();
  for (int fd : connectionFds_) {
    if (fd >= 0) close(fd);
  }
  if (listenFd_ >= 0) close(listenFd_);
}
