#include "keelson/plist/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// HOME points at a fresh folder for each test.
class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-defaults-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
    if (const char* old = getenv("HOME")) oldHome_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(home_ + "/Library/Kiv/config");
    std::ofstream(home_ + "/Library/Kiv/config/user_defaults.plist", std::ios::trunc) << text;
  }
  static std::string plist(const std::string& dictBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           dictBody + "</dict></plist>";
  }
  std::string home_;
  std::string oldHome_;
};

TEST_F(UserDefaultsTest, MissingFileMeansUnset) {
  EXPECT_EQ(UserDefaults::userDefaultsPath(), home_ + "/Library/Kiv/config/user_defaults.plist");
  EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds"));
  EXPECT_EQ(UserDefaults::doubleForKey("HTTPTimeoutSeconds"), 0);
}

TEST_F(UserDefaultsTest, NumbersOfEveryKind) {
  write(plist("<key>real</key><real>2.5</real>"
              "<key>int</key><integer>5</integer>"
              "<key>text</key><string> 7.25 </string>"
              "<key>word</key><string>soon</string>"
              "<key>yes</key><true/>"
              "<key>no</key><false/>"
              "<key>nested</key><dict><key>real</key><real>9</real></dict>"
              "<key>HTTPTimeoutSeconds</key><real>0</real>"));
  EXPECT_EQ(UserDefaults::numberForKey("real"), 2.5);
  EXPECT_EQ(UserDefaults::numberForKey("int"), 5);
  EXPECT_EQ(UserDefaults::numberForKey("text"), 7.25);
  EXPECT_FALSE(UserDefaults::numberForKey("word"));
  EXPECT_EQ(UserDefaults::numberForKey("yes"), 1);
  EXPECT_EQ(UserDefaults::numberForKey("no"), 0);
  EXPECT_FALSE(UserDefaults::numberForKey("nested"));
  EXPECT_FALSE(UserDefaults::numberForKey("absent"));
  EXPECT_EQ(UserDefaults::numberForKey("HTTPTimeoutSeconds"), 0);
}

TEST_F(UserDefaultsTest, ReadAnewAtEveryLookup) {
  write(plist("<key>HTTPTimeoutSeconds</key><real>5</real>"));
  EXPECT_EQ(UserDefaults::doubleForKey("HTTPTimeoutSeconds"), 5);
  write(plist("<key>HTTPTimeoutSeconds</key><integer>30</integer>"));
  EXPECT_EQ(UserDefaults::doubleForKey("HTTPTimeoutSeconds"), 30);
}

TEST_F(UserDefaultsTest, DamagedOrForeignFilesMeanUnset) {
  for (const std::string& text :
       {std::string("<plist><dict><key>HTTPTimeoutSeconds</key><real>5"),
        std::string("<plist version=\"1.0\"><array><real>5</real></array></plist>"),
        std::string("<other><dict><key>HTTPTimeoutSeconds</key><real>5</real></dict></other>"),
        std::string("")}) {
    write(text);
    EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds")) << text;
  }
  // A folder where the file should be.
  std::filesystem::remove(home_ + "/Library/Kiv/config/user_defaults.plist");
  std::filesystem::create_directories(home_ + "/Library/Kiv/config/user_defaults.plist");
  EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds"));
}

// A link, a FIFO with no writer and a huge sparse file at the path are
// each refused at once: no target read, no blocking, no gigabyte read.
TEST_F(UserDefaultsTest, OnlyARegularFileOfAFewBytesIsRead) {
  const std::string config = home_ + "/Library/Kiv/config";
  const std::string path = config + "/user_defaults.plist";
  std::filesystem::create_directories(config);
  const std::string target = home_ + "/target.plist";
  std::ofstream(target) << plist("<key>HTTPTimeoutSeconds</key><real>5</real>");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds"));
  ASSERT_EQ(unlink(path.c_str()), 0);

  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds"));
  ASSERT_EQ(unlink(path.c_str()), 0);

  std::ofstream(path) << plist("<key>HTTPTimeoutSeconds</key><real>5</real>");
  EXPECT_EQ(UserDefaults::numberForKey("HTTPTimeoutSeconds"), 5);
  ASSERT_EQ(truncate(path.c_str(), 1ll << 30), 0);
  EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds"));
}

TEST_F(UserDefaultsTest, ExternalEntitiesAreNotRead) {
  std::ofstream(home_ + "/five.txt") << "5";
  write("<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE plist [<!ENTITY five SYSTEM \"file://" + home_ + "/five.txt\">]>\n"
        "<plist version=\"1.0\"><dict>"
        "<key>HTTPTimeoutSeconds</key><real>&five;</real></dict></plist>");
  EXPECT_FALSE(UserDefaults::numberForKey("HTTPTimeoutSeconds"));
}

}  // namespace
