// What the updater checks of an update before it unpacks or installs it:
// the version rule, and the archive's directory, sizes and links, on
// archives written here byte by byte so that each fault is exactly the one
// named.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <optional>

#include <gtest/gtest.h>

#include "commandline/lib/KivUpdate.h"
#include "commandline/lib/ZipArchive.h"
#include "commandline/support/Fixtures.h"

using namespace fixtures;

namespace {

TEST(KivUpdateVersion, ComponentsAreBoundedRunsOfDigits) {
  struct Case {
    const char* theirs;
    std::optional<std::string> mine;
    bool newer;
  } cases[] = {
      {"5.10", "5.9", true},
      {"5.10.1", "5.10", true},
      {"5.10", "5.10.1", false},
      {"5.10", "5.10", false},
      {"1.2.3", "1.10", false},
      {"1.10", "1.2.3", true},
      {"1", std::nullopt, true},  // nothing installed
      {"999999999", "1", true},   // nine digits still count
      // Anything that is not a dotted list of bounded numbers is not newer.
      {"1.2a", "1.2", false},
      {"1.3a", "1.2", false},
      {"", "1.0", false},
      {"", std::nullopt, false},
      {"99999999999999999999", "1", false},
      {"1234567890", "1", false},
      {"-1", "0", false},
      {"+2", "1", false},
      {"1..2", "1", false},
      {"2.", "1", false},
      {".2", "1", false},
      {" 1", "0", false},
      {"2 ", "1", false},
      {"0x10", "9", false},
      // An installed version of another form decides nothing either.
      {"6", "5.9b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theirs) + " against " + c.mine.value_or("(none)"));
    EXPECT_EQ(KivUpdate::isNewerVersion(c.theirs, c.mine), c.newer);
  }
}

// One entry of a hand-made archive.
struct Entry {
  Entry(std::string n, std::string d = "", uint16_t h = 3, uint32_t m = 0100644, bool z = false,
        std::optional<uint32_t> declared = std::nullopt)
      : name(std::move(n)), data(std::move(d)), host(h), mode(m), deflate(z), declaredSize(declared) {}
  std::string name;
  std::string data;
  uint16_t host;     // made-by host (3: Unix)
  uint32_t mode;     // Unix mode in the upper attribute bits
  bool deflate;
  std::optional<uint32_t> declaredSize;  // instead of the data's size
};

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A zip archive of the entries; `gap` bytes lie between the central
// directory and its end record.
Data zipOf(const std::vector<Entry>& entries, size_t gap = 0) {
  std::string out, directory;
  for (const Entry& e : entries) {
    std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                               static_cast<uInt>(e.data.size())));
    uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.deflate ? 8 : 0);
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(stored.size()));
    put32(out, size);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name + stored;
    put32(directory, 0x02014b50);
    put16(directory, static_cast<uint16_t>((e.host << 8) | 30));
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, e.deflate ? 8 : 0);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<uint32_t>(stored.size()));
    put32(directory, size);
    put16(directory, static_cast<uint16_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, e.mode << 16);
    put32(directory, offset);
    directory += e.name;
  }
  uint32_t directoryAt = static_cast<uint32_t>(out.size());
  out += directory + std::string(gap, 'P');
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directoryAt);
  put16(out, 0);
  return Data(out.begin(), out.end());
}

std::vector<Entry> smallBundle() {
  return {{"Kiv.app/", "", 3, 040755},
          {"Kiv.app/Contents/", "", 3, 040755},
          {"Kiv.app/Contents/Info.plist", "<plist/>\n"},
          {"Kiv.app/Contents/Resources/", "", 3, 040755},
          {"Kiv.app/Contents/Resources/data", std::string(5000, 'k'), 3, 0100644, true}};
}

// The first failure of reading, checking the entries and checking the
// sizes (with at most `maxTotal` bytes), or "" when all pass.
std::string problemOf(const Data& archive, uint64_t maxTotal = 1 << 20, uint64_t* total = nullptr) {
  Error error;
  std::optional<std::vector<ZipEntry>> entries = ZipArchive::readEntries(archive, &error);
  if (!entries) return error.description();
  if (!ZipArchive::checkBundleEntries(*entries, "Kiv.app", &error)) return error.description();
  if (!ZipArchive::checkUnpackedSize(archive, *entries, maxTotal, total, &error)) return error.description();
  return "";
}

TEST(UpdateArchive, AWellFormedArchivePassesWithItsUnpackedSize) {
  uint64_t total = 0;
  EXPECT_EQ(problemOf(zipOf(smallBundle()), 1 << 20, &total), "");
  EXPECT_EQ(total, 9u + 5000u);
}

