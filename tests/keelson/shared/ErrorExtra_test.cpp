/*
 * Checks how errors are sorted into transient and lasting ones, together with the narrower tests
 * for connection resets and TLS, the builder for Glacier errors, and two tables that turn status
 * codes into text. Small helpers build an error from a domain, a code and optional entries, and a
 * large table pairs such errors with the expected answer. The classifier also logs when it answers
 * no, so some tests install a capturing sink for their duration. The builder's output is fed back
 * to the classifier to show that the domain decides the result.
 */
#include "keelson/shared/ErrorExtra.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "keelson/shared/DNS_SDErrors.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/OSStatusDescription.h"
#include "keelson/shared/S3ErrorDomain.h"

namespace {

// One classifier row; name is printed on failure, because many rows share a domain and differ only
// in code or entries.
struct Case {
  const char* name;
  Error error;
  bool transient;
};

Error err(const char* domain, int64_t code, const char* description = "failed") {
  return Error(domain, code, std::string(description));
}

// Takes the error by value and returns the changed copy, so calls can be nested to add several
// entries.
Error withEntry(Error e, const char* key, ErrorValue value) {
  e.setEntry(key, std::move(value));
  return e;
}

// The domain and code stay fixed, so the session number in the entry is what decides between the
// ssh rows. The "ssh as double" row uses an unrelated domain and still counts as transient, which
// shows that the entry matters more than the domain.
Error ssh(int64_t session) {
  return withEntry(err("SFTPErrorDomain", -1), "libssh2SessionError", session);
}

// Adds the SFTP status, which matters for session error -31: with status 7 or 5 the error is
// transient, while with status 4, or with no status, it is not.
Error sshSFTP(int64_t session, int64_t sftp) {
  return withEntry(ssh(session), "libssh2SFTPError", sftp);
}

// Many rows sit on both sides of a boundary, so a range that is off by one fails. OSStatus codes
// -9800 and -9849 are transient while -9799 and -9850 are not; B2 accepts 599 but not 600; URL
// code -1205 is in and -1206 is out.
std::vector<Case> classifierCases() {
  // Rules differ by domain even for the same number: 429 is transient for B2, Dropbox and Google
  // Cloud Storage but not for Google Drive, and 409 is transient for MSGraph but not for Dropbox.
  // Text matching differs too. Google Drive's -12 is matched without regard to case, in either the
  // errorMessage entry or the description, whereas B2's socket timeout must match in case.
  std::vector<Case> cases = {
      {"unix ECONNRESET", err("UnixErrorDomain", ECONNRESET), true},
      {"posix ETIMEDOUT", err("NSPOSIXErrorDomain", ETIMEDOUT), true},
      {"posix EPIPE", err("NSPOSIXErrorDomain", EPIPE), true},
      {"unix ENOENT", err("UnixErrorDomain", ENOENT), false},
      {"unix EACCES", err("UnixErrorDomain", EACCES), false},
      // 54 is ECONNRESET only in the macOS numbering; here it is EXFULL.
      {"unix macOS number 54", err("UnixErrorDomain", 54), ECONNRESET == 54},
      {"errno in other domain", err("OtherErrorDomain", ECONNRESET), false},
      {"cfnetwork any code", err("kCFErrorDomainCFNetwork", 12345), true},
      {"url -1001", err("NSURLErrorDomain", -1001), true},
      {"url -1009", err("NSURLErrorDomain", -1009), true},
      {"url -1002", err("NSURLErrorDomain", -1002), false},
      {"url -1007", err("NSURLErrorDomain", -1007), false},
      {"url -1200 tls", err("NSURLErrorDomain", -1200), true},
      {"url -1205 tls", err("NSURLErrorDomain", -1205), true},
      {"url -1206", err("NSURLErrorDomain", -1206), false},
      {"s3 no AmazonCode", err("S3ServiceErrorDomain", -51002), true},
      {"s3 other AmazonCode",
       withEntry(err("S3ServiceErrorDomain", -51002), "AmazonCode", std::string("SlowDown")), true},
      {"s3 PoorAccountStanding",
       withEntry(err("S3ServiceErrorDomain", -51002), "AmazonCode",
                 std::string("PoorAccountStanding")),
       false},
      {"s3 -2", err("S3ServiceErrorDomain", -2), false},
      {"gdrive 503", err("GoogleDriveErrorDomain", 503), true},
      {"gdrive 429", err("GoogleDriveErrorDomain", 429), false},
      {"gdrive -12 errorMessage caps",
       withEntry(err("GoogleDriveErrorDomain", -12), "errorMessage",
                 std::string("User Rate Limit Exceeded. Slow down.")),
       true},
      {"gdrive -12 description quota",
       err("GoogleDriveErrorDomain", -12, "The Download Quota For This File Has Been Exceeded"),
       true},
      {"gdrive -12 description rate limit", err("GoogleDriveErrorDomain", -12, "rate limit exceeded"),
       true},
      {"gdrive -12 plain", err("GoogleDriveErrorDomain", -12, "forbidden"), false},
      {"b2 400 socket timeout",
       withEntry(err("B2ErrorDomain", 400), "b2Message",
                 std::string("java.net.SocketTimeoutException: Read timed out")),
       true},
      {"b2 400 lower case",
       withEntry(err("B2ErrorDomain", 400), "b2Message",
                 std::string("java.net.sockettimeoutexception")),
       false},
      {"b2 400 other", withEntry(err("B2ErrorDomain", 400), "b2Message", std::string("bad")), false},
      {"b2 401", err("B2ErrorDomain", 401), false},
      {"b2 403", err("B2ErrorDomain", 403), false},
      {"b2 408", err("B2ErrorDomain", 408), true},
      {"b2 429", err("B2ErrorDomain", 429), true},
      {"b2 599", err("B2ErrorDomain", 599), true},
      {"b2 600", err("B2ErrorDomain", 600), false},
      {"osstatus -9800", err("NSOSStatusErrorDomain", -9800), true},
      {"osstatus -9849", err("NSOSStatusErrorDomain", -9849), true},
      {"osstatus -9799", err("NSOSStatusErrorDomain", -9799), false},
      {"osstatus -9850", err("NSOSStatusErrorDomain", -9850), false},
      {"timeout input stream", err("InputStreamErrorDomain", -11), true},
      {"timeout http", err("HTTPConnectionErrorDomain", -11), true},
      {"ssh -2", ssh(-2), true},
      {"ssh -46", ssh(-46), true},
      {"ssh -27", ssh(-27), true},
      {"ssh -1", ssh(-1), false},
      {"ssh -6", ssh(-6), false},
      {"ssh -18", ssh(-18), false},
      {"ssh -31 sftp 7", sshSFTP(-31, 7), true},
      {"ssh -31 sftp 5", sshSFTP(-31, 5), true},
      {"ssh -31 sftp 4", sshSFTP(-31, 4), false},
      {"ssh -31 without sftp", ssh(-31), false},
      {"ssh as double", withEntry(err("X", 1), "libssh2SessionError", -9.0), true},
      {"dropbox 429", err("DropboxErrorDomain", 429), true},
      {"dropbox 500", err("DropboxErrorDomain", 500), true},
      {"dropbox 409", err("DropboxErrorDomain", 409), false},
      {"msgraph 409", err("MSGraphErrorDomain", 409), true},
      {"msgraph 404", err("MSGraphErrorDomain", 404), false},
      {"gcs 429", err("GoogleCloudStorageErrorDomain", 429), true},
      {"gcs 400", err("GoogleCloudStorageErrorDomain", 400), false},
      {"amazondrive 400", err("AmazonDriveErrorDomain", 400), true},
      {"amazondrive 408", err("AmazonDriveErrorDomain", 408), true},
      {"amazondrive 401", err("AmazonDriveErrorDomain", 401), false},
      {"jwt 500", err("GoogleJWTErrorDomain", 500), false},
  };
  return cases;
}

// Keeps log messages in memory in the order they arrive and drops the other two arguments. The
// mutex lets a thread log while another reads.
class CapturingSink : public LogSink {
 public:
  void writeLine(int64_t, const std::string& message, bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(message);
  }
  // Returns a copy made under the lock, so the caller can go through it while logging continues.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Redirects the process-wide log output to its own sink for as long as it lives. Captures must not
// be nested: the inner destructor sets the sink to null and does not put the outer one back.
class LogCapture {
 public:
  LogCapture() : oldFlags_(logLevelFlags.load()) {
    // 31 sets the low five flag bits. The old value was saved in the initializer list, before this
    // overwrites it.
    logLevelFlags = 31;
    LogOutput::setSink(&sink_);
  }
  ~LogCapture() {
    // The sink is detached in the destructor body, before the member sink_ is destroyed, so the
    // global output is not left pointing at a dead object.
    LogOutput::setSink(nullptr);
    logLevelFlags = oldFlags_;
  }
  std::vector<std::string> lines() { return sink_.lines(); }

