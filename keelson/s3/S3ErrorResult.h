#pragma once
// Turns an error answer of the S3 service (an XML error document, or
// anything else) into an error value: "S3ServiceErrorDomain" -51002
// (kErrorS3ServiceError) with the entries "HTTPStatusCode" (the status) and
// one "Amazon"-prefixed entry per element of the document ("AmazonCode",
// "AmazonMessage", "AmazonRequestId", ...).
//
// The document is read as a stream of parser events: each element start
// drops the text collected so far, text pieces are appended, and an element
// end maps the element's name to the collected text when some was collected
// since the last start (a later element of the same name wins). The text is
// not cleared at an element end, so the enclosing "Error" element receives
// the text of its last child and the white space after it.
//
// Description: "<action>: <Message>" when the document has a Message, else
// "S3 error <status>: <Code>". A body that is not well-formed XML (an empty
// one included) gives "AmazonCode" "InternalError" and, except for status
// 500 (which has no description), "<action>: <status> error '<body>'" (or
// "... error (missing or unreadable error details)" for a body that is not
// UTF-8). A "SignatureDoesNotMatch" error also carries "KivStringToSign" and
// "KivCanonicalRequest" when given.
//
// One mapping per object; not shared between threads.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class S3ErrorResult {
 public:
  S3ErrorResult(const std::string& action, const Data& data, int32_t httpErrorCode,
                const std::optional<std::string>& stringToSign,
                const std::optional<std::string>& canonicalRequest);
  const Error& error() const { return amazonError_; }

 private:
  Error amazonError_;
};
