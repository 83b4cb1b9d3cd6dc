// The signed bundle manifest: signing with the tool, and the check that
// refuses any entry more, less or changed, set-id bits other than those of
// the helpers named set-user-ID root, links leading out of the bundle,
// other keys and other identifiers.
#include "commandline/lib/CodeSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "commandline/lib/BundleManifest.h"
#include "commandline/support/Fixtures.h"

using namespace fixtures;

namespace {

const char* const kIdentifier = "com.pallwicksoftware.Kiv";

struct KeyPair {
  std::string privatePEM;
  std::string publicPEM;
};

// A nonzero `rsaBits` makes an RSA key whatever `type` says. It is a size_t because
// EVP_PKEY_Q_keygen is variadic and reads the RSA size as one; a plain int passed there would be
// undefined.
KeyPair makeKey(const char* type, size_t rsaBits = 0) {
  EVP_PKEY* key = rsaBits ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsaBits)
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  KeyPair pair;
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the text has no terminator, so it is copied by
  // length and before BIO_free.
  long n = BIO_get_mem_data(priv, &data);
  pair.privatePEM.assign(data, static_cast<size_t>(n));
  n = BIO_get_mem_data(pub, &data);
  pair.publicPEM.assign(data, static_cast<size_t>(n));
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return pair;
}

