#include "keelson/targetconnection/TargetConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "keelson/crypto/support/LogCapture.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/keychain/support/TempHome.h"
#include "keelson/s3/S3Service.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targetconnection/ItemFSRegistry.h"
#include "keelson/targetconnection/support/RetrieverDouble.h"
#include "keelson/targets/TargetType.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kComputer = "C0C0C0C0-1111-4222-8333-444444444444";
constexpr const char* kBucket = "B0B0B0B0-5555-4666-8777-888888888888";
constexpr const char* kSecret = "s3cr3t-that-must-not-be-logged";

// One temporary home for the tests of this file, made when they start: the
// process-wide listing cache lies under it from its first use on.
class HomeEnvironment {
 public:
  static void setUp() {
    home() = std::make_unique<TempHome>();
    KeychainFactory::setKeychainForTesting(std::make_shared<MemoryKeychain>());
  }
  static void tearDown() {
    KeychainFactory::setKeychainForTesting(nullptr);
    home().reset();
  }
  static std::string homePath() { return getenv("HOME"); }

 private:
  static std::unique_ptr<TempHome>& home() {
    static std::unique_ptr<TempHome> home;
    return home;
  }
};

std::shared_ptr<Target> makeTarget(const std::string& uuid, const std::string& endpoint) {
  return Target::create(uuid, *URL::create(endpoint), TargetSchedule::withDefaults(), false, 0, 0,
                        false, std::nullopt, false, std::nullopt, false, 4);
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Data dataOf(const std::string& text) { return Data(text.begin(), text.end()); }
std::string textOf(const Data& data) { return std::string(data.begin(), data.end()); }

std::string sha1Like(char c) { return std::string(40, c); }

}  // namespace

class TargetConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { HomeEnvironment::setUp(); }
  static void TearDownTestSuite() { HomeEnvironment::tearDown(); }
  void SetUp() override {
    static int counter = 0;
    uuid = stringWithFormat("7A7A7A7A-0000-4000-8000-%012d", ++counter);
    folder = HomeEnvironment::homePath() + "/targets/" + uuid;
    fs::create_directories(folder);
    target = makeTarget(uuid, "file://" + folder);
    ASSERT_TRUE(target->setSecret(kSecret, std::nullopt, nullptr));
    connection = std::make_unique<TargetConnection>(target);
  }
  std::string computerFolder() const { return folder + "/" + kComputer; }

  std::string uuid;
  std::string folder;
  std::shared_ptr<Target> target;
  std::unique_ptr<TargetConnection> connection;
};

