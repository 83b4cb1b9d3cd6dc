/*
 * Answers questions about hooks from one map for the whole process, guarded by a mutex. value
 * fills the map from the file at the first question, unless replaceInThisProcess has set it
 * before. readFile touches no shared state and turns each failure into an empty map.
 */
#include "commandline/lib/TestHooks.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "commandline/lib/RootOnlyFile.h"
#include "keelson/shared/Log.h"

namespace {

std::mutex hooksLock;
// No value means not read yet; an empty map means read without finding a hook, and stops further
// reads.
std::optional<std::map<std::string, std::string>> processHooks;

}  // namespace

std::optional<std::string> TestHooks::value(const char* name) {
  std::lock_guard<std::mutex> hold(hooksLock);
  if (!processHooks) processHooks = readFile(kPath);
  auto it = processHooks->find(name);
  if (it == processHooks->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void TestHooks::replaceInThisProcess(std::map<std::string, std::string> hooks) {
  std::lock_guard<std::mutex> hold(hooksLock);
  processHooks = std::move(hooks);
}

std::map<std::string, std::string> TestHooks::readFile(const std::string& path) {
  std::map<std::string, std::string> hooks;
  bool missing = false;
  Error error;
  std::optional<std::string> text = RootOnlyFile::read(path, kMaxFileSize, "ignoring the test hooks in", &missing,
                                                       &error);
  if (!text) {
    // No file: no hooks.
    if (!missing) VTLogWarn("%@", error.description());
    return hooks;
  }
  // With exceptions off, text that is not JSON gives a discarded value, which fails the is_object
  // test below.
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) {
    VTLogWarn("ignoring the test hooks in %@: it is not a JSON object", path);
    return hooks;
  }
  for (const char* name : {kUpdateEndpoint, kCodeSigningPublicKeyFile, kCAFile, kConnectTo, kToolTimeLimitSeconds,
                           kInstallLockWaitSeconds}) {
    auto it = json.find(name);
    if (it != json.end() && it->is_string()) hooks[name] = it->get<std::string>();
  }
  if (!hooks.empty()) VTLogInfo("test hooks from %@ in use", path);
  return hooks;
}