// Each test gets a fresh, unsigned bundle in a temporary folder of its own, with both key files
// beside it; the key pairs are shared by the whole suite. A test signs first, through the tool or
// the library, and then checks the bundle or copies of it.
class CodeSignatureTest : public ::testing::Test {
 protected:
  // Made once, as no test changes them; `otherKey_` signs nothing here and serves as the wrong
  // key.
  static void SetUpTestSuite() {
    key_ = new KeyPair(makeKey("ED25519"));
    otherKey_ = new KeyPair(makeKey("ED25519"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete otherKey_;
  }

  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/kiv-codesign.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    bundle_ = dir_ + "/Kiv.app";
    ASSERT_TRUE(layOutAppBundle(bundle_, BundleSpec{}));
    ASSERT_TRUE(writeFile(dir_ + "/key.pem", key_->privatePEM, 0600));
    ASSERT_TRUE(writeFile(dir_ + "/public.pem", key_->publicPEM, 0644));
  }
  void TearDown() override { removeTree(dir_); }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is recorded
  // and the test runs on.
  void signWithTool(const std::string& bundle) {
    RunResult r = run({builtProgram("tools/kiv_sign_bundle"), "--key", dir_ + "/key.pem", bundle});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  bool verify(const std::string& bundle, Error* error, const std::string& identifier = kIdentifier) {
    return CodeSignature::verifyBundle(bundle, identifier, key_->publicPEM, error);
  }

  // cp -a keeps modes, links and the signature files, so a copy of a signed bundle verifies as the
  // original does. Each copy has a folder of its own and is still called Kiv.app. The checks are
  // EXPECTs because an ASSERT cannot stand in a function that returns a value.
  std::string copyOfBundle(const std::string& name) {
    std::string copy = dir_ + "/" + name + "/Kiv.app";
    EXPECT_TRUE(makeFolders(dir_ + "/" + name));
    RunResult r = run({"/bin/cp", "-a", bundle_, copy});
    EXPECT_EQ(r.status, 0) << r.output;
    return copy;
  }

  static KeyPair* key_;
  static KeyPair* otherKey_;
  std::string dir_;
  std::string bundle_;
};

KeyPair* CodeSignatureTest::key_ = nullptr;
KeyPair* CodeSignatureTest::otherKey_ = nullptr;

TEST_F(CodeSignatureTest, SignedBundleVerifiesWithTheLibraryAndTheTool) {
  signWithTool(bundle_);
  Error error;
  EXPECT_TRUE(verify(bundle_, &error)) << error.description();
  RunResult r = run({builtProgram("tools/kiv_sign_bundle"), "--verify", dir_ + "/public.pem", bundle_});
  EXPECT_EQ(r.status, 0) << r.output;

  // Group and other write bits are not part of the comparison: every
  // install removes them.
  ASSERT_EQ(chmod((bundle_ + "/Contents/Info.plist").c_str(), 0666), 0);
  // Without the bits 022, 0666 becomes 0644 and 0775 becomes 0755.
  ASSERT_EQ(chmod((bundle_ + "/Contents").c_str(), 0775), 0);
  EXPECT_TRUE(verify(bundle_, &error)) << error.description();
}

TEST_F(CodeSignatureTest, AnyChangeAfterSigningFailsTheCheck) {
  signWithTool(bundle_);
  const std::string plist = "/Contents/Info.plist";
  const std::string kit = "/Contents/Frameworks/Kit.framework";
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> change;
    const char* expected;  // part of the error text
  } cases[] = {
      {"changed bytes", [&](const std::string& b) { return writeFile(b + plist, infoPlist(kIdentifier, "9.9")); },
       "differs"},
      {"one byte more",
       [&](const std::string& b) { return writeFile(b + plist, *readFile(b + plist) + " "); }, "differs"},
      {"execute bit added", [&](const std::string& b) { return chmod((b + plist).c_str(), 0755) == 0; }, "differs"},
      {"set-user-ID bit", [&](const std::string& b) {
         return chmod((b + "/Contents/Resources/retriever").c_str(), 04755) == 0; }, "set-user-ID"},
      {"extra file", [&](const std::string& b) { return writeFile(b + "/Contents/Resources/extra", "x"); },
       "not part of the signed bundle"},
      {"extra file beside the manifest", [&](const std::string& b) {
         return writeFile(b + "/Contents/_CodeSignature/extra", "x"); }, "not part of the signed bundle"},
      {"file removed", [&](const std::string& b) { return unlink((b + "/Contents/Resources/version.txt").c_str()) == 0; },
       "missing"},
      {"file replaced by a link", [&](const std::string& b) {
         // The new link points at a real file in the bundle; it is refused for being a link where
         // a file was signed.
         return unlink((b + plist).c_str()) == 0 && symlink("Resources/version.txt", (b + plist).c_str()) == 0; },
       "differs"},
      {"link target changed", [&](const std::string& b) {
         std::string l = b + kit + "/Versions/Current";
         return unlink(l.c_str()) == 0 && symlink("B", l.c_str()) == 0; }, "differs"},
      {"named pipe added", [&](const std::string& b) { return mkfifo((b + "/Contents/pipe").c_str(), 0644) == 0; },
       "neither a folder"},
      {"manifest edited", [&](const std::string& b) {
         // The new mode is as long as the one it overwrites, so the manifest keeps its layout; its
         // bytes no longer match the signature, and that is the error expected.
         std::string m = b + "/Contents/_CodeSignature/KivManifest";
         std::string text = *readFile(m);
         text.replace(text.find("0644"), 4, "0755");
         return writeFile(m, text); }, "not valid"},
      {"signature removed", [&](const std::string& b) {
         return unlink((b + "/Contents/_CodeSignature/KivManifest.sig").c_str()) == 0; }, "not signed"},
      {"manifest is a link", [&](const std::string& b) {
         // From _CodeSignature, ../m is the moved manifest, so following the link would find the
         // signed bytes unchanged. It must be refused all the same.
         std::string m = b + "/Contents/_CodeSignature/KivManifest";
         return rename(m.c_str(), (b + "/Contents/m").c_str()) == 0 && symlink("../m", m.c_str()) == 0; },
       "not signed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = copyOfBundle("case" + std::to_string(++n));
    Error error;
    // Checked before the change as well, so that the refusal afterwards can only come from the
    // change.
    ASSERT_TRUE(verify(copy, &error)) << error.description();
    ASSERT_TRUE(c.change(copy));
    EXPECT_FALSE(verify(copy, &error));
    EXPECT_EQ(error.domain(), "CodeSignatureErrorDomain");
    EXPECT_NE(error.description().find(c.expected), std::string::npos) << error.description();
  }
}

TEST_F(CodeSignatureTest, OnlyTheNamedHelpersMayBeSetUserIDRootAndEachOfThemMustBe) {
  signWithTool(bundle_);
  const std::string retriever = "Contents/Resources/retriever";
  const std::string restorer = "Contents/Resources/kivglacierrestorer";
  // The last name has no file in the bundle, yet the first case verifies: a name makes demands
  // only on an entry that exists.
  const std::set<std::string> named = {retriever, restorer, "Contents/Resources/not-in-this-bundle"};
  struct Case {
    const char* what;
    // The cases show how exact the demand on a named helper is: 04755 passes, 06755 adds the
    // set-group-ID bit and fails, 04700 lacks read and execute for group and others and fails. A
    // helper left out of a case keeps the mode it was laid out with.
    std::map<std::string, mode_t> modes;  // below the bundle
    const char* expected;                 // part of the error text; "" when it verifies
  } cases[] = {
      {"both named helpers set-user-ID", {{retriever, 04755}, {restorer, 04755}}, ""},
      {"one named helper without its bit", {{retriever, 04755}}, "is not set-user-ID root"},
      {"a named helper also set-group-ID", {{retriever, 06755}, {restorer, 04755}}, "is not set-user-ID root"},
      {"a named helper with other permission bits", {{retriever, 04700}, {restorer, 04755}},
       "is not set-user-ID root"},
      {"another file set-user-ID",
       {{retriever, 04755}, {restorer, 04755}, {"Contents/Resources/kivs3glacierrestorer", 04755}},
       "has a set-user-ID or set-group-ID bit"},
      {"a folder set-group-ID", {{retriever, 04755}, {restorer, 04755}, {"Contents/Resources", 02755}},
       "has a set-user-ID or set-group-ID bit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = copyOfBundle("case" + std::to_string(++n));
    for (const auto& [path, mode] : c.modes) ASSERT_EQ(chmod((copy + "/" + path).c_str(), mode), 0);
    Error error;
    bool ok = CodeSignature::verifyBundle(copy, kIdentifier, key_->publicPEM, named, &error);
    // An empty `expected` stands for success, so the result has to equal that emptiness; the error
    // text is looked at only after a refusal.
    EXPECT_EQ(ok, std::string(c.expected).empty()) << error.description();
    if (!ok) {
      EXPECT_NE(error.description().find(c.expected), std::string::npos) << error.description();
    }
  }
  // Without names no set-user-ID bit is accepted at all.
  std::string copy = copyOfBundle("unnamed");
  ASSERT_EQ(chmod((copy + "/" + retriever).c_str(), 04755), 0);
  Error error;
  EXPECT_FALSE(verify(copy, &error));
  EXPECT_NE(error.description().find("has a set-user-ID or set-group-ID bit"), std::string::npos);
}

TEST_F(CodeSignatureTest, OtherKeysIdentifiersAndNoKeyAreRefused) {
  signWithTool(bundle_);
  Error error;
  EXPECT_FALSE(CodeSignature::verifyBundle(bundle_, kIdentifier, otherKey_->publicPEM, &error));
  EXPECT_NE(error.description().find("not valid"), std::string::npos) << error.description();
  // The signed identifier is the beginning of this one, so comparing only a prefix would let it
  // through.
  EXPECT_FALSE(verify(bundle_, &error, "com.pallwicksoftware.KivAgent"));
  EXPECT_NE(error.description().find("signed as com.pallwicksoftware.Kiv"), std::string::npos);
  EXPECT_FALSE(CodeSignature::verifyBundle(bundle_, kIdentifier, "", &error));
  EXPECT_NE(error.description().find("no code-signing key"), std::string::npos);
  EXPECT_FALSE(CodeSignature::verifyBundle(bundle_, kIdentifier, "not a key", &error));

  // RSA keys of 2048 bits serve; shorter ones do not.
  KeyPair rsa = makeKey("RSA", 2048);
  ASSERT_TRUE(CodeSignature::signBundle(bundle_, kIdentifier, rsa.privatePEM, &error)) << error.description();
  EXPECT_TRUE(CodeSignature::verifyBundle(bundle_, kIdentifier, rsa.publicPEM, &error)) << error.description();
  KeyPair weak = makeKey("RSA", 1024);
  EXPECT_FALSE(CodeSignature::signBundle(bundle_, kIdentifier, weak.privatePEM, &error));
}

TEST_F(CodeSignatureTest, SignedLinksThatLeadOutOfTheBundleAreRefused) {
  // Every case also has Contents/Frameworks/Kit.framework/up -> ../..
  // (which is Contents), so that ".." after it climbs from there.
  struct Case {
    const char* link;    // inside Contents/
    const char* target;
    // Tells where the target ends when followed from the link's folder. From Contents, ".." is the
    // bundle folder itself, which counts as inside, and "../.." is its parent, which does not. A
    // target that does not exist is accepted as long as its path stays inside.
    bool inside;
  } cases[] = {
      {"Frameworks/Kit.framework/Kit", "Versions/Current/Kit", true},
      {"up-to-root", "..", true},
      {"out", "../..", false},
      {"absolute", "/etc/passwd", false},
      // Read as text this stays in Contents/Frameworks; followed, "up" is
      // Contents and "../.." lies beside the bundle.
      {"through-a-link", "Frameworks/Kit.framework/up/../..", false},
      {"through-a-link-inside", "Frameworks/Kit.framework/up/..", true},
      {"dangling", "nowhere/at/all", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string copy = copyOfBundle("links" + std::to_string(++n));
    std::string link = copy + "/Contents/" + c.link;
    // symlink() fails on a name that exists, so an entry already there is removed first. The
    // result is ignored, as the name may be new.
    unlink(link.c_str());
    // The target is stored as text without being looked up, so links through "up" can be made
    // before "up" exists.
    ASSERT_EQ(symlink(c.target, link.c_str()), 0);
    ASSERT_EQ(symlink("../..", (copy + "/Contents/Frameworks/Kit.framework/up").c_str()), 0);
    Error error;
    // Signing accepts links that lead out; with the right key and an unchanged bundle, only the
    // check of link targets can refuse them.
    ASSERT_TRUE(CodeSignature::signBundle(copy, kIdentifier, key_->privatePEM, &error)) << error.description();
    EXPECT_EQ(verify(copy, &error), c.inside) << error.description();
    if (!c.inside) {
      EXPECT_NE(error.description().find("leads out of the bundle"), std::string::npos) << error.description();
    }
  }
}

TEST_F(CodeSignatureTest, NamesWithBlanksLineBreaksAndPercentSignsRoundTrip) {
  // Blanks separate the fields of a manifest line, a line feed ends it and a percent sign starts
  // an escape, so a name with all three would break the format if written raw.
  ASSERT_TRUE(writeFile(bundle_ + "/Contents/Resources/a b\n%c", "odd"));
  ASSERT_EQ(symlink("a b\n%c", (bundle_ + "/Contents/Resources/to odd").c_str()), 0);
  signWithTool(bundle_);
  Error error;
  EXPECT_TRUE(verify(bundle_, &error)) << error.description();
  std::string manifest = *readFile(bundle_ + "/Contents/_CodeSignature/KivManifest");
  // In hexadecimal the blank is 20, the line feed 0A and the percent sign 25. The line feed at the
  // end of the searched text shows that the name closes its line.
  EXPECT_NE(manifest.find("Contents/Resources/a%20b%0A%25c\n"), std::string::npos);
}

TEST(BundleManifest, ParseIsStrict) {
  const std::string head = "KivBundleManifest 1\nidentifier com.pallwicksoftware.Kiv\nd 0755 .\n";
  const std::string file = "f 0644 1 " + std::string(64, 'a');
  // Folders "d", "d/d", ... `levels` deep.
  auto nested = [&](int levels) {
    std::string text = head, path;
    // nested(2) adds "d 0755 d" and "d 0755 d/d". Each folder follows its parent, so the rules on
    // parents and order hold and only the depth decides: 256 is accepted, 257 refused.
    for (int i = 0; i < levels; ++i) {
      path += i ? "/d" : "d";
      text += "d 0755 " + path + "\n";
    }
    return text;
  };
  struct Case {
    // Several refused texts are other spellings of something valid: mode 755 for 0755, size 01 for
    // 1, upper-case digits for lower-case ones. An empty field, as in "l  x", and an unknown first
    // letter are refused too.
    std::string text;
    bool ok;
  } cases[] = {
      {head + "d 0755 Contents\n" + file + " Contents/x\n", true},
      {head + "d 0755 Contents\n" + file + " Contents/x", false},  // no final line feed
      {"KivBundleManifest 2\nidentifier x\nd 0755 .\n", false},
      {head + file + " Contents/x\n", false},                      // no folder for it
      {head + "d 0755 b\nd 0755 a\n", false},                      // out of order
      {head + "d 0755 a\nd 0755 a\n", false},                      // twice
      {head + "d 0755 ..\n", false},
      {head + "d 0755 a/../b\n", false},
      {head + "d 0755 /etc\n", false},
      {head + "d 0755 a%2Fb\n", false},                            // an escape that need not be
      {head + "d 0755 a%2\n", false},
      {head + "d 755 a\n", false},
      {head + "f 0644 01 " + std::string(64, 'a') + " x\n", false},
      {head + "f 0644 1 " + std::string(64, 'A') + " x\n", false},
      {head + "l  x\n", false},
      {head + "x 0644 a\n", false},
      {nested(256), true},  // as deep as a tree walk goes
      {nested(257), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error error;
    EXPECT_EQ(BundleManifest::parse(c.text, &error).has_value(), c.ok) << error.description();
  }
}

}  // namespace
