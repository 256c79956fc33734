/*
 * Tests BifGenFile, the BIF writer, in three ways. In the first, the compiler's parse state in
 * MifCtx().parse is filled by hand: arena-allocated groups, attributes, enumerations and tables
 * are appended to its linked lists. The same component is also described as a biftest::Component.
 * The golden test then requires the written bytes to equal both biftest::Build's layout and a
 * checked-in file. Further tests cover a repeated write, an enumeration whose count exceeds its
 * list, replacing and failing output files, and a closed token table. The last test sends the
 * whole MIF corpus through compile, write, BifLoadFile and the database. Every test holds
 * OsGlobalLockGuard, and the fixture resets the compiler before and after each one.
 */
#include "servicelayer/mif/bif_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_table.h"
#include "servicelayer/mif/mif_token_table.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/mif/bif_test_util.h"
#include "tests/servicelayer/mif/mif_test_util.h"

namespace {

namespace fs = std::filesystem;
using biftest::Counted;
using biftest::U32;
using biftest::U64;

// ---- A model built by hand -----------------------------------------------------------

uint8_t* C(const std::string& s) {
  // Copies the text into an arena counted string, the form the parse state keeps for names.
  return MifCountedNew(s.data(), static_cast<uint32_t>(s.size()));
}

// A text of the token table, as descriptions and symbols are kept.
DbRef Tok(const std::string& text) {
  // Stores the text and its terminating NUL in the token table file and returns its reference. The
  // token table must already be open, which is why each test calls TokTableOpen before
  // BuildSmallModel.
  OsFile f = TokTableFile();
  DbRef ref = PfAlloc(f, static_cast<uint16_t>(text.size() + 1));
  uint8_t* p = PfGetRecord(f, ref, static_cast<uint32_t>(text.size() + 1), kPfDirty);
  EXPECT_NE(nullptr, p);
  std::memcpy(p, text.c_str(), text.size() + 1);
  return ref;
}

// The block stores no length, so callers keep the size beside it, as in valueSize.
uint8_t* Value(const std::string& bytes) {
  auto* p = static_cast<uint8_t*>(MifArenaZalloc(static_cast<uint32_t>(bytes.size())));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

MifGroup* AddGroup(uint32_t id, const std::string& name, const std::string& klass) {
  MifParseState& m = MifCtx().parse;
  auto* g = MifArenaNew<MifGroup>();
  g->id = id;
  g->name = C(name);
  g->klass = C(klass);
  (m.lastGroup == nullptr ? m.firstGroup : m.lastGroup->next) = g;
  m.lastGroup = g;
  return g;
}

MifAttr* AddAttr(MifGroup* g, uint32_t id, const std::string& name, uint32_t type, uint32_t size,
                 const std::string* value = nullptr) {
  auto* a = MifArenaNew<MifAttr>();
  a->id = id;
  a->name = C(name);
  a->access = kMifAccessReadOnly;
  a->storage = kMifStorageSpecific;
  a->type = type;
  a->size = size;
  if (value != nullptr) {
    a->value = Value(*value);
    a->valueSize = static_cast<uint32_t>(value->size());
  }
  MifGroupAppendAttr(g, a);
  return a;
}

MifEnum* AddEnum(const std::vector<std::pair<int32_t, std::string>>& entries) {
  MifParseState& m = MifCtx().parse;
  auto* e = MifArenaNew<MifEnum>();
  for (const auto& [value, symbol] : entries) {
    auto* x = MifArenaNew<MifEnumEntry>();
    x->value = value;
    // Symbols go into the token table, like descriptions.
    x->symbol = Tok(symbol);
    (e->last == nullptr ? e->first : e->last->next) = x;
    e->last = x;
    ++e->count;
  }
  (m.lastEnum == nullptr ? m.firstEnum : m.lastEnum->next) = e;
  m.lastEnum = e;
  return e;
}

// pathCell is a 1-based position and 0 means no path cell. For example, with pathCell 2 the first
// cell's count is 1 and it becomes a value, while the second reaches 2 and becomes kMifCellPath.
void AddTable(uint32_t groupId, const std::vector<std::pair<uint32_t, std::string>>& cells,
              uint32_t pathCell = 0) {
  MifParseState& m = MifCtx().parse;
  auto* t = MifArenaNew<MifTable>();
  t->groupId = groupId;
  for (const auto& [attrId, bytes] : cells) {
    auto* c = MifArenaNew<MifCell>();
    c->attrId = attrId;
    // The count is incremented before the comparison, so it is never 0 here and pathCell 0 matches
    // no cell.
    c->kind = ++t->cellCount == pathCell ? kMifCellPath : kMifCellValue;
    c->value = Value(bytes);
    c->valueSize = static_cast<uint32_t>(bytes.size());
    (t->last == nullptr ? t->first : t->last->next) = c;
    t->last = c;
  }
  (m.lastTable == nullptr ? m.firstTable : m.lastTable->next) = t;
  m.lastTable = t;
}

// A small component: a path with a file and a direct interface, a named
// enumeration shared by two attributes, a scalar group, a template turned
// into a table group and a second table group that takes the template's
// attributes.
void BuildSmallModel() {
  MifParseState& m = MifCtx().parse;
  m.language = C("en|US|iso8859-1");
  m.name = C("C");
  m.description = Tok("Desc");
  auto* path = MifArenaNew<MifPath>();
  path->name = C("P");
  // Only slots 0 and 7 are filled. SmallComponent expects exactly the two entries {1, "a.exe"} and
  // {8, no file}, so the direct interface writes file offset 0.
  path->slots[0] = {1, kMifPathFile, C("a.exe")};
  path->slots[7] = {8, kMifPathDirect, nullptr};
  m.firstPath = m.lastPath = path;

  // N and M both refer to this one enumeration, so the BIF holds its entries once.
  MifEnum* e = AddEnum({{1, "Up"}, {2, "Down"}});
  e->name = C("E");
  std::string ab = Counted("Ab");
  std::string two = U32(2);
  std::string one = U32(1);
  MifGroup* g1 = AddGroup(1, "G", "DMTF|ComponentID|001");
  AddAttr(g1, 1, "S", kMifTypeDisplayString, 8, &ab);
  AddAttr(g1, 2, "N", kMifTypeInteger, 4, &two)->enumeration = e;
  MifAttr* mode = AddAttr(g1, 3, "M", kMifTypeInteger, 4, &one);
  mode->enumeration = e;
  mode->access = kMifAccessReadWrite;
  mode->pragma = Tok("p");

  MifGroup* rows = AddGroup(2, "Rows", "X|T|1");
  // The key is static because the group keeps the pointer after this function returns. Rows and
  // More share it.
  static uint32_t key = 1;
  rows->keys = &key;
  rows->keyCount = 1;
  AddAttr(rows, 1, "K", kMifTypeInteger, 4);
  // An unsupported attribute is written without its value.
  std::string unused = U64(99);
  AddAttr(rows, 2, "V", kMifTypeInteger64, 8, &unused)->access = kMifAccessUnsupported;
  AddTable(2, {{1, U32(10)}, {2, U64(20)}, {1, U32(11)}, {2, U64(21)}});
  MifGroup* more = AddGroup(3, "More", "X|T|1");
  // More has no attributes of its own. SmallComponent copies Rows whole for it, so the writer must
  // emit the template's attributes under group 3.
  more->tmpl = rows;
  more->keys = &key;
  more->keyCount = 1;
  // The second cell is path-valued, which SmallComponent writes as kind 1.
  AddTable(3, {{1, U32(7)}, {2, Counted("P")}}, 2);
}

// The same component for the independent layout of the test helpers.
biftest::Component SmallComponent() {
  // Must stay byte for byte in step with BuildSmallModel, since the golden test compares both
  // against the written file. The language is left at its default.
  biftest::Component c;
  c.name = "C";
  c.description = "Desc";
  c.paths = {{"P", {{1, "a.exe"}, {8, std::nullopt}}}};
  // One enumeration, at index 0, which N and M name.
  c.enums = {{{{1, "Up"}, {2, "Down"}}}};
  biftest::Group g1{.id = 1, .name = "G", .klass = "DMTF|ComponentID|001"};
  g1.attrs = {
      {.id = 1, .name = "S", .type = 8, .maxSize = 8, .value = Counted("Ab")},
      {.id = 2, .name = "N", .value = U32(2), .enumeration = 0},
      {.id = 3, .name = "M", .access = 2, .value = U32(1), .enumeration = 0, .pragma = "p"}};
  biftest::Group rows{.id = 2, .name = "Rows", .klass = "X|T|1", .keys = {1}};
  rows.attrs = {{.id = 1, .name = "K"},
                {.id = 2, .name = "V", .access = 4, .type = 6, .maxSize = 8}};
  rows.cells = {{1, 0, U32(10)}, {2, 0, U64(20)}, {1, 0, U32(11)}, {2, 0, U64(21)}};
  // The copy keeps Rows' attributes and keys and replaces only id, name and cells.
  biftest::Group more = rows;
  more.id = 3;
  more.name = "More";
  more.cells = {{1, 0, U32(7)}, {2, 1, Counted("P")}};
  c.groups = {g1, rows, more};
  return c;
}

// Two lowercase digits per byte, with a newline after each 16 bytes, so a failed comparison shows
// the differing rows.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
    if (i % 16 == 15) out += '\n';
  }
  return out;
}

class BifWriterTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    MifCompilerReset();
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    MifCompilerReset();
    EngineTest::TearDown();
  }
};

TEST_F(BifWriterTest, SmallModelHasItsGoldenBytes) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, TokTableOpen(Path("small.tok").c_str()));
  BuildSmallModel();
  std::string path = Path("small.bif");
  ASSERT_EQ(kBifGenOk, BifGenFile(path.c_str()));
  std::string written = miftest::ReadFile(path);
  biftest::Layout l;
  // Build fills l here. The comparison below uses l.attrs[1] and l.attrs[2], which are N and M of
  // group G.
  EXPECT_EQ(Hex(biftest::Build(SmallComponent(), &l).bytes()), Hex(written));
  std::string golden = miftest::ReadFile(std::string(DMI_SOURCE_DIR) + "/tests/mif/bif/small.bif");
  EXPECT_EQ(Hex(golden), Hex(written));
  // Both attributes of the shared enumeration point to the same entries.
  EXPECT_EQ(bytes::Get32(reinterpret_cast<const uint8_t*>(written.data()) + l.attrs[1] +
                         kBifAttrEnumEntries),
            bytes::Get32(reinterpret_cast<const uint8_t*>(written.data()) + l.attrs[2] +
                         kBifAttrEnumEntries));
}

