#include "support/ServedPages.h"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <string_view>

#include "support/FuzzSupport.h"

namespace fuzzsupport {

ServedPages::ServedPages(bool tls) {
  auto handler = [this](TestHTTPExchange& exchange) { answer(exchange); };
  if (tls) {
    server_ = std::make_unique<TestHTTPServer>(handler, TestCA::shared().loopbackLeaf());
  } else {
    server_ = std::make_unique<TestHTTPServer>(handler);
  }
}

ServedPages::ServedPages(const std::string& certFile, const std::string& keyFile, std::string contentType)
    : contentType_(std::move(contentType)) {
  server_ = std::make_unique<TestHTTPServer>([this](TestHTTPExchange& exchange) { answer(exchange); }, certFile,
                                             keyFile);
}

namespace {

// "@BASE@" replaced by the server's address.
std::string withBase(std::string_view page, const std::string& base) {
  static constexpr std::string_view kBase = "@BASE@";
  std::string out;
  size_t at;
  while ((at = page.find(kBase)) != std::string_view::npos) {
    out.append(page.substr(0, at));
    out.append(base);
    page.remove_prefix(at + kBase.size());
  }
  out.append(page);
  return out;
}

// The status (200 to 599, but for 204, 205 and 304) of a page that begins with "HTTP nnn\n" (the
// line removed), or `fallback`.
int pageStatus(std::string& page, int fallback) {
  if (page.size() < 9 || page.compare(0, 5, "HTTP ") != 0 || page[8] != '\n') return fallback;
  int status = 0;
  for (size_t i = 5; i < 8; ++i) {
    if (page[i] < '0' || page[i] > '9') return fallback;
    status = status * 10 + (page[i] - '0');
  }
  // Interim (1xx) answers would leave the client waiting for a final one
  // that never comes, and answers that carry no body would leave the page
  // on the connection for the next answer.
  if (status < 200 || status > 599 || status == 204 || status == 205 || status == 304) return fallback;
  page.erase(0, 9);
  return status;
}

}  // namespace

namespace {

std::vector<std::unique_ptr<ServedPages>>& keptPages() {
  // Emptied by stopKeptPages(); the vector itself is never destroyed.
  static auto* kept = new std::vector<std::unique_ptr<ServedPages>>();
  return *kept;
}

void stopKeptPages() { keptPages().clear(); }

}  // namespace

ServedPages* ServedPages::keepUntilExit(std::unique_ptr<ServedPages> pages) {
  // Exit handlers run in the reverse order of their registration: OpenSSL
  // registers its own at its first initialisation, which is made sure of
  // here, so the handler registered after it stops the servers first.
  static const bool registered = [] {
    OPENSSL_init_ssl(0, nullptr);
    FUZZ_CHECK(atexit(stopKeptPages) == 0);
    return true;
  }();
  (void)registered;
  keptPages().push_back(std::move(pages));
  return keptPages().back().get();
}

int ServedPages::statusOf(uint8_t first) {
  switch (first & 15) {
    case 13: return 403;
    case 14: return 404;
    case 15: return 400;
    default: return 200;
  }
}

void ServedPages::serve(const uint8_t* data, size_t size, std::string afterLast) {
  std::lock_guard<std::mutex> guard(lock_);
  pages_.clear();
  status_ = size ? statusOf(data[0]) : 200;
  std::string_view rest = size ? std::string_view(reinterpret_cast<const char*>(data + 1), size - 1) : "";
  while (pages_.size() + 1 < kMaxPages) {
    size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) break;
    pages_.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + strlen(kSeparator));
  }
  pages_.emplace_back(rest);
  afterLast_ = std::move(afterLast);
  next_ = 0;
}

void ServedPages::answer(TestHTTPExchange& exchange) {
  std::string body;
  std::string contentType;
  int status;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t n = next_++;
    body = withBase(n < pages_.size() ? pages_[n] : afterLast_, base_.empty() ? server_->url("") : base_);
    status = n < pages_.size() ? pageStatus(body, status_) : 200;
    contentType = contentType_;
  }
  exchange.respond(status, body, {{"Content-Type", contentType}});
}

}  // namespace fuzzsupport
