/*
 * Checks BifLoadFile from file to database. Each test builds a file image from a biftest Component
 * description, or damages one through the record offsets that Build reports in a Layout. It writes
 * the image into the fixture's directory, loads it, and reads what the loader stored back through
 * the Db getters and the helpers below. The fixture resets the compiler and creates a database
 * before each test, and afterwards checks that the memory arena holds as many live blocks as it
 * did then. Every test holds the global OS lock while it runs, and BifReadFailer swaps the file
 * operations table to make one chosen read of the file fail.
 */
#include "servicelayer/mif/bif_loader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/win32_error.h"
#include "servicelayer/db/db_lang_switch.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/mif/bif_codec.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/mif/bif_test_util.h"

namespace {

using biftest::Attr;
using biftest::Cell;
using biftest::Component;
using biftest::Counted;
using biftest::Group;
using biftest::U32;
using biftest::U64;

// Used both to build the date attribute and to build its expected bytes, so the two always match
// whatever biftest::Date makes of it.
constexpr char kDate[] = "19991231235959.000000+000";

// Every record kind, value kind and table shape the format has.
Component Sample() {
  // The other tests change copies of this component by index, so reordering its groups,
  // attributes, cells or enumerations changes what they test.
  Component c;
  c.name = "Sample";
  c.description = "A sample";
  // Agent's third environment has no text; the loaded path record for it reports kind 2 instead of
  // 1 and no text reference.
  c.paths = {{"Agent", {{1, "dos.exe"}, {6, "w32.dll"}, {8, std::nullopt}}},
             {"Other", {{8, "nt.dll"}}}};
  // Attributes refer to these by index through .enumeration: index 0 is used by two attributes (5
  // and 6), index 1 by attribute 7 alone.
  c.enums = {{{{1, "Up"}, {2, "Down"}}}, {{{7, "Seven"}}}};
  // Group 1 holds one attribute of each value shape: counted string, 32-bit default, 64-bit, date,
  // enumerated, unsupported without value, and a path-valued attribute with storage 1.
  Group g1{.id = 1, .name = "ComponentID", .klass = "DMTF|ComponentID|001"};
  g1.attrs = {
      {.id = 1, .name = "Manufacturer", .type = 8, .maxSize = 68, .value = Counted("Acme")},
      {.id = 2, .name = "Count", .value = U32(42), .description = "How many"},
      {.id = 3, .name = "Big", .type = 6, .maxSize = 8, .value = U64(0x1122334455667788ull)},
      {.id = 4, .name = "When", .type = 11, .maxSize = 28, .value = biftest::Date(kDate)},
      {.id = 5, .name = "State", .value = U32(2), .enumeration = 0},
      {.id = 6, .name = "Mode", .value = U32(1), .enumeration = 0},
      {.id = 7, .name = "Lone", .value = U32(7), .enumeration = 1, .pragma = "p"},
      {.id = 8, .name = "Gone", .access = 4, .type = 8, .maxSize = 20},
      {.id = 9,
       .name = "Live",
       .storage = 1,
       .type = 8,
       .maxSize = 508,
       .value = Counted("Agent"),
       .pathValue = true},
  };
  // A keyed table on attribute 1; its attributes have no default values, only cells.
  Group g2{.id = 2, .name = "Table", .klass = "ACME|Table|1", .keys = {1}};
  g2.attrs = {{.id = 1, .name = "Key"},
              {.id = 2, .name = "Name", .type = 8, .maxSize = 20},
              {.id = 3, .name = "Size", .type = 6, .maxSize = 8}};
  // Cells are listed row by row, three per row: rows keyed 1 and 2. The middle field is 1 only for
  // row 2's Size, which the loader stores as a path value holding "Agent".
  g2.cells = {{1, 0, U32(1)}, {2, 0, Counted("a")},  {3, 0, U64(5)},
              {1, 0, U32(2)}, {2, 0, Counted("bb")}, {3, 1, Counted("Agent")}};
  // Keyed like group 2 but with no cells, to check that an empty table is still made.
  Group g3{.id = 3, .name = "Keyed", .klass = "ACME|Keyed|1", .keys = {1}};
  g3.attrs = {{.id = 1, .name = "K", .value = U32(0)}};
  c.groups = {g1, g2, g3};
  return c;
}

// Reads a counted string: a 32-bit length, then that many bytes. For example, Counted("Acme")
// starts with the length 4, followed by "Acme". A null pointer yields "<null>" so a missing string
// is told apart from an empty one.
std::string Text(const uint8_t* counted) {
  if (counted == nullptr) return "<null>";
  return std::string(reinterpret_cast<const char*>(counted + 4), bytes::Get32(counted));
}

// What the database holds for one attribute, copied out of the cache.
struct AttrView {
  // Set only when the attribute record exists; all other fields stay zero or empty otherwise.
  bool found = false;
  uint32_t access = 0;
  uint32_t type = 0;
  DbRef enumeration;
  uint32_t valueType = 0;
  uint32_t dataSize = 0;
  uint32_t maxSize = 0;
  uint32_t length = 0;
  // Holds `length` bytes of the value record, not `dataSize`, so it compares equal to the Counted
  // or U32 bytes the file was built from.
  std::string data;
  std::string description;
  std::string pragma;
};

// Takes the view by value so the attribute fields ReadAttr filled are kept. The four results are
// combined with & so that any single failed read makes ok 0. The data is copied only when
// DbGetRecordIfRef yields a pointer; an attribute without a value keeps data empty.
AttrView ValueOf(DbRef value, AttrView v) {
  uint32_t ok = DbGetField32(value, kDbValueType, &v.valueType) &
                DbGetField32(value, kDbValueDataSize, &v.dataSize) &
                DbGetField32(value, kDbValueMaxSize, &v.maxSize) &
                DbGetField32(value, kDbValueLength, &v.length);
  EXPECT_EQ(1u, ok);
  DbRef data;
  (void)DbGetFieldRef(value, kDbValueData, &data);
  const uint8_t* p = DbGetRecordIfRef(data, v.dataSize);
  if (p != nullptr) v.data.assign(reinterpret_cast<const char*>(p), v.length);
  return v;
}

// Returns a view with found false when the database has no such attribute, leaving the caller's
// expectations to fail on the zero fields.
AttrView ReadAttr(uint32_t component, uint32_t group, uint32_t id) {
  AttrView v;
  DbRef a = DbFindAttributeRef(component, group, id);
  if (!DbRefIsSet(a)) return v;
  v.found = true;
  DbRef value;
  DbRef description;
  DbRef pragma;
  EXPECT_EQ(1, DbGetField32(a, kDbAttrAccess, &v.access));
  EXPECT_EQ(1, DbGetField32(a, kDbAttrType, &v.type));
  EXPECT_EQ(1, DbGetFieldRef(a, kDbAttrEnum, &v.enumeration));
  EXPECT_EQ(1, DbGetFieldRef(a, kDbAttrValue, &value));
  EXPECT_EQ(1, DbGetFieldRef(a, kDbAttrDescription, &description));
  EXPECT_EQ(1, DbGetFieldRef(a, kDbAttrPragma, &pragma));
  if (DbRefIsSet(description)) v.description = Text(DbGetString(description));
  if (DbRefIsSet(pragma)) v.pragma = Text(DbGetString(pragma));
  return ValueOf(value, v);
}

std::string RecordName(DbRef record) {
  DbRef name;
  // "<unreadable>" makes a failed field read show up in the compared text instead of stopping the
  // test.
  if (DbGetFieldRef(record, kDbRecName, &name) == 0) return "<unreadable>";
  return Text(DbGetString(name));
}

// The entries of an enumeration as "value=symbol" items.
std::vector<std::string> Entries(DbRef enumeration) {
  std::vector<std::string> out;
  DbRef e;
  (void)DbGetFieldRef(enumeration, kDbEnumFirst, &e);
  // The guard bounds the walk at 100 entries so a chain that loops back on itself fails the
  // expectation instead of hanging.
  for (int guard = 0; DbRefIsSet(e) && guard < 100; ++guard) {
    DbRef name;
    DbRef value;
    DbRef next;
    (void)DbGetFieldRef(e, kDbEntryName, &name);
    (void)DbGetFieldRef(e, kDbEntryValue, &value);
    (void)DbGetFieldRef(e, kDbEntryNext, &next);
    std::string symbol = Text(DbGetString(name));
    AttrView v = ValueOf(value, AttrView{});
    // Each entry's value is read as a 32-bit integer from the start of its data, giving items such
    // as "1=Up".
    out.push_back(std::to_string(bytes::Get32(reinterpret_cast<const uint8_t*>(v.data.data()))) +
                  "=" + symbol);
    e = next;
  }
  return out;
}

// Every test and helper here expects the global OS lock to be held while it touches the loader or
// the database.
class BifLoaderTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    // SetUp and TearDown take the lock themselves, since the test body's guard covers neither.
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    MifCompilerReset();
    CreateDb();
    // Taken after CreateDb so that the database's own blocks are part of the baseline and only
    // what the loads leave behind shows up as a difference.
    arenaBlocks_ = MemArenaLiveBlocks(0);
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    EXPECT_EQ(arenaBlocks_, MemArenaLiveBlocks(0)) << "the loader keeps no scratch memory";
    // Tests may install hooks that point at their own statics; clearing them keeps those hooks out
    // of later tests.
    DbSetLanguageSwitchHooks(nullptr);
    MifCompilerReset();
    EngineTest::TearDown();
  }
  // The default name ends in ".bif", which BifReadFailer relies on to recognise the file.
  int Load(const std::string& bytes, const std::string& name = "load.bif") {
    std::string path = Path(name);
    EXPECT_TRUE(platform::WriteWholeFile(path, bytes.data(), bytes.size()));
    return BifLoadFile(path.c_str());
  }
  // The Layout of record offsets is filled but unused here; only the damage tests need it.
  int Load(const Component& c) {
    biftest::Layout l;
    return Load(biftest::Build(c, &l).bytes());
  }
  uint32_t arenaBlocks_ = 0;
};

