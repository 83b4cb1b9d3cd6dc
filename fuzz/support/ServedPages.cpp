#include "support/ServedPages.h"

#include <string_view>

namespace fuzzsupport {

ServedPages::ServedPages(bool tls) {
  auto handler = [this](TestHTTPExchange& exchange) { answer(exchange); };
  if (tls) {
    server_ = std::make_unique<TestHTTPServer>(handler, TestCA::shared().loopbackLeaf());
  } else {
    server_ = std::make_unique<TestHTTPServer>(handler);
  }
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
  int status;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t n = next_++;
    body = n < pages_.size() ? pages_[n] : afterLast_;
    status = n < pages_.size() ? status_ : 200;
  }
  exchange.respond(status, body, {{"Content-Type", "application/xml"}});
}

}  // namespace fuzzsupport
