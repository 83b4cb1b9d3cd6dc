#pragma once
// Operations on error values that every subsystem shares: a domain-and-code
// test, the connection-reset, TLS and transient-failure classifiers, and the
// builder of the Glacier vault API's error values.
//
// All of them are stateless, never fail and may run on any thread at once.
// An error with a plain description is made with Error's own constructor,
// Error(domain, code, description), which stores an absent description as
// "(missing description)".
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

// True when the error's domain is exactly `domain` and its code equals
// `code` (widened with its sign).
bool isErrorWithDomain(const Error& error, const std::string& domain, int32_t code);

// True for ENETRESET and ECONNRESET in "UnixErrorDomain" or
// "NSPOSIXErrorDomain".
bool isConnectionResetError(const Error& error);

// True for "NSURLErrorDomain" -1205 to -1200 (TLS and certificate failures;
// -1206, client certificate required, is not one).
bool isSSLError(const Error& error);

// True when repeating the failed request may succeed: network resets and
// time-outs, TLS failures, the services' 5xx, 429 and similar answers, and
// SFTP session errors. The first matching rule answers; when none matches,
// "<full description> not a transient error" is logged at debug level. Never
// retries, sleeps or changes the error.
bool isTransientError(const Error& error);

// The error value of a failed Glacier vault API request: domain `domain`,
// code -51002 (kErrorS3ServiceError), description "Glacier error <status>"
// unless the body is a UTF-8 JSON object with a string "message" (which then
// becomes the description and "AmazonMessage"); a string "code" becomes
// "AmazonCode"; "SubscriptionRequiredException" gets a fixed text asking the
// user to sign up for the services; the status is stored as the number
// "HTTPStatusCode". An absent body is allowed.
Error glacierErrorWithDomain(const std::string& domain, int32_t httpStatusCode,
                             const std::optional<Data>& responseBody);