TEST_F(BifLoaderTest, LoadsEveryRecordKind) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(kBifLoadOk, Load(Sample()));
  ASSERT_EQ(1u, DbGetHighestComponentId());
  EXPECT_EQ("Sample", Text(DbGetName(DbFindComponent(1))));
  // The sample sets no language; the component still reports this one after the load.
  EXPECT_EQ("en|US|iso8859-1", Text(DbGetComponentLanguage(1)));
  EXPECT_EQ("A sample", Text(DbGetComponentDescription(1)));
  EXPECT_EQ("<null>", Text(DbGetComponentPragma(1)));

  // One path record per path and environment, in file order.
  std::vector<std::string> paths;
  // Capped at 10 records so a broken next-link cannot make the loop endless.
  for (DbRef p = DbFirstPath(1); DbRefIsSet(p) && paths.size() < 10; p = DbNextPathRef(p)) {
    uint16_t os = 0;
    uint16_t kind = 0;
    DbRef text;
    EXPECT_EQ(1, DbGetField16(p, kDbPathOs, &os));
    EXPECT_EQ(1, DbGetField16(p, kDbPathHasText, &kind));
    EXPECT_EQ(1, DbGetFieldRef(p, kDbPathText, &text));
    paths.push_back(RecordName(p) + ":" + std::to_string(os) + ":" + std::to_string(kind) + ":" +
                    (DbRefIsSet(text) ? Text(DbGetString(text)) : "-"));
  }
  // Each entry reads name:os:kind:text; the expected order is the file's order of paths and
  // environments.
  EXPECT_EQ((std::vector<std::string>{"Agent:1:1:dos.exe", "Agent:6:1:w32.dll", "Agent:8:2:-",
                                      "Other:8:1:nt.dll"}),
            paths);

  EXPECT_EQ(3, DbCountGroups(1));
  EXPECT_EQ("DMTF|ComponentID|001", Text(DbGetGroupClass(1, 1)));
  EXPECT_EQ("ComponentID", Text(DbGetName(DbFindGroup(1, 1))));
  // All nine attributes are stored, including the unsupported one without a value.
  EXPECT_EQ(9, DbCountAttributes(1, 1));

  AttrView a = ReadAttr(1, 1, 1);
  EXPECT_EQ(1u, a.access);
  EXPECT_EQ(8u, a.valueType);
  // The value record is sized by the declared maximum of 68, while length 8 is the 4-byte count
  // plus "Acme".
  EXPECT_EQ(68u, a.dataSize);
  EXPECT_EQ(68u, a.maxSize);
  EXPECT_EQ(8u, a.length);
  EXPECT_EQ(Counted("Acme"), a.data);

  a = ReadAttr(1, 1, 2);
  EXPECT_EQ(U32(42), a.data);
  // With no declared maxSize, a 32-bit value gets a maximum of 4.
  EXPECT_EQ(4u, a.maxSize);
  EXPECT_EQ("How many", a.description);

  a = ReadAttr(1, 1, 3);
  EXPECT_EQ(U64(0x1122334455667788ull), a.data);
  EXPECT_EQ(8u, a.dataSize);

  a = ReadAttr(1, 1, 4);
  EXPECT_EQ(biftest::Date(kDate), a.data);
  EXPECT_EQ(28u, a.length);

  // Attributes 5 and 6 share their entries: one enumeration of the
  // component; 7's own entries make an enumeration of no component.
  AttrView state = ReadAttr(1, 1, 5);
  AttrView mode = ReadAttr(1, 1, 6);
  AttrView lone = ReadAttr(1, 1, 7);
  EXPECT_EQ(state.enumeration, mode.enumeration);
  // The shared enumeration is named after the component id (1) and belongs to the component, so
  // the lookup by that name further down finds the same record.
  EXPECT_EQ("Enum1(1)", RecordName(state.enumeration));
  EXPECT_EQ((std::vector<std::string>{"1=Up", "2=Down"}), Entries(state.enumeration));
  uint32_t enumType = 0;
  EXPECT_EQ(1, DbGetField32(state.enumeration, kDbEnumType, &enumType));
  EXPECT_EQ(kDbTypeInteger, enumType);
  // An enumeration used by one attribute is named after its component, group and attribute ids.
  EXPECT_EQ("Enum(1, 1, 7)", RecordName(lone.enumeration));
  EXPECT_EQ((std::vector<std::string>{"7=Seven"}), Entries(lone.enumeration));
  EXPECT_EQ("p", lone.pragma);
  // DbFindEnum takes the name as a counted string, hence the Counted bytes.
  EXPECT_EQ(state.enumeration,
            DbFindEnum(1, reinterpret_cast<const uint8_t*>(Counted("Enum1(1)").data())));

  a = ReadAttr(1, 1, 8);
  EXPECT_EQ(kDbAccessUnsupported, a.access);
  // The unsupported attribute has no value data, yet its declared maximum of 20 is kept.
  EXPECT_EQ(0u, a.dataSize);
  EXPECT_EQ(20u, a.maxSize);

  a = ReadAttr(1, 1, 9);
  // Storage 1 sets the storage bit on top of access 1, and the path value gives the value the
  // instrumented type.
  EXPECT_EQ(kDbAccessStorageBit | 1u, a.access);
  EXPECT_EQ(kDbTypeInstrumented, a.valueType);
  EXPECT_EQ(508u, a.dataSize);
  EXPECT_EQ(508u, a.maxSize);
  EXPECT_EQ(Counted("Agent"), a.data);

  // The table: two rows of three cells; the keyed group without cells
  // gets an empty table.
  DbRef table = DbFindTableOfGroup(1, 2);
  ASSERT_TRUE(DbRefIsSet(table));
  EXPECT_EQ(6, DbCountTableCells(table));
  const uint8_t* keys = DbGetGroupKeys(1, 2);
  ASSERT_NE(nullptr, keys);
  // The key list is a count, here 1, followed by the key attribute ids, here attribute 1.
  EXPECT_EQ(1u, bytes::Get32(keys));
  EXPECT_EQ(1u, bytes::Get32(keys + 4));
  DbRef row2 = DbFindTableRow(table, 2, nullptr);
  ASSERT_TRUE(DbRefIsSet(row2));
  // The cell lookups pass the row found above; attribute 3 of row 2 is the path-valued cell.
  DbRef cell = DbFindRowCell(table, 3, 2, nullptr, row2);
  ASSERT_TRUE(DbRefIsSet(cell));
  DbRef value;
  ASSERT_EQ(1, DbGetFieldRef(cell, kDbCellValue, &value));
  AttrView v = ValueOf(value, AttrView{});
  EXPECT_EQ(kDbTypeInstrumented, v.valueType);
  EXPECT_EQ(Counted("Agent"), v.data);
  cell = DbFindRowCell(table, 2, 2, nullptr, row2);
  ASSERT_EQ(1, DbGetFieldRef(cell, kDbCellValue, &value));
  v = ValueOf(value, AttrView{});
  EXPECT_EQ(Counted("bb"), v.data);
  // A cell's maximum comes from its attribute's declared maxSize of 20.
  EXPECT_EQ(20u, v.maxSize);
  EXPECT_TRUE(DbRefIsSet(DbFindTableOfGroup(1, 3)));
  // Only keyed groups get a table: group 3 has one although it has no cells, and group 1 has none.
  EXPECT_FALSE(DbRefIsSet(DbFindTableOfGroup(1, 1)));
}

