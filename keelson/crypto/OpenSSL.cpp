/*
 * Creates one TLS context on first demand, publishes it through an atomic pointer, and drains the
 * calling thread's error queue into text. initializeSSL() must have succeeded before context()
 * gives a non-null pointer.
 */
#include "keelson/crypto/OpenSSL.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

namespace {
std::mutex contextLock;
std::atomic<SSL_CTX*> sharedContext{nullptr};
}  // namespace

bool OpenSSL::initializeSSL(Error* error) {
  if (sharedContext.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard<std::mutex> guard(contextLock);
  // Another thread may have made the context while this one waited; relaxed order is enough
  // because the mutex orders the two.
  if (sharedContext.load(std::memory_order_relaxed) != nullptr) return true;
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    setError(error, Error::make(kErrorDomain, -1, "SSL_CTX_new: %@", errorMessage()));
    return false;
  }
  // Release pairs with the acquire loads, so a thread that sees the pointer sees a finished
  // context.
  sharedContext.store(ctx, std::memory_order_release);
  return true;
}

SSL_CTX* OpenSSL::context() { return sharedContext.load(std::memory_order_acquire); }

std::string OpenSSL::errorMessage() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof(buf));
      text += buf;
    }
  }
  return text.empty() ? std::string("(no error)") : text;
}
