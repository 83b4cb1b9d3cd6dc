#pragma once
// The error domain of the S3 client and the codes it reports besides the
// shared ones (keelson/shared/ErrorCodes.h: -2 not found, -51002
// kErrorS3ServiceError with "AmazonCode"). Kept in a header of its own so
// that the core library (the transient-error classifier, the listing
// time-stamp parser) can name the domain without the S3 client.
#include <cstdint>

inline constexpr const char* kS3ServiceErrorDomain = "S3ServiceErrorDomain";

// Malformed input text: a path of the wrong form, or a listing time stamp
// that does not parse.
inline constexpr int64_t kErrorS3InvalidInput = -51003;
