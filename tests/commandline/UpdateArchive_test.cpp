// What the updater checks of an update before it unpacks or installs it:
// the version rule, and the archive's directory, sizes and links, on
// archives written here byte by byte so that each fault is exactly the one
// named.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "commandline/lib/BundleManifest.h"
#include "commandline/lib/KivUpdate.h"
#include "commandline/lib/Task.h"
#include "commandline/lib/ZipArchive.h"
#include "commandline/support/Fixtures.h"

using namespace fixtures;

namespace {

// Components compare as numbers, not as text: 1.2.3 is not newer than 1.10 because 2 is less than
// 10, and 5.10 is newer than 5.9. A component may have nine digits but not ten. A malformed
// version on either side gives false, so the empty string is not newer even when nothing is
// installed.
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
  // The defaults describe a stored regular file of mode 0644 made on Unix, and the constructor
  // lets a test write an entry as a short brace list. The fields it does not take (flags,
  // descriptor, crc, gapAfter) are set on the object afterwards.
  Entry(std::string n, std::string d = "", uint16_t h = 3, uint32_t m = 0100644, bool z = false,
        std::optional<uint32_t> declared = std::nullopt)
      : name(std::move(n)), data(std::move(d)), host(h), mode(m), deflate(z), declaredSize(declared) {}
  std::string name;
  std::string data;
  uint16_t host;     // made-by host (3: Unix)
  uint32_t mode;     // Unix mode in the upper attribute bits
  bool deflate;
  // Only what the headers claim changes; the bytes written stay those of `data`, so a test can
  // make the two disagree.
  std::optional<uint32_t> declaredSize;  // instead of the data's size
  uint16_t flags = 0;                    // in both headers
  bool descriptor = false;               // CRC and sizes in a data descriptor, 0 in the local header
  std::optional<uint32_t> crc;           // instead of the data's CRC
  size_t gapAfter = 0;                   // bytes of zeros after the entry
};

// Zip fields are little-endian, so the low byte goes first: 0x0403 is written as 03 04.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
// The low half goes first to keep the whole value little-endian: 0x04034b50 comes out as 50 4b 03
// 04, which is "PK\3\4".
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib write a bare deflate stream without its own header and
  // checksum, which is the form zip method 8 holds.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from deflateBound so that the single Z_FINISH call below can complete; the
  // unused tail is cut off afterwards by what avail_out still counts.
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

// A zip archive of the entries; `leading` bytes come first, `gap` bytes lie
// between the central directory and its end record, whose comment is
// `comment`.
Data zipOf(const std::vector<Entry>& entries, size_t gap = 0, const std::string& comment = "",
           const std::string& leading = "") {
  // Two strings grow side by side: `out` takes the local headers and data, `directory` the
  // matching central headers. The directory is appended only after the loop, when its offset is
  // known.
  std::string out = leading, directory;
  for (const Entry& e : entries) {
    std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    // The CRC covers the data before compression, so it is taken from e.data and not from
    // `stored`.
    uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
    // Taken before the local header is written, so it is where this entry starts, with any leading
    // bytes and earlier gaps counted in. The central header therefore points at the right place
    // even in an archive with gaps.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Bit 3 (value 8) announces a data descriptor. It goes into both headers, while only the local
    // header has its CRC and sizes zeroed; the central one keeps the real values.
    uint16_t flags = static_cast<uint16_t>(e.flags | (e.descriptor ? 8 : 0));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, e.deflate ? 8 : 0);
    put32(out, 0);
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.descriptor ? 0 : static_cast<uint32_t>(stored.size()));
    put32(out, e.descriptor ? 0 : size);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name + stored;
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<uint32_t>(stored.size()));
      put32(out, size);
    }
    // The gap follows the descriptor, if there is one, so it belongs to no entry: neither the
    // sizes nor the descriptor account for it.
    out += std::string(e.gapAfter, '\0');
    put32(directory, 0x02014b50);
    // The high byte is the made-by host, the low byte the zip version, 30 for 3.0. With host 3 the
    // field is 0x031e.
    put16(directory, static_cast<uint16_t>((e.host << 8) | 30));
    put16(directory, 20);
    put16(directory, flags);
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
    // The Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81a4, so
    // the field becomes 0x81a40000.
    put32(directory, e.mode << 16);
    put32(directory, offset);
    directory += e.name;
  }
  // Offset and size describe the directory without the gap, so with a gap of 22 bytes the
  // directory ends 22 bytes before the end record instead of touching it.
  uint32_t directoryAt = static_cast<uint32_t>(out.size());
  out += directory + std::string(gap, 'P');
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The format has two counts, the entries on this disk and those in all; in a single-file archive
  // they are equal.
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directoryAt);
  put16(out, static_cast<uint16_t>(comment.size()));
  out += comment;
  return Data(out.begin(), out.end());
}

