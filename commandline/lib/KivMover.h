#pragma once
// kiv_mover: installs the application bundle it runs from into
// "/Applications/Kiv.app" and writes one unframed result record to its
// parent (the application of that bundle):
//
//   Int32 process id, Boolean success, String error domain (absent on
//   success), Int32 error code (its low 32 bits; 0 on success), String
//   error description (absent on success)
//
// so a successful run writes 11 bytes. Standard input is never read.
//
// Only a verified bundle is installed: the source is copied into a private
// folder inside /Applications, given root ownership without group or other
// write bits, and its code signature checked there; only then is the
// installed bundle replaced by that copy.
//
// One thread.
#include <cstdint>
#include <memory>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class KivMover {
 public:
  static const char* errorDomain() { return "KivMoverErrorDomain"; }

  explicit KivMover(std::string sourceAppBundlePath);
  KivMover(const KivMover&) = delete;
  KivMover& operator=(const KivMover&) = delete;

  // move(), then the result record; pauses 2 seconds before returning.
  void execute();
  bool move(Error* error);

  static Data resultRecord(int32_t pid, bool success, const Error* error);

 private:
  bool installVerifiedCopy(Error* error);

  const std::string sourceAppBundlePath_;
  std::shared_ptr<BufferedInputStream> bis_;
  std::unique_ptr<BufferedOutputStream> bos_;
  const int32_t ppid_;
};