TEST_F(BifLoaderTest, SecondLoadIsASecondComponent) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(kBifLoadOk, Load(Sample()));
  ASSERT_EQ(kBifLoadOk, Load(Sample()));
  // Loading the same file again adds a new component; it does not replace the first one.
  EXPECT_EQ(2u, DbGetHighestComponentId());
  // Enumeration names follow the new component id, so they do not clash with those of component 1.
  EXPECT_EQ("Enum1(2)", RecordName(ReadAttr(2, 1, 5).enumeration));
  EXPECT_EQ("Enum(2, 1, 7)", RecordName(ReadAttr(2, 1, 7).enumeration));
  EXPECT_EQ(U32(42), ReadAttr(2, 1, 2).data);
}

// A reinstalled own component (id 1) gets the enumerations of the file it
// is loaded from, never those of its earlier install.
TEST_F(BifLoaderTest, ReinstalledOwnComponentTakesItsNewEnumerations) {
  OsGlobalLockGuard lock;
  Component c = Sample();
  ASSERT_EQ(kBifLoadOk, Load(c));
  // From here on a load installs over component 1, which is why the highest id stays 1 below.
  DbSetOwnComponentMode(true);
  c.enums[0].entries = {{3, "Left"}, {4, "Right"}};
  c.enums[1].entries = {{8, "Eight"}};
  // Attributes 5, 6 and 7 (indexes 4 to 6) get values that lie in the new enumerations.
  c.groups[0].attrs[4].value = U32(3);
  c.groups[0].attrs[5].value = U32(4);
  c.groups[0].attrs[6].value = U32(8);
  ASSERT_EQ(kBifLoadOk, Load(c));
  EXPECT_EQ(1u, DbGetHighestComponentId());
  EXPECT_EQ((std::vector<std::string>{"3=Left", "4=Right"}),
            Entries(ReadAttr(1, 1, 5).enumeration));
  EXPECT_EQ((std::vector<std::string>{"8=Eight"}), Entries(ReadAttr(1, 1, 7).enumeration));
}