// Where a shared enumeration's entries went belongs to one file: writing
// the same model again gives the same bytes, entries included.
TEST_F(BifWriterTest, ASecondWriteOfTheSameModelHasTheSameBytes) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, TokTableOpen(Path("twice.tok").c_str()));
  BuildSmallModel();
  // Equal output from two writes shows that where the shared entries went is not carried from one
  // file to the next.
  ASSERT_EQ(kBifGenOk, BifGenFile(Path("first.bif").c_str()));
  ASSERT_EQ(kBifGenOk, BifGenFile(Path("second.bif").c_str()));
  EXPECT_EQ(Hex(miftest::ReadFile(Path("first.bif"))), Hex(miftest::ReadFile(Path("second.bif"))));
}

TEST_F(BifWriterTest, MissingEntriesWriteCountAndOffsetZero) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, TokTableOpen(Path("missing.tok").c_str()));
  BuildSmallModel();
  MifEnum* e = MifCtx().parse.firstEnum;
  // The expected bytes are built with N and M given no enumeration at all. The writer must
  // therefore write count 0 and offset 0 and emit neither entries nor symbol strings.
  e->count = 3;  // one more than the list holds
  std::string path = Path("missing.bif");
  ASSERT_EQ(kBifGenOk, BifGenFile(path.c_str()));
  std::string written = miftest::ReadFile(path);
  biftest::Component c = SmallComponent();
  c.groups[0].attrs[1].enumeration = -1;
  c.groups[0].attrs[2].enumeration = -1;
  biftest::Layout l;
  EXPECT_EQ(Hex(biftest::Build(c, &l).bytes()), Hex(written));
}

