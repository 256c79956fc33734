/*
 * Tests the merge of a temporarily loaded component into an installed one, either as a further
 * language variant through DbAddLanguageVariant or as one added group through
 * DbAddGroupToComponent. The language module is replaced by hooks over a static Language that
 * holds the matching switch and the current language. Make builds a component the way a load
 * would, Errors reads the reported codes back from the MIF error buffer, and GroupIds walks the
 * group chain as the current hook state shows it. Each case checks the result, the codes reported,
 * the groups that are visible, and that the temporary component is gone.
 */
#include "servicelayer/dbfiles/db_merge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_hooks.h"
#include "servicelayer/db/db_lang_switch.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_test_util.h"

namespace {

using dbtest::Counted;

// The command language as the language module keeps it.
struct Language {
  // The tests set this to 1, together with a current language, to make the lookups see the variant
  // in that language.
  int match = 0;
  std::string current;
};
Language& lang() {
  // A function-local static shared by every hook; SetUp resets it before each test.
  static Language l;
  return l;
}
int isCurrent(const char* text, uint32_t length) {
  // A length mismatch gives 0 at once, and otherwise the bytes are compared ignoring ASCII case,
  // so "EN|us|ISO8859-1" equals kEnglish.
  if (lang().current.size() != length) return 0;
  for (uint32_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(lang().current[i])))
      return 0;
  return 1;
}
int getMatch() { return lang().match; }
void setMatch(int on) { lang().match = on; }
// The fallback hook does nothing and always reports 0.
uint32_t setFallback(uint32_t) { return 0; }
const char* getCurrent(uint32_t* length) {
  *length = static_cast<uint32_t>(lang().current.size());
  // An empty language is returned as null with length 0.
  return lang().current.empty() ? nullptr : lang().current.data();
}
void setCurrent(const char* text, uint32_t length) {
  // A null text clears the language, which is how a restore back to "no language" looks to the
  // checks in TheAddedGroupGetsTheAskedOwnOrLowestFreeId.
  lang().current = text == nullptr ? std::string() : std::string(text, length);
}

struct Attr {
  uint32_t id;
  uint32_t access;
  uint32_t type;
};
struct Group {
  uint32_t id;
  std::string klass;
  std::vector<Attr> attrs;
  // When set, Make also gives the group keys and a table.
  bool table = false;
};

constexpr char kEnglish[] = "en|US|iso8859-1";
constexpr char kFrench[] = "fr|FR|iso8859-1";
constexpr char kGerman[] = "de|DE|iso8859-1";

// The base shape of every component here: groups 1 and 2, each with attributes 1 and 2; the other
// cases copy it and change one point.
const std::vector<Group> kTwoGroups = {
    {1, "DMTF|ComponentID|001", {{1, 1, 8}, {2, 1, 8}}},
    {2, "Acme|Fan|001", {{1, 2, 5}, {2, 1, 5}}},
};

class DbMergeTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    // The language state is reset so that a switch set by an earlier test cannot change what this
    // test sees.
    lang() = Language{};
    DbLanguageHooks lh{isCurrent, getMatch, setFallback};
    DbSetLanguageHooks(&lh);
    DbLanguageSwitchHooks sh{getMatch, setMatch, getCurrent, setCurrent};
    DbSetLanguageSwitchHooks(&sh);
    CreateDb();
    // Errors are collected in errors_ and cleared before the test body runs.
    MifErrBufferSet(errors_, sizeof errors_);
    MifErrBufferReset();
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    MifErrBufferClear();
    DbSetLanguageSwitchHooks(nullptr);
    EngineTest::TearDown();
  }

  // A component as a load makes it: one variant in `language`.
  static uint32_t Make(const std::string& name, const char* language, const std::vector<Group>& groups,
                       const char* path = nullptr) {
    DbRef c = DbCreateComponent(Counted(name).data());
    EXPECT_TRUE(DbRefIsSet(c));
    // The new component's id is taken as the highest id, which holds because it was just created.
    uint32_t id = DbGetHighestComponentId();
    EXPECT_TRUE(DbSetFieldRef(c, kDbCompLanguage, DbStoreString(Counted(language).data())));
    if (path != nullptr) {
      EXPECT_TRUE(DbRefIsSet(DbCreatePath(id, Counted(path).data())));
    }
    for (const Group& g : groups) {
      DbRef gr = DbCreateGroup(id, g.id, Counted("G" + std::to_string(g.id)).data());
      EXPECT_TRUE(DbRefIsSet(gr));
      EXPECT_TRUE(DbSetFieldRef(gr, kDbGroupClass, DbStoreString(Counted(g.klass).data())));
      for (const Attr& a : g.attrs) {
        DbRef ar = DbCreateAttribute(id, g.id, a.id, Counted("A" + std::to_string(a.id)).data());
        EXPECT_TRUE(DbRefIsSet(ar));
        EXPECT_TRUE(DbSetField32(ar, kDbAttrAccess, a.access));
        EXPECT_TRUE(DbSetField32(ar, kDbAttrType, a.type));
      }
      if (g.table) {
        const uint32_t keys[] = {1, g.attrs.at(0).id};
        EXPECT_TRUE(DbRefIsSet(DbSetGroupKeys(id, g.id, keys)));
        EXPECT_TRUE(DbRefIsSet(DbCreateTable(id, g.id, Counted("T").data())));
      }
    }
    DbAttrIndexFree();
    return id;
  }
  // The codes reported since the last call.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    // The buffer holds a 32-bit count, then for each entry a 32-bit length and its text; only the
    // text up to the first space is kept, so "3651 rest" yields "3651".
    uint32_t count = bytes::Get32(errors_);
    const uint8_t* p = errors_ + 4;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = bytes::Get32(p);
      std::string text(reinterpret_cast<const char*>(p + 4), n);
      out.push_back(text.substr(0, text.find(' ')));
      p += 4 + n;
    }
    // Clearing the buffer means the next call returns only codes reported after this one.
    MifErrBufferReset();
    return out;
  }
  static std::vector<uint32_t> GroupIds(uint32_t component) {
    std::vector<uint32_t> ids;
    for (DbRef g = DbFirstGroupRef(component); DbRefIsSet(g); g = DbNextGroupRef(g)) {
      uint32_t id = 0;
      EXPECT_TRUE(DbGetField32(g, kDbRecId, &id));
      ids.push_back(id);
    }
    return ids;
  }

  // All zeros, so the count reads 0 until something is reported.
  uint8_t errors_[1024] = {};
};

