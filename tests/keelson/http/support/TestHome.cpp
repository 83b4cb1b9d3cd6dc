/*
 * Points HOME at a fresh temporary folder while the object lives, and writes the user defaults
 * file below it.
 */
#include "keelson/http/support/TestHome.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

TestHome::TestHome() {
  char tmpl[] = "/tmp/kiv-http-home-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Copied before setenv, which may invalidate the pointer. An unset HOME leaves oldHome_ empty,
  // so the destructor unsets it again.
  if (const char* old = getenv("HOME")) oldHome_ = old;
  setenv("HOME", path_.c_str(), 1);
}

TestHome::~TestHome() {
  if (oldHome_) {
    setenv("HOME", oldHome_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ec;
  // The error_code form reports failure without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TestHome::writeUserDefaults(const std::string& dictBody) const {
  std::string dir = path_ + "/Library/Kiv/config";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/user_defaults.plist", std::ios::trunc);
  // dictBody goes in unescaped, so it must be valid plist XML.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
      << dictBody << "\n</dict>\n</plist>\n";
}

void TestHome::setHTTPTimeoutSeconds(double seconds) const {
  char value[64];
  snprintf(value, sizeof(value), "%f", seconds);
  writeUserDefaults(std::string("<key>HTTPTimeoutSeconds</key><real>") + value + "</real>");
}
