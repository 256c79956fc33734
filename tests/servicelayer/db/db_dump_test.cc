/*
 * Checks the text dump of a database. DumpTest builds a fresh database in SetUp, and Build fills
 * it with one component holding a path, an enum, a group with seven attributes of different types
 * and a two-row table. The content-only dump must then equal kExpected line for line. Other tests
 * check the header lines of the full dump and how a broken chain is marked. They also run the
 * sldb-dump program found beside the test executable, which must print the same text, leave the
 * file unchanged and refuse a file that cannot be opened.
 */
#include "servicelayer/db/db_dump.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/os_locks.h"

namespace {

using dbtest::Counted;
using dbtest::EngineTest;

class DumpTest : public EngineTest {
 protected:
  // Takes the global lock around EngineTest's setup and the creation of the database, so each test
  // starts from a new file.
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    CreateDb();
  }
  DbRef Str(const std::string& text) { return dbtest::StoreText(text); }
  // The data size is passed for three size arguments; max is the room the value may take.
  DbRef Value(uint32_t type, const std::vector<uint8_t>& data, uint32_t max) {
    return DbCreateValue(type, static_cast<uint32_t>(data.size()), max,
                         static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                         data.data());
  }
  // Little-endian in n bytes: Le(1, 4) gives {1, 0, 0, 0}.
  static std::vector<uint8_t> Le(uint64_t v, int n) {
    std::vector<uint8_t> b(n);
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  }
  // A failed dump fails the test, but whatever text was produced is still returned.
  std::string Dump(bool contentOnly) {
    std::string out;
    EXPECT_TRUE(DbDump(DbDumpOptions{contentOnly}, &out));
    return out;
  }
  // A component with one of everything.
  void Build() {
    std::vector<uint8_t> n = Counted("Sample");
    DbRef comp = DbCreateComponent(n.data());
    ASSERT_EQ(1, DbSetFieldRef(comp, kDbCompLanguage, Str("en|US|iso8859-1")));
    ASSERT_EQ(1, DbSetFieldRef(comp, kDbCompDescription, Str("A \"quoted\" one")));
    std::vector<uint8_t> p = Counted("Bin");
    DbRef path = DbCreatePath(1, p.data());
    ASSERT_EQ(1, DbSetField16(path, kDbPathHasText, 1));
    ASSERT_EQ(1, DbSetField16(path, kDbPathOs, 8));
    ASSERT_EQ(1, DbSetFieldRef(path, kDbPathText, Str("/opt/bin")));
    std::vector<uint8_t> en = Counted("State");
    DbRef e = DbCreateEnum(1, en.data());
    ASSERT_EQ(1, DbSetField32(e, kDbEnumType, kDbTypeInteger));
    std::vector<uint8_t> on = Counted("On");
    std::vector<uint8_t> one = Le(1, 4);
    ASSERT_TRUE(DbRefIsSet(DbAddEnumEntry(e, on.data(), one.data())));
    std::vector<uint8_t> gn = Counted("Things");
    DbRef g = DbCreateGroup(1, 2, gn.data());
    ASSERT_EQ(1, DbSetFieldRef(g, kDbGroupClass, Str("DMTF|Things|001")));
    uint32_t keys[] = {1, 1};
    ASSERT_TRUE(DbRefIsSet(DbSetGroupKeys(1, 2, keys)));
    struct A {
      uint32_t id;
      uint32_t type;
      uint32_t access;
      std::vector<uint8_t> data;
      uint32_t max;
    };
    std::vector<uint8_t> text = Counted("hi\n");
    // The first four bytes give 2, and the dump shows only the two bytes after them, as 0xAB01.
    std::vector<uint8_t> octets = {2, 0, 0, 0, 0xAB, 0x01};
    std::vector<uint8_t> date(28, 0);
    // 25 characters of date text in a 28-byte value, with the rest zero; the dump prints only the
    // text.
    std::memcpy(date.data(), "20261215073000.000000+000", 25);
    std::vector<uint8_t> pathName = Counted("Bin");
    // Attribute 1 stores 0xFFFFFFFF, dumped as -1; attribute 2's storage bit shows as storage=1
    // next to access=2; attribute 7 has no data and is dumped as value=none.
    const A attrs[] = {
        {1, kDbTypeInteger, 1, Le(0xFFFFFFFF, 4), 4},
        {2, kDbTypeCounter64, 2 | kDbAccessStorageBit, Le(1ull << 40, 8), 8},
        {3, kDbTypeDisplayString, 2, text, 64},
        {4, kDbTypeOctetString, 3, octets, 6},
        {5, kDbTypeDate, 1, date, 28},
        {6, kDbTypeInstrumented, 1, pathName, 10},
        {7, kDbTypeGauge, 4, {}, 4},
    };
    for (const A& a : attrs) {
      std::vector<uint8_t> an = Counted("A" + std::to_string(a.id));
      DbRef r = DbCreateAttribute(1, 2, a.id, an.data());
      ASSERT_TRUE(DbRefIsSet(r));
      ASSERT_EQ(1, DbSetField32(r, kDbAttrType, a.type));
      ASSERT_EQ(1, DbSetField32(r, kDbAttrAccess, a.access));
      ASSERT_EQ(1, DbSetFieldRef(r, kDbAttrValue, Value(a.type, a.data, a.max)));
      // Only attribute 1 gets the enum, so only its line names "State".
      if (a.id == 1) {
        ASSERT_EQ(1, DbSetFieldRef(r, kDbAttrEnum, e));
      }
    }
    std::vector<uint8_t> tn = Counted("Rows");
    DbRef t = DbCreateTable(1, 2, tn.data());
    ASSERT_TRUE(DbRefIsSet(t));
    for (uint32_t row = 1; row <= 2; ++row)
      for (uint32_t col : {1u, 3u}) {
        // Column 1 holds the row number as an integer, and column 3 the counted text r1 or r2 with
        // type 8, the type the dump shows for attribute 3.
        std::vector<uint8_t> v = col == 1 ? Le(row, 4) : Counted("r" + std::to_string(row));
        ASSERT_TRUE(DbRefIsSet(
            DbAddTableCell(t, col, row, Value(col == 1 ? kDbTypeInteger : 8, v, 8))));
      }
  }
};