TEST_F(BifLoaderTest, StringValueKeepsItsDeclaredMaximumWithinOneRecord) {
  OsGlobalLockGuard lock;
  Component c = Sample();
  Attr& a = c.groups[0].attrs[0];
  a.maxSize = 1004;
  a.value = Counted(std::string(100, 's'));
  ASSERT_EQ(kBifLoadOk, Load(c));
  AttrView v = ReadAttr(1, 1, 1);
  // A value of 104 bytes (4-byte count plus 100 characters) is stored in one record of at most
  // kDbValueMaxData bytes, while the declared maximum of 1004 is kept as maxSize.
  EXPECT_EQ(kDbValueMaxData, v.dataSize);
  EXPECT_EQ(1004u, v.maxSize);
  EXPECT_EQ(104u, v.length);
  EXPECT_EQ(*a.value, v.data);
}

// Damaged and hostile files: each gets its status, never a crash, a hang
// or an allocation beyond the file's size.
TEST_F(BifLoaderTest, HostileFiles) {
  OsGlobalLockGuard lock;
  using biftest::Image;
  using biftest::Layout;
  struct Case {
    const char* what;
    std::function<void(Image&, const Layout&)> damage;
    int expected;
  };
  // cut truncates the file to a fixed length; 6 bytes ends inside the identification, 20 inside
  // the header.
  auto cut = [](uint32_t at) { return [at](Image& im, const Layout&) { im.bytes().resize(at); }; };
  // cutAt truncates the file 2 bytes into the record picked from the Layout, so the record's first
  // field is only partly present.
  auto cutAt = [](auto pick) {
    return [pick](Image& im, const Layout& l) { im.bytes().resize(pick(l) + 2); };
  };
  // put overwrites one 32-bit field at a Layout offset with a chosen value.
  auto put = [](auto pick, uint32_t value) {
    return [pick, value](Image& im, const Layout& l) { im.Put32(pick(l), value); };
  };
  auto size = [](Image& im) { return static_cast<uint32_t>(im.bytes().size()); };
  // Only damage to the identification, and content the database refuses, yields kBifLoadFailed;
  // damage anywhere else in the structure yields kBifLoadUnreadable.
  const Case cases[] = {
      // Truncated at every record kind.
      {"cut in the identification", cut(6), kBifLoadFailed},
      {"cut in the header", cut(20), kBifLoadUnreadable},
      {"cut in a path", cutAt([](const Layout& l) { return l.paths[1]; }), kBifLoadUnreadable},
      {"cut in a path entry", cutAt([](const Layout& l) { return l.pathEntries[3]; }),
       kBifLoadUnreadable},
      {"cut in a group", cutAt([](const Layout& l) { return l.groups[2]; }), kBifLoadUnreadable},
      {"cut in a key", cutAt([](const Layout& l) { return l.keys[1]; }), kBifLoadUnreadable},
      {"cut in an attribute", cutAt([](const Layout& l) { return l.attrs.back(); }),
       kBifLoadUnreadable},
      {"cut in a cell", cutAt([](const Layout& l) { return l.cells.back(); }), kBifLoadUnreadable},
      {"cut in an enumeration entry", cutAt([](const Layout& l) { return l.enumEntries[2]; }),
       kBifLoadUnreadable},
      {"cut in a string", cutAt([](const Layout& l) { return l.strings.back(); }),
       kBifLoadUnreadable},
      {"cut in value data", cutAt([](const Layout& l) { return l.values.back(); }),
       kBifLoadUnreadable},
      // Counts the file cannot hold.
      {"group count", put([](const Layout&) { return kBifHdrGroupCount; }, 0xFFFFFFFFu),
       kBifLoadUnreadable},
      {"path count", put([](const Layout&) { return kBifHdrPathCount; }, 0x7FFFFFFFu),
       kBifLoadUnreadable},
      {"path entry count",
       put([](const Layout& l) { return l.paths[0] + kBifPathEntryCount; }, 0x20000000u),
       kBifLoadUnreadable},
      {"key count",
       put([](const Layout& l) { return l.groups[1] + kBifGroupKeyCount; }, 0x40000000u),
       kBifLoadUnreadable},
      {"attribute count",
       put([](const Layout& l) { return l.groups[0] + kBifGroupAttrCount; }, 0x05555555u),
       kBifLoadUnreadable},
      {"cell count",
       put([](const Layout& l) { return l.groups[1] + kBifGroupCellCount; }, 0xFFFFFFFFu),
       kBifLoadUnreadable},
      {"enumeration entry count",
       put([](const Layout& l) { return l.attrs[6] + kBifAttrEnumCount; }, 0x1FFFFFFFu),
       kBifLoadUnreadable},
      // Offsets past the end.
      {"groups offset", put([](const Layout&) { return kBifHdrGroups; }, 0xFFFFFFF0u),
       kBifLoadUnreadable},
      {"group name",
       [size](Image& im, const Layout& l) { im.Put32(l.groups[0] + kBifGroupName, size(im)); },
       kBifLoadUnreadable},
      {"attribute value",
       put([](const Layout& l) { return l.attrs[1] + kBifAttrValue; }, 0xFFFFFFFFu),
       kBifLoadUnreadable},
      {"cell data",
       [size](Image& im, const Layout& l) { im.Put32(l.cells[0] + kBifValueData, size(im) - 2); },
       kBifLoadUnreadable},
      {"cell without data", put([](const Layout& l) { return l.cells[0] + kBifValueData; }, 0),
       kBifLoadUnreadable},
      {"enumeration symbol",
       put([](const Layout& l) { return l.enumEntries[0] + kBifEnumSymbol; }, 0x7FFFFFFFu),
       kBifLoadUnreadable},
      {"string length", put([](const Layout& l) { return l.strings[1]; }, 0xFFFFFFF0u),
       kBifLoadUnreadable},
      // Records that several lists share: every group reads group 1's
      // attributes.
      {"shared attribute lists",
       [](Image& im, const Layout& l) {
         // Groups 2 and 3 are pointed at group 1's nine attribute records, so one list of records
         // is claimed by three groups.
         for (uint32_t g : {l.groups[1], l.groups[2]}) {
           im.Put32(g + kBifGroupAttrCount, 9);
           im.Put32(g + kBifGroupAttrs, l.attrs[0]);
         }
       },
       kBifLoadUnreadable},
      // What the database cannot take.
      {"wrong identification", put([](const Layout&) { return 0u; }, 0x302E3178u), kBifLoadFailed},
      {"cell of an attribute the group lacks",
       put([](const Layout& l) { return l.cells[4] + kBifValueAttrId; }, 9), kBifLoadFailed},
      {"second group with the same id",
       put([](const Layout& l) { return l.groups[2] + kBifGroupId; }, 2), kBifLoadFailed},
      {"second attribute with the same id",
       put([](const Layout& l) { return l.attrs[2] + kBifAttrId; }, 2), kBifLoadFailed},
      {"component without name", put([](const Layout&) { return kBifHdrName; }, 0), kBifLoadFailed},
      {"enumeration entry without symbol",
       put([](const Layout& l) { return l.enumEntries[2] + kBifEnumSymbol; }, 0), kBifLoadFailed},
  };
  // Each case starts from a freshly built image so no damage carries over to the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    Image im = biftest::Build(Sample(), &l);
    c.damage(im, l);
    // Cleared so that error 900 can only come from this load.
    MifCtx().err.lastError = 0;
    EXPECT_EQ(c.expected, Load(im.bytes()));
    if (c.expected == kBifLoadUnreadable) {
      EXPECT_EQ(900, MifErrGetLast());
    }
    // Checked after every case, not only at TearDown, so a leak is tied to the case that caused
    // it.
    EXPECT_EQ(arenaBlocks_, MemArenaLiveBlocks(0));
  }
}

