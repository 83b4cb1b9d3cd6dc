#include "keelson/targets/BucketExclude.h"

#include <gtest/gtest.h>

#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/targets/BucketExcludeSet.h"

namespace {

TEST(BucketExcludeTest, MatchingTable) {
  struct Case {
    uint32_t type;
    std::optional<std::string> text;
    const char* path;
    const char* filename;
    bool matches;
  } cases[] = {
      {1, "cache", "/L/x/CACHE", "CACHE", true},
      {1, "cache", "/L/x/caches", "caches", false},
      {1, "ÄBC", "/L/äbc", "äbc", true},
      {2, "ach", "/L/CACHE", "CACHE", true},
      {2, "xyz", "/L/CACHE", "CACHE", false},
      {3, "ca", "/L/Cache", "Cache", true},
      {3, "ac", "/L/Cache", "Cache", false},
      {4, "HE", "/L/cache", "cache", true},
      {4, "ch", "/L/cache", "cache", false},
      // Empty or absent texts never match, whatever the type.
      {1, "", "/L/x", "x", false},
      {2, "", "/L/x", "x", false},
      {3, "", "/L/x", "x", false},
      {4, "", "/L/x", "x", false},
      {5, "", "/L/x", "x", false},
      {2, std::nullopt, "/L/x", "x", false},
      // Patterns: case-insensitive, found anywhere unless anchored.
      {5, "^/Users/a\\.b.*/Cache$", "/Users/a.b/x/cache", "cache", true},
      {5, "^/Users/a\\.b.*/Cache$", "/Users/aXb/x/Cache", "Cache", false},
      {5, "\\.tmp", "/x/file.TMP/y", "y", true},
      {5, "^/x$", "/x/y", "y", false},
      {5, "(unclosed", "/(unclosed", "(unclosed", false},
      // Unknown types match nothing.
      {0, "x", "/x", "x", false},
      {6, "x", "/x", "x", false},
  };
  for (const Case& c : cases) {
    BucketExclude rule(c.type, c.text);
    EXPECT_EQ(rule.matchesFullPath(c.path, c.filename), c.matches)
        << c.type << " " << c.text.value_or("(none)") << " " << c.path;
  }
}

TEST(BucketExcludeTest, PlistAndDescription) {
  BucketExclude rule(kBucketExcludeTypeFileNameEndsWith, std::string(".o"));
  auto plist = rule.toPlist();
  EXPECT_EQ(plist->orderedKeySet(), (std::vector<std::string>{"type", "text"}));
  EXPECT_EQ(BucketExclude::createWithPlist(*plist), rule);
  EXPECT_EQ(rule.description(), "<BucketExclude: type=kBucketExcludeTypeFileNameEndsWith text=.o>");
  EXPECT_EQ(BucketExclude(9, std::string("t")).description(), "<BucketExclude: type= text=t>");
}

TEST(BucketExcludeSetTest, LegacyConversionTable) {
  struct Case {
    std::optional<std::string> matchText;
    int32_t matchType;
    int32_t objectType;
    const char* localPath;
    uint32_t type;
    std::optional<std::string> text;
  } cases[] = {
      {"Cache", 4, 1, "/Users/a.b", 1, "Cache"},
      {"Cache", 4, 2, "/Users/a.b", 5, "^/Users/a\\.b.*/Cache$"},
      {"tmp", 2, 1, "/L", 2, "tmp"},
      {"tmp", 2, 2, "/L", 5, "^/L.*/[^/]*tmp[^/]*$"},
      {"pre", 6, 0, "/L", 3, "pre"},
      {"pre", 6, 2, "/L", 5, "^/L.*/pre[^/]*$"},
      {".o", 7, 1, "/L", 4, ".o"},
      {".o", 7, 2, "/L", 5, "^/L/.*\\.o$"},
      {"x", 3, 1, "/L", 0, "x"},
      {"x", 3, 2, "/L", 5, std::nullopt},
      // The ten escaped characters, and the ones that are not.
      {"a(b)[c]{d}", 4, 2, "/p\\q^r$s.t*u|v+w?", 5,
       "^/p\\\\q\\^r\\$s\\.t\\*u\\|v\\+w\\?.*/a\\(b)[c]\\{d}$"},
  };
  for (const Case& c : cases) {
    BucketExclude rule = BucketExcludeSet::excludeFromLegacyCondition(c.matchText, c.matchType, c.objectType,
                                                                      c.localPath);
    EXPECT_EQ(rule.type(), c.type) << c.matchType << "/" << c.objectType;
    EXPECT_EQ(rule.text(), c.text) << c.matchType << "/" << c.objectType;
  }
  // The converted patterns do what the old rules did.
  BucketExclude is = BucketExcludeSet::excludeFromLegacyCondition("Cache", 4, 2, "/Users/a.b");
  EXPECT_TRUE(is.matchesFullPath("/Users/a.b/Library/Cache", "Cache"));
  EXPECT_FALSE(is.matchesFullPath("/Users/a.b/Library/Caches", "Caches"));
  EXPECT_FALSE(is.matchesFullPath("/Users/aXb/Library/Cache", "Cache"));
  // An unbalanced ")" or "[" is left as written: such a rule compiles to
  // something else or not at all, and then matches nothing.
  BucketExclude unbalanced = BucketExcludeSet::excludeFromLegacyCondition("a[b", 4, 2, "/L");
  EXPECT_FALSE(unbalanced.matchesFullPath("/L/a[b", "a[b"));
}

TEST(BucketExcludeSetTest, LoadsBothPlistForms) {
  BucketExcludeSet set;
  set.addExcludeWithType(1, std::string("old"));
  DictNode legacy;
  auto conditions = std::make_shared<ArrayNode>();
  auto condition = std::make_shared<DictNode>();
  condition->putString(std::string("Cache"), "MatchText");
  condition->putInt(4, "MatchTypeId");
  condition->putInt(2, "ObjectTypeId");
  conditions->add(condition);
  legacy.put(conditions, "Conditions");
  set.loadFromPlist(legacy, "/Users/a.b");
  ASSERT_EQ(set.bucketExcludes().size(), 1u);  // emptied first
  EXPECT_EQ(set.bucketExcludes()[0], BucketExclude(5, std::string("^/Users/a\\.b.*/Cache$")));

  BucketExcludeSet current;
  current.addExcludeWithType(2, std::string("b"));
  current.addExcludeWithType(1, std::string("a"));
  BucketExcludeSet reread;
  reread.loadFromPlist(*current.toPlist(), "/L");
  EXPECT_EQ(reread, current);
  // A dictionary without either key has no rules.
  reread.loadFromPlist(DictNode(), "/L");
  EXPECT_TRUE(reread.bucketExcludes().empty());
}

TEST(BucketExcludeSetTest, EditingAndMatching) {
  BucketExcludeSet set;
  set.addExcludeWithType(1, std::string("a"));
  set.addExcludeWithType(1, std::string("a"));  // already there
  set.addExcludeWithType(1, std::string("A"));  // texts compare exactly
  set.addExcludeWithType(2, std::string(""));
  set.addExcludeWithType(3, std::nullopt);
  set.addExcludeWithType(4, std::string(".log"));
  EXPECT_EQ(set.bucketExcludes().size(), 5u);
  EXPECT_TRUE(set.containsExcludeWithType(1, std::string("A")));
  EXPECT_FALSE(set.containsExcludeWithType(2, std::string("a")));
  EXPECT_TRUE(set.matchesFullPath("/L/x.LOG", "x.LOG"));
  EXPECT_FALSE(set.matchesFullPath("/L/b", "b"));
  EXPECT_TRUE(set.removeEmptyExcludes());
  EXPECT_FALSE(set.removeEmptyExcludes());
  EXPECT_EQ(set.bucketExcludes().size(), 3u);
  set.removeExcludeWithType(1, std::string("a"));
  EXPECT_FALSE(set.containsExcludeWithType(1, std::string("a")));
  EXPECT_TRUE(set.containsExcludeWithType(1, std::string("A")));
  BucketExcludeSet copy = set;
  set.clearExcludes();
  EXPECT_EQ(copy.bucketExcludes().size(), 2u);
  EXPECT_TRUE(set.bucketExcludes().empty());
}

}  // namespace
