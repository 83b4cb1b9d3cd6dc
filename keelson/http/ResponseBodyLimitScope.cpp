/*
 * Keeps the bound in a thread-local variable; each scope saves the value it replaces and restores
 * it on destruction, so scopes must end in reverse order.
 */
#include "keelson/http/ResponseBodyLimitScope.h"

namespace {
thread_local std::optional<uint64_t> threadLimit;
}

ResponseBodyLimitScope::ResponseBodyLimitScope(uint64_t maxBytes) : previous_(threadLimit) {
  threadLimit = maxBytes;
}

ResponseBodyLimitScope::~ResponseBodyLimitScope() { threadLimit = previous_; }

std::optional<uint64_t> ResponseBodyLimitScope::current() { return threadLimit; }