 private:
  int64_t oldFlags_;
  CapturingSink sink_;
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(ErrorExtra, TransientClassifierTable) {
  for (const Case& c : classifierCases()) {
    // Prints the full description as well as the row name, so that the entries behind a wrong
    // answer are visible.
    EXPECT_EQ(isTransientError(c.error), c.transient) << c.name << ": " << c.error.fullDescription();
  }
}

TEST(ErrorExtra, EveryListedErrnoIsTransientInBothDomains) {
  // Uses the symbolic names because errno numbers differ between platforms; the classifier must
  // follow the numbering of the system it is built on.
  for (int e : {ENETDOWN, EADDRNOTAVAIL, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET, EISCONN,
                ENOTCONN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH, EPIPE}) {
    EXPECT_TRUE(isTransientError(err("UnixErrorDomain", e))) << e;
    EXPECT_TRUE(isTransientError(err("NSPOSIXErrorDomain", e))) << e;
  }
}

TEST(ErrorExtra, PoorAccountStandingLogsBillingLineBeforeFinalLine) {
  LogCapture capture;
  Error e = withEntry(err("S3ServiceErrorDomain", -51002, "account problem"), "AmazonCode",
                      std::string("PoorAccountStanding"));
  EXPECT_FALSE(isTransientError(e));
  std::vector<std::string> lines = capture.lines();
  // Exactly two lines are expected, the billing hint and then the verdict, which also carries the
  // error's own description. This is an assertion because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(contains(lines[0], "Wasabi account probably has invalid billing info"));
  EXPECT_TRUE(contains(lines[1], "not a transient error"));
  EXPECT_TRUE(contains(lines[1], "account problem"));
}

TEST(ErrorExtra, TransientAnswerLogsNothing) {
  // The capture raises the log flags first, so an empty list means that nothing was logged and not
  // that the level filtered it out.
  LogCapture capture;
  EXPECT_TRUE(isTransientError(err("B2ErrorDomain", 503)));
  EXPECT_TRUE(capture.lines().empty());
}

// The large code below is 2^32 - 2, whose low 32 bits are those of -2. A comparison narrowed to 32
// bits would wrongly call the two equal.
TEST(ErrorExtra, DomainAndCodeTestsAndResetAndSSL) {
  Error e = err("RemoteFSErrorDomain", -2);
  EXPECT_TRUE(isErrorWithDomain(e, "RemoteFSErrorDomain", -2));
  EXPECT_FALSE(isErrorWithDomain(e, "OtherErrorDomain", -2));
  EXPECT_FALSE(isErrorWithDomain(e, "RemoteFSErrorDomain", -3));
  // The code is compared widened, not truncated.
  EXPECT_FALSE(isErrorWithDomain(err("D", (int64_t{1} << 32) - 2), "D", -2));

  EXPECT_TRUE(isConnectionResetError(err("UnixErrorDomain", ECONNRESET)));
  EXPECT_TRUE(isConnectionResetError(err("NSPOSIXErrorDomain", ENETRESET)));
  // A timeout is transient but not a reset, so this test is narrower than the classifier.
  EXPECT_FALSE(isConnectionResetError(err("NSPOSIXErrorDomain", ETIMEDOUT)));
  // The number alone is not enough: the same value in a domain that does not hold errno codes is
  // no reset.
  EXPECT_FALSE(isConnectionResetError(err("NSURLErrorDomain", ECONNRESET)));

  // The TLS test needs both the URL domain and the code range. -1199 and -1206 fall just outside
  // it, and -1200 in the OSStatus domain is refused although the number would fit.
  EXPECT_TRUE(isSSLError(err("NSURLErrorDomain", -1202)));
  EXPECT_FALSE(isSSLError(err("NSURLErrorDomain", -1199)));
  EXPECT_FALSE(isSSLError(err("NSURLErrorDomain", -1206)));
  EXPECT_FALSE(isSSLError(err("NSOSStatusErrorDomain", -1200)));
}

TEST(ErrorExtra, GlacierErrorBuilder) {
  // One response body with the description and entries expected from it. An absent body differs
  // from one that is present but cannot be parsed, yet both give the same fallback.
  struct GlacierCase {
    const char* name;
    std::optional<Data> body;
    std::string description;
    std::optional<std::string> amazonMessage;
    std::optional<std::string> amazonCode;
  };
  // Only the start of the long replacement text. The loop compares it as a prefix and also uses it
  // to recognise the row that needs that comparison.
  const std::string subscription = "Your AWS account is not signed up for all services.";
  // Only a JSON object in valid UTF-8 adds details; a missing body, HTML, a JSON array or a bad
  // byte falls back to "Glacier error 403". With a code but no message the fallback text stays,
  // but AmazonCode is still recorded. For the subscription code the description is replaced, while
  // AmazonMessage keeps the service's own words.
  const std::vector<GlacierCase> cases = {
      {"absent body", std::nullopt, "Glacier error 403", std::nullopt, std::nullopt},
      {"not json", dataFromString("<html>oops</html>"), "Glacier error 403", std::nullopt,
       std::nullopt},
      {"json array", dataFromString("[\"message\"]"), "Glacier error 403", std::nullopt,
       std::nullopt},
      {"not utf-8", Data{'{', '"', 'm', 'e', 's', 's', 'a', 'g', 'e', '"', ':', '"', 0xff, '"', '}'},
       "Glacier error 403", std::nullopt, std::nullopt},
      {"message and code",
       dataFromString(R"({"code":"ResourceNotFoundException","message":"Vault not found","type":"Client"})"),
       "Vault not found", "Vault not found", "ResourceNotFoundException"},
      {"code only", dataFromString(R"({"code":"ThrottlingException"})"), "Glacier error 403",
       std::nullopt, "ThrottlingException"},
      {"subscription",
       dataFromString(R"({"code":"SubscriptionRequiredException","message":"not subscribed"})"),
       subscription, "not subscribed", "SubscriptionRequiredException"},
  };
  for (const GlacierCase& c : cases) {
    Error e = glacierErrorWithDomain("GlacierErrorDomain", 403, c.body);
    EXPECT_EQ(e.domain(), "GlacierErrorDomain") << c.name;
    // The HTTP status does not become the error code. The code is a fixed -51002, and 403 is kept
    // in the HTTPStatusCode entry checked below.
    EXPECT_EQ(e.code(), -51002) << c.name;
    if (c.description == subscription) {
      // rfind with position 0 can match only at the start, so a result of 0 means that the
      // description begins with this text.
      EXPECT_EQ(e.description().rfind(subscription, 0), 0u) << c.name << ": " << e.description();
      EXPECT_TRUE(contains(e.description(), "S3, Glacier, SNS and SQS")) << c.name;
    } else {
      EXPECT_EQ(e.description(), c.description) << c.name;
    }
    EXPECT_EQ(e.stringEntry("AmazonMessage"), c.amazonMessage) << c.name;
    EXPECT_EQ(e.stringEntry("AmazonCode"), c.amazonCode) << c.name;
    EXPECT_EQ(e.integerEntry("HTTPStatusCode"), 403) << c.name;
    // Calling front() on an empty list is undefined, so the test stops here if there are no
    // entries.
    ASSERT_FALSE(e.entries().empty());
    EXPECT_EQ(e.entries().front().key, "NSLocalizedDescription") << c.name;
  }
}

// The builder gives both errors the same code, -51002, and with no body there is no AmazonCode.
// Only the domain differs, and only the S3 rule recognises that code, so callers choose the retry
// behaviour through the domain they pass.
TEST(ErrorExtra, GlacierErrorsAreTransientOnlyInTheS3Domain) {
  EXPECT_TRUE(isTransientError(glacierErrorWithDomain(kS3ServiceErrorDomain, 500, std::nullopt)));
  EXPECT_FALSE(isTransientError(glacierErrorWithDomain("GlacierErrorDomain", 500, std::nullopt)));
}

// Codes outside the table keep their number in the text. -60003 is close to the listed -60006 but
// has no entry, so it must not borrow a neighbour's text.
TEST(OSStatusDescription, TableAndFallback) {
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(0), "The operation completed successfully.");
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(-36), "I/O error");
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(-43), "File not found");
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(-60006), "The user canceled the operation");
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(12345), "error 12345");
  EXPECT_EQ(OSStatusDescription::descriptionForOSStatus(-60003), "error -60003");
}

// Unlike the OSStatus table, the fallback here is one fixed text without the number. -65546 lies
// between listed codes, so the lookup must cope with gaps.
TEST(DNS_SDErrors, TableAndFallback) {
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(0), "DNS service no error");
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(-65538), "DNS service: no such name");
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(-65565), "DNS service: NAT port mapping disabled");
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(-65546), "unknown DNS service error");
  EXPECT_EQ(DNS_SDErrors::descriptionForDNS_SDError(1), "unknown DNS service error");
}
