// Extended-attribute sets: the "XAttrSetV002" form, and reading and applying
// sets on real files, folders, links and pipes.
#include "restore/lib/XAttrSet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keelson/io/DataIO.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/platform/support/FileSystemTestSupport.h"
#include "keelson/shared/ErrorCodes.h"

using fstest::rawXattr;
using fstest::rawXattrNames;
using fstest::setRawXattr;

namespace {

// Spaces are dropped first, then the digits are taken two at a time, so "61 2e" and "612e" both
// give 0x61, 0x2e. An odd last digit is ignored, and a pair that does not start with a hex digit
// makes std::stoi throw.
Data hex(const std::string& text) {
  Data out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// The serialised form of the given entries, in the given order.
Data encode(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The count is written from the vector's own size, so a record made here is consistent in
  // itself. Entries stay in the caller's order, and repeated names are kept.
  Data out(XAttrSet::kHeader, XAttrSet::kHeader + XAttrSet::kHeaderLength);
  IntegerIO::writeUInt64(entries.size(), out);
  for (const auto& [name, value] : entries) {
    // In kGolden a name is a presence byte 01, an 8-byte big-endian length and its bytes, while a
    // value has no presence byte. Passing the name as an optional selects the form with that byte.
    StringIO::write(std::optional<std::string>(name), out);
    DataIO::write(bytes(value), out);
  }
  return out;
}

std::unique_ptr<XAttrSet> parse(const Data& data, Error* error) {
  BufferedInputStream stream(std::make_shared<DataInputStream>(data, "xattrs test"));
  return XAttrSet::createWithBufferedInputStream(stream, error);
}

// "a.b" = "v" and "empty" = "", in name order.
const char* kGolden =
    "58 41 74 74 72 53 65 74 56 30 30 32"  // "XAttrSetV002"
    " 00 00 00 00 00 00 00 02"             // two entries
    " 01 00 00 00 00 00 00 00 03 61 2e 62 00 00 00 00 00 00 00 01 76"
    " 01 00 00 00 00 00 00 00 05 65 6d 70 74 79 00 00 00 00 00 00 00 00";

std::vector<std::string> userNamesOf(const std::string& path) {
  std::vector<std::string> names;
  for (const std::string& n : rawXattrNames(path)) {
    // rfind with position 0 can match only at the start, so this is a prefix test. Names of other
    // namespaces, which the system may add by itself, stay out of the comparisons.
    if (n.rfind("user.", 0) == 0) names.push_back(n);
  }
  // The order in which a file system lists attributes is not fixed, so the names are sorted before
  // tests compare them with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

class XAttrSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Some file systems refuse user attributes. Skipping in SetUp also keeps the test body from
    // running, so such a machine reports skips and not failures.
    if (!fstest::supportsUserXattrs(dir_.path())) {
      GTEST_SKIP() << "no user xattrs on " << dir_.path();
    }
    file_ = dir_.at("file");
    link_ = dir_.at("link");
    ASSERT_TRUE(fstest::writeFile(file_, "data"));
    // The link's text is relative and is resolved from the link's own folder, so it names file_
    // wherever the scratch folder lies.
    ASSERT_EQ(0, symlink("file", link_.c_str()));
  }

  fstest::ScratchFolder dir_;
  std::string file_, link_;
};

TEST(XAttrSetForm, GoldenBytesRoundTrip) {
  Error error;
  auto set = parse(hex(kGolden), &error);
  ASSERT_TRUE(set) << error.description();
  EXPECT_EQ(2u, set->count());
  // Only the values count: "v" gives 1 byte and "empty" gives 0, while the lengths of the names
  // are left out.
  EXPECT_EQ(1u, set->dataLength());
  EXPECT_EQ((std::vector<std::string>{"a.b", "empty"}), set->names());
  EXPECT_EQ(bytes("v"), set->xattrs().at("a.b"));
  EXPECT_TRUE(set->xattrs().at("empty").empty());
  // A set parsed from bytes belongs to no file. The path is present after createWithPath(), which
  // the apply test checks.
  EXPECT_FALSE(set->path());
  EXPECT_EQ(hex(kGolden), set->toData());

  // The buffer starts with other bytes to show that toBuffer() replaces what is there and does not
  // append to it.
  Data buffer = bytes("old contents");
  set->toBuffer(buffer);
  EXPECT_EQ(hex(kGolden), buffer);

  // An empty set still has a full form: 12 header bytes and an 8-byte count of zero, 20 bytes in
  // all.
  EXPECT_EQ(hex("58 41 74 74 72 53 65 74 56 30 30 32 00 00 00 00 00 00 00 00"),
            XAttrSet().toData());
}

TEST(XAttrSetForm, BadHeadersAndShortStreamsFail) {
  Error error;
  for (const char* header : {"XAttrSetV001", "XAttrSetV003", "xattrsetv002", "XAttrSetV00\x00"}) {
    // The header is copied by length and not as a C string, because the last case ends in an
    // explicit NUL that is its twelfth byte. Padding to 20 bytes supplies a count of zero, so the
    // header is the one thing wrong with the record.
    Data data(header, header + 12);
    data.resize(20, 0);
    EXPECT_FALSE(parse(data, &error)) << header;
    EXPECT_EQ("XAttrSetErrorDomain", error.domain());
    EXPECT_EQ(-3, error.code());
    EXPECT_EQ("invalid XAttrSet header", error.description());
  }
  // Shorter than the header, a missing count, a cut entry: the stream's end.
  Data golden = hex(kGolden);
  // In the 63 golden bytes, 5 stops inside the header, 12 leaves no count, 19 leaves the count one
  // byte short, and 25 stops inside the length of the first name. 62 lacks the last byte of the
  // final value's length, so even a zero length must be there in full.
  for (size_t length : {size_t{5}, size_t{12}, size_t{19}, size_t{25}, golden.size() - 1}) {
    Data cut(golden.begin(), golden.begin() + static_cast<long>(length));
    EXPECT_FALSE(parse(cut, &error)) << length;
    EXPECT_EQ(BufferedInputStream::errorDomain(), error.domain()) << length;
    EXPECT_EQ(BufferedInputStream::kErrorEOF, error.code()) << length;
  }
}

TEST(XAttrSetForm, CountsAndNamesFromTheBytes) {
  Error error;
  // Count 0: an empty set.
  auto empty = parse(hex("58 41 74 74 72 53 65 74 56 30 30 32 00 00 00 00 00 00 00 00"), &error);
  ASSERT_TRUE(empty);
  EXPECT_EQ(0u, empty->count());

  // A huge count with one entry ends at the end of the bytes, at once.
  auto huge = parse(hex("58 41 74 74 72 53 65 74 56 30 30 32 7f ff ff ff ff ff ff ff"
                        " 01 00 00 00 00 00 00 00 01 78 00 00 00 00 00 00 00 00"),
                    &error);
  // The count here is 2^63 - 1. A reader that reserved room for that many entries before reading
  // them would fail on memory and not with the end-of-stream error expected below.
  EXPECT_FALSE(huge);
  EXPECT_EQ(BufferedInputStream::kErrorEOF, error.code());

  // A name that occurs twice keeps its last value; entries without a usable
  // name (absent, NUL inside) are skipped.
  fstest::LogLines log;
  auto dup = parse(hex("58 41 74 74 72 53 65 74 56 30 30 32 00 00 00 00 00 00 00 04"
                       " 01 00 00 00 00 00 00 00 01 78 00 00 00 00 00 00 00 01 31"
                       " 00 00 00 00 00 00 00 00 01 32"
                       " 01 00 00 00 00 00 00 00 03 61 00 62 00 00 00 00 00 00 00 01 33"
                       " 01 00 00 00 00 00 00 00 01 78 00 00 00 00 00 00 00 01 34"),
                   &error);
  ASSERT_TRUE(dup) << error.description();
  EXPECT_EQ((std::vector<std::string>{"x"}), dup->names());
  EXPECT_EQ(bytes("4"), dup->xattrs().at("x"));
  // Entries are numbered from 0 in the message. Entry #0 is x with value 1, #1 has presence byte
  // 00 and so no name, #2 has a NUL between a and b, and #3 is x again with value 4.
  EXPECT_TRUE(log.contains("skipping extended attribute #1 without a usable name in "
                           "<BufferedInputStream <DataInputStream: "));
}

TEST_F(XAttrSetTest, ApplyMakesTheAttributesExactlyTheSet) {
  // One attribute is missing from the set and the other is in it with a different value, so the
  // test covers both removal and replacement.
  ASSERT_TRUE(setRawXattr(file_, "user.old", "gone"));
  ASSERT_TRUE(setRawXattr(file_, "user.a.b", "replaced"));
  Error error;
  auto set = parse(hex(kGolden), &error);
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->applyToFile(file_, &error)) << error.description();
  // The set holds names without the "user." prefix: its "a.b" is "user.a.b" on the file, and
  // reading takes the prefix off again. That is why the bytes read back can equal the golden ones.
  EXPECT_EQ((std::vector<std::string>{"user.a.b", "user.empty"}), userNamesOf(file_));
  EXPECT_EQ("v", rawXattr(file_, "user.a.b"));
  EXPECT_EQ("", rawXattr(file_, "user.empty"));

