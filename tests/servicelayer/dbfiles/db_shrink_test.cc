#include "servicelayer/dbfiles/db_shrink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_dump.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/dbfiles/db_export.h"
#include "servicelayer/dbfiles/db_merge.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kCorpus = std::string(DMI_SOURCE_DIR) + "/tests/mif/valid/";


class DbShrinkTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    MifCompilerReset();
    CreateDb();
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    MifCompilerReset();
    EngineTest::TearDown();
  }

  // Installs a MIF file; the new id.
  uint32_t Install(const std::string& mif) {
    EXPECT_EQ(0, MifErrFileOpen(Path("install.err").c_str()));
    EXPECT_EQ(0u, dbfilestest::CompileAndLoad(mif.c_str(), dir_.string())) << mif;
    MifErrFileClose();
    return DbGetHighestComponentId();
  }
  uint32_t InstallText(const std::string& name, const std::string& text) {
    std::string path = Path(name);
    std::ofstream(path) << text;
    return Install(path);
  }
  static std::string Dump() {
    std::string out;
    DbDumpOptions o;
    o.contentOnly = true;
    EXPECT_TRUE(DbDump(o, &out));
    return out;
  }
  static std::vector<uint32_t> Installed() {
    std::vector<uint32_t> ids;
    uint32_t id = 0;
    while (DbNextComponent(id, &id) != nullptr) ids.push_back(id);
    return ids;
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".bif") || n == kShrinkListName || n == kShrinkTargetName) out.push_back(n);
    }
    return out;
  }
};

TEST_F(DbShrinkTest, TheRebuiltDatabaseHoldsTheSameDataInLessSpace) {
  OsGlobalLockGuard lock;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(uint32_t(i + 1), Install(kCorpus + "full.mif"));
  uint32_t bilingual = InstallText("en.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Hello"));
  uint32_t french = InstallText("fr.mif", dbfilestest::SampleMif("fr|FR|iso8859-1", "Bonjour"));
  ASSERT_EQ(0u, DbAddLanguageVariant(french, bilingual, nullptr));
  ASSERT_EQ(2, DbCountLanguages(bilingual));
  // Uninstalls, a deleted row and a changed value leave records behind.
  ASSERT_EQ(0u, DbDropComponent(3));
  ASSERT_EQ(0u, DbDropComponent(4));
  DbRef table = DbFindTableOfGroup(2, 3);
  ASSERT_TRUE(DbRefIsSet(table));
  ASSERT_EQ(1, DbDeleteTableRow(table, 2));
  ASSERT_EQ(0u, DbHdrBumpUpdateCount(DbHandle()));
  const uint8_t* attr = DbFindAttribute(1, 1, 2);
  ASSERT_NE(nullptr, attr);
  DbRef value = DbRefGet(attr + kDbAttrValue);
  ASSERT_EQ(1, DbUpdateValue(value, 68, 8));
  DbRef data;
  ASSERT_EQ(1, DbGetFieldRef(value, kDbValueData, &data));
  uint8_t* bytes = DbGetRecord(data, 8, kPfDirty);
  ASSERT_NE(nullptr, bytes);
  std::memcpy(bytes, "\x04\0\0\0New\0", 8);
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  std::ofstream(Path("7.bif")) << "left over";

  const std::string before = Dump();
  ASSERT_NE(std::string::npos, before.find("instrumented"));
  const auto sizeBefore = fs::file_size(db());
  ASSERT_EQ(kShrinkOk, ShrinkDatabase(db().c_str()));
  EXPECT_EQ(kOsInvalidFile, DbHandle()) << "the database is closed";
  EXPECT_TRUE(Leftovers().empty());

  ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  EXPECT_EQ(before, Dump());
  EXPECT_LT(fs::file_size(db()), sizeBefore);
  EXPECT_EQ(0u, dbtest::RawFileSum(db()));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 5, bilingual}), Installed());
  EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(3)));
  EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(4)));
  EXPECT_EQ(2, DbCountLanguages(bilingual));
}

// The rebuilt file takes the live file's place with its mode: a private
// or read-only database stays so.
TEST_F(DbShrinkTest, TheRebuiltDatabaseKeepsTheModeOfTheLiveFile) {
  OsGlobalLockGuard lock;
  const std::string mif = dbfilestest::SampleMif("en|US|iso8859-1", "Acme");
  ASSERT_EQ(1u, InstallText("a.mif", mif));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                         fs::perms::owner_read | fs::perms::group_read}) {
    SCOPED_TRACE(static_cast<int>(mode));
    if (DbHandle() == kOsInvalidFile) {
      ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
    }
    fs::permissions(db(), mode);
    ASSERT_EQ(kShrinkOk, ShrinkDatabase(db().c_str()));
    EXPECT_EQ(mode, fs::status(db()).permissions() & fs::perms::mask);
  }
}

