/*
 * Collects a multipart body in body_, one whole part per addPart. finish adds the closing line to
 * a copy, so it can be called again or followed by further parts.
 */
#include "keelson/servicerequest/MultipartBody.h"

#include "keelson/shared/StringExtra.h"

MultipartBody::MultipartBody(std::string boundary, LineEnd lineEnd)
    : boundary_(std::move(boundary)), eol_(lineEnd == LineEnd::kCRLF ? "\r\n" : "\n") {}

std::string MultipartBody::newBoundary() { return stringWithRandomUUID(); }

void MultipartBody::append(const std::string& text) { body_.insert(body_.end(), text.begin(), text.end()); }

void MultipartBody::addPart(const std::vector<std::string>& headerLines, const Data& bytes) {
  append("--" + boundary_ + eol_);
  for (const std::string& line : headerLines) append(line + eol_);
  // The empty line ends the headers and is needed even when there are none; without it the content
  // would be read as header lines.
  append(eol_);
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  // This line end belongs to the boundary that follows, not to the part's content.
  append(eol_);
}

void MultipartBody::addPart(const std::vector<std::string>& headerLines, const std::string& text) {
  addPart(headerLines, Data(text.begin(), text.end()));
}

Data MultipartBody::finish() const {
  Data out = body_;
  const std::string closing = "--" + boundary_ + "--" + eol_;
  out.insert(out.end(), closing.begin(), closing.end());
  return out;
}
