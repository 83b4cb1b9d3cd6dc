#include "keelson/targets/Target.h"

#include <gtest/gtest.h>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/StringIO.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/shared/ErrorCodes.h"

namespace {

// Bytes from hex digits; spaces are ignored.
Data hex(const std::string& digits) {
  Data out;
  std::string clean;
  for (char c : digits) {
    if (c != ' ') clean.push_back(c);
  }
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Data ascii(const std::string& s) { return Data(s.begin(), s.end()); }

URL url(const std::string& text) { return *URL::create(text); }

std::shared_ptr<Target> targetWithEndpoint(const std::string& endpoint) {
  return Target::create("6F1C2E3A-0000-4000-8000-000000000001", url(endpoint),
                        TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false,
                        std::nullopt, false, 4);
}

std::shared_ptr<Target> readStream(const Data& bytes, Error* error) {
  BufferedInputStream in(std::make_shared<DataInputStream>(bytes, "test"));
  return Target::createWithBufferedInputStream(in, error);
}

std::shared_ptr<Target> readPlist(const std::string& endpoint, bool withVersion = false) {
  DictNode plist;
  plist.putString("s3", "targetType");
  plist.putString("6F1C2E3A-0000-4000-8000-000000000001", "uuid");
  plist.putString(endpoint, "endpointDescription");
  if (withVersion) plist.putInt(4, "awsRequestSignatureVersion");
  return Target::createWithPlist(plist, nullptr);
}

}  // namespace

TEST(Target, StreamFormHasItsGoldenBytesAndReadsBack) {
  auto target = Target::create("U", url("sftp://user@host:22/backups"), TargetSchedule::withDefaults(),
                               true, 12.5, 7, false, std::nullopt, true, "/bin/post", true, 4);
  Data bytes;
  target->writeTo(bytes);
  const Data expected =
      hex("01 0000000000000001") + ascii("U") +
      hex("01 000000000000001b") + ascii("sftp://user@host:22/backups") +
      hex("00000001 00000000 00000001 00000000 00000000 000002d0 000005a0 00 00000000 00000000") +
      hex("01") +                                            // budgetEnabled
      hex("01 0000000000000009") + ascii("12.500000") +      // budgetDollars
      hex("00000007") +                                      // budgetGB
      hex("00") + hex("00") +                                // no pre-backup script
      hex("01") + hex("01 0000000000000009") + ascii("/bin/post") +
      hex("01") +                                            // useS3IA
      hex("00000004");                                       // signature version
  EXPECT_EQ(bytes, expected);

  Error error;
  auto back = readStream(bytes, &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_TRUE(*back == *target);
  EXPECT_EQ(back->targetUUID(), "U");
  EXPECT_EQ(back->targetType(), kTargetTypeSFTP);
  EXPECT_EQ(back->endpointDisplayName(), "host");
  EXPECT_EQ(back->postflightScript(), "/bin/post");
  EXPECT_FALSE(back->preflightScript());
  EXPECT_DOUBLE_EQ(back->budgetDollars(), 12.5);
  EXPECT_EQ(back->description(), "host:/backups");

  // Every shorter prefix fails with the end-of-stream error.
  for (size_t n : {size_t{0}, size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
    Data cut(bytes.begin(), bytes.begin() + n);
    EXPECT_FALSE(readStream(cut, &error)) << n;
    EXPECT_EQ(error.domain(), BufferedInputStream::errorDomain()) << n;
    EXPECT_EQ(error.code(), BufferedInputStream::kErrorEOF) << n;
  }
}

TEST(Target, TypeAndDisplayNameFromTheEndpoint) {
  struct Case {
    const char* endpoint;
    int32_t type;
    const char* displayName;
  } cases[] = {
      {"file:///Volumes/Disk/Backups", kTargetTypeLocal, "Backups"},
      {"sftp://me@host.example.com:2222/home/me", kTargetTypeSFTP, "host.example.com"},
      {"SFTP://host.example.com/home/me", kTargetTypeS3Compatible, "host.example.com"},
      {"googledrive://me%40example.com@drive/Kiv%20Backup%20Data", kTargetTypeGoogleDrive, "Google Drive Storage"},
      {"googlecloudstorage://me@example.com/1234/", kTargetTypeGoogleCloudStorage, "Google Cloud Storage"},
      {"https://storage.googleapis.com/bucket", kTargetTypeGoogleCloudStorage, "Google Cloud Storage"},
      {"dropbox://dropbox/", kTargetTypeDropbox, "Dropbox"},
      {"onedrive://onedrive/", kTargetTypeOneDrive, "OneDrive"},
      {"sharepoint://sharepoint/", kTargetTypeSharePoint, "SharePoint"},
      {"amazondrive://amazondrive/", kTargetTypeAmazonDrive, "Amazon Cloud Drive"},
      {"kivpro://kiv/", kTargetTypeKivPersonal, "Kiv Personal"},
      {"kivbusiness://kiv/", kTargetTypeKivBusiness, "Kiv Business"},
      {"b2://keyid@b2/bucket", kTargetTypeB2, "B2"},
      {"https://KEY@minio.example.com:9000/bucket", kTargetTypeS3Compatible, "minio.example.com"},
      {"https://KEY@s3.amazonaws.com/bucket", kTargetTypeAWS, "AWS Virginia"},
      {"http://s3.eu-west-1.amazonaws.com/bucket", kTargetTypeAWS, "AWS Ireland"},
      {"https://s3.sa-east-1.amazonaws.com:443/b", kTargetTypeAWS, "AWS Sao Paulo"},
      // Only "https" and "http" reach the AWS table, and its hosts exactly.
      {"ftp://s3.amazonaws.com/bucket", kTargetTypeS3Compatible, "s3.amazonaws.com"},
      {"https://S3.amazonaws.com/bucket", kTargetTypeS3Compatible, "S3.amazonaws.com"},
      {"https://s3-us-west-2.amazonaws.com/bucket", kTargetTypeS3Compatible, "s3-us-west-2.amazonaws.com"},
      // The Wasabi table is asked first and ignores the scheme.
      {"https://KEY@s3.wasabisys.com/bucket", kTargetTypeWasabi, "Wasabi"},
      {"ftp://KEY@s3.eu-central-1.wasabisys.com/bucket", kTargetTypeWasabi, "Wasabi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(Target::targetTypeForEndpoint(url(c.endpoint)), c.type);
    auto target = targetWithEndpoint(c.endpoint);
    EXPECT_EQ(target->targetType(), c.type);
    EXPECT_EQ(target->endpointDisplayName(), c.displayName);
    EXPECT_EQ(target->canAccessFilesByPath(),
              c.type != kTargetTypeGoogleDrive && c.type != kTargetTypeAmazonDrive);
  }
}

TEST(Target, EndpointRewrites) {
  // The plist reader drops one slash of a doubled leading slash; "//" alone is kept.
  EXPECT_EQ(readPlist("file:////Volumes/Disk")->endpoint().absoluteString(), "file:///Volumes/Disk");
  EXPECT_EQ(readPlist("file:////Volumes/Disk")->endpointDisplayName(), "Disk");
  EXPECT_EQ(readPlist("file:////Volumes/a?q=1")->endpoint().absoluteString(), "file:///Volumes/a?q=1");
  EXPECT_EQ(readPlist("file:////")->endpoint().absoluteString(), "file:////");
  // The stream reader keeps it.
  Data bytes;
  targetWithEndpoint("file:////Volumes/Disk")->writeTo(bytes);
  EXPECT_EQ(readStream(bytes, nullptr)->endpoint().absoluteString(), "file:////Volumes/Disk");

  // Google Drive app-data folders, in all three constructors.
  const std::string appdata = "googledrive://me@example.com@drive/appdata/backups/appdata/x";
  const std::string rewritten = "googledrive://me@example.com@drive/appDataFolder/backups/appDataFolder/x";
  EXPECT_EQ(targetWithEndpoint(appdata)->endpoint().absoluteString(), rewritten);
  EXPECT_EQ(readPlist(appdata)->endpoint().absoluteString(), rewritten);
  // A stream written by another program may hold the app-data path.
  auto fromStream = [](const std::string& endpoint) {
    Data d;
    StringIO::write(std::string("U"), d);
    StringIO::write(endpoint, d);
    TargetSchedule::withDefaults().writeTo(d);
    d = d + hex("00") + hex("01 0000000000000008") + ascii("0.000000") +
        hex("00000000 00 00 00 00 00 00000004");
    return readStream(d, nullptr);
  };
  EXPECT_EQ(fromStream(appdata)->endpoint().absoluteString(), rewritten);
  // Only a path that begins with /appdata/ is rewritten; other types never.
  EXPECT_EQ(targetWithEndpoint("googledrive://me@drive/backups/appdata/x")->endpoint().absoluteString(),
            "googledrive://me@drive/backups/appdata/x");
  EXPECT_EQ(targetWithEndpoint("file:///appdata/x")->endpoint().absoluteString(), "file:///appdata/x");

  // A plist without a signature version: 4 on an AWS region host, 2 for
  // every other endpoint (Wasabi's included); a stored version is kept.
  EXPECT_EQ(readPlist("sftp://host/x")->awsRequestSignatureVersion(), 2);
  EXPECT_EQ(readPlist("file:///x")->awsRequestSignatureVersion(), 2);
  EXPECT_EQ(readPlist("https://s3.wasabisys.com/b")->awsRequestSignatureVersion(), 2);
  EXPECT_EQ(readPlist("https://minio.example.com/b")->awsRequestSignatureVersion(), 2);
  EXPECT_EQ(readPlist("https://s3.amazonaws.com/b")->awsRequestSignatureVersion(), 4);
  EXPECT_EQ(readPlist("http://s3.ap-south-1.amazonaws.com/b")->awsRequestSignatureVersion(), 4);
  EXPECT_EQ(readPlist("https://s3.amazonaws.com/b", true)->awsRequestSignatureVersion(), 4);
  EXPECT_EQ(readPlist("https://minio.example.com/b", true)->awsRequestSignatureVersion(), 4);

  DictNode bad;
  bad.putString("not a url", "endpointDescription");
  Error error;
  EXPECT_FALSE(Target::createWithPlist(bad, &error));
  EXPECT_EQ(error.domain(), "TargetErrorDomain");
}

TEST(Target, PlistFormAndSchedules) {
  auto target = Target::create("6F1C2E3A-0000-4000-8000-000000000001", url("file:///Volumes/Disk/B"),
                               TargetSchedule(1, 2, 3, 4, 5, 6, true, 7, 8), true, 1.5, 9, true,
                               "/pre", false, std::nullopt, true, 2);
  auto plist = target->toPlist();
  EXPECT_EQ(plist->orderedKeySet(),
            (std::vector<std::string>{"targetType", "uuid", "endpointDescription", "targetSchedule",
                                      "budgetEnabled", "budgetDollars", "budgetGB", "runPreflightScript",
                                      "preflightScript", "runPostflightScript", "postflightScript",
                                      "useS3IA", "awsRequestSignatureVersion"}));
  auto back = Target::createWithPlist(*plist, nullptr);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *target);
  EXPECT_EQ(back->targetSchedule(), TargetSchedule(1, 2, 3, 4, 5, 6, true, 7, 8));
  EXPECT_EQ(back->preflightScript(), "/pre");
  EXPECT_FALSE(back->postflightScript());
  EXPECT_EQ(plist->dictNodeForKey("targetSchedule")->orderedKeySet().front(), "dataVersion");

  // Validation interval 0 or absent reads as 1440 from a plist, 0 from a stream.
  DictNode schedule;
  schedule.putInt(0, "dataValidationIntervalHours");
  EXPECT_EQ(TargetSchedule::withPlist(&schedule).dataValidationIntervalHours(), 1440u);
  EXPECT_EQ(TargetSchedule::withPlist(nullptr).dataValidationIntervalHours(), 1440u);
  EXPECT_EQ(TargetSchedule::withPlist(nullptr).numberOfHours(), 0u);
  Data bytes = hex("00000001 00000000 00000001 00000000 00000000 000002d0 00000000 00 00000000 00000000");
  BufferedInputStream in(std::make_shared<DataInputStream>(bytes, "test"));
  auto fromStream = TargetSchedule::withBufferedInputStream(in, nullptr);
  ASSERT_TRUE(fromStream);
  EXPECT_EQ(fromStream->dataValidationIntervalHours(), 0u);
}

TEST(Target, EqualityAndHash) {
  auto make = [](uint32_t budgetGB) {
    return Target::create("6F1C2E3A-0000-4000-8000-000000000001", url("sftp://h/x"),
                          TargetSchedule::withDefaults(), false, 0, budgetGB, false, std::nullopt,
                          false, std::nullopt, false, 4);
  };
  EXPECT_TRUE(*make(1) == *make(1));
  EXPECT_EQ(make(1)->hash(), make(1)->hash());
  EXPECT_FALSE(*make(1) == *make(2));
  EXPECT_EQ(make(1)->hash(), make(2)->hash());
  EXPECT_EQ(TargetSchedule::withDefaults().hash(), TargetSchedule::withDefaults().hash());
}

TEST(Target, SecretsComeFromTheKeychain) {
  auto keychain = std::make_shared<MemoryKeychain>();
  KeychainFactory::setKeychainForTesting(keychain);
  auto target = targetWithEndpoint("sftp://host/x");
  Error error;
  EXPECT_FALSE(target->secret(&error));
  EXPECT_EQ(error.domain(), "TargetErrorDomain");
  EXPECT_EQ(error.code(), kErrorSecretNotFound);
  EXPECT_EQ(error.description(), "Secret key not found in keychain for target "
                                 "6F1C2E3A-0000-4000-8000-000000000001 (sftp://host/x)");
  EXPECT_FALSE(target->passphrase(&error));
  EXPECT_EQ(error.code(), kErrorNotFound);

  ASSERT_TRUE(target->setSecret("first", std::nullopt, &error));
  ASSERT_TRUE(target->setSecret("s3cret", std::nullopt, &error));
  ASSERT_TRUE(target->setPassphrase("words", std::nullopt, &error));
  EXPECT_EQ(target->secret(&error), "s3cret");
  EXPECT_EQ(target->passphrase(&error), "words");
  ASSERT_TRUE(target->deleteSecret(&error));
  ASSERT_TRUE(target->deleteSecret(&error));  // already gone: success
  EXPECT_FALSE(target->secret(&error));

  // A denied keychain passes its own error through.
  keychain->setFailure(Error("KeychainErrorDomain", -128, std::string("denied")));
  EXPECT_FALSE(target->secret(&error));
  EXPECT_EQ(error.domain(), "KeychainErrorDomain");
  EXPECT_EQ(error.code(), -128);
  KeychainFactory::setKeychainForTesting(nullptr);
}
