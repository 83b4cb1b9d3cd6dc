/*
 * Runs the Google Cloud Storage client and its file system adapter against a loopback fake and
 * checks both the results and the exact requests sent. The fixture builds a new fake for each test
 * and routes the client to it through two environment variables, while access tokens live in a
 * process-wide factory that outlasts any client or fake. A test seeds the fake, calls a client
 * made on the spot, then reads back recorded requests, token grants, pauses and errors. Failures
 * are injected by a script that answers ahead of the fake, by listing faults, or by revoking
 * tokens.
 */
#include "keelson/googlecloudstorage/GoogleCloudStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/crypto/support/LogCapture.h"
#include "keelson/googlecloudstorage/GCSItemFS.h"
#include "keelson/googlecloudstorage/GCSRequest.h"
#include "keelson/googlecloudstorage/GoogleCloudStorageFactory.h"
#include "keelson/googlecloudstorage/support/GCSFake.h"
#include "keelson/googlecloudstorage/support/TestRSAKey.h"
#include "keelson/googledrive/support/GoogleTestClient.h"
#include "keelson/http/support/ListingFaultCases.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/servicerequest/support/FakeServiceEnvironment.h"
#include "keelson/servicerequest/support/TestRetryDelegate.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingContinuationCheck.h"

namespace {

Data dataOf(const std::string& s) { return Data(s.begin(), s.end()); }
std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }

// The key pair is made at first use and kept for the whole process, so the tests share one pair. A
// test that needs a key with no token cached, or one unknown to the fake, has to make its own
// TestRSAKey.
const TestRSAKey& rsa() {
  static const TestRSAKey* k = new TestRSAKey();
  return *k;
}

// 36 characters, used as the folder level between the bucket and "objects" in adapter paths.
const std::string kComputer = "0A1B2C3D-1111-2222-3333-444455556666";
const std::string kAccount = "sa@project.iam.gserviceaccount.com";

// Scripted answers for requests whose target begins with a prefix.
struct Script {
  // The content type defaults to JSON. Error rows override it with "text/html" because the client
  // reports some statuses differently when the body is not a JSON error.
  struct Answer {
    int status;
    std::string body;
    std::string contentType = "application/json; charset=UTF-8";
  };
  // Set before the script is installed and not changed afterwards; the lock below guards the queue
  // and the counter.
  std::string prefix;
  std::deque<Answer> answers;
  std::mutex lock;
  int seen = 0;
  // Returning false hands the request on to the fake, which then answers it normally. That is how
  // "fail once, then succeed" is written: one scripted 500, and the second attempt finds the queue
  // empty and gets the real listing.
  bool operator()(TestHTTPExchange& x) {
    if (x.request().target.rfind(prefix, 0) != 0) return false;
    std::lock_guard<std::mutex> g(lock);
    // Counted before the queue is checked, so `seen` also includes attempts that the fake answers
    // itself. With one scripted 500 followed by a success it ends at 2, not 1.
    ++seen;
    if (answers.empty()) return false;
    Answer a = answers.front();
    answers.pop_front();
    x.respond(a.status, a.body, {{"Content-Type", a.contentType}});
    return true;
  }
};

// Builds the service's error envelope, an "error" object with a code and a message. The code in
// the body is separate from the HTTP status, which the scripted answer carries itself.
std::string jsonError(int code, const std::string& message) {
  return nlohmann::json({{"error", {{"code", code}, {"message", message}}}}).dump();
}

