#pragma once
// A temporary home folder for one test: HOME points at it while the object
// lives (the earlier value comes back afterwards), so the user defaults the
// code under test reads are the test's own.
#include <optional>
#include <string>

class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return path_; }
  // Writes "<home>/Library/Kiv/config/user_defaults.plist" with the given
  // text inside its <dict> element.
  void writeUserDefaults(const std::string& dictBody) const;
  // Shorthand for a "real" "HTTPTimeoutSeconds".
  void setHTTPTimeoutSeconds(double seconds) const;

 private:
  std::string path_;
  std::optional<std::string> oldHome_;
};
