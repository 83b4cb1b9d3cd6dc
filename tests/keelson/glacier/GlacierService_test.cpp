// The vault client against a loopback fake of the vault service (support/
// AWSFake): the operations and their requests, the retry table, paging, the
// job bodies and the answers that lack what the client needs. Every
// request's signature is recomputed by botocore.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keelson/crypto/SHA256TreeHash.h"
#include "keelson/glacier/GlacierJSON.h"
#include "keelson/glacier/VaultLister.h"
#include "keelson/glacier/support/GlacierTestSupport.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/shared/StringExtra.h"

namespace {

// GoogleTest builds a new fixture for each test, so the request log and the list of pauses start
// empty. Tests rely on that when they index sent[0] or compare total counts.
class GlacierServiceTest : public ::testing::Test {
 protected:
  TestHome home_;
  RecordingSleeper sleeper_;
  AWSFake fake_;
};

// Builds an error answer in the service's JSON form. It returns an optional so that a script can
// hand it straight back, where an empty optional would mean that the fake answers by itself. The
// type member is "Client" even for 5xx answers.
std::optional<FakeAnswer> jsonAnswer(int status, const std::string& code, const std::string& message) {
  return FakeAnswer{status, nlohmann::json({{"code", code}, {"message", message}, {"type", "Client"}}).dump(), {}};
}

}  // namespace

