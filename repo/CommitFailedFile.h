#pragma once
// One file that failed during a backup run, as listed in its commit record:
// two Strings, the path and the error message (either may be absent in a
// stored record). Immutable value.
#include <optional>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Data.h"

class CommitFailedFile {
 public:
  CommitFailedFile(std::optional<std::string> path, std::optional<std::string> errorMessage)
      : path_(std::move(path)), errorMessage_(std::move(errorMessage)) {}
  // Reads the two Strings; nothing with the stream's error on a failed read.
  static std::optional<CommitFailedFile> createWithInputStream(BufferedInputStream& is, Error* error);
  // Appends the two Strings.
  void writeTo(Data& to) const;

  const std::optional<std::string>& path() const { return path_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }

  bool isEqualToCommitFailedFile(const CommitFailedFile& other) const {
    return path_ == other.path_ && errorMessage_ == other.errorMessage_;
  }
  bool operator==(const CommitFailedFile& other) const { return isEqualToCommitFailedFile(other); }

 private:
  std::optional<std::string> path_;
  std::optional<std::string> errorMessage_;
};