TEST_F(TargetConnectionTest, AFolderTargetIsWrittenReadListedAndCleaned) {
  LogCapture log;
  Error error;
  // Per-computer files land where the layout puts them.
  ASSERT_TRUE(connection->setSaltData(dataOf("12345678"), kComputer, nullptr, &error))
      << error.description();
  EXPECT_EQ(readFile(computerFolder() + "/salt"), "12345678");
  EXPECT_EQ(textOf(*connection->saltDataForComputerUUID(kComputer, nullptr, &error)), "12345678");
  ASSERT_TRUE(connection->setEncryptionData(dataOf("dat"), kComputer, 3, nullptr, &error));
  EXPECT_EQ(readFile(computerFolder() + "/encryptionv3.dat"), "dat");
  EXPECT_EQ(textOf(*connection->encryptionDataForComputerUUID(kComputer, 3, nullptr, &error)),
            "dat");
  ASSERT_TRUE(connection->saveComputerInfo(dataOf("info"), kComputer, nullptr, &error));
  EXPECT_EQ(textOf(*connection->computerInfoForComputerUUID(kComputer, nullptr, &error)), "info");
  ASSERT_TRUE(connection->setChunkerVersion(0x01020304, kComputer, nullptr, &error));
  EXPECT_EQ(readFile(computerFolder() + "/chunker_version.dat"), "\x01\x02\x03\x04");
  EXPECT_EQ(connection->chunkerVersionForComputerUUID(kComputer, nullptr, &error), 0x01020304);

  // A missing file reads as -2.
  EXPECT_FALSE(connection->encryptionDataForComputerUUID(kComputer, 9, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);

  // Saving a plist over an existing one keeps the old bytes in its history;
  // the first save makes no copy.
  ASSERT_TRUE(connection->saveBucketPlistData(dataOf("v1"), kComputer, kBucket, false, nullptr,
                                              &error));
  EXPECT_FALSE(fs::exists(computerFolder() + "/bucketdata"));
  ASSERT_TRUE(connection->saveBucketPlistData(dataOf("v2"), kComputer, kBucket, false, nullptr,
                                              &error));
  EXPECT_EQ(readFile(computerFolder() + "/buckets/" + kBucket), "v2");
  std::vector<std::string> history;
  for (const auto& entry :
       fs::recursive_directory_iterator(computerFolder() + "/bucketdata/" + kBucket)) {
    if (entry.is_regular_file()) history.push_back(entry.path().string());
  }
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(readFile(history[0]), "v1");
  EXPECT_EQ(fs::path(history[0]).filename(), kBucket);
  EXPECT_EQ(textOf(*connection->bucketPlistDataForComputerUUID(kComputer, kBucket, false, nullptr,
                                                               &error)),
            "v2");

  // UUID listings come fresh from the storage and skip other names.
  writeFile(computerFolder() + "/buckets/notes.txt", "x");
  writeFile(folder + "/not-a-uuid/x", "x");
  auto buckets = connection->bucketUUIDsForComputerUUID(kComputer, false, nullptr, &error);
  ASSERT_TRUE(buckets) << error.description();
  EXPECT_EQ(*buckets, std::vector<std::string>{kBucket});
  auto computers = connection->computerUUIDsWithDelegate(nullptr, &error);
  ASSERT_TRUE(computers) << error.description();
  EXPECT_EQ(*computers, std::vector<std::string>{kComputer});
  EXPECT_EQ(log.count("not-a-uuid is not a UUID; skipping"), 1u);

  // Lookups and sizes.
  uint64_t size = 77;
  EXPECT_EQ(connection->fileExistsAtPath(computerFolder() + "/salt", &size, nullptr, &error), true);
  EXPECT_EQ(size, 8u);
  size = 77;
  EXPECT_EQ(connection->fileExistsAtPath(computerFolder(), &size, nullptr, &error), true);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(connection->fileExistsAtPath(computerFolder() + "/nothing", &size, nullptr, &error),
            false);
  EXPECT_EQ(connection->aggregateSizeOfItemAtPath(computerFolder() + "/nothing", nullptr, &error),
            0u);
  // salt 8 + dat 3 + info 4 + chunker 4 + plist 2 + history 2 + notes 1
  EXPECT_EQ(connection->aggregateSizeOfItemAtPath(computerFolder(), nullptr, &error), 24u);

  // A written file carries the adapter's checksum; one found by a listing
  // has none and is hashed after a download.
  auto checksum = connection->checksumOfFileAtPath(computerFolder() + "/salt", nullptr, &error);
  ASSERT_TRUE(checksum) << error.description();
  EXPECT_EQ(*checksum, "md5:25d55ad283aa400af464c76d713c07ad");
  writeFile(computerFolder() + "/loose", "12345678");
  ASSERT_TRUE(connection->clearCachedItemsForDirectory(computerFolder(), &error));
  checksum = connection->checksumOfFileAtPath(computerFolder() + "/loose", nullptr, &error);
  ASSERT_TRUE(checksum) << error.description();
  EXPECT_EQ(*checksum, "md5:25d55ad283aa400af464c76d713c07ad");

  // Cleaning up.
  ASSERT_TRUE(connection->deleteBucketPlistDataForComputerUUID(kComputer, kBucket, false, nullptr,
                                                               &error));
  EXPECT_FALSE(fs::exists(computerFolder() + "/buckets/" + kBucket));
  ASSERT_TRUE(connection->deleteSaltDataForComputerUUID(kComputer, nullptr, &error));
  EXPECT_FALSE(fs::exists(computerFolder() + "/salt"));
  ASSERT_TRUE(connection->deleteObjectsForComputerUUID(kComputer, nullptr, &error));
  EXPECT_FALSE(fs::exists(computerFolder()));
  EXPECT_TRUE(connection->deleteObjectsForComputerUUID(kComputer, nullptr, &error));

  const std::string cacheFolder = UserLibrary::kivCachePath() + "/" + uuid;
  ASSERT_TRUE(fs::exists(cacheFolder + "/items.db"));
  ASSERT_TRUE(connection->clearAllCachedData(&error)) << error.description();
  EXPECT_FALSE(fs::exists(cacheFolder));

  EXPECT_EQ(log.all().find(kSecret), std::string::npos);
}

TEST_F(TargetConnectionTest, EachThreadHasItsOwnRemoteFS) {
  RemoteFS* mine = connection->remoteFS(nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(connection->remoteFS(nullptr), mine);
  RemoteFS* other = nullptr;
  RemoteFS* otherAgain = nullptr;
  std::thread([&] {
    other = connection->remoteFS(nullptr);
    otherAgain = connection->remoteFS(nullptr);
  }).join();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  EXPECT_EQ(other, otherAgain);
  EXPECT_EQ(connection->remoteFS(nullptr), mine);
  EXPECT_EQ(mine->itemFS().itemFSDescription(), "local");
}

TEST_F(TargetConnectionTest, AMissingSecretFailsEveryTypeUntilItIsThere) {
  const std::vector<std::string> endpoints = {
      "file://" + folder, "sftp://user@127.0.0.1/backups", "https://s3.example.com/bucket",
      "googlecloudstorage://me@example.com/123/bucket", "dropbox://dropbox"};
  for (const std::string& endpoint : endpoints) {
    auto bare = makeTarget("8B8B8B8B-0000-4000-8000-000000000001", endpoint);
    TargetConnection c(bare);
    Error error;
    EXPECT_FALSE(c.itemAtPath("/x", nullptr, &error)) << endpoint;
    EXPECT_EQ(error.domain(), "TargetErrorDomain") << endpoint;
    EXPECT_EQ(error.code(), kErrorSecretNotFound) << endpoint;
  }

  auto later = makeTarget("8B8B8B8B-0000-4000-8000-000000000002", "file://" + folder);
  TargetConnection c(later);
  Error error;
  EXPECT_FALSE(c.remoteFS(&error));
  EXPECT_EQ(error.code(), kErrorSecretNotFound);
  // The keychain is asked again on the next call.
  ASSERT_TRUE(later->setSecret("now", std::nullopt, nullptr));
  EXPECT_TRUE(c.remoteFS(&error)) << error.description();
}

TEST_F(TargetConnectionTest, PathsFollowTheEndpointPath) {
  struct Case {
    std::string endpoint;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"file:///", ""},
                                         {"file:///backups", "/backups"},
                                         {"file:///backups/", "/backups"},
                                         {"sftp://u@h/srv/kiv", "/srv/kiv"}}) {
    TargetConnection connection(makeTarget(uuid, c.endpoint));
    EXPECT_EQ(connection.pathPrefix(), c.prefix) << c.endpoint;
    EXPECT_EQ(connection.computerFilePath(kComputer, "salt", nullptr),
              c.prefix + "/" + kComputer + "/salt");
    EXPECT_EQ(connection.bucketPlistPath(kComputer, kBucket, true, nullptr),
              c.prefix + "/" + kComputer + "/deletedbuckets/" + kBucket);
    EXPECT_EQ(connection.objectsPath(true, kComputer, nullptr),
              c.prefix + "/glacier/" + kComputer + "/objects");
    auto history = connection.plistHistoryPath(kComputer, kBucket, nullptr);
    ASSERT_TRUE(history);
    const std::string start = c.prefix + "/" + kComputer + "/bucketdata/" + kBucket + "/plist_history/";
    ASSERT_EQ(history->rfind(start, 0), 0u) << *history;
    std::string seconds = history->substr(start.size(), history->size() - start.size() - 37);
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << *history;
    EXPECT_GT(std::stod(seconds), 7e8);  // seconds since 2001, not since 1970 (> 1.7e9)
    EXPECT_LT(std::stod(seconds), 1.6e9);
  }
}