  // Read back from the path, the set serialises to the same bytes.
  auto back = XAttrSet::createWithPath(file_, &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_EQ(file_, back->path());
  EXPECT_EQ(hex(kGolden), back->toData());

  // The empty set removes every user attribute.
  ASSERT_TRUE(XAttrSet().applyToFile(file_, &error));
  EXPECT_TRUE(userNamesOf(file_).empty());
}

TEST_F(XAttrSetTest, BackupNamesOfOtherNamespacesStayUserAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "the point is what root could set";
  Error error;
  auto set = parse(encode({{"security.capability", "\x01\x00\x00\x02"},
                           {"trusted.x", "t"},
                           {"system.posix_acl_access", "a"}}),
                   &error);
  ASSERT_TRUE(set) << error.description();
  ASSERT_TRUE(set->applyToFile(file_, &error)) << error.description();
  // The prefix is added even to a name that already looks like one of another namespace, so
  // "trusted.x" becomes "user.trusted.x". A name passed on unchanged would let a backup set
  // privileged attributes when the restore runs as root.
  EXPECT_EQ((std::vector<std::string>{"user.security.capability", "user.system.posix_acl_access",
                                      "user.trusted.x"}),
            userNamesOf(file_));
  EXPECT_FALSE(rawXattr(file_, "security.capability"));
  EXPECT_FALSE(rawXattr(file_, "trusted.x"));
}

TEST_F(XAttrSetTest, OtherNamespacesAreNeitherReadNorRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
  ASSERT_TRUE(setRawXattr(file_, "trusted.kiv", "keep"));
  ASSERT_TRUE(setRawXattr(file_, "user.x", "1"));
  Error error;
  auto current = XAttrSet::createWithPath(file_, &error);
  ASSERT_TRUE(current);
  EXPECT_EQ((std::vector<std::string>{"x"}), current->names());
  // Applying an empty set asks for the most removal there is, so the trusted attribute survives
  // only if removal is limited to the user namespace.
  ASSERT_TRUE(XAttrSet().applyToFile(file_, &error));
  EXPECT_EQ("keep", rawXattr(file_, "trusted.kiv"));
  EXPECT_FALSE(rawXattr(file_, "user.x"));
}

TEST_F(XAttrSetTest, LinksAreNeverFollowed) {
  // The target gets an attribute so that following the link would show: the count read through
  // link_ would be 1 and not 0.
  ASSERT_TRUE(setRawXattr(file_, "user.target", "t"));
  Error error;
  auto ofLink = XAttrSet::createWithPath(link_, &error);
  ASSERT_TRUE(ofLink) << error.description();
  EXPECT_EQ(0u, ofLink->count());

  // An empty set applies to a link; a non-empty one cannot be kept by a
  // link on Linux and fails at the first attribute. The target stays.
  EXPECT_TRUE(XAttrSet().applyToFile(link_, &error));
  auto set = parse(hex(kGolden), &error);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->applyToFile(link_, &error));
  EXPECT_EQ(kUnixErrorDomain, error.domain());
  // The expected text is built from the error's own code, so the test does not depend on which
  // errno the file system picks. The name appears in the message without its prefix.
  EXPECT_EQ("failed to set extended attribute a.b on " + link_ + ": " +
                strerror(static_cast<int>(error.code())),
            error.description());
  EXPECT_EQ((std::vector<std::string>{"user.target"}), userNamesOf(file_));
}