// The offset of the first header with `signature` ("PK\3\4" local, "PK\1\2"
// central) that names `name`.
size_t headerOf(const Data& archive, uint32_t signature, const std::string& name) {
  const bool local = signature == 0x04034b50;
  // The bound leaves room for the 46 fixed bytes of a central header, which also covers the 30 of
  // a local one, so the signature and the name length are read within the archive.
  for (size_t at = 0; at + 46 <= archive.size(); ++at) {
    uint32_t s = archive[at] | (archive[at + 1] << 8) | (archive[at + 2] << 16) | (uint32_t(archive[at + 3]) << 24);
    if (s != signature) continue;
    size_t nameAt = at + (local ? 30 : 46);
    size_t length = archive[at + (local ? 26 : 28)] | (archive[at + (local ? 27 : 29)] << 8);
    // Both the length and the bytes of the name must match. This skips the headers of other
    // entries and of longer names that merely begin with `name`.
    if (length == name.size() && std::equal(name.begin(), name.end(), archive.begin() + nameAt)) return at;
  }
  // This marks the test as failed but lets it run on, and the 0 returned is also the offset of a
  // real header in an archive without leading bytes. The value means nothing once the failure is
  // recorded.
  ADD_FAILURE() << "no header for " << name;
  return 0;
}

// Overwrites two bytes in place. The archive keeps its length, so offsets found before the change
// still hold after it.
void set16(Data& d, size_t at, uint16_t v) {
  d[at] = v & 0xff;
  d[at + 1] = v >> 8;
}
void set32(Data& d, size_t at, uint32_t v) {
  set16(d, at, v & 0xffff);
  set16(d, at + 2, v >> 16);
}

// Tests rely on the order and the sizes: index 2 is the stored Info.plist of 9 bytes, index 4 the
// deflated data file of 5000, and together they unpack to 5009. The archive tests start from this
// bundle and change one thing, so a failure comes from that change.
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
  // The checks run in a fixed order and the first failure is returned, so an archive with a fault
  // that an earlier check reports never reaches the later ones. A test must expect the message of
  // the earliest check that its archive fails.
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
  // The three folders add nothing; the plist gives 9 bytes and the deflated file counts with its
  // unpacked 5000.
  EXPECT_EQ(total, 9u + 5000u);
}

TEST(UpdateArchive, BytesBeforeTheEndRecordAreRefused) {
  // The gaps are a single byte, the length of an end record without a comment, and a larger run.
  for (size_t gap : {1u, 22u, 4096u}) {
    SCOPED_TRACE(gap);
    EXPECT_NE(problemOf(zipOf(smallBundle(), gap)).find("bytes lie between the central directory and its end record"),
              std::string::npos);
  }
}

