/*
 * Reads and writes a failed-file entry as path, then message, an order both methods must share; if
 * either read fails, no partial entry is returned.
 */
#include "repo/CommitFailedFile.h"

#include "keelson/io/StringIO.h"

std::optional<CommitFailedFile> CommitFailedFile::createWithInputStream(BufferedInputStream& is, Error* error) {
  std::optional<std::string> path;
  std::optional<std::string> message;
  if (!StringIO::read(&path, is, error) || !StringIO::read(&message, is, error)) return std::nullopt;
  return CommitFailedFile(std::move(path), std::move(message));
}

void CommitFailedFile::writeTo(Data& to) const {
  StringIO::write(path_, to);
  StringIO::write(errorMessage_, to);
}