// Lengths the database cannot store are refused with 1.
TEST_F(BifLoaderTest, OversizedStringsAndValuesAreRefused) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    std::function<void(Component&)> change;
    int expected;
  } cases[] = {
      {"group name of 508 bytes", [](Component& c) { c.groups[0].name = std::string(508, 'n'); },
       kBifLoadOk},
      {"group name of 509 bytes", [](Component& c) { c.groups[0].name = std::string(509, 'n'); },
       kBifLoadFailed},
      {"description of 600 bytes", [](Component& c) { c.description = std::string(600, 'd'); },
       kBifLoadFailed},
      {"value of 512 bytes",
       [](Component& c) {
         // Counted adds a 4-byte length, so 508 characters make the 512-byte value of the case's
         // name.
         c.groups[0].attrs[0].maxSize = 1004;
         c.groups[0].attrs[0].value = Counted(std::string(508, 'v'));
       },
       kBifLoadOk},
      {"value of 700 bytes in a maximum of 1004",
       [](Component& c) {
         c.groups[0].attrs[0].maxSize = 1004;
         // 696 characters plus the 4-byte count make 700 bytes, which is refused even though the
         // declared maximum is 1004.
         c.groups[0].attrs[0].value = Counted(std::string(696, 'v'));
       },
       kBifLoadFailed},
      {"path name of 600 bytes",
       [](Component& c) { c.groups[1].cells[5].data = Counted(std::string(596, 'p')); },
       kBifLoadFailed},
      {"128 keys",
       [](Component& c) {
         c.groups[1].keys.clear();
         // 128 key entries, each naming attribute 1.
         for (uint32_t k = 1; k <= 128; ++k) c.groups[1].keys.push_back(1);
       },
       kBifLoadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Component comp = Sample();
    c.change(comp);
    EXPECT_EQ(c.expected, Load(comp));
  }
}

