#pragma once
// The table of storage adapters by target type: which function makes the
// ItemFS for a target of each type. TargetConnection asks it when a thread
// first needs its remote file system.
//
// The table is a plain switch in ItemFSRegistry.cpp, not something filled
// by static initialisers (which a static library may drop): an adapter
// folder joins it by naming its factory in that switch. Every target type
// (TargetType) has its adapter; a number that is no target type has none,
// and a connection to such a target fails with "unknown target type %d".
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

  // The factory for the type; null when the number is no target type.
  static Factory factoryForTargetType(int32_t targetType);
};
