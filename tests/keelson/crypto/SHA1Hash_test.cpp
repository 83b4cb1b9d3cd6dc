// File, stream and JPEG content hashes of SHA1Hash.
#include "keelson/crypto/SHA1Hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/io/DataInputStream.h"

#include <openssl/evp.h>

namespace {

// Hashes files, streams and JPEG images and compares the results with the plain SHA-1 of the bytes
// that should have counted. Tests that need real files use a fixture that makes a new temporary
// folder before each test and removes it afterwards; the other photo tests work on in-memory
// streams. Small JPEGs are assembled byte by byte, so a test can vary the metadata, the scan or
// the end marker separately. Stream hashing reports damaged segments as errors, while hashing a
// photo file falls back to the plain hash.
class SHA1HashFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/sha1hash_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const Data& d) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()),
                                                static_cast<std::streamsize>(d.size()));
    return path;
  }

  std::string dir_;
};

Data bytes(std::initializer_list<uint8_t> list) { return Data(list); }
void append(Data& d, const Data& more) { d.insert(d.end(), more.begin(), more.end()); }

// A small JPEG: start of image, an APP1 segment holding `metadata`, a
// quantisation table, the start of scan with `scan` as header and image data,
// and the final marker.
Data jpeg(const std::string& metadata, const Data& scan, uint16_t endMarker = 0xFFD9) {
  Data d = bytes({0xFF, 0xD8});
  // A JPEG segment length counts its own two bytes: the 18 characters of "Exif: taken Monday" give
  // 20, stored high byte first as 00 14.
  uint16_t appLength = static_cast<uint16_t>(metadata.size() + 2);
  append(d, bytes({0xFF, 0xE1, static_cast<uint8_t>(appLength >> 8), static_cast<uint8_t>(appLength)}));
  append(d, Data(metadata.begin(), metadata.end()));
  append(d, bytes({0xFF, 0xDB, 0x00, 0x05, 1, 2, 3}));
  // The length 8 would cover six header bytes after the field. Some tests pass a scan of only
  // three, and it still has to be hashed whole.
  append(d, bytes({0xFF, 0xDA, 0x00, 0x08}));
  append(d, scan);
  append(d, bytes({static_cast<uint8_t>(endMarker >> 8), static_cast<uint8_t>(endMarker)}));
  return d;
}

// Returns the stream's own result, errors included, without the fallback that hashPhoto has for
// files.
std::optional<std::string> photoHash(const Data& d, Error* error) {
  BufferedInputStream bis(std::make_shared<DataInputStream>(d, "photo"));
  return SHA1Hash::hashPhotoStream(bis, d.size(), error);
}

TEST_F(SHA1HashFiles, FileAndStreamHashes) {
  Data content(10000);
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>(i * 7);
  std::string path = write("f", content);
  Error error;
  EXPECT_EQ(SHA1Hash::hashFile(path, &error), SHA1Hash::hashData(content));

  DataInputStream whole(content, "d");
  uint64_t length = 0;
  EXPECT_EQ(SHA1Hash::hashStream(whole, &length, &error), SHA1Hash::hashData(content));
  EXPECT_EQ(length, content.size());

  // A new stream, since the one above has been read to its end.
  DataInputStream part(content, "d");
  Data first(content.begin(), content.begin() + 5000);
  EXPECT_EQ(SHA1Hash::hashStreamWithLength(part, 5000, &error), SHA1Hash::hashData(first));
}

TEST_F(SHA1HashFiles, StreamEndingEarlyFails) {
  DataInputStream is(Data(100, 1), "short");
  Error error;
  // The stream holds 100 bytes and 200 are asked for: the result is empty rather than a hash of
  // the part that was read, and both numbers appear in the message.
  EXPECT_FALSE(SHA1Hash::hashStreamWithLength(is, 200, &error));
  EXPECT_EQ(error.domain(), "SHA1HashErrorDomain");
  EXPECT_EQ(error.code(), -4);
  EXPECT_NE(error.description().find("unexpected EOF in "), std::string::npos);
  EXPECT_NE(error.description().find(" after 100 of 200 bytes"), std::string::npos);
}

