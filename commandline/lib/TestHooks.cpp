#include "commandline/lib/TestHooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <cstring>
#include <nlohmann/json.hpp>

#include "keelson/shared/HelperPermissions.h"
#include "keelson/shared/Log.h"

namespace {

std::mutex hooksLock;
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
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return hooks;  // no file: no hooks
  Error chainError;
  if (!HelperPermissions::checkFolderChain(path, "ignoring the test hooks in", &chainError)) {
    VTLogWarn("%@", chainError.description());
    return hooks;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    VTLogWarn("ignoring the test hooks in %@: %s", path, strerror(errno));
    return hooks;
  }
  std::string text;
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refusal = "it is not a regular file";
  else if (st.st_uid != 0) refusal = "it is not owned by root";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) refusal = "it is writable by group or others";
  else if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) refusal = "it is too large";
  if (!refusal) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refusal = "it cannot be read";
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxFileSize) {
        refusal = "it is too large";
        break;
      }
    }
  }
  close(fd);
  if (refusal) {
    VTLogWarn("ignoring the test hooks in %@: %s", path, refusal);
    return hooks;
  }
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) {
    VTLogWarn("ignoring the test hooks in %@: it is not a JSON object", path);
    return hooks;
  }
  for (const char* name : {kUpdateEndpoint, kCodeSigningPublicKeyFile, kCAFile, kConnectTo}) {
    auto it = json.find(name);
    if (it != json.end() && it->is_string()) hooks[name] = it->get<std::string>();
  }
  if (!hooks.empty()) VTLogInfo("test hooks from %@ in use", path);
  return hooks;
}