// Members are built in declaration order, so the home folder exists before the fake that uses its
// path, and the environment before the scope that installs it.
class GCSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<GCSFake>(home_.path());
    // A fatal failure here keeps the test body from running, so no test goes on without
    // certificates the client can be pointed at.
    ASSERT_TRUE(fake_->certificates().ok());
    // These two variables send the client's connections to the fake and make it accept the fake's
    // certificate authority. They must be set before the first request and are process-wide, hence
    // the unsetting in TearDown.
    setenv("KIV_TEST_CONNECT_TO", fake_->connectTo().c_str(), 1);
    setenv("KIV_TEST_CA_FILE", fake_->certificates().caFile().c_str(), 1);
    // Access tokens are cached by refresh token in the shared factory, so a repeated value could
    // bring in a token granted by an earlier test's fake. The counter gives "1//gcs+1", "1//gcs+2"
    // and so on, which also keeps grant counts predictable.
    static int serial = 0;
    refreshToken_ = "1//gcs+" + std::to_string(++serial);
    fake_->tokens().addRefreshToken(refreshToken_);
    fake_->tokens().addServiceAccount(kAccount, rsa().publicPEM);
    fake_->addBucket("123", "bucket");
  }
  void TearDown() override {
    fake_.reset();
    unsetenv("KIV_TEST_CONNECT_TO");
    unsetenv("KIV_TEST_CA_FILE");
  }
  // Each call makes a new client, yet successive clients share cached access tokens because they
  // carry the same refresh token.
  GoogleCloudStorage client() {
    return GoogleCloudStorage("user@example.com", "123", GoogleCloudStorage::RefreshToken{refreshToken_});
  }
  // Leaves out token grants, so request counts and positions do not depend on whether a token was
  // cached. The match is anywhere in the target rather than at its start, so that uploads under
  // "/upload/storage/v1" are kept too.
  std::vector<TestHTTPRequest> storageRequests() {
    std::vector<TestHTTPRequest> out;
    for (auto& r : fake_->server().requests()) {
      if (r.target.find("/storage/v1") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // The interceptor and the caller share ownership of the script, so a test can read `seen` after
  // the calls. The lambda holds a pointer because std::function needs a copyable callable and a
  // Script, having a mutex, is not one.
  std::shared_ptr<Script> script(const std::string& prefix, std::deque<Script::Answer> answers) {
    auto s = std::make_shared<Script>();
    s->prefix = prefix;
    s->answers = std::move(answers);
    fake_->setIntercept([s](TestHTTPExchange& x) { return (*s)(x); });
    return s;
  }

  TestHome home_;
  std::shared_ptr<FakeServiceEnvironment> environment_ = std::make_shared<FakeServiceEnvironment>();
  // Must stay below environment_, which its initialiser reads; the other order would install a
  // pointer not yet constructed.
  ScopedStandardEnvironment scopedEnvironment_{environment_};
  std::unique_ptr<GCSFake> fake_;
  std::string refreshToken_;
  // Its `asked` count runs through the whole test, so a check for zero covers every earlier call
  // made with it.
  TestRetryDelegate yes_{true};
};

TEST_F(GCSTest, RequestShapes) {
  Error error;
  ASSERT_TRUE(client().createBucketWithName("made", "STANDARD", "US", &yes_, &error)) << error.fullDescription();
  ASSERT_TRUE(client().itemsByNameInDirectoryPath("/123/made", &yes_, &error)) << error.fullDescription();
  auto r = storageRequests();
  // Exactly one request per call: the grant that came before them is filtered out, and neither
  // call needs a second page or a retry.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].target, "/storage/v1/b?project=123");
  EXPECT_EQ(r[0].header("Content-Length"), std::to_string(r[0].body.size()));
  EXPECT_EQ(nlohmann::json::parse(r[0].body),
            (nlohmann::json{{"name", "made"}, {"storageClass", "STANDARD"}, {"location", "US"}}));
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].target, "/storage/v1/b/made/o?delimiter=/&maxResults=2000");
  EXPECT_FALSE(r[1].header("Content-Length"));
  // The host stays the public name although the connection goes to the loopback server; only the
  // connection is redirected, not the request.
  EXPECT_EQ(r[1].header("Host"), "www.googleapis.com");
  EXPECT_EQ(r[1].header("Authorization")->rfind("Bearer ya29.fake-", 0), 0u);

  // A body that is there but empty goes with "Content-Length: 0".
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    // Installed anew for each method, because a script with one answer is used up by one request.
    script("/storage/v1/b/bucket/o/empty", {{200, "{}"}});
    auto request = GCSRequest::create("user@example.com", method, "/storage/v1/b/bucket/o/empty", std::nullopt,
                                      std::nullopt, refreshToken_, nullptr, &yes_, &error);
    ASSERT_TRUE(request) << error.fullDescription();
    // An empty Data differs from no body at all: the GET above had no body set and sent no
    // "Content-Length", while this one must send exactly one, even for GET.
    request->setRequestBody(Data());
    ASSERT_TRUE(request->data(&error)) << error.fullDescription();
    const TestHTTPRequest sent = storageRequests().back();
    EXPECT_EQ(sent.method, method);
    EXPECT_EQ(sent.headerCount("Content-Length"), 1u);
    EXPECT_EQ(sent.header("Content-Length"), "0");
  }
}