// Ids of uninstalled components are never given out again, also when
// they lay above every survivor and across a directory page.
TEST_F(DbShrinkTest, TheRebuiltDatabaseKeepsTheHighestIdGivenOut) {
  OsGlobalLockGuard lock;
  const std::string mif = dbfilestest::SampleMif("en|US|iso8859-1", "Acme");
  ASSERT_EQ(1u, InstallText("a.mif", mif));
  ASSERT_EQ(2u, InstallText("b.mif", mif));
  ASSERT_EQ(0u, DbDropComponent(2));
  // Ids up to 89 are given out and empty: the last ones lie on the second
  // directory page.
  constexpr uint32_t kHighest = kDbDirSlots + 5;
  for (uint32_t id = 3; id <= kHighest; ++id) ASSERT_NE(0u, DbDirAllocId());
  ASSERT_EQ(kHighest, DbGetHighestComponentId());
  ASSERT_EQ(0u, DbHdrBumpUpdateCount(DbHandle()));
  ASSERT_EQ(0u, DbCommit(DbHandle()));

  ASSERT_EQ(kShrinkOk, ShrinkDatabase(db().c_str()));
  ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  EXPECT_EQ(kHighest, DbGetHighestComponentId());
  EXPECT_EQ(std::vector<uint32_t>{1}, Installed());
  EXPECT_EQ(kHighest + 1, InstallText("c.mif", mif));
  EXPECT_EQ((std::vector<uint32_t>{1, kHighest + 1}), Installed());
}

// A component with a shared and an inline enumeration in the given
// language; without the ComponentID group it is a group to merge.
std::string EnumMif(const char* language, const char* groupClass, int groupId,
                    bool idGroup = true) {
  constexpr char kIdGroup[] = R"(  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Manufacturer"
      Id = 1
      Type = String(8)
      Value = "x"
    End Attribute
  End Group
)";
  char buf[1024];
  std::snprintf(buf, sizeof buf, R"(Language = "%s"
Start Component
  Name = "Enums"
  Start Enumeration
    Name = "Health"
    0 = "good"
    1 = "bad"
  End Enumeration
%s  Start Group
    Name = "Extra"
    Class = "%s"
    Id = %d
    Start Attribute
      Name = "A"
      Id = 1
      Type = "Health"
      Value = "bad"
    End Attribute
    Start Attribute
      Name = "B"
      Id = 2
      Type = "Health"
      Value = "good"
    End Attribute
    Start Attribute
      Name = "C"
      Id = 3
      Type = Start Enumeration
        7 = "seven"
      End Enumeration
      Value = "seven"
    End Attribute
  End Group
End Component
)",
                language, idGroup ? kIdGroup : "", groupClass, groupId);
  return buf;
}

// The loader names enumerations after the id a component was loaded under
// and the order of use in its file; a language variant or a group merged in
// from a temporary component keeps the names of that load, and a group
// merged in below the other groups puts its enumeration behind theirs on
// the chain. The rebuilt database must carry the very same names in the
// same order; the variants, whose groups differ after the group merge,
// must both come back.
TEST_F(DbShrinkTest, EnumerationNamesSurviveLanguageAndGroupMerges) {
  OsGlobalLockGuard lock;
  uint32_t en = InstallText("en.mif", EnumMif("en|US|iso8859-1", "Acme|Extra|001", 5));
  uint32_t fr = InstallText("fr.mif", EnumMif("fr|FR|iso8859-1", "Acme|Extra|001", 5));
  ASSERT_EQ(0u, DbAddLanguageVariant(fr, en, nullptr));
  uint32_t other = InstallText("other.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Other"));
  uint32_t more = InstallText("more.mif", EnumMif("en|US|iso8859-1", "Acme|More|001", 3, false));
  uint32_t groupId = 0;
  ASSERT_EQ(0u, DbAddGroupToComponent(more, en, &groupId));
  ASSERT_EQ(0u, DbHdrBumpUpdateCount(DbHandle()));
  ASSERT_EQ(0u, DbCommit(DbHandle()));

  const std::string before = Dump();
  ASSERT_NE(std::string::npos, before.find("Enum1(" + std::to_string(fr) + ")"));
  ASSERT_NE(std::string::npos, before.find("Enum1(" + std::to_string(more) + ")"));
  ASSERT_EQ(kShrinkOk, ShrinkDatabase(db().c_str()));
  ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  EXPECT_EQ(before, Dump());
  EXPECT_EQ((std::vector<uint32_t>{en, other}), Installed());
}

