// Request signing: the examples AWS publishes for both signature versions,
// a table computed by an independent signer (tests/fixtures/s3, made by
// make_signing_vectors.py with python3-botocore), and the choices the
// system makes beyond the published schemes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "keelson/aws/ISO8601Date.h"
#include "keelson/http/HTTPConnectionFactory.h"
#include "keelson/s3/LocalS3Signer.h"
#include "keelson/s3/S3AuthorizationProviderFactory.h"
#include "keelson/s3/S3SignatureV1AuthorizationProvider.h"
#include "keelson/s3/S3SignatureV4AuthorizationProvider.h"

namespace {

constexpr const char* kExampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2013-05-24T00:00:00Z, the time of the published version-4 examples.
const Date kExampleDate(1369353600);

std::unique_ptr<HTTPConnection> connection(const std::string& method, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
  auto c = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(*URL::create(url), method, nullptr);
  for (const auto& [name, value] : headers) c->setRequestHeader(value, name);
  return c;
}

struct Signed {
  std::string authorization;
  std::optional<std::string> stringToSign;
  std::optional<std::string> canonicalRequest;
};

Signed sign(const S3AuthorizationProvider& provider, HTTPConnection& c, const std::string& payload,
            const Date& now) {
  Signed s;
  Error error;
  EXPECT_TRUE(provider.setAuthorizationOnHTTPConnection(c, payload, now, &s.stringToSign,
                                                        &s.canonicalRequest, &error))
      << error.fullDescription();
  s.authorization = c.requestHeaderForKey("Authorization").value_or("<none>");
  return s;
}

std::string v4Signature(const std::string& authorization) {
  size_t at = authorization.find("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

}  // namespace

TEST(S3SignatureV4, PublishedExamples) {
  S3SignatureV4AuthorizationProvider provider(kExampleAccessKey, kExampleSecretKey, "us-east-1");
  const std::string host = "examplebucket.s3.amazonaws.com";
  {
    auto c = connection("GET", "https://" + host + "/test.txt",
                        {{"Host", host},
                         {"Range", "bytes=0-9"},
                         {"x-amz-content-sha256", kEmptySHA256},
                         {"x-amz-date", "20130524T000000Z"}});
    Signed s = sign(provider, *c, kEmptySHA256, kExampleDate);
    EXPECT_EQ(s.canonicalRequest,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" + std::string(kEmptySHA256) +
                  "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                  kEmptySHA256);
    EXPECT_EQ(s.stringToSign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {
    const std::string payload = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
    auto c = connection("PUT", "https://" + host + "/test%24file.text",
                        {{"Host", host},
                         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                         {"x-amz-date", "20130524T000000Z"},
                         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                         {"x-amz-content-sha256", payload}});
    Signed s = sign(provider, *c, payload, kExampleDate);
    EXPECT_EQ(s.canonicalRequest->substr(0, 23), "PUT\n/test%24file.text\n\n");
    EXPECT_EQ(v4Signature(s.authorization),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  }
  {
    auto c = connection("GET", "https://" + host + "/?lifecycle",
                        {{"Host", host},
                         {"x-amz-date", "20130524T000000Z"},
                         {"x-amz-content-sha256", kEmptySHA256}});
    Signed s = sign(provider, *c, kEmptySHA256, kExampleDate);
    EXPECT_EQ(s.canonicalRequest->substr(0, 17), "GET\n/\nlifecycle=\n");
    EXPECT_EQ(v4Signature(s.authorization),
              "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  }
  {
    auto c = connection("GET", "https://" + host + "/?max-keys=2&prefix=J",
                        {{"Host", host},
                         {"x-amz-date", "20130524T000000Z"},
                         {"x-amz-content-sha256", kEmptySHA256}});
    Signed s = sign(provider, *c, kEmptySHA256, kExampleDate);
    EXPECT_EQ(v4Signature(s.authorization),
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  }
}

TEST(S3SignatureV2, PublishedExamples) {
  S3SignatureV1AuthorizationProvider provider(kExampleAccessKey, kExampleSecretKey);
  EXPECT_EQ(provider.signatureVersion(), 1);
  struct Case {
    const char* method;
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* stringToSign;
    const char* authorization;
  };
  const Case cases[] = {
      {"GET", "https://s3.amazonaws.com/johnsmith/photos/puppy.jpg",
       {{"Host", "s3.amazonaws.com"}, {"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}},
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
       "AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"PUT", "https://s3.amazonaws.com/johnsmith/photos/puppy.jpg",
       {{"Content-Type", "image/jpeg"}, {"Content-Length", "94328"},
        {"Host", "s3.amazonaws.com"}, {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}},
       "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       "AWS AKIAIOSFODNN7EXAMPLE:MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      // A listing query is not part of the string to sign.
      {"GET", "https://s3.amazonaws.com/johnsmith/?prefix=photos&max-keys=50&marker=puppy",
       {{"User-Agent", "Mozilla/5.0"}, {"Host", "s3.amazonaws.com"},
        {"Date", "Tue, 27 Mar 2007 19:42:41 +0000"}},
       "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/",
       "AWS AKIAIOSFODNN7EXAMPLE:htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"GET", "https://s3.amazonaws.com/johnsmith/?acl",
       {{"Host", "s3.amazonaws.com"}, {"Date", "Tue, 27 Mar 2007 19:44:46 +0000"}},
       "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl",
       "AWS AKIAIOSFODNN7EXAMPLE:c2WLPFtWHVgbEmeEG93a4cG37dM="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    auto c = connection(k.method, k.url, k.headers);
    std::optional<std::string> canonical = "untouched";
    std::optional<std::string> stringToSign;
    Error error;
    ASSERT_TRUE(provider.setAuthorizationOnHTTPConnection(*c, kEmptySHA256, Date::now(), &stringToSign,
                                                          &canonical, &error));
    EXPECT_EQ(stringToSign, k.stringToSign);
    EXPECT_EQ(canonical, "untouched");
    EXPECT_EQ(c->requestHeaderForKey("Authorization"), k.authorization);
  }
}

TEST(S3Signing, IndependentSignerTable) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/s3/signing_vectors.json");
  ASSERT_TRUE(in.good());
  nlohmann::json doc = nlohmann::json::parse(in);
  const std::string access = doc["accessKey"], secret = doc["secretKey"];
  size_t checked = 0;
  for (const auto& k : doc["cases"]) {
    SCOPED_TRACE(k["name"].get<std::string>());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : k["headers"]) headers.emplace_back(h[0], h[1]);
    auto c = connection(k["method"], k["url"], headers);
    std::shared_ptr<S3AuthorizationProvider> provider =
        S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory().providerForAccessKey(
            access, secret, k["version"], k["region"]);
    ASSERT_TRUE(provider);
    Signed s = sign(*provider, *c, k["payloadSHA256"], Date(k["epoch"].get<double>()));
    EXPECT_EQ(s.stringToSign, k["stringToSign"].get<std::string>());
    if (k.contains("canonicalRequest")) {
      EXPECT_EQ(s.canonicalRequest, k["canonicalRequest"].get<std::string>());
    }
    EXPECT_EQ(s.authorization, k["authorization"].get<std::string>());
    ++checked;
  }
  EXPECT_FALSE(checked == 0);
}

TEST(S3SignatureV2, HeaderLinesAndEmptyLines) {
  auto c = connection("PUT", "http://h/b/k",
                      {{"Date", "D"}, {"x-amz-storage-class", "STANDARD_IA"}, {"X-Amz-Date", "Z"}});
  EXPECT_EQ(S3SignatureV1AuthorizationProvider::stringToSignForConnection(*c),
            "PUT\n\n\nD\nx-amz-date:Z\nx-amz-storage-class:STANDARD_IA\n/b/k");

  // A signer that fails leaves no header.
  class FailingSigner : public S3Signer {
   public:
    std::optional<std::string> sign(const std::string&, Error* error) const override {
      setError(error, Error("TestDomain", 7, "no"));
      return std::nullopt;
    }
  };
  S3SignatureV1AuthorizationProvider failing("AK", std::make_shared<FailingSigner>());
  auto d = connection("GET", "http://h/b/k", {{"Date", "D"}});
  Error error;
  std::optional<std::string> sts;
  EXPECT_FALSE(failing.setAuthorizationOnHTTPConnection(*d, kEmptySHA256, Date::now(), &sts, nullptr,
                                                        &error));
  EXPECT_EQ(error.code(), 7);
  EXPECT_FALSE(d->requestHeaderForKey("Authorization"));
}

TEST(S3SignatureV4, CanonicalQueryAndHeaders) {
  struct Case {
    std::optional<std::string> query;
    const char* canonical;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"restore", "restore="},
      {"prefix=a%2Fb", "prefix=a%2Fb"},
      {"prefix=a/b", "prefix=a%2Fb"},
      {"b=2&a=1&b=3", "a=1&b=3"},
      {"k=v=dropped&z", "k=v&z="},
      {"prefix=%C3%A9%20x&max-keys=500", "max-keys=500&prefix=%C3%A9%20x"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(S3SignatureV4AuthorizationProvider::canonicalQueryString(k.query), k.canonical)
        << k.query.value_or("<none>");
  }

  // A value with surrounding white space is trimmed in the canonical
  // request; the header itself keeps it.
  auto c = connection("GET", "http://h/b/", {{"Host", "h"}, {"X-Amz-Meta-A", "  padded value \n"}});
  std::string signedHeaders;
  std::string canonical =
      S3SignatureV4AuthorizationProvider::canonicalRequestForConnection(*c, kEmptySHA256, &signedHeaders);
  EXPECT_EQ(canonical, "GET\n/b/\n\nhost:h\nx-amz-meta-a:padded value\n\nhost;x-amz-meta-a\n" +
                           std::string(kEmptySHA256));
  EXPECT_EQ(signedHeaders, "host;x-amz-meta-a");
  EXPECT_EQ(c->requestHeaderForKey("x-amz-meta-a"), "  padded value \n");
}

TEST(S3SignatureV4, SigningKeyIsDerivedOncePerUTCDay) {
  S3SignatureV4AuthorizationProvider provider("AK", "SK", "eu-west-1");
  const Date lateOnADay(1700006399);  // 2023-11-14T23:59:59Z
  std::string first, second;
  for (int i = 0; i < 2; ++i) {
    auto c = connection("GET", "http://h/b/", {{"Host", "h"}});
    first = sign(provider, *c, kEmptySHA256, lateOnADay).authorization;
  }
  EXPECT_EQ(provider.cachedSigningKeyCount(), 1u);
  auto c = connection("GET", "http://h/b/", {{"Host", "h"}});
  second = sign(provider, *c, kEmptySHA256, lateOnADay.dateByAddingTimeInterval(1)).authorization;
  EXPECT_EQ(provider.cachedSigningKeyCount(), 2u);
  EXPECT_NE(first.find("Credential=AK/20231114/eu-west-1/s3/aws4_request,"), std::string::npos);
  EXPECT_NE(second.find("Credential=AK/20231115/eu-west-1/s3/aws4_request,"), std::string::npos);

  // Several threads sign with one provider at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto d = connection("GET", "http://h/b/", {{"Host", "h"}});
        EXPECT_EQ(sign(provider, *d, kEmptySHA256, Date(1700006399.0 + 86400.0 * (i % 3)))
                      .authorization.empty(),
                  false);
      }
      (void)t;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(provider.cachedSigningKeyCount(), 3u);  // the 14th, 15th and 16th
}

TEST(S3AuthorizationProviderFactory, VersionsTwoAndFourOnly) {
  auto& factory = S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory();
  EXPECT_EQ(factory.providerForAccessKey("a", "s", 2, "us-east-1")->signatureVersion(), 1);
  EXPECT_EQ(factory.providerForAccessKey("a", "s", 4, "us-east-1")->signatureVersion(), 4);
  for (int32_t v : {0, 1, 3, 5, -4}) EXPECT_EQ(factory.providerForAccessKey("a", "s", v, "r"), nullptr) << v;
}

TEST(LocalS3Signer, HMACSHA1InBase64) {
  LocalS3Signer signer("key");
  EXPECT_EQ(signer.sign("The quick brown fox jumps over the lazy dog", nullptr),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST(ISO8601Date, FormatsAndParsesUTC) {
  ISO8601Date& d = ISO8601Date::sharedISO8601Date();
  Error error;
  std::optional<Date> parsed = d.dateFromString("2012-03-20T17:03:43.221Z", &error);
  ASSERT_TRUE(parsed) << error.fullDescription();
  EXPECT_EQ(parsed->timeIntervalSince1970(), 1332263023);
  for (const char* bad : {"2012-03-20T17:03:43Z", "2012-03-20T17:03:43.221", " 2012-03-20T17:03:43.2Z", ""}) {
    Error e;
    EXPECT_FALSE(d.dateFromString(bad, &e)) << bad;
    EXPECT_EQ(e.domain(), "ISO8601DateErrorDomain");
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.description(), std::string("invalid ISO8601 date '") + bad + "'");
  }

  // 2012-12-31 22:30 in a time zone west of UTC is already the next day in UTC.
  const char* oldTZ = getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  const Date lateOnNewYearsEve(1357021800);  // 2013-01-01T06:30:00Z
  EXPECT_EQ(d.basicDateTimeStringFromDate(lateOnNewYearsEve), "20130101T063000Z");
  EXPECT_EQ(d.basicDateStringFromDate(lateOnNewYearsEve), "20130101");
  EXPECT_EQ(d.basicDateTimeStringFromDate(Date(1369353600.75)), "20130524T000000Z");
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