TEST_F(TargetConnectionTest, PathPartsThatAreNotUUIDsAreRefused) {
  for (const std::string bad : {"../..", "", "C0C0C0C0-1111-4222-8333-44444444444/",
                                "C0C0C0C0/1111-4222-8333-444444444444"}) {
    Error error;
    EXPECT_FALSE(connection->setSaltData(dataOf("x"), bad, nullptr, &error)) << bad;
    EXPECT_EQ(error.domain(), "TargetConnectionErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_FALSE(connection->saveBucketPlistData(dataOf("x"), kComputer, bad, false, nullptr,
                                                 &error));
  }
  EXPECT_FALSE(fs::exists(HomeEnvironment::homePath() + "/salt"));
  EXPECT_FALSE(fs::exists(computerFolder()));
}

TEST_F(TargetConnectionTest, TheGoogleCloudStorageProjectNumberIsTheFirstPathComponent) {
  Error error;
  EXPECT_EQ(TargetConnection::projectNumberFromEndpointPath("/123/bucket", &error), "123");
  EXPECT_EQ(TargetConnection::projectNumberFromEndpointPath("/123/", &error), "123");
  for (const std::string bad : {"/123", "/", "", "//bucket"}) {
    EXPECT_FALSE(TargetConnection::projectNumberFromEndpointPath(bad, &error)) << bad;
    EXPECT_EQ(error.description(), "missing project number in '" + bad + "'");
  }

  // Through the connection, for all three types: the parse comes before
  // the adapter is made.
  for (const std::string scheme : {"googlecloudstorage", "kivpro", "kivbusiness"}) {
    auto missing = makeTarget(uuid, scheme + "://me@example.com/123");
    TargetConnection withoutNumber(missing);
    EXPECT_FALSE(withoutNumber.remoteFS(&error)) << scheme;
    EXPECT_EQ(error.domain(), "TargetConnectionErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), "missing project number in '/123'") << scheme;

    // With the number the Cloud Storage adapter is made (without a request).
    TargetConnection withNumber(makeTarget(uuid, scheme + "://me@example.com/123/bucket"));
    EXPECT_TRUE(withNumber.remoteFS(&error)) << scheme << ": " << error.description();
  }
}

TEST_F(TargetConnectionTest, AnAmazonDriveTargetGetsItsAdapter) {
  TargetConnection amazonDrive(makeTarget(uuid, "amazondrive://amazondrive/backups"));
  Error error;
  RemoteFS* remoteFS = amazonDrive.remoteFS(&error);
  ASSERT_TRUE(remoteFS) << error.description();
}

TEST_F(TargetConnectionTest, TheSHA1MapTakesOnlyObjectNames) {
  const std::string objects = computerFolder() + "/objects";
  const std::string a = sha1Like('a');
  const std::string b = "ab" + std::string(38, 'b');
  const std::string c = "cdef" + std::string(36, 'c');
  writeFile(objects + "/" + a, "1");
  writeFile(objects + "/ab/" + b.substr(2), "2");
  writeFile(objects + "/cd/ef/" + c.substr(4), "3");
  writeFile(objects + "/" + std::string(40, 'A'), "upper case");
  writeFile(objects + "/" + std::string(39, 'a') + "g", "not hex");
  writeFile(objects + "/zz/" + std::string(38, 'a'), "fan-out not hex");
  writeFile(objects + "/ab/short", "short");
  writeFile(folder + "/glacier/" + kComputer + "/objects/" + sha1Like('9'), "g");

  LogCapture log;
  Error error;
  auto map = connection->pathsBySHA1WithIsGlacier(false, kComputer, nullptr, &error);
  ASSERT_TRUE(map) << error.description();
  std::map<std::string, std::string> expected = {{a, objects + "/" + a},
                                                 {b, objects + "/ab/" + b.substr(2)},
                                                 {c, objects + "/cd/ef/" + c.substr(4)}};
  EXPECT_EQ(*map, expected);
  EXPECT_EQ(log.count("ignoring unexpected entry"), 3u) << log.all();
  EXPECT_EQ(log.count("unexpected object path " + objects + "/ab/short"), 1u);

  auto glacier = connection->pathsBySHA1WithIsGlacier(true, kComputer, nullptr, &error);
  ASSERT_TRUE(glacier) << error.description();
  EXPECT_EQ(glacier->size(), 1u);
  EXPECT_EQ(glacier->count(sha1Like('9')), 1u);
}

TEST_F(TargetConnectionTest, TheFolderTotalAsksTheDelegateBeforeEachEntry) {
  for (int i = 0; i < 4; i++) writeFile(computerFolder() + "/f" + std::to_string(i), "xx");
  writeFile(computerFolder() + "/sub/g", "yyy");
  RetrieverDouble retriever;
  Error error;
  EXPECT_EQ(connection->aggregateSizeOfDirectoryAtPath(computerFolder(), &retriever, &error), 11u);
  EXPECT_EQ(retriever.questions(), 6u);  // 5 entries, and 1 in the subfolder

  // A cancel stops the walk with the restore engine's error.
  retriever.cancelAfterQuestions(retriever.questions() + 2);
  EXPECT_FALSE(connection->aggregateSizeOfDirectoryAtPath(computerFolder(), &retriever, &error));
  EXPECT_EQ(error.domain(), "RetrieverErrorDomain");
  EXPECT_EQ(error.code(), kErrorAbortRequested);
  EXPECT_EQ(error.description(), "cancel requested");
  // Without an error slot the walk still stops.
  EXPECT_FALSE(connection->aggregateSizeOfDirectoryAtPath(computerFolder(), &retriever, nullptr));
}

TEST_F(TargetConnectionTest, TheFactoryMakesTargetConnections) {
  TargetFileConnection::setFactory(TargetConnection::factory());
  Error error;
  auto made = TargetFileConnection::newConnection(target, &error);
  TargetFileConnection::setFactory(nullptr);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->setSaltData(dataOf("abcdefgh"), kComputer, nullptr, &error))
      << error.description();
  EXPECT_EQ(readFile(computerFolder() + "/salt"), "abcdefgh");
  EXPECT_EQ(made->pathPrefix(), folder);
}

