// The endpoint file of an Amazon Drive target: where it lives, what a good
// one holds, and which files cannot serve (missing, damaged, or naming an
// address the access token must not go to).
#include "keelson/amazondrive/AmazonDriveEndpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "keelson/amazondrive/AmazonDriveConstants.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/UserLibrary.h"

namespace {

const std::string kUUID = "5A2C7D4E-1B3F-4A6E-9C8D-7E6F5A4B3C2D";
// Both addresses use https, end in a slash and name hosts that TheServicesHosts accepts, so a row
// below that alters one of them is refused for that change alone.
const std::string kMetadata = "https://cdws.us-east-1.amazonaws.com/drive/v1/";
const std::string kContent = "https://content-na.drive.amazonaws.com/cdproxy/";

// Makes the missing folders first, and replaces whatever the file held, so the rows of a table can
// share one path.
void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The default root folder id is the one SavedAndReadBack saves, so that test can compare the
// written file with this text.
std::string fileText(const std::string& metadata, const std::string& content, const std::string& root = "rootId-1") {
  return nlohmann::json({{"metadataURL", metadata}, {"contentURL", content}, {"rootFolderId", root}}).dump();
}

}  // namespace

// Saves with one object and reads with another, so the values compared at the end can only have
// come from the file.
TEST(AmazonDriveEndpointTest, SavedAndReadBack) {
  TestHome home;
  const std::string path = AmazonDriveEndpoint::endpointsFileForCacheUUID(kUUID);
  EXPECT_EQ(path, UserLibrary::kivCachePath() + "/" + kUUID + "/amazon_drive_endpoint");
  AmazonDriveEndpoint endpoint(kUUID, *URL::create(kMetadata), *URL::create(kContent), "rootId-1");
  Error error;
  ASSERT_TRUE(endpoint.save(&error)) << error.fullDescription();
  std::ifstream in(path);
  const nlohmann::json written = nlohmann::json::parse(in);
  // Compares parsed values, so key order and spacing may differ, but a missing or additional key
  // fails.
  EXPECT_EQ(written, nlohmann::json::parse(fileText(kMetadata, kContent)));

  std::optional<AmazonDriveEndpoint> read = AmazonDriveEndpoint::endpointForCacheUUID(kUUID, &error);
  // Stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_EQ(read->metadataURL().absoluteString(), kMetadata);
  EXPECT_EQ(read->contentURL().absoluteString(), kContent);
  EXPECT_EQ(read->rootFolderId(), "rootId-1");
  EXPECT_EQ(read->cacheUUID(), kUUID);
}