TEST_F(GCSTest, RetryRules) {
  using A = Script::Answer;
  // One row per failure. `code` and `description` are compared only when the call fails, and an
  // empty description is not compared at all. The 403 rows show why the body matters: a JSON error
  // gives kErrorForbidden with the service's message, an HTML one the bare status 403 with method
  // and URL. A 404 reads the same either way.
  struct Case {
    const char* name;
    std::deque<A> answers;
    bool delegateAnswer;
    bool succeeds;
    int64_t code;
    std::string description;
    int attempts;
    // Seconds waited between attempts, doubling from 1 and capped at 16. Seven 429 answers make
    // seven attempts and so six pauses, 1, 2, 4, 8, 16, 16, after which the error is returned.
    std::vector<double> pauses;
    // How often the delegate was consulted. A 429 or 500 is retried without asking, which is why
    // the 500 row succeeds with a delegate that says no; a 503 asks first, and a refusal gives -7
    // after one attempt with no pause.
    int asked;
  } cases[] = {
      {"seven 429s", std::deque<A>(7, A{429, jsonError(429, "Too Many Requests")}), true, false, 429, "", 7,
       {1, 2, 4, 8, 16, 16}, 0},
      {"500 then success", {A{500, "<html/>", "text/html"}}, false, true, 0, "", 2, {1}, 0},
      {"503 asks", {A{503, jsonError(503, "Unavailable")}}, true, true, 0, "", 2, {1}, 1},
      {"503 refused", {A{503, jsonError(503, "Unavailable")}}, false, false, -7, "cancel requested", 1, {}, 1},
      {"403 JSON", {A{403, jsonError(403, "Forbidden")}}, true, false, kErrorForbidden, "Forbidden", 1, {}, 0},
      {"403 HTML", {A{403, "<html/>", "text/html"}}, true, false, 403,
       "GET https://www.googleapis.com/storage/v1/b/bucket/o?delimiter=/&maxResults=2000: Forbidden", 1, {}, 0},
      {"404 JSON", {A{404, jsonError(404, "x")}}, true, false, kErrorNotFound, "/storage/v1/b/bucket/o not found", 1,
       {}, 0},
      {"404 HTML", {A{404, "<html/>", "text/html"}}, true, false, kErrorNotFound,
       "/storage/v1/b/bucket/o not found", 1, {}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row, so that the recorded pauses are this row's alone; the scope
    // puts it in place of the fixture's for one pass.
    auto environment = std::make_shared<FakeServiceEnvironment>();
    ScopedStandardEnvironment scoped(environment);
    // The prefix covers the listing but not the token endpoint, so `seen` counts listing attempts
    // only.
    auto s = script("/storage/v1/b/bucket/o", c.answers);
    TestRetryDelegate delegate(c.delegateAnswer);
    Error error;
    auto items = client().itemsByNameInDirectoryPath("/123/bucket", &delegate, &error);
    EXPECT_EQ(items.has_value(), c.succeeds) << error.fullDescription();
    if (!c.succeeds) {
      EXPECT_EQ(error.code(), c.code);
      if (!c.description.empty()) { EXPECT_EQ(error.description(), c.description); }
    }
    EXPECT_EQ(s->seen, c.attempts);
    EXPECT_EQ(environment->pauses(), c.pauses);
    EXPECT_EQ(delegate.asked, c.asked);
  }
}

TEST_F(GCSTest, ServiceAccountTokens) {
  GoogleCloudStorage sa(kAccount, "123", GoogleCloudStorage::PrivateKey{rsa().privatePKCS8});
  Error error;
  ASSERT_TRUE(sa.itemsByNameInDirectoryPath("/123/bucket", &yes_, &error)) << error.fullDescription();
  // Position 0 is the grant: a client without a cached token must fetch one before it can send the
  // listing.
  auto grant = fake_->server().requests()[0];
  EXPECT_EQ(grant.target, "/oauth2/v3/token");
  EXPECT_EQ(grant.header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string head = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_EQ(grant.body.rfind(head, 0), 0u);
  // An assertion starts with its encoded header, which does not vary with account or time, so it
  // can be compared literally. The claims and signature after it do vary.
  EXPECT_EQ(grant.body.substr(head.size(), 36), "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(fake_->tokens().lastClaims()["iss"], kAccount);
  // With no refresh token the cache entry is found by the private key's text.
  EXPECT_TRUE(GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory().googleCloudStorageAccessTokenForRefreshToken(
      std::nullopt, rsa().privatePKCS8));

  // A key the endpoint does not know: the refusal ends the call with -26.
  const TestRSAKey other;
  GoogleCloudStorage stranger(kAccount, "123", GoogleCloudStorage::PrivateKey{other.privatePKCS8});
  EXPECT_FALSE(stranger.itemsByNameInDirectoryPath("/123/bucket", &yes_, &error));
  EXPECT_EQ(error.domain(), "GoogleJWTErrorDomain");
  EXPECT_EQ(error.code(), kErrorAccessRevoked);
  EXPECT_EQ(fake_->tokens().lastRefusal(), "signature");

  // A token endpoint answering 503 ends the request at once.
  auto s = script("/oauth2/v3/token", {{503, "<html/>", "text/html"}});
  GoogleCloudStorage third(kAccount, "123", GoogleCloudStorage::PrivateKey{other.privatePKCS1});
  EXPECT_FALSE(third.itemsByNameInDirectoryPath("/123/bucket", &yes_, &error));
  EXPECT_EQ(error.domain(), "GoogleJWTErrorDomain");
  EXPECT_EQ(error.code(), 503);
  EXPECT_EQ(s->seen, 1);
  EXPECT_EQ(yes_.asked, 0);

  // Both credentials: the assertion grant, cached under the refresh token.
  fake_->setIntercept(nullptr);
  // "1//both" was not registered with the fake and the account's key was, so success shows that
  // the key was used for the grant. The lookup below then finds the token under the refresh token,
  // without the key.
  GCSRequest both(kAccount, "GET", *URL::create("https://www.googleapis.com/storage/v1/b?project=123"),
                  rsa().privatePKCS8, std::string("1//both"), nullptr, &yes_);
  ASSERT_TRUE(both.data(&error)) << error.fullDescription();
  EXPECT_EQ(fake_->server().requests().back().target, "/storage/v1/b?project=123");
  auto& factory = GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory();
  EXPECT_TRUE(factory.googleCloudStorageAccessTokenForRefreshToken(std::string("1//both"), std::nullopt));
}

TEST_F(GCSTest, RefusedTokensAreFetchedAnewAndRevokedRefreshTokensEndTheCall) {
  Error error;
  ASSERT_TRUE(client().itemsByNameInDirectoryPath("/123/bucket", &yes_, &error));
  fake_->tokens().revokeAccessTokens();
  ASSERT_TRUE(client().itemsByNameInDirectoryPath("/123/bucket", &yes_, &error)) << error.fullDescription();
  // One grant for the first listing and one for the renewal. The second listing started with the
  // cached token, was refused, fetched another and repeated the request, all without a pause.
  EXPECT_EQ(fake_->tokens().grants(), 2);
  EXPECT_TRUE(environment_->pauses().empty());
  fake_->tokens().revokeAccessTokens();
  // With the refresh token gone as well, the renewal itself is refused, and that ends the call
  // instead of leading to another try.
  fake_->tokens().removeRefreshToken(refreshToken_);
  EXPECT_FALSE(client().itemsByNameInDirectoryPath("/123/bucket", &yes_, &error));
  EXPECT_EQ(error.code(), kErrorAccessRevoked);
  EXPECT_EQ(error.description(), "Kiv access to Google Cloud Storage account 'user@example.com' was revoked");
}

TEST_F(GCSTest, ListingsFollowEveryPage) {
  // Small pages force continuations: "d" holds four entries, so two per page cannot fit them in
  // one answer, and two buckets at one per page need a second.
  fake_->setPageLimit(2);
  fake_->setBucketPageLimit(1);
  fake_->addBucket("123", "second");
  for (const char* name : {"d/a", "d/b+c", "d/sub/x", "d/sub/y", "d/z", "e"}) fake_->putObject("bucket", name, "42");
  Error error;
  auto items = client().itemsByNameInDirectoryPath("/123/bucket/d", &yes_, &error);
  ASSERT_TRUE(items) << error.fullDescription();
  // "a", "b+c", "sub" and "z". The two objects below "d/sub/" fold into one directory, and "e"
  // lies outside the folder.
  ASSERT_EQ(items->size(), 4u);
  EXPECT_TRUE(items->at("sub").isDirectory());
  const Item& a = items->at("a");
  EXPECT_FALSE(a.isDirectory());
  EXPECT_EQ(a.fileSize(), 2u);
  ASSERT_TRUE(a.fileLastModified());
  // The half second must survive the parsing of the timestamp.
  EXPECT_DOUBLE_EQ(a.fileLastModified()->timeIntervalSince1970(), 1700000000.5);
  EXPECT_EQ(a.checksum(), "md5:" + MD5Hash::hashData(dataOf("42")));
  EXPECT_TRUE(items->count("b+c"));

  auto root = client().itemsByNameInDirectoryPath("/", &yes_, &error);
  ASSERT_TRUE(root);
  // The root holds only the client's own project number, shown as a directory.
  EXPECT_EQ(root->size(), 1u);
  EXPECT_TRUE(root->at("123").isDirectory());
  auto buckets = client().itemsByNameInDirectoryPath("/123", &yes_, &error);
  ASSERT_TRUE(buckets) << error.fullDescription();
  EXPECT_EQ(buckets->size(), 2u);
  EXPECT_TRUE(buckets->count("second"));  // on page 2

  std::string p, b, o;
  EXPECT_FALSE(GoogleCloudStorage::splitPath("/123", &p, &b, &o, &error));
  EXPECT_EQ(error.description(), "path must contain project number plus bucket name plus object path");
  EXPECT_FALSE(GoogleCloudStorage::splitPath("123/b", &p, &b, &o, &error));
  EXPECT_EQ(error.description(), "path must start with /");
  ASSERT_TRUE(GoogleCloudStorage::splitPath("/123/b/x/y", &p, &b, &o, &error));
  // The object part keeps its leading slash, so callers must not add another one.
  EXPECT_EQ(o, "/x/y");
}

TEST_F(GCSTest, AdapterFansOutTheObjectsFolderAndVerifiesUploads) {
  GCSItemFS fs(kAccount, "123", GoogleCloudStorage::PrivateKey{rsa().privatePKCS8});
  EXPECT_EQ(fs.itemFSDescription(), "gcs:" + kAccount);
  const std::string objects = "/123/bucket/" + kComputer + "/objects";
  // 38 characters, which together with a two-character folder such as "ab" make a 40-character
  // object name.
  const std::string name = std::string(36, '1') + "ff";
  Error error;
  // Starts as true so that the check for false below proves the call wrote it.
  bool merged = true;
  auto fanOut = fs.itemsByNameInDirectoryItem(nullptr, objects, &yes_, &merged, &error);
  ASSERT_TRUE(fanOut);
  // The folder's content is made up rather than listed: all 256 two-digit hex names from "00" to
  // "ff", without a single request, as the check on the fake's requests confirms.
  EXPECT_EQ(fanOut->size(), 256u);
  EXPECT_TRUE(fanOut->count("00") && fanOut->count("ff"));
  EXPECT_FALSE(merged);
  EXPECT_TRUE(fake_->server().requests().empty());

  auto written = fs.createFileWithData(dataOf("object bytes"), name, nullptr, nullptr, objects + "/ab/" + name,
                                       nullptr, &yes_, &error);
  ASSERT_TRUE(written) << error.fullDescription();
  EXPECT_EQ(written->name(), name);
  EXPECT_EQ(written->checksum(), "md5:" + MD5Hash::hashData(dataOf("object bytes")));
  // The adapter drops the slash between "ab" and the name, so "objects/ab/<name>" in a path is
  // stored as "objects/ab<name>". Listing, reading and removing must apply the same translation or
  // they would miss the object.
  const std::string stored = kComputer + "/objects/ab" + name;
  ASSERT_TRUE(fake_->object("bucket", stored));
  EXPECT_EQ(storageRequests().back().target, "/upload/storage/v1/b/bucket/o?uploadType=multipart");

  // A neighbour with the same ending under "ac"; listing "ab" must not return it.
  fake_->putObject("bucket", kComputer + "/objects/ac" + name, "other");
  auto listed = fs.itemsByNameInDirectoryItem(nullptr, objects + "/ab", &yes_, &merged, &error);
  ASSERT_TRUE(listed) << error.fullDescription();
  ASSERT_EQ(listed->size(), 1u);
  // The listing gives the name without the "ab" that the stored object carries, so callers see the
  // same names as in a real folder.
  EXPECT_EQ(listed->begin()->first, name);
  // The prefix ends right after "ab", with no slash: a slash there would match nothing, since
  // stored names go on directly.
  EXPECT_NE(storageRequests().back().target.find("prefix=" + kComputer + "%2Fobjects%2Fab&"), std::string::npos);

  // "object bytes" has 12 bytes, so offset 7 and length 5 give exactly "bytes".
  auto part = fs.contentsOfRange(ByteRange{7, 5}, nullptr, objects + "/ab/" + name, nullptr, &yes_, &error);
  ASSERT_TRUE(part) << error.fullDescription();
  EXPECT_EQ(textOf(*part), "bytes");
  EXPECT_EQ(storageRequests().back().target,
            "/storage/v1/b/bucket/o/" + kComputer + "%2Fobjects%2Fab" + name + "?alt=media");
  // Only 5 bytes remain after offset 7; a short answer is an error, not a partial result.
  EXPECT_FALSE(fs.contentsOfRange(ByteRange{7, 1000}, nullptr, objects + "/ab/" + name, nullptr, &yes_, &error));
  EXPECT_EQ(error.description(), "requested bytes at 7 length 1000 but got 5 bytes");

  // Makes the fake report a wrong checksum for one upload. The client compares it with the MD5 of
  // what it sent and fails the write.
  fake_->setWrongMD5Once();
  EXPECT_FALSE(fs.createFileWithData(dataOf("x"), name, nullptr, nullptr, objects + "/cd/" + name, nullptr, &yes_,
                                     &error));
  EXPECT_EQ(error.description(), "md5 of uploaded file does not match");

  EXPECT_TRUE(fs.removeFileItem(*written, objects + "/ab/" + name, &yes_, &error)) << error.fullDescription();
  EXPECT_FALSE(fake_->object("bucket", stored));
  EXPECT_TRUE(fs.removeFileItem(*written, objects + "/ab/" + name, &yes_, &error)) << "absent counts as removed";
  EXPECT_FALSE(fs.contentsOfRange(ByteRange::wholeFile(), nullptr, objects + "/ab/" + name, nullptr, &yes_, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  // The message names the translated path, "/ab" joined to the name, not the path the caller
  // passed.
  EXPECT_EQ(error.description(), objects + "/ab" + name + " not found");

  // The marker folder turns into "objects" while the slash after "ab" stays, which gives access to
  // a path without the usual joining.
  EXPECT_EQ(GCSItemFS::translate("/1/b/" + kComputer + "/objects_no_translate/ab/cd"), "/1/b/" + kComputer + "/objects/ab/cd");
  // The largest signed 64-bit value, as the bucket has no free space figure to report.
  EXPECT_EQ(fs.freeBytesAtPath("/", &yes_, &error), 9223372036854775807ull);
}

TEST_F(GCSTest, BucketAccessLists) {
  GoogleCloudStorage gcs = client();
  Error error;
  ASSERT_TRUE(gcs.insertBucketAccessControlWithEntity("user-a@example.com", "READER", "bucket", &error))
      << error.fullDescription();
  // This call takes a plain address and adds "user-" itself, whereas the bucket call above takes a
  // complete entity.
  ASSERT_TRUE(gcs.insertDefaultObjectAccessControlWithUserEmail("b@example.com", "OWNER", "bucket", &error));
  ASSERT_TRUE(gcs.insertAllAuthenticatedUsersDefaultObjectAccessControlWithRole("READER", "bucket", &error));
  EXPECT_EQ(fake_->acl("bucket"), (std::vector<std::string>{"acl:user-a@example.com:READER",
                                                            "defaultObjectAcl:user-b@example.com:OWNER",
                                                            "defaultObjectAcl:allAuthenticatedUsers:READER"}));
  auto listed = gcs.listBucketAccessControlsOnBucket("bucket", &error);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["items"].size(), 3u);
  ASSERT_TRUE(gcs.deleteBucketAccessControlWithEntity("user-a@example.com", "bucket", &error));
  // The "@" in the entity must be sent as "%40" because it is part of the path.
  EXPECT_EQ(storageRequests().back().target, "/storage/v1/b/bucket/acl/user-a%40example.com");
  EXPECT_EQ(fake_->acl("bucket").size(), 2u);

  fake_->putObject("bucket", "x/y", "1");
  EXPECT_EQ(gcs.ownerEntityForObjectAtPath("/123/bucket/x/y", &yes_, &error), "user-owner@example.com");
  EXPECT_FALSE(gcs.metadataOfObjectAtPath("/123/bucket/x/none", &yes_, &error));
  EXPECT_EQ(error.description(), "/123/bucket/x/none not found");
}

// A debug-level run of both kinds of account, each through a grant and a
// renewal after a refused token: the log shows no access token, refresh
// token, client secret, private key or assertion.
TEST_F(GCSTest, NoSecretReachesTheDebugLog) {
  if (!GoogleTestClient::canConfigureSecret()) GTEST_SKIP() << "the secrets file must be owned by root";
  GoogleTestClient registration(fake_->tokens());
  const TestRSAKey key;  // of this test alone, so that no token is cached for it
  const std::string account = "logged@project.iam.gserviceaccount.com";
  fake_->tokens().addServiceAccount(account, key.publicPEM);
  fake_->addBucket("123", "made");
  Error error;
  LogCapture log;
  std::vector<std::string> assertions;
  GoogleCloudStorage serviceAccount(account, "123", GoogleCloudStorage::PrivateKey{key.privatePKCS8});
  // The null entry stands for the refresh token client, which is made inside the loop.
  for (GoogleCloudStorage* gcs : std::vector<GoogleCloudStorage*>{&serviceAccount, nullptr}) {
    SCOPED_TRACE(gcs ? "service account" : "refresh token");
    GoogleCloudStorage user = client();
    GoogleCloudStorage& storage = gcs ? *gcs : user;
    const int grantsBefore = fake_->tokens().grants();
    ASSERT_TRUE(storage.itemsByNameInDirectoryPath("/123/bucket", &yes_, &error)) << error.fullDescription();
    // Read after each grant, since the fake keeps only the last assertion and the renewal signs
    // another.
    if (gcs) assertions.push_back(fake_->tokens().lastAssertion());
    fake_->tokens().revokeAccessTokens();
    // Starts with a token that was just revoked, so this listing goes through the refusal and the
    // renewal.
    ASSERT_TRUE(storage.itemsByNameInDirectoryPath("/123/made", &yes_, &error)) << error.fullDescription();
    if (gcs) assertions.push_back(fake_->tokens().lastAssertion());
    EXPECT_EQ(fake_->tokens().grants(), grantsBefore + 2);
  }
  // Two accounts with two grants each. It also proves that the log was capturing at this level; an
  // empty log would pass the secret check without meaning anything.
  EXPECT_EQ(log.count("requesting access token"), 4u);

  // A PEM text's first line of Base64 is part of the key.
  const size_t begin = key.privatePKCS8.find('\n') + 1;
  std::vector<std::string> secrets = {"ya29.fake-", refreshToken_, GoogleTestClient::kClientSecret,
                                      key.privatePKCS8.substr(begin, key.privatePKCS8.find('\n', begin) - begin),
                                      "PRIVATE KEY", "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"};
  for (const std::string& assertion : assertions) {
    // Header, claims and signature are joined by two dots; the cuts below rely on that.
    ASSERT_EQ(std::count(assertion.begin(), assertion.end(), '.'), 2) << assertion;
    secrets.push_back(assertion.substr(assertion.find('.') + 1, 40));  // the claims
    secrets.push_back(assertion.substr(assertion.rfind('.') + 1));     // the signature
  }
  expectNoSecretInLog(log, secrets);
}

}  // namespace

TEST_F(GCSTest, ListingsThatWouldNeverEndFail) {
  fake_->setPageLimit(2);
  fake_->setBucketPageLimit(1);
  fake_->addBucket("123", "second");
  for (const char* name : {"d/a", "d/b", "d/c", "d/e"}) fake_->putObject("bucket", name, "42");
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  // `requests` is how many pages are fetched before the client gives up, and `text` is compared
  // only as the start of the description, so a row may leave out the end. A repeated continuation
  // shows at page 2. Under fresh continuations page 1 brings entries and the next 5 bring none,
  // hence 6.
  struct Row {
    const char* path;
    ListingFault fault;
    size_t requests;
    std::string text;
  } rows[] = {
      {"/123/bucket/d", ListingFault::kRepeatFirstPage, 2,
       "Google Cloud Storage listing of /123/bucket/d/ repeats the continuation 'CgR+first/x=' at page 2"},
      {"/123/bucket/d", ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Google Cloud Storage listing of /123/bucket/d/ sent %d empty pages in a row that claim "
                        "more, up to page %d",
                        bound, bound)},
      {"/123/bucket/d", ListingFault::kRepeatFirstPageUnderFreshContinuations, 6,
       "Google Cloud Storage listing of /123/bucket/d/ repeats entries it already gave: 5 pages in a row brought "
       "no new entry, up to page 6"},
      {"/123", ListingFault::kRepeatFirstPage, 2,
       "Google Cloud Storage bucket listing of project 123 repeats the continuation 'CgR+first/x=' at page 2"},
      {"/123", ListingFault::kRepeatFirstPageUnderFreshContinuations, 6,
       "Google Cloud Storage bucket listing of project 123 repeats entries it already gave: 5 pages in a row"},
      {"/123", ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Google Cloud Storage bucket listing of project 123 sent %d empty pages", bound)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(static_cast<int>(row.fault)));
    fake_->setListingFault(row.fault);
    // The fake records requests across all rows, so each row is measured as a difference.
    const size_t before = storageRequests().size();
    Error error;
    EXPECT_FALSE(client().itemsByNameInDirectoryPath(row.path, &yes_, &error));
    EXPECT_EQ(error.domain(), "GoogleCloudStorageErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description().substr(0, row.text.size()), row.text) << error.description();
    EXPECT_EQ(storageRequests().size() - before, row.requests);
  }
}

TEST_F(GCSTest, ListingsOfManyOrOverlappingPagesReadWholeAndACancelEndsALongOne) {
  // 300 files and 30 folders make 330 entries, which at 7 per page take 48 pages for one reading.
  fake_->setPageLimit(7);
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.insert("f" + std::to_string(i));
    fake_->putObject("bucket", "m/f" + std::to_string(i), "42");
  }
  for (int i = 0; i < 30; ++i) {
    // The objects lie one level deeper, so each appears as a folder "subN" in the listing of "m".
    names.insert("sub" + std::to_string(i));
    fake_->putObject("bucket", "m/sub" + std::to_string(i) + "/x", "42");
  }
  expectListingsReadWhole(
      names, [&](ListingFault f) { fake_->setListingFault(f); },
      [&](Error* error) { return namesOf(client().itemsByNameInDirectoryPath("/123/bucket/m", &yes_, error)); });
  // 330 / 7 is 47 in integer division, so at least 94 requests: enough for two full readings.
  EXPECT_GE(storageRequests().size(), 2u * (330 / 7));

  // Each page brings something new, so neither the check for repeats nor the one for empty pages
  // can stop this listing; only the delegate does, after exactly 30 pages.
  fake_->setListingFault(ListingFault::kFreshEntriesForever);
  TestRetryDelegate cancelling;
  cancelling.cancelAfterListingPages(30);
  const size_t before = storageRequests().size();
  Error error;
  EXPECT_FALSE(client().itemsByNameInDirectoryPath("/123/bucket/m", &cancelling, &error));
  EXPECT_EQ(error.domain(), TestRetryDelegate::kCancelDomain);
  EXPECT_EQ(error.code(), -7);
  EXPECT_EQ(storageRequests().size() - before, 30u);
}

TEST_F(GCSTest, OnlyTheServicesOwnNotFoundCountsAsMissing) {
  fake_->putObject("bucket", "d/a", "42");
  // A server error the delegate refuses to retry with a -2 of its own: the
  // object is neither removed already nor missing.
  TestRetryDelegate refusing(false);
  // Same code as the service's own "not found" but another domain, so a client that looked at the
  // code alone would report a removal that never happened.
  refusing.setRefusal(Error("KeychainErrorDomain", kErrorNotFound, "no such keychain item"));
  // One 503 for each of the two calls, as a refused retry uses up a single answer. The trailing
  // slash limits the script to single objects.
  script("/storage/v1/b/bucket/o/", {{503, jsonError(503, "Backend Error")}, {503, jsonError(503, "Backend Error")}});
  Error removal;
  EXPECT_FALSE(client().removeFileAtPath("/123/bucket/d/a", &refusing, &removal));
  Error reading;
  EXPECT_FALSE(client().metadataOfObjectAtPath("/123/bucket/d/a", &refusing, &reading));
  for (const Error* e : {&removal, &reading}) {
    // The delegate's error must arrive unchanged in domain, code and text, for the removal and the
    // reading alike.
    EXPECT_EQ(e->domain(), "KeychainErrorDomain");
    EXPECT_EQ(e->code(), kErrorNotFound);
    EXPECT_EQ(e->description(), "no such keychain item");
  }
}