TEST(UpdateArchive, BytesBeforeTheEndRecordAreRefused) {
  for (size_t gap : {1u, 22u, 4096u}) {
    SCOPED_TRACE(gap);
    EXPECT_NE(problemOf(zipOf(smallBundle(), gap)).find("bytes lie between the central directory and its end record"),
              std::string::npos);
  }
}

TEST(UpdateArchive, SizesAreSummedAndMustMatchTheData) {
  struct Case {
    const char* what;
    Entry extra;
    uint64_t maxTotal;
    const char* expected;
  } cases[] = {
      {"declared sizes beyond the bound",
       {"Kiv.app/Contents/Resources/huge", std::string(100, 0), 3, 0100644, true, 3u << 30}, 1ull << 31,
       "unpacks to more than 2147483648 bytes"},
      {"a sum beyond the bound", {"Kiv.app/Contents/Resources/more", std::string(2000, 'm')}, 6000,
       "unpacks to more than 6000 bytes"},
      {"inflates to more than declared",
       {"Kiv.app/Contents/Resources/bomb", std::string(1 << 20, 0), 3, 0100644, true, 1000}, 1ull << 31,
       "does not inflate to its declared size"},
      {"inflates to less than declared",
       {"Kiv.app/Contents/Resources/short", std::string(1000, 's'), 3, 0100644, true, 2000}, 1ull << 31,
       "does not inflate to its declared size"},
      {"stored with another size", {"Kiv.app/Contents/Resources/stored", "abc", 3, 0100644, false, 4}, 1ull << 31,
       "does not hold its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = smallBundle();
    entries.push_back(c.extra);
    std::string problem = problemOf(zipOf(entries), c.maxTotal);
    EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
  }
}

TEST(UpdateArchive, LinksOfEveryMadeByHostAreChecked) {
  // 0 FAT, 3 Unix, 5 Atari, 16 BeOS, 19 OS X, 30 AtheOS: whatever the
  // host, a link mode makes the entry a link whose target must stay inside.
  for (uint16_t host : {0, 3, 5, 16, 19, 30}) {
    SCOPED_TRACE(host);
    std::vector<Entry> out = smallBundle();
    out.push_back({"Kiv.app/Contents/escape", "/etc", host, 0120777});
    EXPECT_NE(problemOf(zipOf(out)).find("leads out of the bundle"), std::string::npos);
    std::vector<Entry> up = smallBundle();
    up.push_back({"Kiv.app/Contents/up", "../../..", host, 0120777, true});
    EXPECT_NE(problemOf(zipOf(up)).find("leads out of the bundle"), std::string::npos);
    std::vector<Entry> inside = smallBundle();
    inside.push_back({"Kiv.app/Contents/current", "Resources", host, 0120777});
    EXPECT_EQ(problemOf(zipOf(inside)), "");
  }
  // A set-id bit is refused from any host too.
  std::vector<Entry> setuid = smallBundle();
  setuid.push_back({"Kiv.app/Contents/Resources/tool", "x", 0, 0104755});
  EXPECT_NE(problemOf(zipOf(setuid)).find("set-user-ID"), std::string::npos);
}

TEST(UpdateArchive, UnpackedLinksMustStayInTheBundle) {
  char folderTemplate[] = "/tmp/kiv-unpacked.XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string bundle = std::string(folderTemplate) + "/Kiv.app";
  struct Case {
    const char* link;
    const char* target;
    bool stays;
  } cases[] = {
      {"Contents/current", "Resources", true},
      {"Contents/Resources/back", "../Info.plist", true},
      {"Contents/absolute", "/etc", false},
      {"Contents/up", "../..", false},
      {"Contents/Resources/deep", "../../../../tmp", false},
      {"Contents/through", "current/../../..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    removeTree(bundle);
    ASSERT_TRUE(makeFolders(bundle + "/Contents/Resources"));
    ASSERT_TRUE(writeFile(bundle + "/Contents/Info.plist", "<plist/>\n"));
    // Every case has the inside link "current" beside its own.
    ASSERT_EQ(symlink("Resources", (bundle + "/Contents/current").c_str()), 0);
    if (std::string(c.link) != "Contents/current") {
      ASSERT_EQ(symlink(c.target, (bundle + "/" + c.link).c_str()), 0);
    }
    Error error;
    EXPECT_EQ(ZipArchive::checkUnpackedLinks(bundle, &error), c.stays) << error.description();
    if (!c.stays) {
      EXPECT_NE(error.description().find("leads out of the bundle"), std::string::npos);
    }
  }
  // The bundle itself must be a folder, not a link to one.
  removeTree(bundle);
  ASSERT_TRUE(makeFolders(std::string(folderTemplate) + "/real"));
  ASSERT_EQ(symlink("real", bundle.c_str()), 0);
  Error error;
  EXPECT_FALSE(ZipArchive::checkUnpackedLinks(bundle, &error));
  removeTree(folderTemplate);
}

}  // namespace