TEST_F(DbMergeTest, ATranslationBecomesASecondVariant) {
  OsGlobalLockGuard lock;
  uint32_t existing = Make("Comp", kEnglish, kTwoGroups);
  uint32_t temp = Make("Comp", kFrench, kTwoGroups);
  uint8_t buffer[kDbLanguageBufferSize];
  ASSERT_EQ(0u, DbAddLanguageVariant(temp, existing, buffer));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(2, DbCountLanguages(existing));
  // The temporary component's id is given up once it has been merged.
  EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(temp)));
  // The length word reads 16 while the 15 characters of kFrench follow it.
  EXPECT_EQ(16u, bytes::Get32(buffer));
  EXPECT_EQ(std::string(kFrench), std::string(reinterpret_cast<char*>(buffer + 4), 15));

  lang().match = 1;
  lang().current = kFrench;
  DbRef fr = DbSelectComponentRef(existing);
  // With French selected, the lookup yields a record other than the default variant's, yet one
  // carrying the same component id.
  EXPECT_NE(DbGetComponentRef(existing), fr);
  uint32_t id = 0;
  ASSERT_TRUE(DbGetField32(fr, kDbRecId, &id));
  EXPECT_EQ(existing, id);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), GroupIds(existing));
}

TEST_F(DbMergeTest, ALongLanguageIsClippedInTheBuffer) {
  OsGlobalLockGuard lock;
  const char* longLanguage = "english|UnitedStates|iso8859-1";
  uint32_t existing = Make("Comp", kEnglish, kTwoGroups);
  uint32_t temp = Make("Comp", longLanguage, kTwoGroups);
  // Four extra bytes filled with 0xEE reveal any write past the end: the 30-character language is
  // cut to 16 text bytes after the 4-byte length.
  uint8_t buffer[kDbLanguageBufferSize + 4];
  std::memset(buffer, 0xEE, sizeof buffer);
  ASSERT_EQ(0u, DbAddLanguageVariant(temp, existing, buffer));
  EXPECT_EQ(kDbLanguageBufferText, bytes::Get32(buffer));
  EXPECT_EQ(std::string(longLanguage, 16), std::string(reinterpret_cast<char*>(buffer + 4), 16));
  EXPECT_EQ(0xEE, buffer[kDbLanguageBufferSize]) << "nothing is written past 20 bytes";
}

TEST_F(DbMergeTest, TranslationsThatDoNotFitAreRefused) {
  OsGlobalLockGuard lock;
  std::vector<Group> otherType = kTwoGroups;
  // Each copy differs from kTwoGroups in one point: an attribute type, a group id, or an attribute
  // access value.
  otherType[1].attrs[0].type = 8;
  std::vector<Group> otherId = kTwoGroups;
  otherId[1].id = 3;
  std::vector<Group> unsupportedAccess = kTwoGroups;
  unsupportedAccess[1].attrs[0].access = 4;
  struct Case {
    const char* what;
    std::vector<Group> groups;
    const char* language;
    uint32_t result;
    std::string error;
  } cases[] = {
      {"another number of groups", {kTwoGroups[0]}, kFrench, kSlErrBadMifFile, "3651"},
      {"a group of another type", otherType, kFrench, kSlErrBadMifFile, "3653"},
      {"a group under another id", otherId, kFrench, kSlErrBadMifFile, "3653"},
      {"the language is installed", kTwoGroups, "EN|us|ISO8859-1", kSlErrBadMifFile, "3654"},
      {"unsupported access matches any", unsupportedAccess, kFrench, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t existing = Make("Comp", kEnglish, kTwoGroups);
    uint32_t temp = Make("Comp", c.language, c.groups);
    EXPECT_EQ(c.result, DbAddLanguageVariant(temp, existing, nullptr));
    std::vector<std::string> errors = Errors();
    EXPECT_EQ(c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}, errors);
    EXPECT_EQ(c.result == 0 ? 2 : 1, DbCountLanguages(existing));
    // The temporary component is removed whether the merge succeeds or is refused.
    EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(temp))) << "the temporary id is given up in every case";
  }
}