TEST_F(GlacierServiceTest, VaultsArchivesAndJobs) {
  GlacierService glacier = fakeGlacier();
  Error error;
  ASSERT_TRUE(glacier.createVaultWithName("photos", &error)) << error.fullDescription();
  // Three whole mebibytes and five bytes: the tree hash works on 1 MiB chunks, so this gives four
  // leaves, the last of them only five bytes long, and covers the uneven end of the tree.
  const std::string bytes(3 * 1048576 + 5, 'x');
  const Data data(bytes.begin(), bytes.end());
  std::optional<std::string> archiveId = glacier.uploadArchive(data, "photos", &error);
  ASSERT_TRUE(archiveId) << error.fullDescription();

  std::optional<Vault> vault = glacier.vaultWithName("photos", &error);
  ASSERT_TRUE(vault) << error.fullDescription();
  EXPECT_EQ(vault->vaultName(), "photos");
  EXPECT_EQ(vault->numberOfArchives(), 1u);
  // The size is a fixed number from the fake, not the 3145733 bytes just uploaded.
  EXPECT_EQ(vault->size(), 100u);
  EXPECT_EQ(vault->vaultARN(), "arn:aws:glacier:us-east-1:123456789012:vaults/photos");
  EXPECT_EQ(vault->creationDate(), std::optional<Date>(Date(1329757305)));
  EXPECT_EQ(vault->lastInventoryDate(), std::optional<Date>(Date(1332263023)));

  std::optional<std::vector<Vault>> vaults = glacier.vaults(&error);
  ASSERT_TRUE(vaults) << error.fullDescription();
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_FALSE((*vaults)[0].lastInventoryDate());  // null in the listing

  // Tier 2 and the topic show up again in the request body checked below, as "Expedited" and
  // "SNSTopic".
  std::optional<std::string> retrieval =
      glacier.initiateRetrievalJobForVaultName("photos", *archiveId, 2, std::string("arn:topic"), &error);
  ASSERT_TRUE(retrieval) << error.fullDescription();
  std::optional<std::string> inventory = glacier.initiateInventoryJobForVaultName("photos", std::nullopt, &error);
  ASSERT_TRUE(inventory) << error.fullDescription();
  std::optional<std::vector<GlacierJob>> jobs = glacier.jobsForVaultName("photos", &error);
  ASSERT_TRUE(jobs) << error.fullDescription();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].vaultName(), "photos");
  // Looks in both places because the order of the listing is not part of what is checked.
  EXPECT_TRUE((*jobs)[0].jobId() == retrieval || (*jobs)[1].jobId() == retrieval);

  // The vault still holds the archive, so the delete is refused, and the service layer reports it
  // under its own domain with a message for the user. The same call succeeds once the archive has
  // been deleted, so the order of these three calls matters.
  EXPECT_FALSE(glacier.deleteVaultWithName("photos", &error));
  EXPECT_EQ(error.domain(), "GlacierServiceErrorDomain");
  EXPECT_EQ(error.code(), -21);
  EXPECT_EQ(error.description(),
            "Failed to delete the Glacier vault. Please wait 24 hours and try deleting the vault again.");
  ASSERT_TRUE(glacier.deleteArchive(*archiveId, "photos", &error)) << error.fullDescription();
  ASSERT_TRUE(glacier.deleteVaultWithName("photos", &error)) << error.fullDescription();
  EXPECT_FALSE(fake_.hasVault("photos"));

  // A missing vault: -2 at once, without a retry or a pause.
  const size_t before = fake_.requests().size();
  EXPECT_FALSE(glacier.vaultWithName("photos", &error));
  EXPECT_EQ(error.domain(), "GlacierRequestErrorDomain");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(fake_.requests().size(), before + 1);
  // This covers the whole test so far: none of the earlier calls paused for a retry either.
  EXPECT_TRUE(sleeper_.pauses().empty());

  // What went over the wire.
  std::vector<TestHTTPRequest> sent = fake_.requests();
  // The indexes below follow the order of the calls above, one request for each: 0 create, 1
  // upload, 2 describe, 3 list vaults, 4 retrieval job, 5 inventory job. A call inserted among
  // them shifts the later numbers.
  const TestHTTPRequest& create = sent[0];
  EXPECT_EQ(create.method, "PUT");
  EXPECT_EQ(create.target, "/aws/glacier/-/vaults/photos");
  EXPECT_EQ(create.header("x-amz-target"), "Glacier.CreateVault");
  EXPECT_EQ(create.header("Content-Type"), "application/x-amz-json-1.0");
  // This is the SHA-256 of zero bytes, since creating a vault sends no body; the header is present
  // all the same.
  EXPECT_EQ(create.header("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const TestHTTPRequest& upload = sent[1];
  EXPECT_EQ(upload.target, "/aws/glacier/-/vaults/photos/archives");
  EXPECT_EQ(upload.body.size(), data.size());
  EXPECT_EQ(upload.header("x-amz-sha256-tree-hash"), hexStringWithData(SHA256TreeHash::treeHashOfData(data)));
  EXPECT_EQ(sent[2].header("x-amz-target"), "Glacier.DescribeVault");
  EXPECT_EQ(sent[3].header("x-amz-target"), "Glacier.ListVaults");
  nlohmann::json retrievalBody = nlohmann::json::parse(sent[4].body);
  // Whole objects are compared, so an unexpected extra member fails the test just as a missing one
  // does.
  EXPECT_EQ(retrievalBody, nlohmann::json({{"Type", "archive-retrieval"}, {"ArchiveId", *archiveId},
                                           {"Description", "Retrieve archive " + *archiveId},
                                           {"SNSTopic", "arn:topic"}, {"Tier", "Expedited"}}));
  // No topic was given for the inventory job, so the body has no "SNSTopic" member at all, not a
  // null one.
  EXPECT_EQ(nlohmann::json::parse(sent[5].body),
            nlohmann::json({{"Type", "inventory-retrieval"}, {"Description", "Inventory vault photos"},
                            {"Format", "JSON"}}));
  for (const TestHTTPRequest& r : sent) {
    EXPECT_EQ(r.header("x-amz-glacier-version"), "2012-06-01") << r.target;
    // Position 0 means that the header starts with this text; the rest of the credential scope and
    // the signature are left to checkSignatures.
    EXPECT_EQ(r.header("Authorization")->find("AWS4-HMAC-SHA256 Credential=AKIDFAKE/"), 0u);
  }
  EXPECT_EQ(fake_.checkSignatures("us-east-1"), "");
}

TEST_F(GlacierServiceTest, IdsAreSingleSegmentsOfThePath) {
  // Left unescaped, this id would climb out of the archives path at "../" and begin a query at
  // "?". As one segment its "/" becomes %2F and its "?" becomes %3F, while the dots stay as they
  // are.
  fake_.addVault("v", {"../../x?y"});
  GlacierService glacier = fakeGlacier();
  Error error;
  EXPECT_TRUE(glacier.deleteArchive("../../x?y", "v", &error)) << error.fullDescription();
  EXPECT_EQ(fake_.requests().back().target, "/aws/glacier/-/vaults/v/archives/..%2F..%2Fx%3Fy");
  // An empty list, not an empty optional: the archive is gone, so the escaped id was read back as
  // the stored one, and the vault itself remains.
  EXPECT_EQ(fake_.archivesOf("v"), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(fake_.checkSignatures("us-east-1"), "");
}

TEST_F(GlacierServiceTest, RetryTable) {
  const std::string kMismatch =
      "The request signature we calculated does not match the signature you provided. Check your key.";
  // One failure and what the client makes of it. The flag goes to fakeGlacier; requests counts the
  // first attempt too, and pauses lists the waits in seconds. A 500 and a reset connection are
  // tried again even with the flag off, while 503, throttling, 408 and a signature mismatch need
  // it on. A reset, a 408 and a request time-out are repeated without a pause. 404, 405 and other
  // 400 answers end the call at once even with the flag on.
  struct Row {
    const char* name;
    bool flag;
    std::optional<FakeAnswer> first;  // answered once, then the fake's own answer
    int requests;
    std::vector<double> pauses;
    int64_t code;  // 0: success
  } rows[] = {
      {"404", true, FakeAnswer{404, "", {}}, 1, {}, -2},
      {"500 without flag", false, jsonAnswer(500, "ServiceUnavailableException", "x"), 2, {0.5}, 0},
      {"reset without flag", false, FakeAnswer{200, "", {}, true}, 2, {}, 0},
      {"503 without flag", false, jsonAnswer(503, "ServiceUnavailableException", "x"), 1, {}, -51002},
      {"503 with flag", true, jsonAnswer(503, "ServiceUnavailableException", "x"), 2, {0.5}, 0},
      {"505 with flag", true, jsonAnswer(505, "X", "x"), 2, {0.5}, 0},
      {"408 with flag", true, jsonAnswer(408, "X", "x"), 2, {}, 0},
      {"408 without flag", false, jsonAnswer(408, "X", "x"), 1, {}, -51002},
      {"request time-out", true, jsonAnswer(400, "RequestTimeoutException", "x"), 2, {}, 0},
      {"throttled with flag", true, jsonAnswer(400, "ThrottlingException", "x"), 2, {0.5}, 0},
      {"throttled without flag", false, jsonAnswer(400, "ThrottlingException", "x"), 1, {}, -51002},
      {"signature mismatch with flag", true, jsonAnswer(403, "InvalidSignatureException", kMismatch), 2, {0.5}, 0},
      {"signature mismatch without flag", false, jsonAnswer(403, "InvalidSignatureException", kMismatch), 1, {},
       -51002},
      {"405", true, FakeAnswer{405, "", {}}, 1, {}, -17},
      {"other 400", true, jsonAnswer(400, "InvalidParameterValueException", "bad"), 1, {}, -51002},
  };
  fake_.addVault("v", {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake and the sleeper serve all rows, so a row is judged by what it adds to their
    // records.
    const size_t before = fake_.requests().size();
    const size_t pausesBefore = sleeper_.pauses().size();
    bool answered = false;
    // Fails the first request of the row and then steps aside, so a retry reaches the real vault
    // "v" and succeeds. The script refers to this iteration's variables, so each row has to
    // install its own before it sends anything.
    fake_.setScript([&](const TestHTTPRequest&, size_t) -> std::optional<FakeAnswer> {
      if (answered) return std::nullopt;
      answered = true;
      return row.first;
    });
    Error error;
    std::optional<Vault> vault = fakeGlacier(row.flag).vaultWithName("v", &error);
    EXPECT_EQ(fake_.requests().size() - before, static_cast<size_t>(row.requests));
    std::vector<double> pauses = sleeper_.pauses();
    // Cuts off the pauses of earlier rows; a row that expects none compares two empty lists.
    EXPECT_EQ(std::vector<double>(pauses.begin() + pausesBefore, pauses.end()), row.pauses);
    if (row.code == 0) {
      EXPECT_TRUE(vault) << error.fullDescription();
    } else {
      EXPECT_FALSE(vault);
      EXPECT_EQ(error.domain(), "GlacierRequestErrorDomain");
      EXPECT_EQ(error.code(), row.code) << error.fullDescription();
    }
    // The 405 answer has an empty body, so the description is built from the URL and the status
    // alone.
    if (row.code == -17) {
      EXPECT_EQ(error.description(), fake_.baseURL() + "/aws/glacier/-/vaults/v 405 error");
    }
    // Errors with this code come from an answer of the service, so the HTTP status must be kept
    // with them.
    if (row.code == -51002) {
      EXPECT_TRUE(error.integerEntry("HTTPStatusCode"));
    }
  }
}

TEST_F(GlacierServiceTest, PausesGrowToFiveSecondsAndTheAttemptsEnd) {
  // Unlike the script of the retry table this one never steps aside, so only the limit on attempts
  // ends the call.
  fake_.setScript([](const TestHTTPRequest&, size_t) { return jsonAnswer(500, "InternalFailure", "down"); });
  Error error;
  EXPECT_FALSE(fakeGlacier(true).vaultWithName("v", &error));
  // The status and message of the service's answer survive the retries and reach the caller.
  EXPECT_EQ(error.integerEntry("HTTPStatusCode"), 500);
  EXPECT_EQ(error.stringEntry("AmazonMessage"), "down");
  EXPECT_EQ(fake_.requests().size(), static_cast<size_t>(GlacierRequest::kMaxAttempts));
  // Each pause is 1.5 times the one before, up to 5 seconds: 3.796875 * 1.5 would be 5.6953125 and
  // is cut to 5. These values are exact in binary, so comparing doubles for equality works. The
  // list is written out, so a new kMaxAttempts needs a new list.
  std::vector<double> expected = {0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 5, 5, 5};
  EXPECT_EQ(sleeper_.pauses(), expected);
}

TEST_F(GlacierServiceTest, ListingsFollowTheMarker) {
  // Two pages of jobs, then two of vaults; the marker holds ":" and "/",
  // which the signature escapes in the canonical query.
  fake_.setScript([](const TestHTTPRequest& r, size_t) -> std::optional<FakeAnswer> {
    // The page is chosen from the request alone, so a client that failed to send the marker would
    // get the first page again.
    const bool first = r.target.find("marker=") == std::string::npos;
    if (r.target.find("/jobs") != std::string::npos) {
      // Of the three opening braces the first makes the array, the second the job object and the
      // third its first member; with one fewer the JSON would have another shape.
      nlohmann::json page = {{"JobList", {{{"JobId", first ? "j1" : "j2"}, {"Action", "InventoryRetrieval"}}}},
                             {"Marker", first ? nlohmann::json("j:1/x") : nlohmann::json(nullptr)}};
      return FakeAnswer{200, page.dump(), {}};
    }
    nlohmann::json page = {{"VaultList", {{{"VaultName", first ? "a" : "b"}, {"NumberOfArchives", 2}}}}};
    // The last page of vaults has no marker at all, while the last page of jobs has a null one.
    // Both must end the listing.
    if (first) page["Marker"] = "arn:aws:glacier:us-east-1:123456789012:vaults/a";
    return FakeAnswer{200, page.dump(), {}};
  });
  GlacierService glacier = fakeGlacier();
  Error error;
  std::optional<std::vector<GlacierJob>> jobs = glacier.jobsForVaultName("v", &error);
  ASSERT_TRUE(jobs) << error.fullDescription();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[1].jobId(), "j2");
  EXPECT_EQ((*jobs)[1].action(), "InventoryRetrieval");
  // The page has no "ArchiveId", as is normal for an inventory job, and that reads as no value.
  EXPECT_FALSE((*jobs)[1].archiveId());
  std::optional<std::vector<Vault>> vaults = glacier.vaults(&error);
  ASSERT_TRUE(vaults) << error.fullDescription();
  ASSERT_EQ(vaults->size(), 2u);
  EXPECT_EQ((*vaults)[1].vaultName(), "b");
  EXPECT_EQ((*vaults)[1].numberOfArchives(), 2u);
  std::vector<TestHTTPRequest> sent = fake_.requests();
  // Two pages for each listing and no request beyond them: jobs are at 0 and 1, vaults at 2 and 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/aws/glacier/-/vaults/v/jobs");
  EXPECT_EQ(sent[1].target, "/aws/glacier/-/vaults/v/jobs?marker=j:1/x");
  EXPECT_EQ(sent[3].target, "/aws/glacier/-/vaults?marker=arn:aws:glacier:us-east-1:123456789012:vaults/a");
  EXPECT_EQ(fake_.checkSignatures("us-east-1"), "");

  // A page that is not JSON fails the listing with the JSON layer's error.
  fake_.setScript([](const TestHTTPRequest&, size_t) { return std::optional<FakeAnswer>(FakeAnswer{200, "<xml/>", {}}); });
  EXPECT_FALSE(glacier.vaults(&error));
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
}

TEST_F(GlacierServiceTest, AnswersWithoutTheIdsTheClientNeeds) {
  fake_.addVault("v", {});
  fake_.setScript([](const TestHTTPRequest& r, size_t) -> std::optional<FakeAnswer> {
    // Uploads and new jobs are both POSTs. They get their success status, 201 or 202, but no
    // headers, so the missing id is the only thing that can fail the call.
    if (r.method == "POST") return FakeAnswer{r.target.find("/jobs") != std::string::npos ? 202 : 201, "", {}};
    return std::nullopt;
  });
  GlacierService glacier = fakeGlacier();
  Error error;
  // The two ids are checked in different layers: a missing archive id is an error of the request
  // domain, a missing job id one of the service domain.
  EXPECT_FALSE(glacier.uploadArchive(Data{1, 2, 3}, "v", &error));
  EXPECT_EQ(error.domain(), "GlacierRequestErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "missing x-amz-archive-id header in glacier response");
  EXPECT_FALSE(glacier.initiateRetrievalJobForVaultName("v", "a", 0, std::nullopt, &error));
  EXPECT_EQ(error.domain(), "GlacierServiceErrorDomain");
  EXPECT_EQ(error.description(), "missing x-amz-job-id header in response");
}

TEST_F(GlacierServiceTest, RetrievalTiers) {
  struct Row {
    int32_t tier;
    // Numbers outside 0 to 2, below as well as above, fall back to "Standard" and are not refused.
    const char* text;
  } rows[] = {{0, "Bulk"}, {1, "Standard"}, {2, "Expedited"}, {3, "Standard"}, {-1, "Standard"}};
  for (const Row& row : rows) {
    nlohmann::json body = GlacierService::retrievalJobJSON("id", row.tier, std::nullopt);
    EXPECT_EQ(body["Tier"], row.text) << row.tier;
    EXPECT_FALSE(body.contains("SNSTopic"));
  }
}

TEST_F(GlacierServiceTest, JobOutputIsTriedAgainFiveSecondsLater) {
  fake_.addVault("v", {});
  // Answers still to fail, counted down by the script. With 2, the first two requests fail and the
  // third brings the output.
  int failures = 2;
  fake_.setScript([&](const TestHTTPRequest&, size_t) -> std::optional<FakeAnswer> {
    if (failures-- > 0) return jsonAnswer(400, "InvalidParameterValueException", "not ready");
    return FakeAnswer{200, "output bytes", {}};
  });
  GlacierService glacier = fakeGlacier();
  Error error;
  // The 3 is the total number of attempts, not of retries: two failures and one success use it up,
  // with a 5 second pause after each failure.
  std::optional<Data> output = glacier.dataForVaultName("v", "job-1", 3, &error);
  ASSERT_TRUE(output) << error.fullDescription();
  EXPECT_EQ(std::string(output->begin(), output->end()), "output bytes");
  EXPECT_EQ(sleeper_.pauses(), (std::vector<double>{5, 5}));
  EXPECT_EQ(fake_.requests().back().target, "/aws/glacier/-/vaults/v/jobs/job-1/output");

  // The script holds failures by reference, so this makes it fail again. Two attempts are then too
  // few, and the last error is returned. The total of 5 requests is 3 from the first call and 2
  // from this one.
  failures = 10;
  EXPECT_FALSE(glacier.dataForVaultName("v", "job-1", 2, &error));
  EXPECT_EQ(error.stringEntry("AmazonMessage"), "not ready");
  EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_F(GlacierServiceTest, VaultDescriptionsOfEveryShape) {
  // The vault is built straight from parsed JSON, without a request. Nulls, a date in another
  // format, a number as name and an array in place of the object must all give empty or zero
  // values and not throw.
  struct Row {
    const char* json;
    bool creation;
    uint64_t archives;
    std::string name;
  } rows[] = {
      {R"({"CreationDate":"2012-02-20T17:01:45.198Z","NumberOfArchives":3,"VaultName":"n"})", true, 3, "n"},
      {R"({"CreationDate":null,"NumberOfArchives":null})", false, 0, ""},
      {R"({"CreationDate":"20 Feb 2012","VaultName":7})", false, 0, ""},
      {R"([1,2])", false, 0, ""},
      // A negative count is no count: 0, not a number near 2^64.
      {R"({"NumberOfArchives":-3,"SizeInBytes":-100,"VaultName":"neg"})", false, 0, "neg"},
  };
  for (const Row& row : rows) {
    Vault vault(AWSRegion::usEast1(), nlohmann::json::parse(row.json));
    EXPECT_EQ(vault.creationDate().has_value(), row.creation) << row.json;
    EXPECT_EQ(vault.numberOfArchives(), row.archives) << row.json;
    EXPECT_EQ(vault.vaultName(), row.name) << row.json;
    // Catches a negative size turned unsigned: -100 would become 18446744073709551516, far above
    // this bound of 1048576.
    EXPECT_LT(vault.size(), 1u << 20) << row.json;
  }
}

TEST_F(GlacierServiceTest, AnEndpointThatIsNoURLFailsBeforeAnyRequest) {
  // The last argument makes setenv replace a value that is already there. It has to run before
  // fakeGlacier() creates the client.
  setenv("AWS_HOST", "not a url", 1);
  Error error;
  EXPECT_FALSE(fakeGlacier().vaultWithName("v", &error));
  EXPECT_EQ(error.domain(), "GlacierRequestErrorDomain");
  EXPECT_EQ(error.code(), -1);
  // The bad endpoint is noticed on the client's side, so nothing reaches the fake.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GlacierServiceTest, ListingsThatWouldNeverEndFail) {
  fake_.addVault("v", {"archive-a"});
  GlacierService glacier = fakeGlacier();
  // Taken from the check itself, so the expected request counts and texts follow when the limit
  // changes.
  const int bound = ListingContinuationCheck::kMaxEmptyPagesInARow;
  // A repeated marker is noticed on the second page, hence 2 requests. Empty pages are allowed up
  // to the bound, and the page that reaches it fails the listing.
  struct Row {
    bool jobs;
    ListingFault fault;
    size_t requests;
    std::string text;
  } rows[] = {
      {false, ListingFault::kRepeatFirstPage, 2,
       "Glacier vault listing of us-east-1 repeats the continuation 'marker:first/page' at page 2"},
      {false, ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Glacier vault listing of us-east-1 sent %d empty pages in a row", bound)},
      {true, ListingFault::kRepeatFirstPage, 2,
       "Glacier job listing of vault v repeats the continuation 'marker:first/page' at page 2"},
      {true, ListingFault::kEmptyPagesForever, static_cast<size_t>(bound),
       stringWithFormat("Glacier job listing of vault v sent %d empty pages in a row", bound)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    fake_.listingFault = row.fault;
    const size_t before = fake_.requests().size();
    Error error;
    // The two listings return different types, so only whether there is a result is kept.
    const bool listed =
        row.jobs ? glacier.jobsForVaultName("v", &error).has_value() : glacier.vaults(&error).has_value();
    EXPECT_FALSE(listed);
    EXPECT_EQ(error.domain(), "GlacierServiceErrorDomain");
    EXPECT_EQ(error.code(), -1);
    // Only the start is compared, so the description may go on after the expected text.
    EXPECT_EQ(error.description().substr(0, row.text.size()), row.text) << error.description();
    EXPECT_EQ(fake_.requests().size() - before, row.requests);
  }
  fake_.listingFault = ListingFault::kNone;
}