// Two spaces of indent for each level of nesting, "-" for an unset reference, and strings quoted
// with \" and \x0A escapes.
constexpr char kExpected[] =
    "sldb-dump 1\n"
    "component 1\n"
    "  variant 1 name=\"Sample\" language=\"en|US|iso8859-1\" description=\"A \\\"quoted\\\" one\""
    " pragma=-\n"
    "    path name=\"Bin\" os=8 text=\"/opt/bin\"\n"
    "    enum name=\"State\" type=5 entries=1\n"
    "      entry name=\"On\" value=1\n"
    "    group 2 name=\"Things\" class=\"DMTF|Things|001\" keys=1 description=- pragma=-\n"
    "      attribute 1 name=\"A1\" type=5 access=1 storage=0 max=4 value=-1 enum=\"State\""
    " description=- pragma=-\n"
    "      attribute 2 name=\"A2\" type=2 access=2 storage=1 max=8 value=1099511627776 enum=-"
    " description=- pragma=-\n"
    "      attribute 3 name=\"A3\" type=8 access=2 storage=0 max=64 value=\"hi\\x0A\" enum=-"
    " description=- pragma=-\n"
    "      attribute 4 name=\"A4\" type=7 access=3 storage=0 max=6 value=0xAB01 enum=-"
    " description=- pragma=-\n"
    "      attribute 5 name=\"A5\" type=11 access=1 storage=0 max=28"
    " value=\"20261215073000.000000+000\" enum=- description=- pragma=-\n"
    "      attribute 6 name=\"A6\" type=4294901761 access=1 storage=0 max=10"
    " value=instrumented \"Bin\" enum=- description=- pragma=-\n"
    "      attribute 7 name=\"A7\" type=3 access=4 storage=0 max=4 value=none enum=-"
    " description=- pragma=-\n"
    "    table name=\"Rows\" group=2 key-columns=1 rows=2\n"
    "      row 1 1=1 3=\"r1\"\n"
    "      row 2 1=2 3=\"r2\"\n"
    "end\n";

