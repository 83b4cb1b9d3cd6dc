// The vault client's version-4 signer against the published examples: the
// vault service's own signing example and the "get-vanilla" case of the
// AWS signature-version-4 test suite, both to the exact text.
#include <gtest/gtest.h>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorization.h"
#include "keelson/glacier/GlacierAuthorizationProvider.h"
#include "keelson/glacier/LocalGlacierSigner.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/shared/StringExtra.h"

namespace {

std::unique_ptr<HTTPConnection> connection(const std::string& method, const std::string& url, const Date& date) {
  std::unique_ptr<HTTPConnection> conn =
      HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*URL::create(url), method, nullptr);
  conn->setDate(date);
  conn->setRequestHostHeader();
  return conn;
}

}  // namespace

TEST(GlacierSigning, PublishedVaultExample) {
  // PUT /-/vaults/examplevault on 2012-05-25 00:24:53 UTC.
  std::unique_ptr<HTTPConnection> conn =
      connection("PUT", "https://glacier.us-east-1.amazonaws.com/-/vaults/examplevault", Date(1337905493));
  conn->setRequestHeader("20120525T002453Z", "x-amz-date");
  conn->setRequestHeader("2012-06-01", "x-amz-glacier-version");
  LocalGlacierSigner signer("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  AWSRegion region = AWSRegion::usEast1();
  GlacierAuthorization auth(region, *conn, nullptr, "AKIAIOSFODNN7EXAMPLE", signer);
  EXPECT_EQ(auth.canonicalRequest(),
            "PUT\n/-/vaults/examplevault\n\nhost:glacier.us-east-1.amazonaws.com\nx-amz-date:20120525T002453Z\n"
            "x-amz-glacier-version:2012-06-01\n\nhost;x-amz-date;x-amz-glacier-version\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(auth.stringToSign(),
            "AWS4-HMAC-SHA256\n20120525T002453Z\n20120525/us-east-1/glacier/aws4_request\n"
            "5f1da1a2d0feb614dd03d71e87928b8e449ac87614479332aced3a701f916743");
  EXPECT_EQ(auth.description(),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20120525/us-east-1/glacier/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-glacier-version, "
            "Signature=3ce5b2f2fffac9262b4da9256f8d086b4aaf42eba5f111c21681a65a127b7c2a");

  GlacierAuthorizationProvider gap("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(gap.authorizationForAWSRegion(region, *conn, nullptr), auth.description());
}

TEST(GlacierSigning, TestSuiteGetVanilla) {
  // GET / of example.amazonaws.com on 2015-08-30 12:36:00 UTC, service
  // "service", region us-east-1.
  std::unique_ptr<HTTPConnection> conn = connection("GET", "https://example.amazonaws.com/", Date(1440938160));
  conn->setRequestHeader("20150830T123600Z", "X-Amz-Date");
  LocalGlacierSigner signer("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  AWSRegion region = AWSRegion::usEast1();
  GlacierAuthorization auth(region, *conn, nullptr, "AKIDEXAMPLE", signer, "service");
  EXPECT_EQ(auth.canonicalRequest(),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(auth.stringToSign(),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(auth.description(),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(signer.signString(auth.stringToSign(), "20150830", "us-east-1", "service"),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(GlacierSigning, CanonicalQueryAndBodyHash) {
  // The query is escaped as one text: ":" "/" "+" "&" "%" escaped, "=" kept.
  EXPECT_EQ(GlacierAuthorization::canonicalQueryString("marker=a:b/c+d&e%f=~-._"),
            "marker=a%3Ab%2Fc%2Bd%26e%25f=~-._");
  std::unique_ptr<HTTPConnection> conn = connection(
      "GET", "https://glacier.eu-west-1.amazonaws.com/-/vaults?marker=vault:x/y", Date(1337905493));
  conn->setRequestHeader("application/json", "Accept");
  LocalGlacierSigner signer("secret");
  AWSRegion region = AWSRegion::euWest1();
  Data body = {'a', 'b', 'c'};
  GlacierAuthorization auth(region, *conn, &body, "AK", signer);
  EXPECT_EQ(auth.canonicalRequest(),
            "GET\n/-/vaults\nmarker=vault%3Ax%2Fy\naccept:application/json\nhost:glacier.eu-west-1.amazonaws.com\n"
            "\naccept;host\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(auth.description().find("Credential=AK/20120525/eu-west-1/glacier/aws4_request, SignedHeaders="),
            std::string::npos);
}
