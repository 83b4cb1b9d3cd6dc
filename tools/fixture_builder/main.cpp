// kiv_fixture_builder: backs up a local folder into a folder storage target
// (or the target an endpoint URL names: an S3 bucket or an SFTP server, for
// example) and prints what a restore needs, one "name=value" a line.
//
//   kiv_fixture_builder --source DIR (--target DIR | --endpoint URL) --home DIR
//       [--secret TEXT | --secret-file FILE] [--passphrase-file FILE]
//       [--signature-version 2|4]
//       [--encryption-version 1|2|3] [--compression none|gzip|lz4]
//       [--tree-compression none|gzip|lz4]
//       [--password TEXT] [--target-uuid U] [--computer-uuid U]
//       [--bucket-uuid U] [--bucket-name NAME] [--storage-type 1|3]
//       [--keep-cache]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keelson/platform/ProgramName.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace {

int usage(const char* text) {
  fprintf(stderr, "kiv_fixture_builder: %s\n", text);
  fprintf(stderr,
          "usage: kiv_fixture_builder --source DIR (--target DIR | --endpoint URL) --home DIR\n"
          "       [--secret TEXT | --secret-file FILE] [--passphrase-file FILE] [--signature-version 2|4]\n"
          "       [--encryption-version 1|2|3]\n"
          "       [--compression none|gzip|lz4] [--tree-compression none|gzip|lz4]\n"
          "       [--password TEXT] [--target-uuid U] [--computer-uuid U]\n"
          "       [--bucket-uuid U] [--bucket-name NAME] [--storage-type 1|3] [--keep-cache]\n");
  return 2;
}

// The first line of a file: secrets are not given on the command line,
// where other users could read them.
bool readFirstLine(const std::string& path, std::string* line) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  char buffer[4096];
  bool ok = fgets(buffer, sizeof buffer, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  *line = buffer;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

bool parseCompression(const std::string& text, int32_t* type) {
  if (text == "none" || text == "0") {
    *type = kCompressionTypeNone;
  } else if (text == "gzip" || text == "1") {
    *type = kCompressionTypeGzip;
  } else if (text == "lz4" || text == "2") {
    *type = kCompressionTypeLZ4;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramName::set("kiv_fixture_builder");
  fixturebuilder::Options options;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--keep-cache") {
      options.keepLocalCache = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--source") {
      options.sourcePath = value;
    } else if (arg == "--target") {
      options.targetPath = value;
    } else if (arg == "--endpoint") {
      options.endpoint = value;
    } else if (arg == "--secret") {
      options.secret = value;
    } else if (arg == "--signature-version") {
      options.signatureVersion = atoi(value.c_str());
    } else if (arg == "--secret-file") {
      if (!readFirstLine(value, &options.secret)) return usage("cannot read the secret file");
    } else if (arg == "--passphrase-file") {
      std::string passphrase;
      if (!readFirstLine(value, &passphrase)) return usage("cannot read the pass phrase file");
      options.passphrase = passphrase;
    } else if (arg == "--home") {
      options.home = value;
    } else if (arg == "--encryption-version") {
      options.encryptionVersion = atoi(value.c_str());
    } else if (arg == "--compression") {
      if (!parseCompression(value, &options.compressionType)) return usage("unknown compression");
    } else if (arg == "--tree-compression") {
      if (!parseCompression(value, &options.treeCompressionType)) return usage("unknown tree compression");
    } else if (arg == "--password") {
      options.password = value;
    } else if (arg == "--target-uuid") {
      options.targetUUID = value;
    } else if (arg == "--computer-uuid") {
      options.computerUUID = value;
    } else if (arg == "--bucket-uuid") {
      options.bucketUUID = value;
    } else if (arg == "--bucket-name") {
      options.bucketName = value;
    } else if (arg == "--storage-type") {
      options.storageType = static_cast<uint32_t>(atoi(value.c_str()));
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (options.sourcePath.empty() || (options.targetPath.empty() && options.endpoint.empty()) ||
      options.home.empty()) {
    return usage("--source, --target or --endpoint, and --home are needed");
  }
  Error error;
  std::optional<fixturebuilder::Result> result = fixturebuilder::buildFixture(options, &error);
  if (!result) {
    fprintf(stderr, "kiv_fixture_builder: %s\n", error.fullDescription().c_str());
    return 1;
  }
  fputs(fixturebuilder::describe(*result).c_str(), stdout);
  return 0;
}
