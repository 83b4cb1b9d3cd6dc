/*
 * Reads and writes a commit record as a bare sequence of fields with no tags, so a field's place
 * and the record's version alone tell what it is. Reading starts with the header, whose version
 * then decides which later fields are taken from the stream and which keep a default. Writing
 * ignores the version a commit was read with and produces the current layout. The display name of
 * the computer is not stored; it is derived from the location in both the reader and the writer's
 * constructor.
 */
#include "repo/Commit.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <cctype>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DataIO.h"
#include "keelson/io/DateIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/URL.h"
#include "keelson/shared/UTF8.h"
#include "repo/CommitFormat.h"
#include "repo/StorageType.h"

namespace {

// The decimal number at the start of the text (white space skipped, an
// optional sign); 0 when there is none.
int32_t leadingInteger(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // From a header "CommitV012" the text here is "012", which gives 12. Text without digits gives
  // 0, which the caller's range check then refuses. The caller passes at most three characters, so
  // the sum cannot overflow.
  int32_t v = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

// Reads a SHA-1 text and, from version 4, its stretched flag.
bool readKeyFields(BufferedInputStream& is, int32_t version, std::optional<std::string>* sha1, bool* stretch,
                   Error* error) {
  *stretch = false;
  // The flag is cleared before this point, so a version 2 or 3 record, which has none, yields a
  // key that is not stretched.
  if (!StringIO::read(sha1, is, error)) return false;
  if (version >= CommitFormat::kFirstVersionWithStretchFlags && !BooleanIO::read(stretch, is, error)) return false;
  return true;
}

// Guards the loops against a count that the input cannot hold. With 40 bytes left and a minimum of
// 9, 40 / 9 is 4, so a count of 5 is refused. Dividing avoids the overflow that count *
// minimumLength could have. A stream that cannot tell its remaining length passes unchecked.
bool checkCount(BufferedInputStream& is, uint64_t count, uint64_t minimumLength, const char* what, Error* error) {
  auto remaining = is.remainingLength();
  if (remaining && count > *remaining / minimumLength) {
    setError(error, Error::make(Commit::errorDomain(), kErrorAbsurdLength, "absurd %s count %llu with %qu bytes left",
                                what, count, *remaining));
    return false;
  }
  return true;
}

}  // namespace

const char* Commit::errorDomain() { return "CommitErrorDomain"; }

std::string Commit::computerFromLocation(const std::optional<std::string>& location) {
  static const std::string prefix = "file://";
  if (!location || location->compare(0, prefix.size(), prefix) != 0) return "";
  size_t slash = location->find('/', prefix.size());
  if (slash == std::string::npos || slash == prefix.size()) return "";
  std::string name = URL::percentDecode(location->substr(prefix.size(), slash - prefix.size()));
  return isValidUTF8(name) ? name : "";
}

// computer_ is computed from the member location_, because the parameter has been moved from by
// then. This relies on location_ being declared before computer_ in the class, since members are
// initialised in declaration order.
Commit::Commit(std::optional<std::string> author, std::optional<std::string> comment,
               std::optional<BlobKey> parentCommitBlobKey, BlobKey treeBlobKey, std::optional<std::string> location,
               std::optional<Date> creationDate, std::optional<std::vector<CommitFailedFile>> commitFailedFiles,
               bool hasMissingNodes, bool isComplete, std::optional<Data> bucketXMLData,
               std::optional<std::string> kivVersion)
    : commitVersion_(CommitFormat::kCurrentVersion),
      author_(std::move(author)),
      comment_(std::move(comment)),
      parentCommitBlobKey_(std::move(parentCommitBlobKey)),
      treeBlobKey_(std::move(treeBlobKey)),
      location_(std::move(location)),
      computer_(computerFromLocation(location_)),
      creationDate_(creationDate),
      commitFailedFiles_(std::move(commitFailedFiles)),
      hasMissingNodes_(hasMissingNodes),
      isComplete_(isComplete),
      bucketXMLData_(std::move(bucketXMLData)),
      kivVersion_(std::move(kivVersion)) {}

// Copies the whole commit first and then replaces two members. The 0 marks the object only:
// toData() still writes the current version in the header.
Commit::Commit(const Commit& other, std::optional<BlobKey> parentCommitBlobKey) : Commit(other) {
  commitVersion_ = 0;
  parentCommitBlobKey_ = std::move(parentCommitBlobKey);
}

bool Commit::readHeader(BufferedInputStream& is, Error* error) {
  uint8_t bytes[CommitFormat::kHeaderLength];
  if (!is.readExactly(CommitFormat::kHeaderLength, bytes, error)) return false;
  bool ascii = true;
  for (uint8_t b : bytes) ascii = ascii && b < 0x80;
  std::optional<std::string> text;
  // Bytes outside ASCII leave the text absent, and the test below checks for that before it looks
  // at the prefix.
  if (ascii) text.emplace(reinterpret_cast<const char*>(bytes), CommitFormat::kHeaderLength);
  if (!text || text->compare(0, CommitFormat::kHeaderPrefixLength, CommitFormat::kHeaderPrefix) != 0) {
    VTLogDebug("current Commit version: %d", CommitFormat::kCurrentVersion);
    setError(error, Error::make(errorDomain(), -20, "invalid header %@", text));
    return false;
  }
  int32_t version = leadingInteger(text->substr(CommitFormat::kHeaderPrefixLength));
  if (version < CommitFormat::kOldestVersion || version > CommitFormat::kCurrentVersion) {
    setError(error, Error::make(errorDomain(), -3, "invalid Commit version %d", version));
    return false;
  }
  commitVersion_ = version;
  return true;
}

// The reads below must stay in this order, because a field skipped or read twice would shift all
// that follow. The commit is handed out only after the last read succeeds, so a failure never
// exposes a half-filled one.
std::shared_ptr<Commit> Commit::createWithBufferedInputStream(BufferedInputStream& is, Error* error) {
  std::shared_ptr<Commit> c(new Commit());
  if (!c->readHeader(is, error)) return nullptr;
  const int32_t v = c->commitVersion_;
  if (!StringIO::read(&c->author_, is, error) || !StringIO::read(&c->comment_, is, error)) return nullptr;

  uint64_t parentCount;
  if (!IntegerIO::readUInt64(&parentCount, is, error)) return nullptr;
  if (!checkCount(is, parentCount, CommitFormat::kMinimumParentLength, "parent", error)) return nullptr;
  for (uint64_t i = 0; i < parentCount; ++i) {
    std::optional<std::string> sha1;
    bool stretch;
    if (!readKeyFields(is, v, &sha1, &stretch, error)) return nullptr;
    // The record holds neither storage type nor compression for a parent, so fixed values are
    // supplied here.
    auto key = BlobKey::createWithSHA1(sha1, kStorageTypeS3, stretch, kCompressionTypeNone, error);
    if (!key) return nullptr;
    // Further parents are still read in full, and must be valid, so that the stream stands at the
    // tree key after the loop; the first one is kept.
    if (i == 0) {
      c->parentCommitBlobKey_ = std::move(key);
    } else {
      VTLogError("IGNORING EXTRA PARENT COMMIT BLOB KEY!");
    }
  }

  std::optional<std::string> treeSHA1;
  bool treeStretch;
  if (!readKeyFields(is, v, &treeSHA1, &treeStretch, error)) return nullptr;
  int32_t treeCompression = kCompressionTypeNone;
  // The newer form is tested first because version 10 and up would also satisfy the second
  // condition. A version 9 record with the flag true gives gzip, and a version 7 record reads
  // nothing and stays uncompressed.
  if (v >= CommitFormat::kFirstVersionWithCompressionType) {
    if (!IntegerIO::readInt32(&treeCompression, is, error)) return nullptr;
  } else if (v >= CommitFormat::kFirstVersionWithCompressionFlag) {
    bool compressed;
    if (!BooleanIO::read(&compressed, is, error)) return nullptr;
    treeCompression = compressed ? kCompressionTypeGzip : kCompressionTypeNone;
  }
  c->treeBlobKey_ = BlobKey::createWithSHA1(treeSHA1, kStorageTypeS3, treeStretch, treeCompression, error);
  if (!c->treeBlobKey_) return nullptr;

  if (!StringIO::read(&c->location_, is, error)) return nullptr;
  c->computer_ = computerFromLocation(c->location_);
  // Nothing uses this key, but its bytes must be consumed or the creation date would be read from
  // the wrong place.
  if (v <= CommitFormat::kLastVersionWithObsoleteKey) {
    std::optional<std::string> obsoleteSHA1;
    bool obsoleteStretch;
    if (!readKeyFields(is, v, &obsoleteSHA1, &obsoleteStretch, error)) return nullptr;
  }

  if (!DateIO::read(&c->creationDate_, is, error)) return nullptr;
  if (v >= CommitFormat::kFirstVersionWithFailedFiles) {
    uint64_t failedCount;
    if (!IntegerIO::readUInt64(&failedCount, is, error)) return nullptr;
    if (!checkCount(is, failedCount, CommitFormat::kMinimumFailedFileLength, "failed file", error)) return nullptr;
    std::vector<CommitFailedFile> failed;  // grows as entries arrive
    for (uint64_t i = 0; i < failedCount; ++i) {
      auto f = CommitFailedFile::createWithInputStream(is, error);
      if (!f) return nullptr;
      failed.push_back(std::move(*f));
    }
    // From version 3 a record without failures gives an empty list, which differs from the absent
    // list of version 2. toData() writes a count of 0 for both.
    c->commitFailedFiles_ = std::move(failed);
  }
  if (v >= CommitFormat::kFirstVersionWithMissingNodesFlag && !BooleanIO::read(&c->hasMissingNodes_, is, error)) {
    return nullptr;
  }
  // Records before version 9 cannot say whether they are complete and count as complete. The
  // missing-nodes flag likewise stays false before version 8.
  c->isComplete_ = true;
  if (v >= CommitFormat::kFirstVersionWithCompleteFlag && !BooleanIO::read(&c->isComplete_, is, error)) {
    return nullptr;
  }
  if (v >= CommitFormat::kFirstVersionWithBucketXML) {
    Data xml;
    if (!DataIO::read(&xml, is, error)) return nullptr;
    c->bucketXMLData_ = std::move(xml);
  }
  if (v >= CommitFormat::kFirstVersionWithKivVersion && !StringIO::read(&c->kivVersion_, is, error)) {
    return nullptr;
  }
  return c;
}

// The order of the writes must match createWithBufferedInputStream() for the current version. A
// change of layout needs a new version number and a matching branch in the reader, or stored
// records would be misread.
Data Commit::toData() const {
  Data d;
  std::string header = stringWithFormat(CommitFormat::kHeaderFormat, CommitFormat::kCurrentVersion);
  d.insert(d.end(), header.begin(), header.end());
  StringIO::write(author_, d);
  StringIO::write(comment_, d);
  if (parentCommitBlobKey_) {
    IntegerIO::writeUInt64(1, d);
    StringIO::write(parentCommitBlobKey_->sha1(), d);
    BooleanIO::write(parentCommitBlobKey_->stretchEncryptionKey(), d);
  } else {
    IntegerIO::writeUInt64(0, d);
  }
  StringIO::write(treeBlobKey_->sha1(), d);
  BooleanIO::write(treeBlobKey_->stretchEncryptionKey(), d);
  IntegerIO::writeInt32(treeBlobKey_->compressionType(), d);
  StringIO::write(location_, d);
  DateIO::write(creationDate_, d);
  const std::vector<CommitFailedFile> none;
  const auto& failed = commitFailedFiles_ ? *commitFailedFiles_ : none;
  IntegerIO::writeUInt64(failed.size(), d);
  for (const auto& f : failed) f.writeTo(d);
  BooleanIO::write(hasMissingNodes_, d);
  BooleanIO::write(isComplete_, d);
  // An absent property list is stored as empty data, so it comes back from the reader as present
  // but empty.
  DataIO::write(bucketXMLData_ ? *bucketXMLData_ : Data(), d);
  StringIO::write(kivVersion_, d);
  return d;
}

std::string Commit::description() const {
  return stringWithFormat("<Commit: created=%@ tree=%@ parent=%@ complete=%@ missingnodes=%@>", creationDate_,
                          treeBlobKey_, parentCommitBlobKey_, isComplete_ ? "YES" : "NO",
                          hasMissingNodes_ ? "YES" : "NO");
}

std::string Commit::displayDescription() const {
  std::string text;
  if (creationDate_) {
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium,
                                                                               icu::DateFormat::kShort));
    // ICU returns null when it cannot create the format; the date is then left out and the text
    // may be empty.
    if (f) {
      icu::UnicodeString u;
      // ICU dates count milliseconds since 1970, while the Date here gives seconds, hence the
      // factor 1000.
      f->format(creationDate_->timeIntervalSince1970() * 1000.0, u);
      u.toUTF8String(text);
    }
  }
  if (!isComplete_) text += " (in progress)";
  return text;
}