TEST_F(BifLoaderTest, GroupThatConflictsWithItsClassFails) {
  OsGlobalLockGuard lock;
  Component c = Sample();
  // Group 3 takes group 2's class although its attribute list differs, which the loader refuses
  // with error 652.
  c.groups[2].klass = c.groups[1].klass;
  MifCtx().err.lastError = 0;
  EXPECT_EQ(kBifLoadFailed, Load(c));
  EXPECT_EQ(652, MifErrGetLast());
}

// Groups of one class must have one attribute list: the same ids, types
// and accesses, where "unsupported" matches any access (so the match is
// not transitive and each group is held against every earlier one), and
// the storage does not count.
TEST_F(BifLoaderTest, SameClassGroupsMustAgree) {
  OsGlobalLockGuard lock;
  struct A {
    uint32_t id, access, type, storage;
  };
  struct Case {
    const char* name;
    // Each inner vector is one group's attributes; the groups get ids from 2 up, after the
    // ComponentID group.
    std::vector<std::vector<A>> groups;  // of class "X|Same|1", ids 2, 3, ...
    int expected;
  };
  const Case cases[] = {
      {"identical", {{{1, 1, 5, 0}, {2, 2, 8, 0}}, {{1, 1, 5, 0}, {2, 2, 8, 0}}, {{1, 1, 5, 0}, {2, 2, 8, 0}}},
       kBifLoadOk},
      {"storage differs", {{{1, 1, 5, 0}}, {{1, 1, 5, 1}}}, kBifLoadOk},
      {"unsupported matches both", {{{1, 4, 5, 0}}, {{1, 2, 5, 0}}, {{1, 4, 5, 0}}, {{1, 2, 5, 0}}}, kBifLoadOk},
      {"access differs", {{{1, 1, 5, 0}}, {{1, 2, 5, 0}}}, kBifLoadFailed},
      {"type differs", {{{1, 1, 5, 0}}, {{1, 1, 5, 0}}, {{1, 1, 6, 0}}}, kBifLoadFailed},
      {"another id", {{{1, 1, 5, 0}}, {{2, 1, 5, 0}}}, kBifLoadFailed},
      {"one attribute more", {{{1, 1, 5, 0}}, {{1, 1, 5, 0}, {2, 1, 5, 0}}}, kBifLoadFailed},
      {"unsupported between two others", {{{1, 1, 5, 0}}, {{1, 4, 5, 0}}, {{1, 2, 5, 0}}}, kBifLoadFailed},
      {"unsupported first", {{{1, 4, 5, 0}}, {{1, 1, 5, 0}}, {{1, 2, 5, 0}}}, kBifLoadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Component comp;
    comp.name = "Same";
    Group one{.id = 1, .name = "ComponentID", .klass = "DMTF|ComponentID|001"};
    one.attrs = {{.id = 1, .name = "M", .type = 8, .maxSize = 8, .value = Counted("m")}};
    comp.groups.push_back(one);
    uint32_t id = 2;
    for (const auto& attrs : c.groups) {
      Group g{.id = id, .name = "G" + std::to_string(id), .klass = "X|Same|1"};
      for (const A& a : attrs)
        g.attrs.push_back({.id = a.id, .name = "A", .access = a.access, .storage = a.storage, .type = a.type,
                           .maxSize = a.type == 8 ? 8u : 4u});
      comp.groups.push_back(g);
      ++id;
    }
    MifCtx().err.lastError = 0;
    EXPECT_EQ(c.expected, Load(comp));
    // A successful load leaves lastError at 0; every refusal here sets 652.
    EXPECT_EQ(c.expected == kBifLoadOk ? 0 : 652, MifErrGetLast());
  }
}

TEST_F(BifLoaderTest, MissingFileFails) {
  OsGlobalLockGuard lock;
  EXPECT_EQ(kBifLoadFailed, BifLoadFile(Path("none.bif").c_str()));
  // A null path fails the same way as a file that does not exist.
  EXPECT_EQ(kBifLoadFailed, BifLoadFile(nullptr));
}

// The walk over the component's language variants makes each variant's
// language current in turn and gives the caller's language back.
TEST_F(BifLoaderTest, LanguageIsRestoredAroundTheVariantWalk) {
  OsGlobalLockGuard lock;
  // Statics, because the hook lambdas capture nothing and must reach the recorded calls and the
  // current language through them.
  static std::vector<std::string> calls;
  static std::string current = "fr|FR|iso8859-1";
  calls.clear();
  DbLanguageSwitchHooks hooks;
  hooks.getCurrent = [](uint32_t* length) {
    *length = static_cast<uint32_t>(current.size());
    return current.c_str();
  };
  hooks.setCurrent = [](const char* text, uint32_t length) {
    // A null text sets the language to empty.
    current = text == nullptr ? "" : std::string(text, length);
    calls.push_back(current);
  };
  DbSetLanguageSwitchHooks(&hooks);
  ASSERT_EQ(kBifLoadOk, Load(Sample()));
  // The one variant's language for each of the three groups, then the
  // saved one back.
  ASSERT_EQ(6u, calls.size());
  // The first switch goes to the variant's language and the next one back to the caller's; the
  // last check shows the caller's language is current once the load ends.
  EXPECT_EQ("en|US|iso8859-1", calls[0]);
  EXPECT_EQ("fr|FR|iso8859-1", calls[1]);
  EXPECT_EQ("fr|FR|iso8859-1", current);
}

// A file-operations table over the one in force that fails the k-th read
// of the BIF file (the first file opened with a name ending in ".bif") with
// EIO and counts every call of any file, but close, made after that.
class BifReadFailer {
 public:
  // The file-operation lambdas capture nothing and reach the instance through self_, so only one
  // failer may exist at a time; copying is deleted for the same reason. With k 0 no read fails,
  // since reads_ is at least 1 when compared.
  explicit BifReadFailer(uint32_t k) : k_(k) {
    self_ = this;
    lower_ = &platform::Fs();
    // Starts from a copy of the table in force, so any operation not replaced here, close among
    // them, goes straight to it.
    ops_ = *lower_;
    ops_.open = [](const std::string& path, platform::FileAccess access,
                   platform::FileDisposition disposition, uint32_t mode) {
      self_->Note();
      platform::FileHandle h = self_->lower_->open(path, access, disposition, mode);
      // Only the first handle opened with a ".bif" name is watched; files opened later are counted
      // in CallsAfter but never failed.
      if (self_->bif_ == platform::kInvalidFile && path.ends_with(".bif")) self_->bif_ = h;
      return h;
    };
    ops_.readAt = [](platform::FileHandle h, void* buf, size_t cb, uint64_t offset) -> int64_t {
      self_->Note();
      // Only readAt calls on the watched handle count as reads; a plain read is passed on and not
      // counted.
      if (h == self_->bif_ && ++self_->reads_ == self_->k_) {
        self_->failed_ = true;
        // Sets the platform's last error to EIO before returning -1, so the caller sees a failed
        // read with that error.
        platform::SetLastErrorFromErrno(EIO);
        return -1;
      }
      return self_->lower_->readAt(h, buf, cb, offset);
    };
    ops_.read = [](platform::FileHandle h, void* buf, size_t cb) {
      self_->Note();
      return self_->lower_->read(h, buf, cb);
    };
    ops_.write = [](platform::FileHandle h, const void* buf, size_t cb) {
      self_->Note();
      return self_->lower_->write(h, buf, cb);
    };
    ops_.writeAt = [](platform::FileHandle h, const void* buf, size_t cb, uint64_t offset) {
      self_->Note();
      return self_->lower_->writeAt(h, buf, cb, offset);
    };
    ops_.seek = [](platform::FileHandle h, int64_t distance, platform::SeekOrigin origin) {
      self_->Note();
      return self_->lower_->seek(h, distance, origin);
    };
    ops_.size = [](platform::FileHandle h) {
      self_->Note();
      return self_->lower_->size(h);
    };
    previous_ = platform::SetFileOps(&ops_);
  }
  ~BifReadFailer() {
    // Puts back the table that was in force when the failer was made.
    platform::SetFileOps(previous_);
    self_ = nullptr;
  }
  BifReadFailer(const BifReadFailer&) = delete;
  BifReadFailer& operator=(const BifReadFailer&) = delete;

  [[nodiscard]] bool Failed() const { return failed_; }
  [[nodiscard]] uint32_t Reads() const { return reads_; }  // of the BIF file
  [[nodiscard]] uint32_t CallsAfter() const { return after_; }

 private:
  void Note() {
    // Counts every call made after the failure, whatever the file.
    if (failed_) ++after_;
  }
  static inline BifReadFailer* self_ = nullptr;
  const platform::FileOps* lower_ = nullptr;
  const platform::FileOps* previous_ = nullptr;
  platform::FileOps ops_;
  platform::FileHandle bif_ = platform::kInvalidFile;
  uint32_t k_;
  uint32_t reads_ = 0;
  uint32_t after_ = 0;
  bool failed_ = false;
};

// A read of the file that fails in the middle of the load's walks ends the
// load at once as unreadable (900): no file is touched after it, no scratch
// memory is kept. The file is too large to be read whole, and some values
// lie far behind the records, so that the walk reads many windows of the
// file, back and forth.
TEST_F(BifLoaderTest, AFailedReadEndsTheLoadWithNoFurtherFileAccess) {
  OsGlobalLockGuard lock;
  constexpr uint32_t kAttrs = 24;
  // The gap placed before each relocated value, so reading it needs a separate window of the file.
  constexpr uint32_t kGap = 70 * 1024;
  Component c = Sample();
  Group big{.id = 4, .name = "Big", .klass = "ACME|Big|1"};
  for (uint32_t id = 1; id <= kAttrs; ++id) {
    big.attrs.push_back({.id = id, .name = "A" + std::to_string(id), .value = U32(id)});
  }
  c.groups.push_back(big);
  biftest::Layout l;
  biftest::Image im = biftest::Build(c, &l);
  // Pads the image to kBifWholeFileMax so the loader cannot read the whole file at once.
  im.Reserve(static_cast<uint32_t>(kBifWholeFileMax));
  // Every fourth of the 24 added attributes, six in all, gets its value appended after another
  // gap, and its value field is pointed there.
  for (size_t a = l.attrs.size() - kAttrs; a < l.attrs.size(); a += 4) {
    im.Reserve(kGap);
    im.Put32(l.attrs[a] + kBifAttrValue, im.Append(U32(1000 + static_cast<uint32_t>(a))));
  }
  const std::string path = Path("big.bif");
  ASSERT_TRUE(platform::WriteWholeFile(path, im.bytes().data(), im.bytes().size()));
  uint32_t reads = 0;
  {
    // A failer with k 0 fails nothing and only counts how many reads a full successful load makes.
    BifReadFailer none(0);
    ASSERT_EQ(kBifLoadOk, BifLoadFile(path.c_str()));
    reads = none.Reads();
  }
  ASSERT_GE(reads, 3u) << "the identification and more than one block";
  // Fails each of those reads in turn, so every point of the walk sees a failure once.
  for (uint32_t k = 1; k <= reads; ++k) {
    SCOPED_TRACE(testing::Message() << "read " << k << " of " << reads);
    MifCtx().err.lastError = 0;
    BifReadFailer failer(k);
    int result = BifLoadFile(path.c_str());
    ASSERT_TRUE(failer.Failed());
    // The first read is the identification's, which the open checks.
    EXPECT_EQ(k == 1 ? kBifLoadFailed : kBifLoadUnreadable, result);
    EXPECT_EQ(900, MifErrGetLast());
    // No file operation other than close may follow the failed read.
    EXPECT_EQ(0u, failer.CallsAfter());
    EXPECT_EQ(arenaBlocks_, MemArenaLiveBlocks(0));
  }
}

}  // namespace