// Each case adds one entry to the small bundle. The first declares 3 << 30 bytes, 3221225472,
// against a bound of 2147483648. The second sums to 5009 + 2000 = 7009 against 6000. The other
// three keep the bound at 2 GiB, far above their sizes, so that only the mismatch between declared
// and real size can fail them.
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
    // The target of a link is the entry's data. Here it is absolute, so it leaves the bundle
    // wherever the link lies.
    out.push_back({"Kiv.app/Contents/escape", "/etc", host, 0120777});
    EXPECT_NE(problemOf(zipOf(out)).find("leads out of the bundle"), std::string::npos);
    std::vector<Entry> up = smallBundle();
    // From Kiv.app/Contents, the first step up reaches Kiv.app, the second the folder around it,
    // which is already outside. This entry is deflated, so the check has to inflate the target
    // before judging it.
    up.push_back({"Kiv.app/Contents/up", "../../..", host, 0120777, true});
    EXPECT_NE(problemOf(zipOf(up)).find("leads out of the bundle"), std::string::npos);
    std::vector<Entry> inside = smallBundle();
    inside.push_back({"Kiv.app/Contents/current", "Resources", host, 0120777});
    EXPECT_EQ(problemOf(zipOf(inside)), "");
  }
  // A set-id bit is refused from any host too.
  std::vector<Entry> setuid = smallBundle();
  // Mode 0104755 is a regular file with the set-user-ID bit 04000, and host 0 is FAT, so the mode
  // bits must be judged without regard to the host.
  setuid.push_back({"Kiv.app/Contents/Resources/tool", "x", 0, 0104755});
  EXPECT_NE(problemOf(zipOf(setuid)).find("set-user-ID"), std::string::npos);
}

TEST(UpdateArchive, UnpackedLinksMustStayInTheBundle) {
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // real path.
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
    // Each case starts from a fresh tree. Without this the links of the case before would remain,
    // and making "current" again would fail because it exists.
    removeTree(bundle);
    ASSERT_TRUE(makeFolders(bundle + "/Contents/Resources"));
    ASSERT_TRUE(writeFile(bundle + "/Contents/Info.plist", "<plist/>\n"));
    // Every case has the inside link "current" beside its own.
    ASSERT_EQ(symlink("Resources", (bundle + "/Contents/current").c_str()), 0);
    // The first case is the shared link itself, which was just made; creating it twice would fail.
    if (std::string(c.link) != "Contents/current") {
      ASSERT_EQ(symlink(c.target, (bundle + "/" + c.link).c_str()), 0);
    }
    Error error;
    // In the case "through", `current` leads to Contents/Resources, and the three steps up from
    // there pass Contents and Kiv.app and end in the folder around the bundle.
    EXPECT_EQ(ZipArchive::checkUnpackedLinks(bundle, &error), c.stays) << error.description();
    if (!c.stays) {
      EXPECT_NE(error.description().find("leads out of the bundle"), std::string::npos);
    }
  }
  // The bundle itself must be a folder, not a link to one.
  removeTree(bundle);
  ASSERT_TRUE(makeFolders(std::string(folderTemplate) + "/real"));
  // A relative target is resolved from the folder that holds the link, so this leads to the `real`
  // folder beside it. The path exists and is a folder when followed, yet it must be refused.
  ASSERT_EQ(symlink("real", bundle.c_str()), 0);
  Error error;
  EXPECT_FALSE(ZipArchive::checkUnpackedLinks(bundle, &error));
  removeTree(folderTemplate);
}