// A BIF file marks an empty table only for a keyed group: a keyless table
// whose rows were all deleted must still come back, empty, and in its place
// on the table chain (ahead of the table the MIF made).
TEST_F(DbShrinkTest, AKeylessTableWithoutRowsComesBack) {
  OsGlobalLockGuard lock;
  uint32_t id = InstallText("sample.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Acme"));
  const uint8_t kName[] = {4, 0, 0, 0, 'L', 'o', 'g', 0};
  DbRef table = DbCreateTable(id, 1, kName);
  ASSERT_TRUE(DbRefIsSet(table));
  DbRef value = DbCreateValue(kDbTypeInteger, 4, 4, 4, 4, reinterpret_cast<const uint8_t*>("\1\0\0\0"));
  ASSERT_TRUE(DbRefIsSet(DbAddTableCell(table, 2, 1, value)));
  ASSERT_EQ(1, DbDeleteTableRow(table, 1));
  // DbCreateTable appended it; move it to the front.
  DbRef first;
  ASSERT_EQ(1, DbGetFieldRef(DbGetComponentRef(id), kDbCompFirstTable, &first));
  ASSERT_EQ(1, DbSetFieldRef(first, kDbTableNext, kDbRefNone));
  ASSERT_EQ(1, DbSetFieldRef(table, kDbTableNext, first));
  ASSERT_EQ(1, DbSetFieldRef(DbGetComponentRef(id), kDbCompFirstTable, table));
  ASSERT_EQ(0u, DbHdrBumpUpdateCount(DbHandle()));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  const std::string before = Dump();
  ASSERT_NE(std::string::npos, before.find("table name=\"Log\" group=1 key-columns=- rows=0\n"
                                           "    table name=\"Disks\""));

  ASSERT_EQ(kShrinkOk, ShrinkDatabase(db().c_str()));
  ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  EXPECT_EQ(before, Dump());
}

TEST_F(DbShrinkTest, ADatabaseWithoutComponentsIsLeftAsItWas) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  std::vector<uint8_t> before = dbtest::FileBytes(db());
  EXPECT_EQ(kShrinkEmpty, ShrinkDatabase(db().c_str()));
  EXPECT_EQ(before, dbtest::FileBytes(db()));
  EXPECT_TRUE(Leftovers().empty());
}

// The list of exported files stays in memory: a link planted under the
// list file's old name is removed, never written through.
TEST_F(DbShrinkTest, TheListOfFilesIsNeverWrittenThroughALink) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(1u, InstallText("a.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Acme")));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  const std::string victim = Path("victim.txt");
  std::ofstream(victim) << "theirs";
  fs::create_symlink(victim, Path(kShrinkListName));
  const std::string before = Dump();
  ASSERT_EQ(kShrinkOk, ShrinkDatabase(db().c_str()));
  std::ifstream in(victim);
  EXPECT_EQ("theirs", std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(Leftovers().empty());
  ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  EXPECT_EQ(before, Dump());
}

TEST_F(DbShrinkTest, AMissingLiveFileIsReported) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0u, DbClose(1));
  fs::remove(db());
  ASSERT_EQ(0u, DbCreate(Path("other.dmi").c_str(), kDbHeaderText, kDbDefaultSlots));
  EXPECT_EQ(kShrinkNoDatabase, ShrinkDatabase(db().c_str()));
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(DbShrinkTest, AVariantThatCannotBeLoadedLeavesTheLiveFile) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(1u, Install(kCorpus + "full.mif"));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  // A group whose class another group of the component has with another
  // definition cannot be loaded back.
  DbRef g = DbFindGroupRef(1, 2);
  ASSERT_TRUE(DbRefIsSet(g));
  DbRef klass;
  ASSERT_EQ(1, DbGetFieldRef(DbFindGroupRef(1, 1), kDbGroupClass, &klass));
  ASSERT_EQ(1, DbSetFieldRef(g, kDbGroupClass, klass));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  std::vector<uint8_t> before = dbtest::FileBytes(db());
  EXPECT_EQ(kShrinkLoadFailed, ShrinkDatabase(db().c_str()));
  EXPECT_EQ(before, dbtest::FileBytes(db()));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DbShrinkTest, TheExportOfAnUnreadableVariantFailsAndLeavesNoFile) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(1u, Install(kCorpus + "full.mif"));
  DbRef v = DbGetComponentRef(1);
  ASSERT_EQ(1, DbSetFieldRef(v, kDbCompFirstGroup, DbRef{9999, 0}));
  EXPECT_EQ(kDbExportUnreadable, DbExportComponent(v, Path("x.bif").c_str()));
  EXPECT_FALSE(fs::exists(Path("x.bif")));
  EXPECT_EQ(kDbExportCannotCreate, DbExportComponent(v, Path("no/such/x.bif").c_str()));
}

}  // namespace
