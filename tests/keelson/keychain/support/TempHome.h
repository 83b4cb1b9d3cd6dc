#pragma once
// A temporary home folder for the life of a test: HOME points at it, and it
// is removed with everything in it afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class TempHome {
 public:
  TempHome() {
    const char* old = getenv("HOME");
    if (old) savedHome_ = old;
    char tmpl[] = "/tmp/keychain_home.XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
    setenv("HOME", path_.c_str(), 1);
    std::filesystem::create_directories(configPath());
  }
  ~TempHome() {
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string configPath() const { return path_ + "/Library/Kiv/config"; }
  std::string keychainPath() const { return configPath() + "/keychain.json"; }

  // Writes the keychain file with the given mode (exactly, whatever the
  // process's file-creation mask).
  void writeKeychain(const std::string& text, mode_t mode = 0600) const {
    writeFile(keychainPath(), text, mode);
  }
  static void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {}
    fchmod(fd, mode);
    close(fd);
  }

 private:
  std::string path_;
  std::optional<std::string> savedHome_;
};
