// A restored file whose name holds line feeds is restored as any other and
// named in retriever's log as one escaped line: the name makes no line of
// its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "restore/support/EndToEndRestore.h"
#include "restore/support/RetrieverHarness.h"
#include "tools/fixture_builder/FixtureBuilder.h"

namespace fs = std::filesystem;

// Backs up and restores a tree holding the odd name beside a plain file, then reads the log back
// twice: once as a whole for the escaped name, once line by line for the stamp.
TEST(RetrieverLogLines, ARestoredFileNameCannotForgeALineOfTheLog) {
  const std::string fake = "2024-01-01 00:00:00 retriever restore succeeded";
  // Written raw, this name would break into three lines, "line", the fake entry and "end", with
  // the fake entry starting a line of its own.
  const std::string name = "line\n" + fake + "\nend";
  RetrieverBundle bundle;
  const std::string root = bundle.root();
  const std::string source = root + "/source/Documents";
  const std::string home = root + "/home";
  fs::create_directories(source + "/folder");
  fs::create_directories(home);
  endtoend::writeSeededFile(source + "/folder/" + name, 3000, 1);
  endtoend::writeSeededFile(source + "/plain.txt", 100, 2);
  ASSERT_TRUE(fs::is_regular_file(source + "/folder/" + name));
  fixturebuilder::Options options;
  options.sourcePath = source;
  options.targetPath = root + "/target";
  options.home = home;
  Error error;
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
  ASSERT_TRUE(r) << error.fullDescription();

  const std::string destination = root + "/restored/Documents";
  const std::string record = root + "/record.bin";
  ASSERT_TRUE(endtoend::writeRecord(
      endtoend::paramSetForFixture(endtoend::bucketForFixture(*r, source), *r, destination, 5), record));
  RetrieverScript script;
  script.recordPath = record;
  script.logLevel = 5;
  script.extraEnv = {"HOME=" + home};
  RetrieverRun run = bundle.run(script);
  ASSERT_NO_FATAL_FAILURE(endtoend::expectRestored(run, source, destination));

  std::string log;
  for (const auto& entry : fs::directory_iterator(home + "/Library/Logs/retriever")) {
    std::ifstream in(entry.path());
    log += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // In the source "\\n" is a backslash followed by the letter n, so this finds the name only if
  // its line feeds were written as those two characters.
  EXPECT_NE(log.find("/folder/line\\n" + fake + "\\nend"), std::string::npos) << log;
  // The stamp takes slashes, milliseconds and two spaces before the text, so the fake entry with
  // its dashes cannot match, nor can a leftover "end" or an empty line.
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  \S)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so the fake
    // text is still allowed further along it.
    EXPECT_NE(line.rfind(fake, 0), 0u) << line;
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  }
  // Nor does anything retriever writes to standard error.
  EXPECT_EQ(run.stderrText.find("\n" + fake), std::string::npos) << run.stderrText;
}
