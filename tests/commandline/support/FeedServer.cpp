/*
 * Answers HTTPS requests for the tests from a single background thread. The constructor makes a
 * throwaway CA and a server certificate, binds a loopback socket and only then starts the thread,
 * which accepts, answers and closes connections in turn. Test threads reach it through the route
 * map and the request list, both under one mutex, and through two atomic flags. The destructor
 * raises the stop flag and joins the thread before it releases the socket and the TLS context,
 * because the loop uses both.
 */
#include "commandline/support/FeedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commandline/support/Fixtures.h"

namespace fixtures {

FeedServer::FeedServer(const std::string& folder) {
  caFile_ = folder + "/ca.pem";
  std::string ext = folder + "/server.ext";
  // Clients connect to an IP address, so the certificate has to carry it as an IP entry in
  // subjectAltName; a DNS entry would not match it.
  writeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                 "extendedKeyUsage=serverAuth\n");
  const std::string openssl = "/usr/bin/openssl";
  std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       folder + "/ca.key", "-out", caFile_, "-days", "2", "-subj", "/CN=Kiv Updater Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       folder + "/server.key", "-out", folder + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {openssl, "x509", "-req", "-in", folder + "/server.csr", "-CA", caFile_, "-CAkey", folder + "/ca.key",
       "-CAcreateserial", "-out", folder + "/server.pem", "-days", "2", "-extfile", ext},
  };
  // A failed step returns with listenFd_ still -1, so started() stays false and the destructor
  // finds no thread to join.
  for (const auto& step : steps) {
    if (run(step).status != 0) return;
  }
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_ || SSL_CTX_use_certificate_file(context_, (folder + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, (folder + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind picks a free port, and getsockname writes the chosen one back
  // into address.
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  port_ = ntohs(address.sin_port);
  // Set before the thread starts, because loop() reads it without a lock.
  listenFd_ = fd;
  thread_ = std::thread([this] { loop(); });
}

FeedServer::~FeedServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (context_) SSL_CTX_free(context_);
}

std::string FeedServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FeedServer::serve(const std::string& path, FeedResponse response) {
  std::lock_guard<std::mutex> guard(lock_);
  routes_[path] = std::move(response);
}

std::vector<std::string> FeedServer::requestedPaths() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requested_;
}

void FeedServer::loop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle loop goes without checking stopping_.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    close(fd);
  }
}

void FeedServer::handle(int fd) {
  // A client that connects and then sends nothing would otherwise block the only thread for good.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /feed HTTP/1.1" has its spaces at 3 and 9, which gives "/feed". Without two spaces the
  // path is empty, and it is still recorded.
  size_t sp1 = head.find(' '), sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  FeedResponse response{404, "not found", {}};
  {
    // The response is copied and the lock dropped before the wait below, so serve() and
    // requestedPaths() keep working while the server is held.
    std::lock_guard<std::mutex> guard(lock_);
    requested_.push_back(path);
    auto it = routes_.find(path);
    if (it != routes_.end()) response = it->second;
  }
  while (held_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\nContent-Length: " +
                    std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n" + response.body;
  for (size_t done = 0; done < out.size();) {
    int n = SSL_write(ssl, out.data() + done, static_cast<int>(out.size() - done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace fixtures
