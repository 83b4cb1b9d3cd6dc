#pragma once
// The reflog file: an XML property list holding one dictionary with these
// keys, written in this order; its file name is the time of writing as whole
// seconds since 2001-01-01 00:00:00 UTC ("%0.0f"). Shared by the reader
// (ReflogEntry) and the head-moving writer.
namespace ReflogFormat {
// SHA-1 text of the previous head commit; left out when there was none.
inline constexpr const char* kOldHeadSHA1 = "oldHeadSHA1";
// The previous head key's stretched flag (false when there was none).
inline constexpr const char* kOldHeadStretchKey = "oldHeadStretchKey";
inline constexpr const char* kNewHeadSHA1 = "newHeadSHA1";
inline constexpr const char* kNewHeadStretchKey = "newHeadStretchKey";
// True when the history was rewritten rather than extended.
inline constexpr const char* kIsRewrite = "isRewrite";
// The pack id of the trees pack holding the new head commit.
inline constexpr const char* kPackSHA1 = "packSHA1";
// The file name's form.
inline constexpr const char* kFileNameFormat = "%0.0f";
}  // namespace ReflogFormat
