// The name cache over a real database: names read once and then cached,
// "unicode" names converted, the next-id walks, and what removal leaves.
#include "servicelayer/runtime/namecache/name_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"

namespace {

// Returns the name as a std::string and frees the heap copy the cache handed out; a null pointer
// becomes the literal "<null>" so missing names can be compared with EXPECT_EQ like any other.
std::string Take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

// Writes `text` as UCS-2 with a byte-order mark.
void WriteUcs2(const std::string& path, const std::string& text) {
  // Each byte of `text` becomes one 16-bit unit, low byte first then a zero byte, which matches
  // the FF FE little-endian mark written before it.
  std::ofstream out(path, std::ios::binary);
  out.put('\xFF');
  out.put('\xFE');
  for (char c : text) {
    out.put(c);
    out.put('\0');
  }
}

// Each test gets a fresh database with the cache's database hooks installed; TearDown clears the
// cache under the global lock so entries and the on/off state do not carry into the next test.
class NameCacheTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    CreateDb();
    NameCacheInstallDbHooks();
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    NameCacheClear();
    EngineTest::TearDown();
  }
  // Installs the sample component; returns its id.
  uint32_t Install(const std::string& language, const std::string& word, bool ucs2 = false) {
    // The counter gives every install its own file (c1.mif, c2.mif, ...), so a second install in
    // the same test does not overwrite the first one's MIF.
    std::string mif = Path("c" + std::to_string(++n_) + ".mif");
    std::string text = dbfilestest::SampleMif(language.c_str(), word.c_str());
    if (ucs2) {
      WriteUcs2(mif, text);
    } else {
      std::ofstream(mif) << text;
    }
    EXPECT_EQ(0u, dbfilestest::CompileAndLoad(mif.c_str(), dir_.string()));
    return DbGetHighestComponentId();
  }
  int n_ = 0;
};

TEST_F(NameCacheTest, NamesAreReadOnceThenCached) {
  OsGlobalLockGuard lock;
  uint32_t c = Install("en|US|iso8859-1", "Acme");
  ASSERT_EQ(1, NameCacheBuild());
  // Baseline after the build: six lookups of three distinct names cost three reads, because the
  // second lookup of each name is served from the cache.
  uint64_t reads = NameCacheDatabaseReads();
  EXPECT_EQ("Sample", Take(NameCacheGetComponentName(c)));
  EXPECT_EQ("Sample", Take(NameCacheGetComponentName(c)));
  EXPECT_EQ("ComponentID", Take(NameCacheGetGroupName(c, 1)));
  EXPECT_EQ("ComponentID", Take(NameCacheGetGroupName(c, 1)));
  EXPECT_EQ("Label", Take(NameCacheGetAttrName(c, 2, 2)));
  EXPECT_EQ("Label", Take(NameCacheGetAttrName(c, 2, 2)));
  EXPECT_EQ(reads + 3, NameCacheDatabaseReads());
  // Missing ones are answered null and cached as nothing.
  EXPECT_EQ("<null>", Take(NameCacheGetAttrName(c, 2, 9)));
  EXPECT_EQ("<null>", Take(NameCacheGetComponentName(c + 1)));
  // Names only: the entries stay, the names are read again.
  NameCacheRemoveComponent(c, true);
  EXPECT_EQ("Sample", Take(NameCacheGetComponentName(c)));
  // The step from reads + 3 to reads + 6 covers the two missing lookups above and the re-read of
  // the component name after its name was dropped.
  EXPECT_EQ(reads + 6, NameCacheDatabaseReads());
  uint32_t next = 99;
  // The entries survived the names-only removal, so walking from group 0 still finds group 1.
  ASSERT_EQ(1, NameCacheNextGroupId(c, 0, &next));
  EXPECT_EQ(1u, next);
}

TEST_F(NameCacheTest, UnicodeOnlyComponentNameIsConverted) {
  OsGlobalLockGuard lock;
  // The MIF is written as UCS-2 and declares a unicode language, yet the cache hands back plain
  // narrow strings.
  uint32_t c = Install("en|US|unicode", "Wide", true);
  ASSERT_NE(0u, c);
  ASSERT_EQ(1, NameCacheBuild());
  EXPECT_EQ("Sample", Take(NameCacheGetComponentName(c)));
  EXPECT_EQ("Disks", Take(NameCacheGetGroupName(c, 2)));
  EXPECT_EQ("Manufacturer", Take(NameCacheGetAttrName(c, 1, 1)));
}

