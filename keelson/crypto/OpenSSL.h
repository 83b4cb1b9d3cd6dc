#pragma once
// The process-wide set-up of the OpenSSL library and the text of its error
// queue.
//
// OpenSSL 3 initialises itself; what remains of the set-up is the one shared
// TLS context. initializeSSL() may be called from any number of threads: the
// context is made once, and a failed attempt is tried again by the next call.
#include <string>

#include "keelson/shared/Error.h"

typedef struct ssl_ctx_st SSL_CTX;

class OpenSSL {
 public:
  OpenSSL() = delete;

  // True once the shared TLS context exists. Failure: "SSLErrorDomain" -1
  // "SSL_CTX_new: %@" with the library's error text.
  static bool initializeSSL(Error* error);
  // The shared TLS context (version-negotiating method), or null before a
  // successful initializeSSL(). Owned by this class; lives until exit.
  static SSL_CTX* context();
  // Takes every entry off the calling thread's OpenSSL error queue, oldest
  // first, and joins their reason texts with "; "; "(no error)" when the
  // queue was empty. The queue is empty afterwards.
  static std::string errorMessage();

  static constexpr const char* kErrorDomain = "SSLErrorDomain";
};