TEST_F(BifWriterTest, ReplacesAnOldFileAndFailsWhereItCannotCreate) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, TokTableOpen(Path("replace.tok").c_str()));
  BuildSmallModel();
  std::string path = Path("replace.bif");
  std::string junk(5000, 'j');
  // The old file is longer than the new one, so equal sizes show that it was truncated and not
  // written over in place.
  ASSERT_TRUE(platform::WriteWholeFile(path, junk.data(), junk.size()));
  ASSERT_EQ(kBifGenOk, BifGenFile(path.c_str()));
  biftest::Layout l;
  EXPECT_EQ(biftest::Build(SmallComponent(), &l).bytes().size(), miftest::ReadFile(path).size());
  EXPECT_EQ(kBifGenFailed, BifGenFile(Path("no/such/dir/x.bif").c_str()));
  EXPECT_EQ(kBifGenFailed, BifGenFile(nullptr));
}

TEST_F(BifWriterTest, UnreadableTokenTableFailsTheWrite) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, TokTableOpen(Path("gone.tok").c_str()));
  BuildSmallModel();
  // Closing the table leaves the model's description and symbol references unreadable. The error
  // is cleared first so that 900 can only come from this write.
  TokTableClose();
  MifCtx().err.lastError = 0;
  EXPECT_EQ(kBifGenFailed, BifGenFile(Path("gone.bif").c_str()));
  EXPECT_EQ(900, MifErrGetLast());
  // The codec is free for the next file.
  MifCompilerReset();
  ASSERT_EQ(0, TokTableOpen(Path("again.tok").c_str()));
  BuildSmallModel();
  EXPECT_EQ(kBifGenOk, BifGenFile(Path("again.bif").c_str()));
}

// ---- Round trip: MIF -> model -> BIF -> database ----------------------------------------

std::string Text(const uint8_t* counted) {
  if (counted == nullptr) return "<null>";
  // Reads the four-byte length and then that many bytes after it.
  return std::string(reinterpret_cast<const char*>(counted + 4), bytes::Get32(counted));
}

std::string Str(const uint8_t* counted) { return counted == nullptr ? "<null>" : Text(counted); }

// The bytes of an attribute's value data as the database holds them.
std::string DbValueBytes(uint32_t component, uint32_t group, uint32_t id, uint32_t* type,
                         uint32_t* maxSize) {
  // Follows the attribute to its value record and fetches the data record with the stored data
  // size. It keeps only the first `length` bytes of that record, and returns "" when there is no
  // data.
  DbRef a = DbFindAttributeRef(component, group, id);
  DbRef value;
  EXPECT_EQ(1, DbGetFieldRef(a, kDbAttrValue, &value));
  uint32_t size = 0;
  uint32_t length = 0;
  DbRef data;
  EXPECT_EQ(1, DbGetField32(value, kDbValueType, type));
  EXPECT_EQ(1, DbGetField32(value, kDbValueMaxSize, maxSize));
  EXPECT_EQ(1, DbGetField32(value, kDbValueDataSize, &size));
  EXPECT_EQ(1, DbGetField32(value, kDbValueLength, &length));
  EXPECT_EQ(1, DbGetFieldRef(value, kDbValueData, &data));
  const uint8_t* p = DbGetRecordIfRef(data, size);
  return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), length);
}

