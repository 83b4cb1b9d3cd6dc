/*
 * Builds the error entirely in the constructor. A body that does not parse gives an error made
 * from the status and an excerpt of the body; one that parses is walked once by a collector, whose
 * map from element name to text supplies both the description and the entries.
 */
#include "keelson/s3/S3ErrorResult.h"

#include <map>

#include "keelson/shared/UTF8.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/s3/S3XMLDocument.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

class ValuesCollector : public S3XMLDocument::EventHandler {
 public:
  // Keeps a parent's white space out of its first child: in "<Error> <Code>X</Code>" the blank is
  // dropped before "X" arrives.
  void didStartElement(const std::string&) override { current_.reset(); }
  void foundCharacters(const std::string& text) override {
    if (!current_) current_ = std::string();
    *current_ += text;
  }
  void didEndElement(const std::string& name) override {
    // An element that received no text gets no entry, so an empty Message counts as absent and the
    // description falls back to the code.
    if (current_) values_[name] = *current_;
  }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::optional<std::string> current_;
  std::map<std::string, std::string> values_;
};

std::string trimmedText(const std::string& s) {
  const char* const kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return std::string();
  // The second search cannot fail, since a character other than white space was found above. For "
  // a b\n" b is 1 and the last hit is 3, which gives the 3 characters "a b".
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

S3ErrorResult::S3ErrorResult(const std::string& action, const Data& data, int32_t httpErrorCode,
                             const std::optional<std::string>& stringToSign,
                             const std::optional<std::string>& canonicalRequest) {
  Error parseError;
  std::unique_ptr<S3XMLDocument> doc = S3XMLDocument::create(data, &parseError);
  // The answer's body reaches the description and the log as a bounded
  // excerpt only: a server may send many MiB with its error.
  const std::string bodyText = textExcerpt(data);
  if (!doc) {
    VTLogDebug("error parsing amazon result %@", bodyText);
    VTLogError("error parsing amazon error response: %@", parseError);
    std::vector<ErrorEntry> entries;
    if (httpErrorCode != 500) {
      std::string description =
          isValidUTF8(bodyText)
              ? stringWithFormat("%@: %d error '%@'", action, httpErrorCode, trimmedText(bodyText))
              : stringWithFormat("%@: %d error (missing or unreadable error details)", action,
                                 httpErrorCode);
      entries.push_back({Error::kLocalizedDescriptionKey, description});
    }
    entries.push_back({kErrorKeyHTTPStatusCode, static_cast<int64_t>(httpErrorCode)});
    entries.push_back({kErrorKeyAmazonCode, std::string("InternalError")});
    amazonError_ = Error(kS3ServiceErrorDomain, kErrorS3ServiceError, std::move(entries));
    return;
  }
  ValuesCollector collector;
  doc->walk(collector);
  const auto& values = collector.values();
  // Looks up one element and shortens its text, because a single element can be nearly as long as
  // the whole body.
  auto value = [&](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return textExcerpt(it->second);
  };
  std::string description =
      value("Message") ? stringWithFormat("%@: %@", action, *value("Message"))
                       : stringWithFormat("S3 error %ld: %@", static_cast<long>(httpErrorCode),
                                          value("Code"));
  amazonError_ = Error(kS3ServiceErrorDomain, kErrorS3ServiceError, description);
  amazonError_.setEntry(kErrorKeyHTTPStatusCode, static_cast<int64_t>(httpErrorCode));
  // The map holds the enclosing element as well, so an "Error" document whose last child has text
  // also yields "AmazonError".
  for (const auto& [name, text] : values) amazonError_.setEntry("Amazon" + name, textExcerpt(text));
  // A document without Code compares unequal here. The signed texts are attached for this code
  // alone, where they can be held against what the service computed.
  if (value("Code") == std::optional<std::string>("SignatureDoesNotMatch")) {
    if (stringToSign) amazonError_.setEntry("KivStringToSign", *stringToSign);
    if (canonicalRequest) amazonError_.setEntry("KivCanonicalRequest", *canonicalRequest);
  }
}