TEST(UpdateArchive, AnArchiveThatCouldBeReadAnotherWayIsRefused) {
  const std::string plist = "Kiv.app/Contents/Info.plist";
  const std::string data = "Kiv.app/Contents/Resources/data";
  // Changes the plist entry before the archive is built, so both its headers agree and only the
  // changed property is at fault. The patches further down alter one header of a finished archive
  // instead, to make the two disagree.
  auto withEntry = [](const std::function<void(Entry&)>& change) {
    std::vector<Entry> entries = smallBundle();
    change(entries[2]);
    return zipOf(entries);
  };
  // A second end record and central directory in the comment: the
  // directory copied, and an end record after it pointing at the copy.
  Data hidden = zipOf(smallBundle());
  {
    // An end record without a comment is 22 bytes, so it starts that far from the end. Within it
    // the directory's size is at 12, its offset at 16 and the comment length at 20.
    const size_t end = hidden.size() - 22;
    // Three of the four bytes are enough, as the archive is far below 16 MiB.
    const uint32_t cdSize = hidden[end + 12] | (hidden[end + 13] << 8) | (hidden[end + 14] << 16);
    const uint32_t cdOffset = hidden[end + 16] | (hidden[end + 17] << 8) | (hidden[end + 18] << 16);
    // Both pieces are copied out before `hidden` grows, because the inserts below may move its
    // storage.
    Data copy(hidden.begin() + cdOffset, hidden.begin() + cdOffset + cdSize);
    Data second(hidden.begin() + end, hidden.end());
    // The directory copy will land at the present end of the archive, so the second end record
    // points there. Read through that record, the old directory and the old end record lie between
    // the last entry and the directory, which is the message expected below.
    set32(second, 16, static_cast<uint32_t>(hidden.size()));
    // The first end record must count both pieces as its comment, so that the archive is also
    // consistent when read through that record.
    set16(hidden, end + 20, static_cast<uint16_t>(copy.size() + second.size()));
    hidden.insert(hidden.end(), copy.begin(), copy.end());
    hidden.insert(hidden.end(), second.begin(), second.end());
  }
  Data localDeflated = zipOf(smallBundle());
  // Offset 8 of a local header is the method. It becomes 8, deflate, while the central header
  // still says 0, stored.
  set16(localDeflated, headerOf(localDeflated, 0x04034b50, plist) + 8, 8);
  Data localName = zipOf(smallBundle());
  // The name starts at offset 30, and its index 8 is the C of Contents, right after "Kiv.app/".
  // The length stays the same, so only the bytes of the name differ.
  localName[headerOf(localName, 0x04034b50, plist) + 30 + 8] = 'X';
  Data localSize = zipOf(smallBundle());
  // Offset 22 of a local header is the unpacked size: 1 GiB here, 5000 in the central header.
  set32(localSize, headerOf(localSize, 0x04034b50, data) + 22, 1u << 30);
  Data localFlags = zipOf(smallBundle());
  // Offset 6 holds the flags. The value 2 leaves bit 0 clear, which marks encryption, so the fault
  // is the difference from the central header and not an encrypted entry.
  set16(localFlags, headerOf(localFlags, 0x04034b50, data) + 6, 2);
  Data overlap = zipOf(smallBundle());
  // Offset 42 of a central header is the place of the local header. Zero makes the data file share
  // the local header of the first entry, Kiv.app/.
  set32(overlap, headerOf(overlap, 0x02014b50, data) + 42, 0);
  Data uncounted = zipOf(smallBundle());
  // The two counts at offsets 8 and 10 both become 4, so they agree with each other but leave out
  // the fifth entry that the directory holds.
  set16(uncounted, uncounted.size() - 22 + 8, 4);
  set16(uncounted, uncounted.size() - 22 + 10, 4);
  Data trailing = zipOf(smallBundle());
  trailing.push_back(0);
  // The signature and 16 zero bytes have the full 20-byte length of a zip64 locator. The signature
  // contains no zero byte, so building it from a literal keeps it whole.
  std::string zip64Locator = "PK\x06\x07";
  zip64Locator += std::string(16, '\0');
  std::vector<Entry> gapAtEnd = smallBundle();
  gapAtEnd.back().gapAfter = 1;
  std::vector<Entry> badDescriptor = smallBundle();
  badDescriptor.back().descriptor = true;
  Data badDescriptorZip = zipOf(badDescriptor);
  {
    size_t at = headerOf(badDescriptorZip, 0x02014b50, data);
    // The descriptor follows the data, right before the next header.
    size_t descriptor = 0;
    // Looks for the descriptor signature before the central header and keeps the last match, so a
    // chance match inside the compressed data would give way to the real descriptor behind it.
    for (size_t i = 0; i + 4 <= at; ++i) {
      if (badDescriptorZip[i] == 'P' && badDescriptorZip[i + 1] == 'K' && badDescriptorZip[i + 2] == 7 &&
          badDescriptorZip[i + 3] == 8) {
        descriptor = i;
      }
    }
    // Offset 0 holds the first local header, so it can stand for "not found".
    ASSERT_NE(descriptor, 0u);
    // Signature, CRC and packed size take 4 bytes each, so the unpacked size is at 12. It becomes
    // 4999 against the 5000 of the central header.
    set32(badDescriptorZip, descriptor + 12, 4999);
  }

  struct Case {
    const char* what;
    Data archive;
    const char* expected;
  } cases[] = {
      {"a second end record and directory in the comment", hidden, "bytes lie between the last entry"},
      {"a local header deflated where the central one is stored", localDeflated,
       "has another method or other flags in its local header"},
      {"a local header with another name", localName, "has another name in its local header"},
      {"a local header with another size", localSize, "has other sizes or another CRC in its local header"},
      {"a local header with other flags", localFlags, "has another method or other flags in its local header"},
      {"a gap between two entries", zipOf([&] {
         std::vector<Entry> e = smallBundle();
         // Seven zero bytes after the plist push the Resources folder's local header away from
         // where the plist ends. The directory records the true offset, so the gap itself is the
         // only fault.
         e[2].gapAfter = 7;
         return e;
       }()),
       "does not begin where the entry before it ends"},
      {"a gap after the last entry", zipOf(gapAtEnd), "bytes lie between the last entry and the central directory"},
      {"bytes before the first entry", zipOf(smallBundle(), 0, "", "MZ"), "does not begin at the start of the archive"},
      {"two entries at one offset", overlap, "overlaps the entry before it"},
      {"a directory holding more than it counts", uncounted, "the central directory holds more than its entries"},
      {"a trailing byte", trailing, "no end of central directory"},
      {"a zip64 locator in the comment", zipOf(smallBundle(), 0, zip64Locator), "a second end record or a zip64 record"},
      {"an end record in the comment", zipOf(smallBundle(), 0, "PK\x05\x06"), "a second end record or a zip64 record"},
      {"a data descriptor that differs", badDescriptorZip, "has a data descriptor that differs"},
      {"strong encryption", withEntry([](Entry& e) { e.flags = 0x40; }), "is encrypted"},
      {"an encrypted directory", withEntry([](Entry& e) { e.flags = 0x2000; }), "is encrypted"},
      {"a wrong CRC", withEntry([](Entry& e) { e.crc = 12345; }), "does not match its CRC"},
      {"an entry 300 levels deep", withEntry([](Entry& e) {
         e.name = "Kiv.app";
         for (int i = 0; i < 300; ++i) e.name += "/d";
       }),
       "lies more than 256 levels deep"},
      {"a folder with data", withEntry([](Entry& e) { e.name = "Kiv.app/Contents/data/"; }), "is a folder with data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string problem = problemOf(c.archive);
    EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
  }

  // What may be there: an end-record signature inside a stored file's data,
  // an entry with a data descriptor, and a comment.
  std::vector<Entry> fine = smallBundle();
  // The entry is stored, so the end-record signature appears in the archive as it stands, where a
  // plain search for the signature could find it.
  fine.push_back({"Kiv.app/Contents/Resources/inner.zip", std::string("PK\x05\x06") + std::string(30, '\0')});
  fine.back().descriptor = true;
  // Index 4 is the deflated data file, so descriptors are accepted after both a stored and a
  // deflated entry.
  fine[4].descriptor = true;
  EXPECT_EQ(problemOf(zipOf(fine, 0, "built by the maker")), "");
}

TEST(UpdateArchive, ChainsOfLongLinksAreResolvedOnceEach) {
  // Thousands of links of nearly PATH_MAX bytes, each leading to the one
  // before it, in chains of 40 (the most the kernel follows) that end in a
  // folder: every one stays inside, and the check is linear in their length.
  const std::string padding = [] {
    // Each "./" stays in the same folder, so the padding makes a target 4000 bytes long without
    // changing where it leads, and leaves room below 4096 for the name after it.
    std::string p;
    while (p.size() < 4000) p += "./";
    return p;
  }();
  // Every `chain` links a new chain starts at Resources, and each other link leads to the one
  // before. With a chain of 40, l0 takes 1 link and l39 takes 40, then l40 starts anew; with 41,
  // l40 needs 41 and is refused.
  auto chained = [&](size_t count, size_t chain) {
    BundleManifestContents tree;
    tree.entries["."] = BundleEntry{'d', 0755, 0, "", "", "."};
    tree.entries["Resources"] = BundleEntry{'d', 0755, 0, "", "", "Resources"};
    for (size_t i = 0; i < count; ++i) {
      std::string path = "l" + std::to_string(i);
      std::string target = i % chain == 0 ? padding + "Resources" : padding + "l" + std::to_string(i - 1) + "/.";
      tree.entries[path] = BundleEntry{'l', 0, 0, "", target, path};
    }
    return tree;
  };
  auto started = std::chrono::steady_clock::now();
  Error error;
  // The 6000 targets hold about 24 million bytes. Following each chain from its start would read
  // some 20 times that, as a link has 20.5 to follow on average; the time bound below is there to
  // catch such a check.
  EXPECT_TRUE(BundleManifest::linksStayInside(chained(6000, 40), &error)) << error.description();
  // One link more in each chain is beyond what the kernel follows.
  EXPECT_FALSE(BundleManifest::linksStayInside(chained(6000, 41), &error));
  EXPECT_NE(error.description().find("leads through a loop or more than 40 links"), std::string::npos)
      << error.description();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A loop, a target beyond PATH_MAX and one link through a chain that
  // leaves the bundle.
  BundleManifestContents loop;
  loop.entries["."] = BundleEntry{'d', 0755, 0, "", "", "."};
  // a leads through b, and b leads back to a, so the path never ends although neither target
  // leaves the bundle by itself.
  loop.entries["a"] = BundleEntry{'l', 0, 0, "", "b/x", "a"};
  loop.entries["b"] = BundleEntry{'l', 0, 0, "", "a", "b"};
  EXPECT_FALSE(BundleManifest::linksStayInside(loop, &error));
  EXPECT_NE(error.description().find("loop"), std::string::npos) << error.description();
  BundleManifestContents longTarget = chained(1, 1);
  // One byte more than the 4096 allowed.
  longTarget.entries["l0"].target = std::string(4097, 'x');
  EXPECT_FALSE(BundleManifest::linksStayInside(longTarget, &error));
  EXPECT_NE(error.description().find("a target of more than 4096 bytes"), std::string::npos) << error.description();
  // 30 links with a chain length of 40 make a single chain that stays inside. The added z follows
  // it to Resources; one step up is the bundle, the next is outside. The message must name z, not
  // a link of the chain.
  BundleManifestContents out = chained(30, 40);
  out.entries["z"] = BundleEntry{'l', 0, 0, "", "l29/../..", "z"};
  EXPECT_FALSE(BundleManifest::linksStayInside(out, &error));
  EXPECT_NE(error.description().find("the link z leads out of the bundle"), std::string::npos) << error.description();

  // The same through an archive's entries.
  std::vector<Entry> entries = smallBundle();
  // One chain of 1000: l40 is the first link that needs more than 40.
  for (size_t i = 0; i < 1000; ++i) {
    std::string target = padding + (i == 0 ? "Resources" : "l" + std::to_string(i - 1));
    entries.push_back({"Kiv.app/Contents/l" + std::to_string(i), target, 3, 0120777, true});
  }
  started = std::chrono::steady_clock::now();
  // The targets unpack to about 4 million bytes, more than the default bound of 1 MiB. The wider
  // bound keeps the size from being what fails.
  std::string problem = problemOf(zipOf(entries), 64 << 20);
  EXPECT_NE(problem.find("leads through a loop or more than 40 links"), std::string::npos) << problem;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(UpdateArchive, UnzipWritesNoFileBeyondItsLimit) {
  char folderTemplate[] = "/tmp/kiv-unzip.XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  std::vector<Entry> entries = smallBundle();
  // 100000 equal bytes deflate to very little, so the archive is small and only the file unpacked
  // from it is large.
  entries.push_back({"Kiv.app/Contents/Resources/big", std::string(100000, 'b'), 3, 0100644, true});
  Data archive = zipOf(entries);
  ASSERT_TRUE(writeFile(folder + "/a.zip", std::string(archive.begin(), archive.end())));
  Error error;
  // The number after the arguments limits the size of a file the tool writes: 65536 is less than
  // the 100000 of `big`. The run must still yield a status, and the refusal shows as a nonzero
  // one.
  std::optional<int> status = Task::run("/usr/bin/unzip", {"-q", folder + "/a.zip", "-d", folder + "/out"}, 65536, &error);
  ASSERT_TRUE(status) << error.description();
  EXPECT_NE(*status, 0);
  struct stat st {};
  // The partial file may or may not be left behind; if it is there, it must not exceed the limit.
  if (lstat((folder + "/out/Kiv.app/Contents/Resources/big").c_str(), &st) == 0) { EXPECT_LE(st.st_size, 65536); }
  // With the largest entry's size as the limit everything unpacks, and the
  // unpacked tree holds exactly the declared bytes.
  removeTree(folder + "/out");
  // The limit counts for each file, not for their sum: the tree holds 105009 bytes, yet a limit of
  // 100000 lets all of it unpack.
  status = Task::run("/usr/bin/unzip", {"-q", folder + "/a.zip", "-d", folder + "/out"}, 100000, &error);
  ASSERT_TRUE(status) << error.description();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(ZipArchive::checkUnpackedTree(folder + "/out/Kiv.app", 9u + 5000u + 100000u, &error))
      << error.description();
  // The same tree checked against a declared total that leaves out `big` must fail, and the
  // message names that total, 5009.
  EXPECT_FALSE(ZipArchive::checkUnpackedTree(folder + "/out/Kiv.app", 9u + 5000u, &error));
  EXPECT_NE(error.description().find("the archive declares 5009"), std::string::npos) << error.description();
  removeTree(folder);
}

TEST(KivUpdateVersion, BundleVersionsArePlainDottedNumbersWithMissingComponentsZero) {
  struct Case {
    const char* a;
    const char* b;
    // Empty when the two cannot be compared because at least one is not a plain dotted number.
    std::optional<int> order;
  } cases[] = {
      {"5.9", "5.9.0", 0},      {"5.9.0.0", "5.9", 0}, {"5.10", "5.9", 1},   {"5.9", "5.10", -1},
      {"6", "5.99.99", 1},      {"5.9.1", "5.9", 1},   {"1.02", "1.2", 0},   {"999999999", "1", 1},
      {"5.0b1", "6.5", {}},     {"", "6.5", {}},       {"6.0", "7.0b1", {}}, {"1..2", "1", {}},
      {" 6.0", "6.0", {}},      {"6.0.", "6.0", {}},   {".6", "6", {}},      {"6.0", "-6", {}},
      {"1234567890", "1", {}},  {"6.0 ", "6.0", {}},   {"6,0", "6", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    std::optional<int> order = KivUpdate::compareBundleVersions(c.a, c.b);
    // This must be an assertion that stops the test, so that the table's order is not read below
    // when it has none.
    ASSERT_EQ(order.has_value(), c.order.has_value());
    // Only the sign of the result counts, so it is reduced first: 7 becomes (1) - (0) = 1 and -3
    // becomes -1.
    if (order) { EXPECT_EQ((*order > 0) - (*order < 0), *c.order); }
    // Either side may be the odd one.
    EXPECT_EQ(KivUpdate::compareBundleVersions(c.b, c.a).has_value(), c.order.has_value());
  }
  std::string many;
  // Builds 33 components, "1" and then ".1" 32 times. Each is well formed, so their number alone
  // makes the version invalid.
  for (int i = 0; i < 33; ++i) many += i ? ".1" : "1";
  EXPECT_FALSE(KivUpdate::compareBundleVersions(many, "1"));
  EXPECT_FALSE(KivUpdate::compareBundleVersions(std::string(100000, '9'), "1"));
}

}  // namespace
