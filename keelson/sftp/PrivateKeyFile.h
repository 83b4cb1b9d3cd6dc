#pragma once
// The local private-key file of an SFTP target, looked at and read only with
// the rights of the user the process acts for.
//
// A set-user-ID retriever has given up root for its real user before it
// touches any path, so the kernel applies that user's rights here. A
// process whose effective ids still differ from its real ids never reads a
// key file: otherwise root's own keys could sign in to a server the caller
// picked. The existence test asks the kernel with the real ids (access(2)
// semantics), so it cannot see past the real user's rights either.
//
// Only absolute paths name key files: a relative secret is a password, so
// that the folder the process happens to run in cannot turn a password into
// a path.
//
// Errors: "UnixErrorDomain" with errno for a failed open or read
// ("failed to read private key file %@: %s"); "SFTPServerErrorDomain" -1
// for something that is not a regular file, a file above kMaxLength, or a
// process that does not act as its real user. Stateless; any thread.
#include <cstddef>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class PrivateKeyFile {
 public:
  PrivateKeyFile() = delete;

  // Key files are small text files; anything larger is refused unread.
  static constexpr size_t kMaxLength = 1024 * 1024;

  // True when `path` is absolute and something exists there as the real
  // user sees it.
  static bool existsForRealUser(const std::string& path);
  // The file's bytes. The caller wipes them (wipe()) when done.
  static std::optional<Data> read(const std::string& path, Error* error);
  // Overwrites the bytes with zeros in a way the compiler keeps.
  static void wipe(Data& data);
};