// Every group, attribute, value, enumeration and cell of the parsed model
// compared with what the loader made of its BIF file.
void ExpectDatabaseMatchesModel(uint32_t component) {
  EXPECT_EQ(Str(MifComponentGetName()), Text(DbGetName(DbFindComponent(component))));
  EXPECT_EQ(Str(MifComponentGetLanguage()), Text(DbGetComponentLanguage(component)));
  EXPECT_EQ(Str(MifComponentGetDescription()), Str(DbGetComponentDescription(component)));
  EXPECT_EQ(Str(MifComponentGetPragma()), Str(DbGetComponentPragma(component)));
  int32_t pathRecords = 0;
  // Each OS entry of each path becomes one database path record, so the counts are summed over
  // paths.
  for (uint32_t n = 1; n <= MifPathCount(); ++n) pathRecords += MifPathOsCount(n);
  int32_t found = 0;
  // The cap of 100 stops the walk if the path chain loops.
  for (DbRef p = DbFirstPath(component); DbRefIsSet(p) && found < 100; p = DbNextPathRef(p))
    ++found;
  EXPECT_EQ(pathRecords, found);
  EXPECT_EQ(static_cast<int32_t>(MifGroupCount()), DbCountGroups(component));
  for (uint32_t id = MifGroupNextId(nullptr); id != 0; id = MifGroupNextId(MifGroupFind(id))) {
    SCOPED_TRACE("group " + std::to_string(id));
    const MifGroup* g = MifGroupFind(id);
    EXPECT_EQ(Text(g->name), Text(DbGetName(DbFindGroup(component, id))));
    EXPECT_EQ(Text(g->klass), Text(DbGetGroupClass(component, id)));
    EXPECT_EQ(Str(MifGroupGetDescription(g)), Str(DbGetGroupDescription(component, id)));
    EXPECT_EQ(Str(MifGroupGetPragma(g)), Str(DbGetGroupPragma(component, id)));
    EXPECT_EQ(static_cast<int32_t>(MifGroupGetAttrCount(g)), DbCountAttributes(component, id));
    const uint8_t* keys = DbGetGroupKeys(component, id);
    EXPECT_EQ(g->keyCount, keys == nullptr ? 0 : bytes::Get32(keys));
    for (uint32_t a = MifAttrNextId(g, 0); a != 0; a = MifAttrNextId(g, a)) {
      SCOPED_TRACE("attribute " + std::to_string(a));
      const MifAttr* m = MifAttrFind(g, a);
      EXPECT_EQ(Text(m->name), Text(DbGetName(DbFindAttribute(component, id, a))));
      uint32_t type = 0;
      uint32_t maxSize = 0;
      std::string bytes = DbValueBytes(component, id, a, &type, &maxSize);
      // Path-valued attributes are stored as kDbTypeInstrumented instead of their declared type.
      EXPECT_EQ(m->pathValue != 0 ? kDbTypeInstrumented : m->type, type);
      // An unsupported attribute's value is dropped on writing, so the database must hold empty
      // data for it.
      if (m->value != nullptr && m->access != kMifAccessUnsupported) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->value), m->valueSize), bytes);
      } else {
        EXPECT_EQ("", bytes);
      }
      if (m->enumeration != nullptr) {
        int32_t count = DbGetAttrEnumCount(DbFindAttribute(component, id, a));
        EXPECT_EQ(static_cast<int32_t>(MifEnumCount(m->enumeration)), count);
      }
    }
    DbRef table = DbFindTableOfGroup(component, id);
    uint32_t cells = MifTableCellCount(id);
    if (cells != 0) {
      EXPECT_EQ(static_cast<int32_t>(cells), DbCountTableCells(table));
    } else {
      EXPECT_EQ(g->keyCount != 0, DbRefIsSet(table));
    }
  }
}

TEST_F(BifWriterTest, CorpusRoundTripsThroughTheDatabase) {
  OsGlobalLockGuard lock;
  CreateDb();
  const fs::path corpus = fs::path(DMI_SOURCE_DIR) / "tests" / "mif";
  uint32_t component = 0;
  for (const char* dir : {"valid", "ucs2le", "ucs2be"}) {
    for (const auto& e : fs::directory_iterator(corpus / dir)) {
      if (e.path().extension() != ".mif") continue;
      SCOPED_TRACE(e.path().string());
      MifCompilerReset();
      MifCompileIo io;
      // Any severity up to kMifCompileFailed counts as a compiled model here.
      ASSERT_LE(MifCompile(e.path().c_str(), Path("rt.tok").c_str(), &io), kMifCompileFailed);
      std::string bif = Path("rt.bif");
      ASSERT_EQ(kBifGenOk, BifGenFile(bif.c_str()));
      ASSERT_EQ(kBifLoadOk, BifLoadFile(bif.c_str()));
      // The test assumes that the n-th loaded file becomes component n in the fresh database.
      ++component;
      ExpectDatabaseMatchesModel(component);
    }
  }
  // Counts files across all three directories, so a shrunken corpus fails the test.
  EXPECT_GE(component, 15u);
}

}  // namespace
