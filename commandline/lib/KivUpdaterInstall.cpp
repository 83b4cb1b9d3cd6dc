#include "commandline/lib/HelperPermissions.h"
#include "commandline/lib/InstalledPaths.h"
#include "commandline/lib/KivUpdater.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"

bool KivUpdater::update(Error* error) {
  setError(error, Error(errorDomain(), -1, "installupdate is not available"));
  return false;
}

bool KivUpdater::setStickyBits(Error* error) {
  std::string configPath = UserLibrary::kivUserLibraryPath() + "/config/app_config.plist";
  std::shared_ptr<DictNode> config = DictNode::dictNodeWithContentsOfXMLFile(configPath, error);
  if (!config) return false;
  auto flag = [&](const char* key) {
    if (!config->containsKey(key)) return false;
    std::shared_ptr<BooleanNode> node = config->booleanNodeForKey(key);
    return node && node->booleanValue();
  };
  struct Helper {
    const char* path;
    bool wanted;
  } helpers[] = {
      {InstalledPaths::kCommitter, flag("runAsRoot")},
      {InstalledPaths::kUpdater, flag("autoUpdate")},
      {InstalledPaths::kRetriever, true},
      {InstalledPaths::kGlacierRestorer, true},
      {InstalledPaths::kS3GlacierRestorer, true},
  };
  for (const Helper& helper : helpers) {
    if (!helper.wanted) continue;
    Error helperError;
    if (!HelperPermissions::setStickyBitAndRootOwnershipOnExe(helper.path, &helperError)) {
      VTLogError("failed to set sticky bit and root ownership on %@: %@", helper.path,
                 helperError.description());
    }
  }
  return true;
}