TEST_F(TargetConnectionTest, S3FamilyTargetsGetTheirAdapters) {
  struct Case {
    std::string endpoint;
    const char* description;
  } cases[] = {
      {"https://AKID@s3.amazonaws.com/bucket", "s3:s3.amazonaws.com"},
      {"http://AKID@127.0.0.1:9000/bucket/folder", "s3:127.0.0.1"},
      {"https://AKID@s3.us-west-1.wasabisys.com/bucket", "wasabi:s3.us-west-1.wasabisys.com"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto t = makeTarget(stringWithFormat("9C9C9C9C-0000-4000-8000-%012d", ++n), c.endpoint);
    ASSERT_TRUE(t->setSecret("s3 secret", std::nullopt, nullptr));
    TargetConnection connection(t);
    Error error;
    RemoteFS* fs = connection.remoteFS(&error);
    ASSERT_NE(fs, nullptr) << c.endpoint << ": " << error.fullDescription();
    EXPECT_EQ(fs->itemFS().itemFSDescription(), c.description);
  }
  // An endpoint without an access key id cannot sign a request.
  auto anonymous = makeTarget("9C9C9C9C-0000-4000-8000-000000000099", "https://s3.amazonaws.com/bucket");
  ASSERT_TRUE(anonymous->setSecret("s3 secret", std::nullopt, nullptr));
  TargetConnection c(anonymous);
  Error error;
  EXPECT_FALSE(c.remoteFS(&error));
  EXPECT_EQ(error.domain(), "S3ItemFSErrorDomain");
}

TEST_F(TargetConnectionTest, TargetS3ClientFollowsTheEndpoint) {
  struct Case {
    std::string endpoint;
    int32_t version;
    std::string host;
    std::optional<int> port;
    bool useSSL;
    int32_t signatureVersion;
  } cases[] = {
      {"https://AKID@s3.eu-west-3.amazonaws.com/b", 4, "s3.eu-west-3.amazonaws.com", std::nullopt, true, 4},
      {"http://AKID@minio.example.com:9000/b", 2, "minio.example.com", 9000, false, 1},
      {"https://AKID@s3.wasabisys.com/b", 4, "s3.wasabisys.com", std::nullopt, true, 4},
      {"https://AKID@storage.googleapis.com/b", 2, "storage.googleapis.com", std::nullopt, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto t = Target::create(stringWithFormat("9D9D9D9D-0000-4000-8000-%012d", ++n), *URL::create(c.endpoint),
                            TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false,
                            std::nullopt, false, c.version);
    Error error;
    EXPECT_FALSE(t->s3(&error));
    EXPECT_EQ(error.code(), kErrorSecretNotFound);
    ASSERT_TRUE(t->setSecret("s3 secret", std::nullopt, nullptr));
    std::unique_ptr<S3Service> s3 = t->s3(&error);
    ASSERT_TRUE(s3) << error.fullDescription();
    EXPECT_EQ(s3->host(), c.host);
    EXPECT_EQ(s3->port(), c.port);
    EXPECT_EQ(s3->useSSL(), c.useSSL);
    EXPECT_EQ(s3->authorizationProvider()->signatureVersion(), c.signatureVersion);
  }
  for (const char* refused : {"file:///x", "sftp://h/x", "b2://k@b2/x", "dropbox://dropbox/"}) {
    Error error;
    EXPECT_FALSE(makeTarget("9D9D9D9D-0000-4000-8000-0000000000ff", refused)->s3(&error)) << refused;
    EXPECT_EQ(error.description(), std::string("cannot create S3Service for endpoint ") + refused);
  }
}

// Every target type has its adapter; a number that is no target type has
// none (a connection to it fails with "unknown target type %d").
TEST(ItemFSRegistry, EveryTargetTypeHasItsAdapter) {
  for (int32_t type : {kTargetTypeAWS, kTargetTypeSFTP, kTargetTypeGoogleCloudStorage, kTargetTypeS3Compatible,
                       kTargetTypeGoogleDrive, kTargetTypeDropbox, kTargetTypeOneDrive, kTargetTypeAmazonDrive,
                       kTargetTypeKivPersonal, kTargetTypeKivBusiness, kTargetTypeLocal, kTargetTypeB2,
                       kTargetTypeWasabi, kTargetTypeSharePoint}) {
    EXPECT_TRUE(ItemFSRegistry::factoryForTargetType(type)) << type;
  }
  for (int32_t type : {-1, 2, 3, 16, 1000}) EXPECT_FALSE(ItemFSRegistry::factoryForTargetType(type)) << type;
}