// The order matters: the missing file has to be tried before the first writeFile, and the later
// cases all reuse the same path.
TEST(AmazonDriveEndpointTest, FilesThatCannotServe) {
  TestHome home;
  const std::string path = AmazonDriveEndpoint::endpointsFileForCacheUUID(kUUID);
  Error error;
  EXPECT_FALSE(AmazonDriveEndpoint::endpointForCacheUUID(kUUID, &error));
  EXPECT_EQ(error.domain(), "AmazonDriveErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), path + " not found");

  struct Row {
    std::string name;
    std::string bytes;
    std::string domain;
    int64_t code;
  };
  const std::string drive = "AmazonDriveErrorDomain";
  // Only text that fails to parse as JSON is expected under another domain and code; the other
  // rows share -1 in the drive's domain. The address rows spoil one address and keep the other
  // good, so both must be checked. The look-alike starts with the real host name, which a
  // comparison of beginnings would accept, and the S3 bucket ends in amazonaws.com, which a
  // comparison of endings would accept. The port and user name rows keep the right host, so
  // checking the host alone is not enough.
  const std::vector<Row> rows = {
      {"not UTF-8", "{\"metadataURL\":\"\xff\xfe\"}", drive, -1},
      {"not JSON", "{metadataURL:", "NSCocoaErrorDomain", 3840},
      {"not an object", "[1,2]", drive, -1},
      {"no root folder id", nlohmann::json({{"metadataURL", kMetadata}, {"contentURL", kContent}}).dump(), drive, -1},
      {"an address that is a number",
       nlohmann::json({{"metadataURL", 7}, {"contentURL", kContent}, {"rootFolderId", "r"}}).dump(), drive, -1},
      {"metadata over http", fileText("http://cdws.us-east-1.amazonaws.com/drive/v1/", kContent), drive, -1},
      {"content over http", fileText(kMetadata, "http://content-na.drive.amazonaws.com/cdproxy/"), drive, -1},
      {"a foreign metadata host", fileText("https://evil.example.com/drive/v1/", kContent), drive, -1},
      {"a foreign content host", fileText(kMetadata, "https://attacker.test/cdproxy/"), drive, -1},
      {"an S3 bucket", fileText(kMetadata, "https://cdws.s3.amazonaws.com/cdproxy/"), drive, -1},
      {"a look-alike", fileText("https://cdws.us-east-1.amazonaws.com.evil.example.com/drive/v1/", kContent), drive,
       -1},
      {"another port", fileText("https://cdws.us-east-1.amazonaws.com:8443/drive/v1/", kContent), drive, -1},
      {"a user name", fileText("https://me@cdws.us-east-1.amazonaws.com/drive/v1/", kContent), drive, -1},
      {"no trailing slash", fileText("https://cdws.us-east-1.amazonaws.com", kContent), drive, -1},
      {"not a URL", fileText("cdws us-east-1", kContent), drive, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(path, row.bytes);
    // A new Error for each row, so the domain and code of an earlier row cannot satisfy the
    // checks.
    Error e;
    EXPECT_FALSE(AmazonDriveEndpoint::endpointForCacheUUID(kUUID, &e));
    EXPECT_EQ(e.domain(), row.domain);
    EXPECT_EQ(e.code(), row.code);
  }
  // The table compares only domain and code; this checks the wording, which names the path.
  writeFile(path, "{\"metadataURL\":\"\xff\"}");
  EXPECT_FALSE(AmazonDriveEndpoint::endpointForCacheUUID(kUUID, &error));
  EXPECT_EQ(error.description(), "contents of " + path + " not a UTF8 string");

  // A link in place of the file is not followed.
  std::filesystem::remove(path);
  // The link leads to a file with wholly good contents, so only the link itself can cause the
  // failure.
  writeFile(home.path() + "/elsewhere", fileText(kMetadata, kContent));
  ASSERT_EQ(symlink((home.path() + "/elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(AmazonDriveEndpoint::endpointForCacheUUID(kUUID, &error));
  // The domain tells a failure to open the file from refused contents, which come under the
  // drive's domain.
  EXPECT_EQ(error.domain(), "UnixErrorDomain");

  // A cache UUID that is no UUID names no path.
  for (const std::string bad : {"../x", "", "5A2C7D4E-1B3F-4A6E-9C8D-7E6F5A4B3C2D/.."}) {
    // As parts of a path, "../x" would climb out of the cache folder, the empty string would put
    // the file directly in it, and the last one starts with a good UUID, so the whole string has
    // to be checked.
    EXPECT_FALSE(AmazonDriveEndpoint::endpointForCacheUUID(bad, &error)) << bad;
    EXPECT_EQ(error.code(), -1);
    // Saving has to refuse the same names as reading; the addresses are good, so only the UUID can
    // be at fault.
    AmazonDriveEndpoint endpoint(bad, *URL::create(kMetadata), *URL::create(kContent), "r");
    EXPECT_FALSE(endpoint.save(&error)) << bad;
  }
}

TEST(AmazonDriveEndpointTest, TheServicesHosts) {
  struct Row {
    std::string host;
    bool service;
  };
  const std::vector<Row> rows = {
      {"api.amazon.com", true},
      {"drive.amazonaws.com", true},
      {"DRIVE.amazonaws.COM", true},
      {"content-na.drive.amazonaws.com", true},
      {"content-eu.drive.amazonaws.com", true},
      {"cdws.us-east-1.amazonaws.com", true},
      {"cdws.eu-west-1.amazonaws.com", true},
      {"cdws.us-gov-west-1.amazonaws.com", true},
      {"amazonaws.com", false},
      {"s3.amazonaws.com", false},
      {"cdws.s3.amazonaws.com", false},
      {"bucket.s3.us-east-1.amazonaws.com", false},
      {"cdws.s3-external-1.amazonaws.com", false},
      {"evildrive.amazonaws.com", false},
      {".drive.amazonaws.com", false},
      {"drive.amazonaws.com.evil.example.com", false},
      {"amazon.com", false},
      {"www.amazon.com", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const Row& row : rows) {
    // Prints the host on a mismatch, and goes on to the remaining rows.
    EXPECT_EQ(AmazonDriveConstants::isServiceHost(row.host), row.service) << row.host;
  }
}