TEST_F(DumpTest, ContentInTheStableForm) {
  OsGlobalLockGuard lock;
  Build();
  // Reopen makes the dump read from disk rather than from pages changed in this run.
  Reopen();
  EXPECT_EQ(kExpected, Dump(true));
}

TEST_F(DumpTest, HeaderLines) {
  OsGlobalLockGuard lock;
  Build();
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  std::istringstream in(Dump(false));
  std::string l1, l2, l3, l4;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  std::getline(in, l4);
  EXPECT_EQ("sldb-dump 1", l1);
  // rfind at 0 tests for a prefix; the creation time and the balance vary, so only the text before
  // them is compared.
  EXPECT_EQ(0u, l2.rfind("header version=0x425C text=\"MIF Database Engine v1.0\" created=", 0)) << l2;
  EXPECT_EQ(0u, l3.rfind("header first-directory-page=1 directory-pages=4 highest-id=1 balance=0x", 0))
      << l3;
  EXPECT_NE(std::string::npos, l3.find(" removals=0")) << l3;
  EXPECT_EQ("checksum ok", l4);
}

TEST_F(DumpTest, DamagedChainsAreMarked) {
  OsGlobalLockGuard lock;
  Build();
  DbRef g = DbFindGroupRef(1, 2);
  // Points the group's first attribute at page 60000, outside the file.
  ASSERT_EQ(1, DbSetFieldRef(g, kDbGroupFirstAttr, DbRef{60000, 0}));
  std::string out = Dump(true);
  EXPECT_NE(std::string::npos, out.find("    group 2 name=\"Things\"")) << out;
  // The damage is marked at the attributes' indent, in place of the attributes.
  EXPECT_NE(std::string::npos, out.find("\n      damaged\n")) << out;
  EXPECT_NE(std::string::npos, out.find("    table name=\"Rows\"")) << "the dump goes on";
}

TEST_F(DumpTest, ProgramPrintsTheSameAndWritesNothing) {
  OsGlobalLockGuard lock;
  Build();
  ASSERT_EQ(0u, DbClose(1));
  std::vector<uint8_t> before = dbtest::FileBytes(db());
  std::filesystem::path tool =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "sldb-dump";
  ASSERT_TRUE(std::filesystem::exists(tool));
  std::string out = Path("dump.txt");
  // --content asks for the same content-only form as Dump(true), so the output must equal
  // kExpected.
  std::string cmd = tool.string() + " --content '" + db() + "' > '" + out + "'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::ifstream f(out);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_EQ(kExpected, got.str());
  EXPECT_EQ(before, dbtest::FileBytes(db()));
  // With no argument, and with a missing file, the tool must exit with a non-zero status.
  EXPECT_NE(0, std::system((tool.string() + " > /dev/null 2>&1").c_str()));
  EXPECT_NE(0, std::system((tool.string() + " '" + Path("none.dmi") + "' 2>/dev/null").c_str()));
}

// A file whose highest id no directory of its size can hold is refused at
// its open, not walked id by id.
TEST_F(DumpTest, ProgramRefusesAnImpossibleHighestId) {
  OsGlobalLockGuard lock;
  Build();
  ASSERT_EQ(0u, DbClose(1));
  std::vector<uint8_t> b = dbtest::FileBytes(db());
  // The same bytes that OpenResults writes to get kDbOpenUnreadable.
  const uint8_t huge[4] = {0xF0, 0xFF, 0xFF, 0x0F};
  std::memcpy(b.data() + kDbHdrHighestId, huge, sizeof huge);
  std::ofstream(db(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  std::filesystem::path tool =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "sldb-dump";
  std::string err = Path("err.txt");
  int status = std::system((tool.string() + " '" + db() + "' > /dev/null 2> '" + err + "'").c_str());
  // std::system returns a wait status, so WIFEXITED and WEXITSTATUS extract the tool's exit code,
  // which must be 1.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  std::ifstream f(err);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_NE(std::string::npos, got.str().find("cannot be opened as a database (result 2)")) << got.str();
}

}  // namespace
