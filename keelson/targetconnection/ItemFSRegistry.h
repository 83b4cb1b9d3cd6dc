#pragma once
// The table of storage adapters by target type: which function makes the
// ItemFS for a target of each type. TargetConnection asks it when a thread
// first needs its remote file system.
//
// The table is a plain switch in ItemFSRegistry.cpp, not something filled
// by static initialisers (which a static library may drop): an adapter
// folder joins it by naming its factory in that switch. Types whose adapter
// is not part of the build yet have an empty entry, and a connection to such
// a target fails with an error naming the type.
//
// Stateless; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/itemfs/ItemFS.h"
#include "keelson/shared/Error.h"

class Target;

class ItemFSRegistry {
 public:
  ItemFSRegistry() = delete;

  // What a factory gets: the target, its secret from the keychain, and for
  // the Google Cloud Storage types (4, 10, 11) the project number taken from
  // the endpoint's path. All outlive the call only.
  struct Parameters {
    const Target& target;
    const std::string& secret;
    const std::optional<std::string>& projectNumber;
  };
  // Makes the adapter, or null with the error.
  using Factory = std::unique_ptr<ItemFS> (*)(const Parameters& parameters, Error* error);

  // Whether the type is one of the target types (TargetType).
  static bool isKnownTargetType(int32_t targetType);
  // The factory for the type; null when the type is unknown or its adapter
  // is not part of this build.
  static Factory factoryForTargetType(int32_t targetType);
  // A short name of the storage of a known type ("local folder", "SFTP",
  // ...), for error texts; "unknown" otherwise.
  static std::string nameOfTargetType(int32_t targetType);
};
