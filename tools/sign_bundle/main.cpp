// Signs an application bundle: writes the manifest of every entry and its
// signature into <bundle>/Contents/_CodeSignature, or checks a bundle.
//
//   kiv_sign_bundle --key PRIVATE.pem [--identifier ID] BUNDLE
//   kiv_sign_bundle --verify PUBLIC.pem [--identifier ID] BUNDLE
//
// The identifier defaults to CFBundleIdentifier of BUNDLE/Contents/Info.plist.
// Keys: Ed25519 or RSA (2048 bits or more) in PEM, e.g. made with
// "openssl genpkey -algorithm ed25519 -out key.pem" and
// "openssl pkey -in key.pem -pubout -out public.pem".
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "commandline/lib/CodeSignature.h"
#include "keelson/platform/ProgramName.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/StringNode.h"

namespace {

int usage() {
  fprintf(stderr, "usage: kiv_sign_bundle --key PRIVATE.pem [--identifier ID] BUNDLE\n"
                  "       kiv_sign_bundle --verify PUBLIC.pem [--identifier ID] BUNDLE\n");
  return 64;
}

bool readText(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramName::set("kiv_sign_bundle");
  std::string keyPath, identifier, bundle;
  bool verify = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--key" || a == "--verify") && i + 1 < argc) {
      verify = a == "--verify";
      keyPath = argv[++i];
    } else if (a == "--identifier" && i + 1 < argc) {
      identifier = argv[++i];
    } else if (!a.empty() && a[0] != '-' && bundle.empty()) {
      bundle = a;
    } else {
      return usage();
    }
  }
  if (keyPath.empty() || bundle.empty()) return usage();
  std::string key;
  if (!readText(keyPath, &key)) {
    fprintf(stderr, "cannot read %s\n", keyPath.c_str());
    return 1;
  }
  if (identifier.empty()) {
    Error error;
    std::shared_ptr<DictNode> info = DictNode::dictNodeWithContentsOfXMLFile(bundle + "/Contents/Info.plist", &error);
    std::shared_ptr<StringNode> node = info ? info->stringNodeForKey("CFBundleIdentifier") : nullptr;
    if (!node || !node->stringValue()) {
      fprintf(stderr, "no CFBundleIdentifier in %s/Contents/Info.plist; give --identifier\n", bundle.c_str());
      return 1;
    }
    identifier = *node->stringValue();
  }
  Error error;
  bool ok = verify ? CodeSignature::verifyBundle(bundle, identifier, key, &error)
                   : CodeSignature::signBundle(bundle, identifier, key, &error);
  if (!ok) {
    fprintf(stderr, "%s\n", error.description().c_str());
    return 1;
  }
  if (verify) printf("%s: valid signature for %s\n", bundle.c_str(), identifier.c_str());
  return 0;
}
