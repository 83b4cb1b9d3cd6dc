/*
 * Collects failures from a delete answer while a streaming XML reader runs: start events push
 * element names, end events compare the whole stack, so a Key outside DeleteResult/Error is passed
 * over.
 */
#include "keelson/s3/S3MultiDeleteResponse.h"

#include "keelson/shared/Log.h"

S3MultiDeleteResponse::S3MultiDeleteResponse(const Data& data) {
  Error e;
  // The callbacks run on this object before its constructor returns; the members they use are
  // already initialised by then.
  if (!S3XMLEventReader::read(data, *this, &e)) VTLogError("error parsing amazon response: %@", e);
}

bool S3MultiDeleteResponse::pathIs(std::initializer_list<const char*> names) const {
  if (names.size() != elementNames_.size()) return false;
  size_t i = 0;
  for (const char* name : names) {
    if (elementNames_[i++] != name) return false;
  }
  return true;
}

void S3MultiDeleteResponse::didStartElement(const std::string& name) {
  elementNames_.push_back(name);
  currentStringBuffer_.reset();
}

void S3MultiDeleteResponse::foundCharacters(const std::string& text) {
  // Text is appended, since a parser may deliver one text in several pieces.
  if (!currentStringBuffer_) currentStringBuffer_.emplace();
  *currentStringBuffer_ += text;
}

void S3MultiDeleteResponse::didEndElement(const std::string&) {
  if (pathIs({"DeleteResult", "Error", "Key"})) {
    errorKey_ = currentStringBuffer_.value_or("");
  } else if (pathIs({"DeleteResult", "Error", "Code"})) {
    errorCode_ = currentStringBuffer_.value_or("");
  } else if (pathIs({"DeleteResult", "Error", "Message"})) {
    errorMessage_ = currentStringBuffer_.value_or("");
  } else if (pathIs({"DeleteResult", "Error"})) {
    if (errorKey_ && errorCode_) {
      VTLogError("%@: %@ (%@)", *errorKey_, *errorCode_, errorMessage_);
      errorCodesByPath_[*errorKey_] = *errorCode_;
    }
  }
  // Popped last, because the comparisons above need the closing name still on the stack.
  if (!elementNames_.empty()) elementNames_.pop_back();
  currentStringBuffer_.reset();
}