TEST_F(NameCacheTest, NextIdWalksAndWhenTheyCannotAnswer) {
  OsGlobalLockGuard lock;
  uint32_t c = Install("en|US|iso8859-1", "Acme");
  uint32_t next = 77;
  EXPECT_EQ(0, NameCacheNextGroupId(c, 0, &next)) << "off before the build";
  ASSERT_EQ(1, NameCacheBuild());
  struct Case {
    uint32_t group, attribute;
    int answers;
    uint32_t next;
  } groupCases[] = {{0, 0, 1, 1}, {1, 0, 1, 2}, {2, 0, 1, 0}}, attrCases[] = {
      {1, 0, 1, 1}, {1, 1, 1, 2}, {1, 2, 1, 0}, {7, 0, 0, 0}};
  // `next` is reset to 77 before each case so a value left by an earlier case cannot pass. The
  // sample has groups 1 and 2: from 0 the walk gives 1, from 1 it gives 2, and from 2 it still
  // answers 1 but with next 0.
  for (const Case& k : groupCases) {
    next = 77;
    EXPECT_EQ(k.answers, NameCacheNextGroupId(c, k.group, &next)) << k.group;
    EXPECT_EQ(k.next, next) << k.group;
  }
  // Group 1 has attributes 1 and 2, and past 2 the walk gives 0. Group 7 does not exist, so the
  // call answers 0 and `next` is not checked.
  for (const Case& k : attrCases) {
    next = 0;
    EXPECT_EQ(k.answers, NameCacheNextAttrId(c, k.group, k.attribute, &next)) << k.group;
    if (k.answers) {
      EXPECT_EQ(k.next, next) << k.group << "/" << k.attribute;
    }
  }
  EXPECT_EQ(0, NameCacheNextGroupId(c + 1, 0, &next)) << "unknown component";
  // The object store walks through the cache and finds the same groups.
  ASSERT_NE(nullptr, DbNextGroup(c, 1));
  EXPECT_EQ(nullptr, DbNextGroup(c, 2));
}

TEST_F(NameCacheTest, RemovalLeavesNoLastFoundEntryBehind) {
  OsGlobalLockGuard lock;
  uint32_t a = Install("en|US|iso8859-1", "Acme");
  uint32_t b = Install("en|US|iso8859-1", "Bolt");
  ASSERT_EQ(1, NameCacheBuild());
  uint32_t next = 0;
  ASSERT_EQ(1, NameCacheNextGroupId(b, 0, &next));  // b is the last one found
  // A full removal of b makes its walk answer 0, while a is still walked normally.
  NameCacheRemoveComponent(b, false);
  EXPECT_EQ(0, NameCacheNextGroupId(b, 0, &next));
  EXPECT_EQ(1, NameCacheNextGroupId(a, 0, &next));
  // Once group 2 of a is removed, group 1 has no successor, and walking attributes in group 2
  // answers 0.
  NameCacheRemoveGroup(a, 2, false);
  EXPECT_EQ(1, NameCacheNextGroupId(a, 1, &next));
  EXPECT_EQ(0u, next);
  EXPECT_EQ(0, NameCacheNextAttrId(a, 2, 0, &next));
}

TEST_F(NameCacheTest, GroupClassIsKeptAsACopy) {
  OsGlobalLockGuard lock;
  uint32_t c = Install("en|US|iso8859-1", "Acme");
  ASSERT_EQ(1, NameCacheBuild());
  // The class is not cached until DbGetGroupClass reads it through the hooks; after that the cache
  // answers with its own copy.
  EXPECT_EQ(nullptr, NameCacheGetGroupClass(c, 2));
  const uint8_t* stored = DbGetGroupClass(c, 2);  // fills the cache
  ASSERT_NE(nullptr, stored);
  EXPECT_EQ("Acme|Disk|001", dbtest::Text(NameCacheGetGroupClass(c, 2)));
  // Clearing drops every entry and also turns the cache off.
  NameCacheClear();
  EXPECT_EQ(nullptr, NameCacheGetGroupClass(c, 2));
  EXPECT_FALSE(NameCacheIsOn());
}

}  // namespace
