#pragma once
// Reads the answer to a multi-object delete in its initialiser and keeps
// the error code of every key whose deletion failed (DeleteResult/Error:
// Key, Code, Message; each failure also written as the error line
// "%@: %@ (%@)"). Keys reported as deleted are not recorded. The three
// texts carry over from one Error element to the next until replaced; an
// Error element that ends before any key and code were read adds nothing.
// A document that does not parse is only logged: what was gathered before
// the error stays.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelson/s3/S3XMLEventReader.h"
#include "keelson/shared/Data.h"

class S3MultiDeleteResponse : private S3XMLEventReader::Handler {
 public:
  explicit S3MultiDeleteResponse(const Data& data);

  const std::map<std::string, std::string>& errorCodesByPath() const { return errorCodesByPath_; }

 private:
  void didStartElement(const std::string& name) override;
  void foundCharacters(const std::string& text) override;
  void didEndElement(const std::string& name) override;
  bool pathIs(std::initializer_list<const char*> names) const;

  std::vector<std::string> elementNames_;
  std::optional<std::string> currentStringBuffer_;
  std::optional<std::string> errorKey_;
  std::optional<std::string> errorCode_;
  std::optional<std::string> errorMessage_;
  std::map<std::string, std::string> errorCodesByPath_;
};
