// The update feed is read without entities: a feed whose internal DTD
// subset defines an entity (here one of 50,000 characters referred to
// 12,000 times) is refused with an error that says so, before anything is
// expanded, while a plain feed is read as before. In process, against the
// feed server on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "commandline/lib/KivUpdate.h"
#include "commandline/lib/TestHooks.h"
#include "commandline/support/FeedServer.h"
#include "keelson/plist/OutsideXML.h"

namespace {

std::string feed(const std::string& doctype, const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + doctype +
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
         "<channel><title>" + title + "</title>\n<item><title>Kiv 9.1</title>\n"
         "<enclosure url=\"https://127.0.0.1/Kiv.zip\" sparkle:version=\"9.1\" type=\"application/octet-stream\"/>\n"
         "</item></channel></rss>\n";
}

}  // namespace

TEST(KivUpdateFeed, AFeedWithInternalEntitiesIsRefusedAndAPlainOneRead) {
  char folderTemplate[] = "/tmp/kiv-feed-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  {
    fixtures::FeedServer server(folder);
    ASSERT_TRUE(server.started());
    TestHooks::replaceInThisProcess({{TestHooks::kCAFile, server.caFile()}});

    server.serve("/download/kiv5.xml", fixtures::FeedResponse{200, feed("", "Kiv &amp; more"), {}});
    Error error;
    std::unique_ptr<KivUpdate> plain = KivUpdate::create(server.origin(), std::string("9.0"), &error);
    ASSERT_TRUE(plain) << error.fullDescription();
    EXPECT_TRUE(plain->updateAvailable());
    EXPECT_EQ(plain->appVersion(), std::optional<std::string>("9.1"));

    std::string refs;
    for (int i = 0; i < 12000; ++i) refs += "&e;";
    server.serve("/download/kiv5.xml",
                 fixtures::FeedResponse{
                     200, feed("<!DOCTYPE rss [\n<!ENTITY e \"" + std::string(50000, 'x') + "\">\n]>\n", refs), {}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(KivUpdate::create(server.origin(), std::string("9.0"), &error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(error.domain(), KivUpdate::errorDomain());
    EXPECT_NE(error.description().find(OutsideXML::kRefusalMessage), std::string::npos) << error.description();
    TestHooks::replaceInThisProcess({});
  }
  std::filesystem::remove_all(folder);
}
