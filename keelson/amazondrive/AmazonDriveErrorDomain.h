#pragma once
// The error domain of the Amazon Drive client (AmazonDrive::errorDomain())
// and the one code of its own that callers test.
#include <cstdint>

inline constexpr const char* kAmazonDriveErrorDomain = "AmazonDriveErrorDomain";
// The continuation token of a listing is no longer accepted (HTTP 400 "Next
// token is expired"); the folder lister starts the listing again.
inline constexpr int64_t kErrorListingTokenExpired = -38;