TEST_F(SHA1HashFiles, MissingFileAndLinks) {
  Error error;
  LogCapture log;
  EXPECT_FALSE(SHA1Hash::hashFile(dir_ + "/absent", &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.description(), dir_ + "/absent: " + strerror(ENOENT));
  EXPECT_EQ(log.count("lstat(" + dir_ + "/absent) error"), 1u);

  // A link is never followed.
  std::string target = write("target", Data(10, 2));
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The target exists and is readable, so following the link would have produced a hash. The photo
  // variant has to refuse as well, in spite of its fallback to the plain hash.
  EXPECT_FALSE(SHA1Hash::hashFile(link, &error));
  EXPECT_FALSE(SHA1Hash::hashPhoto(link, &error));
}

TEST(SHA1HashPhoto, MetadataDoesNotChangeTheHash) {
  // Contains FF 00, the form JPEG uses for a data byte FF; it must neither end the scan nor be
  // reduced to one byte.
  Data scan = {1, 2, 3, 4, 5, 6, 0xFF, 0x00, 9, 10, 11};
  Data a = jpeg("Exif: taken Monday", scan);
  Data b = jpeg("Exif: edited later, with a longer text", scan);
  Error error;
  std::optional<std::string> ha = photoHash(a, &error);
  ASSERT_TRUE(ha) << error.description();
  EXPECT_EQ(ha, photoHash(b, &error));
  // Exactly the bytes after the start-of-scan length field, up to the final
  // marker, are hashed.
  EXPECT_EQ(*ha, SHA1Hash::hashData(scan));
  EXPECT_NE(*ha, photoHash(jpeg("Exif: taken Monday", Data{1, 2, 3}), &error));
}

TEST(SHA1HashPhoto, NonJPEGAndShortDataArePlainSHA1) {
  Error error;
  // In turn: no data, a JPEG of just its start and end markers, another format, and data that
  // opens with the end marker instead of the start. The sizes 0, 4, 8 and 7 differ, so the trace
  // identifies the case.
  for (const Data& d : {Data{}, Data{0xFF, 0xD8, 0xFF, 0xD9}, Data{'G', 'I', 'F', '8', '9', 'a', 0, 1},
                        Data{0xFF, 0xD9, 1, 2, 3, 4, 5}}) {
    SCOPED_TRACE(d.size());
    EXPECT_EQ(photoHash(d, &error), SHA1Hash::hashData(d));
  }
}

TEST(SHA1HashPhoto, UnexpectedEndMarkerIsLoggedAndHashed) {
  LogCapture log;
  Error error;
  Data scan = {7, 7, 7};
  // The last two bytes are left out of the hash whatever they hold; a wrong value there is logged
  // but is no error.
  EXPECT_EQ(photoHash(jpeg("m", scan, 0x1234), &error), SHA1Hash::hashData(scan));
  EXPECT_EQ(log.count("unexpected end marker in JPEG: 0x1234"), 1u);
}

TEST(SHA1HashPhoto, DamagedSegments) {
  Error error;
  // A segment length below 3.
  Data tiny = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xDA, 0x00, 0x03, 1, 0xFF, 0xD9};
  // The segment claims length 2, which is just the length field itself with no content.
  EXPECT_FALSE(photoHash(tiny, &error));
  EXPECT_EQ(error.domain(), "SHA1HashErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_NE(error.description().find(": JPEG segment ffe1 length can't be fewer than 3 bytes long"),
            std::string::npos);

  // A segment that claims more bytes than the stream has.
  Data longSegment = {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 1, 2, 3, 0xFF, 0xD9};
  // The field claims 0x4000 bytes, or 16384, but five follow it. This gives the same code as a
  // stream that ends early.
  EXPECT_FALSE(photoHash(longSegment, &error));
  EXPECT_EQ(error.code(), -4);

  // A start of scan whose length field reaches into the final marker.
  Data shortScan = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08};
  // These six bytes end with the length field, so the last two would have to serve as end marker
  // too.
  EXPECT_FALSE(photoHash(shortScan, &error));
}

TEST_F(SHA1HashFiles, PhotoFileFallsBackToPlainHash) {
  Data scan = {1, 2, 3};
  Data good = jpeg("meta", scan);
  Error error;
  EXPECT_EQ(SHA1Hash::hashPhoto(write("good.jpg", good), &error), SHA1Hash::hashData(scan));
  Data damaged = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 5, 6, 0xFF, 0xD9};
  // The segment length of 1 makes the JPEG reading fail, and the fallback then covers the whole
  // file, markers included, not just what was left unread.
  EXPECT_EQ(SHA1Hash::hashPhoto(write("bad.jpg", damaged), &error), SHA1Hash::hashData(damaged));
}

TEST(SHA1HashUpdate, ZeroLengthAndEarlyEnd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The context must be set up for SHA-1 before it can take data, so a failure here ends the test.
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), 1);
  DataInputStream is(Data(3, 0), "three");
  Error error;
  // A zero length returns false but leaves the error empty, so a false result alone does not tell
  // a caller that reading failed.
  EXPECT_FALSE(SHA1Hash::updateSHA1(ctx, is, 0, &error));
  EXPECT_TRUE(error.isEmpty());
  // Asks for one byte more than the three the stream was given. Here an early end has code -1, not
  // the -4 of hashStreamWithLength.
  EXPECT_FALSE(SHA1Hash::updateSHA1(ctx, is, 4, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_NE(error.description().find("unexpected EOF reading image data from "), std::string::npos);
  EVP_MD_CTX_free(ctx);
}

}  // namespace
