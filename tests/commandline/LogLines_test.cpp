// Names from outside that hold line feeds (a source folder, a feed's
// version, an archive entry) reach root's log of kiv_mover and kiv_updater
// as one escaped line each: they change nothing of the install and make no
// line of their own. Runs the real programs inside a private namespace.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "commandline/support/FeedServer.h"
#include "commandline/support/Fixtures.h"
#include "commandline/support/Namespace.h"

using namespace fixtures;

namespace {

const std::string kInstalled = "/Applications/Kiv.app";
const std::string kHome = "/tmp/home";
const std::string kPublicKey = "/tmp/keys/public.pem";

// The text that line feeds around `fake` turn into a line of its own.
std::string withFakeEntry(const std::string& before, const std::string& fake) {
  return before + "\n" + fake + "\nend";
}
std::string escapedFakeEntry(const std::string& before, const std::string& fake) {
  return before + "\\n" + fake + "\\nend";
}

// Every line of `log` is one the logger began (with its time stamp), and
// none begins with `fake`.
void expectNoForgedLine(const std::string& log, const std::string& fake) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  \S)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.rfind(fake, 0), 0u) << line;
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  }
}

void makeSigningKey() {
  ASSERT_TRUE(makeFolders("/tmp/keys"));
  ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", "/tmp/keys/key.pem"}).status, 0);
  ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-in", "/tmp/keys/key.pem", "-pubout", "-out", kPublicKey}).status, 0);
}

void sign(const std::string& bundle) {
  RunResult r = run({builtProgram("tools/kiv_sign_bundle"), "--key", "/tmp/keys/key.pem", bundle});
  ASSERT_EQ(r.status, 0) << r.output;
}

}  // namespace

TEST(LogLines, AMoverSourceFolderNameCannotForgeALineOfRootsLog) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_TRUE(makeFolders(kHome));
  ASSERT_TRUE(makeFolders("/tmp/out"));
  ASSERT_NO_FATAL_FAILURE(makeSigningKey());
  const std::string fake = "2024-01-01 00:00:00 kiv_mover move succeeded";
  const std::string source = "/tmp/src/" + withFakeEntry("line", fake) + "/Kiv.app";
  BundleSpec spec;
  spec.version = "6.0";
  spec.marker = "new";
  spec.withMover = true;
  ASSERT_TRUE(layOutAppBundle(source, spec));
  ASSERT_NO_FATAL_FAILURE(sign(source));

  RunResult r = run({source + "/Contents/MacOS/Kiv", "--run", "--raw", "--transcript", "/tmp/out/transcript",
                     source + "/Contents/Resources/kiv_mover"},
                    {"HOME=" + kHome, "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=" + kPublicKey});
  ASSERT_EQ(r.status, 0) << r.output;
  Transcript t = readTranscript("/tmp/out/transcript");
  const std::string log = logText(kRootHome, "kiv_mover");
  // The install as from any other folder: success, and the very tree.
  ASSERT_TRUE(t.rawStdout) << t.text();
  std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<uint8_t>(static_cast<uint32_t>(t.childPid) >> (24 - 8 * i));
  EXPECT_EQ(*t.rawStdout, expected) << log;
  RunResult same = run({"/usr/bin/diff", "-r", "--no-dereference", source, kInstalled});
  EXPECT_EQ(same.status, 0) << same.output;

  // The name is in root's log, escaped within the line that names it.
  EXPECT_NE(log.find(escapedFakeEntry("/tmp/src/line", fake) + "/Kiv.app/Contents/Resources"), std::string::npos)
      << log;
  expectNoForgedLine(log, fake);
}

