// Writes the seed inputs of the fuzz targets whose formats have no fixture
// in tests/fixtures, with the system's own writers, into
// <folder>/<target>/. Run by hand when a format changes:
//
//   build/fuzz/fuzz_make_seeds fuzz/corpus
//
// The targets whose seeds are fixtures copied as they stand (trees,
// commits, packs, key files) are not written here.
#include <cstdio>
#include <filesystem>
#include <string>

#include "commandline/lib/BundleManifest.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/NSErrorIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BinaryPListWriter.h"
#include "keelson/plist/DictNode.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/StringExtra.h"
#include "repo/Bucket.h"
#include "keelson/targets/Target.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/lib/XAttrSet.h"
#include "support/FuzzSupport.h"

namespace {

// Set once by main from its only argument. Every seed path is built on it, so it has to hold the
// folder before any of the writers below runs.
std::string root;

// The target becomes a subfolder and the name a file in it: with root "fuzz/corpus", the first
// error record goes to fuzz/corpus/error_record/plain. Names have to differ within one target, or
// two seeds would share a path.
void seed(const std::string& target, const std::string& name, const Data& bytes) {
  fuzzsupport::writeFile(root + "/" + target + "/" + name, bytes);
}

Data text(const std::string& s) { return dataFromString(s); }

void errorRecords() {
  Error plain("S3ServiceErrorDomain", -51002, std::string("access denied"));
  Data d;
  NSErrorIO::write(&plain, d);
  seed("error_record", "plain", d);

  // Carries one entry of each of five value kinds: integer, double, URL, string and a nested
  // error, for which the plain record above is reused.
  Error full("NSPOSIXErrorDomain", 2, std::string("No such file or directory"));
  full.setEntry("HTTPStatusCode", int64_t{403});
  full.setEntry("ratio", 2.5);
  full.setEntry("NSErrorFailingURLKey", *URL::create("https://example.com/a?b=c"));
  full.setEntry("AmazonCode", std::string("InvalidObjectState"));
  full.setEntry("NSUnderlyingError", std::make_shared<const Error>(plain));
  d.clear();
  NSErrorIO::write(&full, d);
  seed("error_record", "entries", d);
  d.clear();
  // A null error is a record of its own, the case in which a reader can succeed and still have no
  // value to hand back.
  NSErrorIO::write(nullptr, d);
  seed("error_record", "absent", d);
}

// The identifiers and paths are literals rather than generated values, so that a rerun does not
// change the seeds through them. paramSets takes the whole bucket, plists only its target.
std::shared_ptr<Bucket> bucket() {
  auto target = Target::create("7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607", URL::fileURLWithPath("/Volumes/Backup/kiv"),
                               TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false, std::nullopt,
                               false, 4);
  return std::make_shared<Bucket>(target, "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0", "Documents",
                                  "1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D", "/Users/someone/Documents", std::nullopt,
                                  1);
}

void paramSets() {
  auto commit = *BlobKey::createWithSHA1("a9993e364706816aba3e25717850c26c9cd0d89d", 1, true, 0, nullptr);
  auto tree = *BlobKey::createWithSHA1("84983e441c3bd26ebaae4aa1f95129e5e54670f1", 1, true, 2, nullptr);
  // Version 22 comes with and without a node name, so both states of the optional field are
  // seeded; version 17 comes without one.
  struct {
    const char* name;
    int32_t version;
    std::optional<std::string> node;
  } cases[] = {{"whole_tree_v22", 22, std::nullopt}, {"one_file_v22", 22, "report.pdf"},
               {"v17", 17, std::nullopt}};
  for (const auto& c : cases) {
    RetrieverParamSet ps(bucket(), commit, "Documents", c.version, tree, c.node, 501, 20, false,
                         "/Users/someone/Restored", 3);
    Data d;
    BufferedOutputStream bos(&d);
    Error error;
    // The stream buffers, so d may be incomplete until the flush. It is flushed only after a
    // successful write, and a failure of either step is reported the same way.
    if (!ps.writeTo(bos, &error) || !bos.flush(&error)) fuzzsupport::checkFailed("param set", __FILE__, __LINE__);
    seed("param_set", c.name, d);
  }
}

void xattrSets() {
  // The serialised form written field by field with the encoding's writers.
  auto set = [](std::vector<std::pair<std::string, Data>> entries) {
    // The layout is header, entry count, then each name followed by its value. The count has to
    // equal the pairs that follow; set({}) gives the header and a zero count alone.
    Data d(XAttrSet::kHeader, XAttrSet::kHeader + XAttrSet::kHeaderLength);
    IntegerIO::writeUInt64(entries.size(), d);
    for (const auto& [name, value] : entries) {
      StringIO::write(name, d);
      DataIO::write(value, d);
    }
    return d;
  };
  seed("xattr_set", "empty", set({}));
  seed("xattr_set", "finder", set({{"com.apple.FinderInfo", Data(32, 0)},
                                   {"com.apple.quarantine", text("0081;5f0c;Safari;")},
                                   {"empty", Data()}}));
}

std::shared_ptr<DictNode> sampleDict() {
  // Hides the corpus folder of the same name: inside this function root is the dictionary.
  auto root = std::make_shared<DictNode>();
  // Holds the five characters XML has predefined entities for, so the XML form of this dictionary
  // has to escape them.
  root->putString(std::string("a&b <c> \"d\" 'e'"), "name");
  // One above the smallest 64-bit value, whose digits would overflow long long before the minus
  // sign applied.
  root->putLongLong(-9223372036854775807LL, "min");
  root->putInt(42, "answer");
  root->putDouble(2.5, "ratio");
  root->putBoolean(true, "yes");
  root->putBoolean(false, "no");
  auto list = std::make_shared<ArrayNode>();
  auto inner = std::make_shared<DictNode>();
  inner->putString(std::string("x"), "k");
  list->add(inner);
  list->add(std::make_shared<ArrayNode>());
  root->put(list, "list");
  return root;
}

void plists() {
  Data bin;
  BinaryPListWriter writer(&bin);
  writer.write(*sampleDict());
  seed("binary_plist", "sample", bin);
  Data empty;
  BinaryPListWriter(&empty).write(DictNode());
  seed("binary_plist", "empty", empty);

  // Both targets get the same two documents, the sample dictionary and a real target's plist.
  for (const char* target : {"xml_plist", "plist_parser"}) {
    seed(target, "sample.plist", sampleDict()->XMLData());
    seed(target, "target.plist", bucket()->target()->toPlist()->XMLData());
  }
}

void compressed() {
  // One control byte (which limit of the restore applies), then the chunk.
  const Data plain = text(std::string(3000, 'k') + "the end of a sample file\n");
  // The first pair is spelled out so that the list's element type can be deduced; the second is
  // converted to it.
  for (auto [target, type] : {std::pair{"gzip_inflate", kCompressionTypeGzip}, {"lz4_inflate", kCompressionTypeLZ4}}) {
    Data chunk = *compress(plain, type, nullptr);
    // chunk_0 and chunk_3 of a target differ only in this first byte.
    for (uint8_t control : {0, 3}) {
      Data d;
      d.reserve(1 + chunk.size());
      d.push_back(control);
      d.insert(d.end(), chunk.begin(), chunk.end());
      seed(target, "chunk_" + std::to_string(control), d);
    }
  }
}

void manifests() {
  // One entry of each type: only the file has a size and digest, only the link a destination. The
  // link's path has spaces and a percent sign, which the serialised text must be able to carry.
  std::vector<BundleEntry> entries = {
      {'d', 0755, 0, "", "", "."},
      {'d', 0755, 0, "", "", "Contents"},
      {'f', 0644, 5, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", "", "Contents/Info.plist"},
      {'l', 0, 0, "", "Info.plist", "Contents/link with space%"},
  };
  seed("bundle_manifest", "sample", text(BundleManifest::serialize("com.pallwick.kiv", entries)));
}

void parentAnswers() {
  // Each answer: Boolean cancel flag, UInt32 log level.
  auto answers = [](std::vector<std::pair<bool, uint32_t>> list) {
    Data d;
    for (auto [cancel, level] : list) {
      d.push_back(cancel ? 1 : 0);
      IntegerIO::writeUInt32(level, d);
    }
    return d;
  };
  seed("parent_answer", "two", answers({{false, 3}, {false, 3}}));
  // The cancelling answer is followed by two more, and the last level is the largest a UInt32
  // holds.
  seed("parent_answer", "levels", answers({{false, 5}, {true, 0}, {false, 7}, {false, 0xffffffff}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  root = argv[1];
  fuzzsupport::setUpProcess();
  // The writers share nothing but root and write to different targets, so their order is free.
  errorRecords();
  paramSets();
  xattrSets();
  plists();
  compressed();
  manifests();
  parentAnswers();
  printf("seeds written to %s\n", root.c_str());
  return 0;
}
