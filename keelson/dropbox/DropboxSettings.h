#pragma once
// Where the Dropbox client sends its requests. Adapters made by the target
// connection use the defaults; tests and tools give other hosts.
#include <memory>
#include <string>

#include "keelson/servicerequest/ServiceRequestEnvironment.h"

struct DropboxSettings {
  // The RPC host (listing, folders, moves, deletes, account, space).
  std::string apiRootURL = "https://api.dropboxapi.com";
  // The content host (downloads and uploads).
  std::string contentRootURL = "https://content.dropboxapi.com";
  // Clock, sleeper and random source of the retry loop; null: the
  // process-wide ServiceRequestEnvironment::standard().
  std::shared_ptr<ServiceRequestEnvironment> environment;

  std::shared_ptr<ServiceRequestEnvironment> environmentOrStandard() const {
    return environment ? environment : ServiceRequestEnvironment::standard();
  }
};