TEST(LogLines, AFeedVersionOrArchiveEntryNameCannotForgeALineOfRootsLog) {
  KIV_RUN_IN_NAMESPACE();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(makeFolders(kHome));
  ASSERT_TRUE(makeFolders("/tmp/out", 0777));
  ASSERT_TRUE(makeFolders("/tmp/tls"));
  ASSERT_NO_FATAL_FAILURE(makeSigningKey());
  FeedServer server("/tmp/tls");
  ASSERT_TRUE(server.started());
  BundleSpec installed;  // 5.9, "old"
  ASSERT_TRUE(layOutAppBundle(kInstalled, installed));
  // A signed 5.10 bundle, and its zip.
  BundleSpec update;
  update.version = "5.10";
  update.marker = "new";
  ASSERT_TRUE(layOutAppBundle("/tmp/build/Kiv.app", update));
  ASSERT_NO_FATAL_FAILURE(sign("/tmp/build/Kiv.app"));
  RunResult zipped = run({"/bin/sh", "-c", "cd /tmp/build && /usr/bin/zip -qry archive.zip Kiv.app"});
  ASSERT_EQ(zipped.status, 0) << zipped.output;
  const std::string fake = "2024/01/01 00:00:00:000  INFO [thread 1] installed version 9.9 at /Applications/Kiv.app";

  // The same zip with one more top-level entry, whose name holds the fake
  // entry.
  RunResult extra = run({"/usr/bin/python3", "-c",
                         "import shutil, sys, zipfile\n"
                         "shutil.copy('/tmp/build/archive.zip', '/tmp/build/extra.zip')\n"
                         "with zipfile.ZipFile('/tmp/build/extra.zip', 'a') as z:\n"
                         "    z.writestr(sys.argv[1], 'extra')\n",
                         withFakeEntry("line", fake)});
  ASSERT_EQ(extra.status, 0) << extra.output;
  server.serve("/Kiv.zip", FeedResponse{200, readFile("/tmp/build/archive.zip").value_or(""), {}});
  server.serve("/extra.zip", FeedResponse{200, readFile("/tmp/build/extra.zip").value_or(""), {}});

  // One item per enclosure; the last one is the one installed.
  auto serveFeed = [&](const std::vector<std::pair<std::string, std::string>>& enclosures) {
    std::string feed =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n<channel>\n";
    for (const auto& [version, path] : enclosures) {
      // A line feed written as such in an attribute would be read as a
      // blank.
      std::string attribute = std::regex_replace(version, std::regex("\n"), "&#10;");
      feed += "<item><enclosure url=\"" + server.origin() + path + "\" sparkle:version=\"" + attribute +
              "\" type=\"application/octet-stream\"/></item>\n";
    }
    server.serve("/download/kiv5.xml", FeedResponse{200, feed + "</channel></rss>\n", {}});
  };
  int runs = 0;
  auto install = [&]() -> std::string {
    const size_t before = logText(kRootHome, "kiv_updater").size();
    const std::string transcript = "/tmp/out/transcript" + std::to_string(++runs);
    RunResult r = run({kInstalled + "/Contents/MacOS/Kiv", "--run", "--transcript", transcript,
                       kInstalled + "/Contents/Library/LoginItems/Kiv Agent.app/Contents/Resources/kiv_updater",
                       "installupdate", "65534", "65534", "NO"},
                      {"HOME=" + kHome, "KIV_TEST_UPDATE_ENDPOINT=" + server.origin(),
                       "KIV_TEST_CA_FILE=" + server.caFile(), "KIV_TEST_CODE_SIGNING_PUBLIC_KEY_FILE=" + kPublicKey});
    // The install stops the application that started it; its updater is
    // then handed to this process, which waits for it.
    EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.output;
    Transcript t = readTranscript(transcript);
    int status = -1;
    if (t.exitStatus) {
      status = *t.exitStatus;
    } else if (t.childPid > 0 && waitpid(t.childPid, &status, 0) == t.childPid) {
      status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    EXPECT_EQ(status, 0) << t.text();
    return logText(kRootHome, "kiv_updater").substr(before);
  };

  // The entry is refused as any entry outside the bundle is, and named
  // escaped in the one line that says so.
  const std::string unchanged = snapshotTree("/Applications");
  serveFeed({{"5.10", "/extra.zip"}});
  std::string log = install();
  EXPECT_NE(log.find("update failed: the archive entry \"" + escapedFakeEntry("line", fake) +
                     "\" lies outside Kiv.app/\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(snapshotTree("/Applications"), unchanged);
  expectNoForgedLine(log, fake);

  // A version holding the fake entry is no version: its enclosure is passed
  // over and the feed's other one is installed.
  serveFeed({{withFakeEntry("5.10", fake), "/Kiv.zip"}, {"5.10", "/Kiv.zip"}});
  log = install();
  EXPECT_NE(log.find("sparkle:version = " + escapedFakeEntry("5.10", fake) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("update failed"), std::string::npos) << log;
  EXPECT_EQ(readFile(kInstalled + "/Contents/Resources/version.txt"), "new\n") << log;
  RunResult same = run({"/usr/bin/diff", "-r", "--no-dereference", "/tmp/build/Kiv.app", kInstalled});
  EXPECT_EQ(same.status, 0) << same.output;
  expectNoForgedLine(log, fake);
}
