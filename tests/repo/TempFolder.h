/*
 * Makes a uniquely named folder under /tmp on construction and deletes it recursively on
 * destruction; static helpers write and read whole files as bytes.
 */
#pragma once
// A temporary folder for the life of a test, removed with everything in it
// afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "keelson/shared/Data.h"

class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "reporead") {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards; on
    // failure path_ stays empty.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  static void writeFile(const std::string& path, const Data& bytes) {
    // An ofstream does not create missing parent folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, Data(text.begin(), text.end()));
  }
  static Data readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};
