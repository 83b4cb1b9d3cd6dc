#pragma once
// A backup of one folder that holds very many files: its one tree record is
// tens of MiB long, so the trees pack it lies in is far above the packs of
// small objects. The files are empty, so the restore's time goes to the
// folder itself.
//
// Made once per build of the test program and kept in the build folder
// (KIV_BINARY_DIR/test-fixtures/<program>/), under a lock file, so that
// the tests of every target and every process of the program share it: a
// folder target made by the fixture builder, and the source folder it was
// made from. copyToTarget() puts its files on another target through that
// target's adapter and lays out a home folder for a restore from there.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Error.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace endtoend {

struct LargeFolderBackup {
  // The files of the folder, and the bytes of each name (all differ).
  static constexpr int kFileCount = 84000;
  static constexpr size_t kNameLength = 255;

  std::string source;        // the folder backed up
  std::string targetFolder;  // the folder target that holds the backup
  fixturebuilder::Result result;
  std::string password;      // the computer's encryption password
};

// The backup with trees stored with `treeCompressionType`, made now unless
// this build of the program made it already. Nothing, with the reason in
// `failure`, when it cannot be made.
std::optional<LargeFolderBackup> largeFolderBackup(int32_t treeCompressionType, std::string* failure);

// Writes every file of the backup to the target of `endpoint` (its secret
// and pass phrase given), under a new target UUID, through the target's
// adapter in this process, and prepares `home` for a restore from there:
// the keychain file, the target file, no local cache. The result to build
// the restore's record from, or nothing with `error`.
std::optional<fixturebuilder::Result> copyToTarget(const LargeFolderBackup& backup, const std::string& endpoint,
                                                   const std::string& secret,
                                                   const std::optional<std::string>& passphrase,
                                                   const std::string& home, Error* error);

}  // namespace endtoend