TEST_F(DbMergeTest, TheAddedGroupGetsTheAskedOwnOrLowestFreeId) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    uint32_t ownId;
    uint32_t asked;
    uint32_t result;
    uint32_t got;
    std::vector<uint32_t> chain;
  } cases[] = {
      {"own id free", 5, 0, 0, 5, {1, 2, 5}},
      {"own id taken: lowest free", 2, 0, 0, 3, {1, 2, 3}},
      {"asked id free", 2, 7, 0, 7, {1, 2, 7}},
      {"asked id below the others", 9, 4, 0, 4, {1, 2, 4}},
      {"asked id taken", 5, 1, kSlErrIllFormedCommand, 1, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t existing = Make("Comp", kEnglish, kTwoGroups);
    uint32_t temp = Make("Comp", kEnglish, {{c.ownId, "Acme|Extra|001", {{1, 1, 5}}}});
    uint32_t group = c.asked;
    EXPECT_EQ(c.result, DbAddGroupToComponent(temp, existing, &group));
    // When the asked id is taken, the call fails and leaves group as it was asked.
    EXPECT_EQ(c.got, group);
    EXPECT_EQ(c.result == 0 ? std::vector<std::string>{} : std::vector<std::string>{"3656"}, Errors());
    EXPECT_EQ(c.chain, GroupIds(existing));
    EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(temp)));
    // The add changes the matching switch and current language to reach the right variant, and
    // both must be back to their old values afterwards.
    EXPECT_EQ(0, lang().match) << "the matching switch is restored";
    EXPECT_TRUE(lang().current.empty()) << "so is the current language";
  }
}

TEST_F(DbMergeTest, AddedGroupsThatDoNotFitAreRefused) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    std::vector<Group> groups;
    const char* language;
    std::string error;
  } cases[] = {
      {"two groups", {{5, "A|B|1", {{1, 1, 5}}}, {6, "A|C|1", {{1, 1, 5}}}}, kEnglish, "3929"},
      {"no group", {}, kEnglish, "3929"},
      {"no variant in the language", {{5, "A|B|1", {{1, 1, 5}}}}, kGerman, "3656"},
      {"a class installed with another definition", {{5, "Acme|Fan|001", {{1, 1, 8}}}}, kEnglish, "3653"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t existing = Make("Comp", kEnglish, kTwoGroups);
    uint32_t temp = Make("Comp", c.language, c.groups);
    uint32_t group = 0;
    // Every one of these shapes is refused as a bad MIF file, each with its own code.
    EXPECT_EQ(kSlErrBadMifFile, DbAddGroupToComponent(temp, existing, &group));
    EXPECT_EQ(std::vector<std::string>{c.error}, Errors());
    EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(temp)));
  }
}

TEST_F(DbMergeTest, TheGroupGoesIntoTheVariantOfItsLanguageWithPathsAndTable) {
  OsGlobalLockGuard lock;
  uint32_t existing = Make("Comp", kEnglish, kTwoGroups, "EnPath");
  uint32_t translation = Make("Comp", kFrench, kTwoGroups);
  ASSERT_EQ(0u, DbAddLanguageVariant(translation, existing, nullptr));
  // The French table group brings its own id 2, which is taken, so it becomes 3; its path "FrPath"
  // is also added.
  uint32_t temp = Make("Comp", kFrench, {{2, "Acme|Table|001", {{1, 1, 5}, {2, 1, 8}}, true}}, "FrPath");
  uint32_t group = 0;
  ASSERT_EQ(0u, DbAddGroupToComponent(temp, existing, &group));
  EXPECT_EQ(3u, group);

  lang().match = 1;
  lang().current = kFrench;
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), GroupIds(existing));
  // The French variant still shows one distinct path after "FrPath" is merged.
  EXPECT_EQ(1, DbCountDistinctPaths(existing));
  EXPECT_TRUE(DbRefIsSet(DbFindTableOfGroup(existing, 3))) << "the table follows its group's new id";
  // The English variant keeps only its two groups and no table, which shows the group went only
  // into the variant of its own language.
  lang().current = kEnglish;
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), GroupIds(existing));
  EXPECT_EQ(1, DbCountDistinctPaths(existing));
  EXPECT_FALSE(DbRefIsSet(DbFindTableOfGroup(existing, 3)));
}

}  // namespace
