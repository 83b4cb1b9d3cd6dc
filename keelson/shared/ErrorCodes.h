#pragma once
// Error codes that mean the same thing in every domain that uses them, and
// the names of the platform error domains that several subsystems produce or
// test. Codes not listed here are per domain and live with their class.
#include <cstdint>

// The entry does not exist (item, object, key or record). Removals treat it
// as success; callers test the code alone, whatever the domain.
inline constexpr int64_t kErrorNotFound = -2;
// The activity listener or the parent asked to stop.
inline constexpr int64_t kErrorAbortRequested = -7;
// A read or an HTTP request exceeded its time-out; transient in every domain.
inline constexpr int64_t kErrorTimeout = -11;
// The service refused the request (HTTP 403; Google Drive also for rate
// limits).
inline constexpr int64_t kErrorForbidden = -12;
// "RepoErrorDomain": the target does not show a write yet.
inline constexpr int64_t kErrorEventualConsistency = -19;
// The object sits in archival storage and cannot be read until restored.
inline constexpr int64_t kErrorNotDownloadable = -24;
// The target's secret is not in the keychain.
inline constexpr int64_t kErrorSecretNotFound = -25;
// The service refused the credentials for good.
inline constexpr int64_t kErrorAccessRevoked = -26;
// A length field in a record is larger than any valid value
// ("InputStreamErrorDomain").
inline constexpr int64_t kErrorAbsurdLength = -28;
// "DepotErrorDomain": a pack-index entry points outside its pack.
inline constexpr int64_t kErrorInvalidPackEntryOffset = -29;
// The listing cache's domain: the listing is not cached.
inline constexpr int64_t kErrorCacheNotLoaded = -31;
// The name already exists.
inline constexpr int64_t kErrorItemExists = -32;
// A pack has no index and none can be rebuilt.
inline constexpr int64_t kErrorNoIndex = -33;
// The disk of a folder target is not mounted.
inline constexpr int64_t kErrorVolumeNotMounted = -35;
// The storage quota is reached.
inline constexpr int64_t kErrorStorageQuotaExceeded = -39;
// Stored data failed authentication or decoding.
inline constexpr int64_t kErrorInvalidObject = -40;
// "DepotErrorDomain": the pack-set cache disagrees with the target.
inline constexpr int64_t kErrorPackCacheInvalid = -42;
// The service answered with an error document (S3 client, Glacier builder);
// its code is in the extra entry "AmazonCode" when there is one.
inline constexpr int64_t kErrorS3ServiceError = -51002;

// Extra-entry keys that several subsystems write and the transient-error
// classifier reads.
inline constexpr const char* kErrorKeyAmazonCode = "AmazonCode";
inline constexpr const char* kErrorKeyAmazonMessage = "AmazonMessage";
inline constexpr const char* kErrorKeyHTTPStatusCode = "HTTPStatusCode";
inline constexpr const char* kErrorKeyErrorMessage = "errorMessage";
inline constexpr const char* kErrorKeyB2Message = "b2Message";
inline constexpr const char* kErrorKeyLibssh2SessionError = "libssh2SessionError";
inline constexpr const char* kErrorKeyLibssh2SFTPError = "libssh2SFTPError";

// Our own failed system calls; code = errno (compare with the errno names).
inline constexpr const char* kUnixErrorDomain = "UnixErrorDomain";
// POSIX errors of file, stream and socket layers; code = errno.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The network stack below the HTTP transport; every code is transient.
inline constexpr const char* kCFNetworkErrorDomain = "kCFErrorDomainCFNetwork";
// Platform status codes; -9849 to -9800 are the TLS layer's.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
// The URL-loading transport under the HTTP connection, with these codes.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

inline constexpr int64_t kURLErrorTimedOut = -1001;
inline constexpr int64_t kURLErrorUnsupportedURL = -1002;
inline constexpr int64_t kURLErrorCannotFindHost = -1003;
inline constexpr int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kURLErrorDNSLookupFailed = -1006;
inline constexpr int64_t kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t kURLErrorResourceUnavailable = -1008;
inline constexpr int64_t kURLErrorNotConnectedToInternet = -1009;
inline constexpr int64_t kURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t kURLErrorServerCertificateHasBadDate = -1201;
inline constexpr int64_t kURLErrorServerCertificateUntrusted = -1202;
inline constexpr int64_t kURLErrorServerCertificateHasUnknownRoot = -1203;
inline constexpr int64_t kURLErrorServerCertificateNotYetValid = -1204;
inline constexpr int64_t kURLErrorClientCertificateRejected = -1205;
inline constexpr int64_t kURLErrorClientCertificateRequired = -1206;