TEST_F(XAttrSetTest, PipesFoldersAndMissingPaths) {
  std::string fifo = dir_.at("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  Error error;
  // Opening a pipe for reading waits for a writer, and there is none here. An implementation that
  // opened the path in the plain way would hang at this call.
  auto ofFifo = XAttrSet::createWithPath(fifo, &error);
  ASSERT_TRUE(ofFifo);
  EXPECT_EQ(0u, ofFifo->count());

  std::string folder = dir_.at("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  auto set = parse(hex(kGolden), &error);
  ASSERT_TRUE(set->applyToFile(folder, &error)) << error.description();
  EXPECT_EQ("v", rawXattr(folder, "user.a.b"));

  std::string missing = dir_.at("missing");
  // A missing path is an error and not an empty set, both when reading and when applying, and both
  // report code -2.
  EXPECT_FALSE(XAttrSet::createWithPath(missing, &error));
  EXPECT_EQ("XAttrSetErrorDomain", error.domain());
  EXPECT_EQ(-2, error.code());
  EXPECT_EQ(missing + " not found", error.description());
  EXPECT_FALSE(set->applyToFile(missing, &error));
  EXPECT_EQ(-2, error.code());
}

TEST_F(XAttrSetTest, UnprivilegedUserChangesOwnFilesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  if (!fstest::otherUserCanReach(dir_.path())) GTEST_SKIP() << dir_.path() << " is not reachable by other users";
  // The folder goes to the other user so that it can create "own" there. file_ was made in SetUp
  // by root and stays root's, which makes it the foreign file.
  ASSERT_EQ(0, chown(dir_.path().c_str(), fstest::kOtherUID, fstest::kOtherGID));
  ASSERT_TRUE(setRawXattr(file_, "user.root", "r"));
  // Each step that goes wrong ends the function with its own text, so the comparison after the
  // call names the step that failed.
  std::string result = fstest::runAsOtherUser([&]() -> std::string {
    std::string own = dir_.at("own");
    if (!fstest::writeFile(own, "x")) return "cannot create file";
    Error error;
    auto set = parse(hex(kGolden), &error);
    if (!set) return error.description();
    if (!set->applyToFile(own, &error)) return error.description();
    auto back = XAttrSet::createWithPath(own, &error);
    if (!back || back->toData() != hex(kGolden)) return "own file not read back";
    // Another user's file: its attributes can be read but not replaced.
    auto foreign = XAttrSet::createWithPath(file_, &error);
    if (!foreign || foreign->names() != std::vector<std::string>{"root"}) return "foreign read";
    if (set->applyToFile(file_, &error)) return "foreign file changed";
    // The refusal has to come from the system call, as the error domain shows, and not from some
    // other failure on the way.
    if (error.domain() != kUnixErrorDomain) return "unexpected error " + error.fullDescription();
    return "";
  });
  EXPECT_EQ("", result);
  // Checked again as root: the refused call neither removed the old attribute nor left a first new
  // one behind.
  EXPECT_EQ((std::vector<std::string>{"user.root"}), userNamesOf(file_));
}

}  // namespace
