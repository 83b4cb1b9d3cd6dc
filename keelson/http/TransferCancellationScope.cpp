/*
 * A thread-local slot holds the check in force; scopes must end on their own thread, in reverse
 * order, to restore it correctly.
 */
#include "keelson/http/TransferCancellationScope.h"

namespace {
thread_local TransferCancellationScope::Check threadCheck;
}

TransferCancellationScope::TransferCancellationScope(Check check) : previous_(std::move(threadCheck)) {
  threadCheck = std::move(check);
}

TransferCancellationScope::~TransferCancellationScope() { threadCheck = std::move(previous_); }

TransferCancellationScope::Check TransferCancellationScope::current() { return threadCheck; }
