// The object store's records, creations and lookups. Also built against the
// engine with SLDB_POISON_CACHE, where a record pointer kept across another
// database access reads freed memory.
#include "servicelayer/db/object_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_hooks.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/os_locks.h"

namespace {

using dbtest::Counted;
using dbtest::EngineTest;
using dbtest::Text;

// The language state a command would set.
struct TestLanguage {
  // The language IsCurrent treats as current; Install sets it, and the tests change it only
  // through Install.
  static std::string current;
  // Passed to the engine through MatchMode as 1 or 0. The test that clears it expects the first
  // variant to answer even while a matching language is current.
  static bool matching;
  // Holds the last value the engine passed to SetFallback. Install zeroes it, so after a lookup it
  // shows whether the engine reported a fallback.
  static uint32_t fallback;
  // Returns 1 only when the lengths are equal and every byte matches after tolower.
  // "FR|fr|ISO8859-1" and "fr|FR|iso8859-1" are both 15 bytes and match letter by letter, so they
  // count as one language; a text one byte longer or shorter never matches.
  static int IsCurrent(const char* text, uint32_t length) {
    if (current.size() != length) return 0;
    for (uint32_t i = 0; i < length; ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) !=
          std::tolower(static_cast<unsigned char>(current[i])))
        return 0;
    return 1;
  }
  static int MatchMode() { return matching ? 1 : 0; }
  // Stores the new value and hands back the previous one, so a caller can restore it.
  static uint32_t SetFallback(uint32_t v) {
    uint32_t old = fallback;
    fallback = v;
    return old;
  }
  // Resets all three fields before hooking in, so each call starts with matching on and no
  // fallback recorded. The hook table is a function-local static, so the pointer handed over stays
  // valid for the rest of the program.
  static void Install(const std::string& language) {
    current = language;
    matching = true;
    fallback = 0;
    static const DbLanguageHooks hooks{IsCurrent, MatchMode, SetFallback};
    DbSetLanguageHooks(&hooks);
  }
};
// These out-of-class definitions are required for the static data members. Their starting values
// are overwritten by each Install.
std::string TestLanguage::current;
bool TestLanguage::matching = false;
uint32_t TestLanguage::fallback = 0;

// Writes two uppercase hex digits per byte with no separators; {0x2F, 0x78} gives "2F78". The
// buffer b holds both digits plus the terminator snprintf writes.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// The golden hex strings group fields with spaces for reading. This drops the spaces before they
// are compared with Hex output.
std::string Unspace(std::string s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Adds to the engine fixture a database that is created and committed before each test. It also
// adds helpers that build records and walk their chains.
class ObjectStoreTest : public EngineTest {
 protected:
  // The base SetUp takes the same global lock again inside this guard, so the nesting works only
  // with a lock the same thread may take twice.
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    CreateDb();
  }
  // Stores the text with its terminator as a counted-string record and returns the record's
  // reference.
  DbRef Str(const std::string& text) { return dbtest::StoreText(text); }
  // Uses EXPECT instead of ASSERT because gtest's ASSERT macros only work in functions returning
  // void. A failed step is recorded, and whatever ref the engine gave is still returned.
  DbRef Component(const std::string& name, const std::string& language) {
    std::vector<uint8_t> n = Counted(name);
    DbRef c = DbCreateComponent(n.data());
    EXPECT_TRUE(DbRefIsSet(c));
    EXPECT_EQ(1, DbSetFieldRef(c, kDbCompLanguage, Str(language)));
    return c;
  }
  // Reads the record's id field. It returns 0 when the read fails, with the failure already
  // recorded.
  uint32_t IdOf(DbRef rec) {
    uint32_t id = 0;
    EXPECT_EQ(1, DbGetField32(rec, kDbRecId, &id));
    return id;
  }
  // Returns the unset ref when the engine rejects the creation, so tests can check rejections. A
  // class string is stored only when the group was made and cls is non-empty.
  DbRef Group(uint32_t comp, uint32_t id, const std::string& name, const std::string& cls = "") {
    std::vector<uint8_t> n = Counted(name);
    DbRef g = DbCreateGroup(comp, id, n.data());
    if (DbRefIsSet(g) && !cls.empty()) {
      EXPECT_EQ(1, DbSetFieldRef(g, kDbGroupClass, Str(cls)));
    }
    return g;
  }
  // By default an attribute gets access 1 and the integer type. Access and type are written only
  // after a successful creation.
  DbRef Attr(uint32_t comp, uint32_t group, uint32_t id, const std::string& name,
             uint32_t access = 1, uint32_t type = kDbTypeInteger) {
    std::vector<uint8_t> n = Counted(name);
    DbRef a = DbCreateAttribute(comp, group, id, n.data());
    if (DbRefIsSet(a)) {
      EXPECT_EQ(1, DbSetField32(a, kDbAttrAccess, access));
      EXPECT_EQ(1, DbSetField32(a, kDbAttrType, type));
    }
    return a;
  }
  // Walks the group chain from its head. The 100-entry cap ends the loop on a chain that cycles,
  // so the test fails instead of hanging.
  std::vector<uint32_t> GroupIds(uint32_t comp) {
    std::vector<uint32_t> ids;
    for (DbRef g = DbFirstGroupRef(comp); DbRefIsSet(g) && ids.size() < 100; g = DbNextGroupRef(g))
      ids.push_back(IdOf(g));
    return ids;
  }
  // Does the same capped walk over one group's attribute chain.
  std::vector<uint32_t> AttrIds(uint32_t comp, uint32_t group) {
    std::vector<uint32_t> ids;
    for (DbRef a = DbFirstAttributeRef(comp, group); DbRefIsSet(a) && ids.size() < 100;
         a = DbNextAttributeRef(a))
      ids.push_back(IdOf(a));
    return ids;
  }
};

TEST_F(ObjectStoreTest, GroupsChainInAscendingIdOrder) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  // The ids are created out of order; the chain must still come back sorted.
  for (uint32_t id : {3u, 1u, 2u, 7u, 5u}) EXPECT_TRUE(DbRefIsSet(Group(c, id, "G"))) << id;
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 5, 7}), GroupIds(c));
  EXPECT_FALSE(DbRefIsSet(Group(c, 2, "again"))) << "an id the component has";
  EXPECT_FALSE(DbRefIsSet(Group(c, 0, "zero")));
  EXPECT_FALSE(DbRefIsSet(Group(99, 1, "no component")));
  EXPECT_EQ(5, DbCountGroups(c));
  // With groups 1, 2, 3, 5 and 7, the previous id for 4 is 3 and for 100 it is the highest, 7. For
  // 0 there is no earlier id, so the answer is 0.
  EXPECT_EQ(3u, DbPrevGroupId(c, 4));
  EXPECT_EQ(7u, DbPrevGroupId(c, 100));
  EXPECT_EQ(0u, DbPrevGroupId(c, 0));
  uint32_t free = 0;
  // Ids 1, 2 and 3 are taken, so 4 is the first gap.
  ASSERT_EQ(1, DbLowestFreeGroupId(c, &free));
  EXPECT_EQ(4u, free);
}

TEST_F(ObjectStoreTest, AttributesChainInAscendingIdOrder) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  ASSERT_TRUE(DbRefIsSet(Group(c, 1, "G")));
  for (uint32_t id : {5u, 1u, 3u, 4u}) EXPECT_TRUE(DbRefIsSet(Attr(c, 1, id, "A"))) << id;
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 4, 5}), AttrIds(c, 1));
  EXPECT_FALSE(DbRefIsSet(Attr(c, 1, 3, "again"))) << "created twice in one load";
  // Dropping the index that rejected the duplicate leaves only the chain to catch it. The next
  // attempt must still fail.
  DbAttrIndexFree();
  EXPECT_FALSE(DbRefIsSet(Attr(c, 1, 3, "again"))) << "still on the chain";
  // Id 2 fills the gap between 1 and 3 and is linked in order.
  EXPECT_TRUE(DbRefIsSet(Attr(c, 1, 2, "new")));
  EXPECT_FALSE(DbRefIsSet(Attr(c, 1, 0, "zero")));
  EXPECT_FALSE(DbRefIsSet(Attr(c, 2, 1, "no group")));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), AttrIds(c, 1));
  // Attribute 4 exists and the answer is 4 itself, so the result may equal the given id. Below 0
  // nothing exists, so the answer is 0.
  EXPECT_EQ(4u, DbPrevAttributeId(c, 1, 4));
  EXPECT_EQ(0u, DbPrevAttributeId(c, 1, 0));
}

TEST_F(ObjectStoreTest, KeyListHoldsAtMost127Ids) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  ASSERT_TRUE(DbRefIsSet(Group(c, 1, "G")));
  // Element 0 is the count; the rest are the ids 10, 20, …, 1280, so 128 ids follow the count.
  std::vector<uint32_t> list(129);
  for (uint32_t i = 1; i < list.size(); ++i) list[i] = i * 10;
  list[0] = 128;
  // A count of 128 is refused and no key list is made.
  EXPECT_FALSE(DbRefIsSet(DbSetGroupKeys(c, 1, list.data())));
  list[0] = 127;
  // With a count of 127 only ids up to 1270 are taken, so 1270 is in the list and 1280 is not.
  DbRef keys = DbSetGroupKeys(c, 1, list.data());
  ASSERT_TRUE(DbRefIsSet(keys));
  EXPECT_EQ(1, DbKeyListContains(keys, 1270));
  EXPECT_EQ(0, DbKeyListContains(keys, 1280));
  const uint8_t* k = DbGetGroupKeys(c, 1);
  ASSERT_NE(nullptr, k);
  // The stored list keeps the same layout: the count word first, then the ids.
  EXPECT_EQ(127u, bytes::Get32(k));
  EXPECT_EQ(10u, bytes::Get32(k + 4));
}

// This is a plain TEST with no database created. Each case pairs a type code with the size
// DbTypeSize reports, and -1 marks codes it rejects.
TEST(TypeSize, FixedStorageSizes) {
  OsGlobalLockGuard lock;
  struct Case {
    uint32_t type;
    int32_t size;
  };
  const Case cases[] = {{1, 4},  {2, 8},  {3, 4},  {4, 0},  {5, 4},         {6, 8},
                        {7, 0},  {8, 0},  {11, 28}, {0, -1}, {0xFFFF0001, -1}, {12, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.size, DbTypeSize(c.type)) << c.type;
}

TEST_F(ObjectStoreTest, StringsAndNamesAreBounded) {
  OsGlobalLockGuard lock;
  // A 4-byte count plus a 508-byte body makes exactly 512 bytes, one page of the file. A 509-byte
  // body makes 513 and cannot fit.
  std::vector<uint8_t> s508 = Counted(std::string(508, 'x'), false);
  std::vector<uint8_t> s509 = Counted(std::string(509, 'x'), false);
  DbRef r = DbStoreString(s508.data());
  ASSERT_TRUE(DbRefIsSet(r));
  EXPECT_EQ(0u, r.offset) << "a whole page";
  EXPECT_EQ(std::string(508, 'x'), Text(DbGetString(r)));
  EXPECT_FALSE(DbRefIsSet(DbStoreString(s509.data())));
  // A zero count and a null pointer are both refused as names.
  std::vector<uint8_t> empty = Counted("", false);
  EXPECT_FALSE(DbRefIsSet(DbAllocNamedRecord(empty.data(), 30)));
  EXPECT_FALSE(DbRefIsSet(DbAllocNamedRecord(nullptr, 30)));
}

TEST_F(ObjectStoreTest, ValueRecords) {
  OsGlobalLockGuard lock;
  DbRef none = DbCreateValue(kDbTypeInteger, 0, 4, 0, 0, nullptr);
  ASSERT_TRUE(DbRefIsSet(none));
  DbRef data;
  ASSERT_EQ(1, DbGetFieldRef(none, kDbValueData, &data));
  EXPECT_FALSE(DbRefIsSet(data)) << "no data record for data size 0";

  // With 513 given for both sizes, no value record is made.
  EXPECT_FALSE(DbRefIsSet(DbCreateValue(kDbTypeDisplayString, 513, 513, 4, 4, nullptr)));

  // A copy never runs past the data record.
  std::vector<uint8_t> big(100, 'X');
  // The value is offered 100 'X' bytes. The 8-byte record allocated right after it must still read
  // as zeros, because any copy past the data record would show up there as 0x58 bytes.
  DbRef v = DbCreateValue(kDbTypeOctetString, 4, 4, 4, 100, big.data());
  ASSERT_TRUE(DbRefIsSet(v));
  DbRef after = PfAlloc(DbHandle(), 8);
  const uint8_t* p = DbGetRecord(after, 8, kPfRead);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("0000000000000000", Hex(p, 8));

  DbRef oldData;
  ASSERT_EQ(1, DbGetFieldRef(v, kDbValueData, &oldData));
  // The allocation pointer is sampled before the update, to show that the update allocated a new
  // data record.
  DbRef before = PfGetAllocPointer(DbHandle());
  ASSERT_EQ(1, DbUpdateValue(v, 16, 10));
  DbRef newData;
  ASSERT_EQ(1, DbGetFieldRef(v, kDbValueData, &newData));
  EXPECT_NE(oldData, newData) << "the old data record is left behind";
  EXPECT_NE(before, PfGetAllocPointer(DbHandle()));
  uint32_t size = 0, length = 0;
  ASSERT_EQ(1, DbGetField32(v, kDbValueDataSize, &size));
  ASSERT_EQ(1, DbGetField32(v, kDbValueLength, &length));
  EXPECT_EQ(16u, size);
  EXPECT_EQ(10u, length);
  // A data size of 600 is refused with 0. A size of 0 then leaves the value with no data
  // reference.
  EXPECT_EQ(0, DbUpdateValue(v, 600, 10));
  ASSERT_EQ(1, DbUpdateValue(v, 0, 0));
  ASSERT_EQ(1, DbGetFieldRef(v, kDbValueData, &newData));
  EXPECT_FALSE(DbRefIsSet(newData));
}

TEST_F(ObjectStoreTest, OwnComponentModeReusesIdOne) {
  OsGlobalLockGuard lock;
  // The first component of a fresh database gets id 1.
  uint32_t first = IdOf(Component("Own", "en|US|iso8859-1"));
  ASSERT_EQ(1u, first);
  Component("Other", "en|US|iso8859-1");
  ASSERT_EQ(2u, DbGetHighestComponentId());
  // In this mode the new component takes id 1 and replaces slot 1's reference without raising the
  // highest id. The mode is switched off at once, so only this creation uses it.
  DbSetOwnComponentMode(true);
  DbRef again = Component("Own again", "en|US|iso8859-1");
  DbSetOwnComponentMode(false);
  EXPECT_EQ(1u, IdOf(again));
  EXPECT_EQ(2u, DbGetHighestComponentId());
  EXPECT_EQ(again, DbGetComponentRef(1));
}

TEST_F(ObjectStoreTest, PathsCountByRunsOfNames) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  // The names arrive as A, A, B, A. Adjacent equal names form one run, which gives three paths,
  // the first with two entries.
  for (const char* n : {"A", "A", "B", "A"}) {
    std::vector<uint8_t> name = Counted(n);
    ASSERT_TRUE(DbRefIsSet(DbCreatePath(c, name.data())));
  }
  EXPECT_EQ(3, DbCountDistinctPaths(c));
  EXPECT_EQ(2, DbCountPathEntries(DbFirstPath(c)));
  DbRef third = DbNextPathRef(DbNextPathRef(DbFirstPath(c)));
  EXPECT_EQ(1, DbCountPathEntries(third));
  // A component with no paths counts zero.
  uint32_t empty = IdOf(Component("D", "en|US|iso8859-1"));
  EXPECT_EQ(0, DbCountDistinctPaths(empty));
}

TEST_F(ObjectStoreTest, EnumerationsKeepEntriesInOrder) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  std::vector<uint8_t> name = Counted("Colours");
  DbRef e = DbCreateEnum(c, name.data());
  ASSERT_TRUE(DbRefIsSet(e));
  std::vector<uint8_t> bad = Counted("v");
  uint8_t four[4] = {1, 0, 0, 0};
  EXPECT_FALSE(DbRefIsSet(DbAddEnumEntry(e, bad.data(), four))) << "type 0 has no size";
  ASSERT_EQ(1, DbSetField32(e, kDbEnumType, kDbTypeInteger));
  // Entries with values 1, 2 and 3 are appended in that order, each value a 4-byte integer.
  for (uint8_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> n = Counted("v" + std::to_string(i));
    uint8_t value[4] = {i, 0, 0, 0};
    ASSERT_TRUE(DbRefIsSet(DbAddEnumEntry(e, n.data(), value)));
  }
  // The enumeration is found under exactly the name it was created with.
  EXPECT_EQ(e, DbFindEnum(c, name.data()));
  std::vector<uint8_t> other = Counted("colours");
  EXPECT_FALSE(DbRefIsSet(DbFindEnum(c, other.data()))) << "names compare exactly";

  ASSERT_TRUE(DbRefIsSet(Group(c, 1, "G")));
  DbRef a = Attr(c, 1, 1, "A");
  ASSERT_EQ(1, DbSetFieldRef(a, kDbAttrEnum, e));
  // Attribute 1 is linked to the enumeration, and the entry count is read through the attribute
  // record.
  const uint8_t* rec = DbFindAttribute(c, 1, 1);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(3, DbGetAttrEnumCount(rec));
  // The pointer is fetched again because the count call accessed the database. Under
  // SLDB_POISON_CACHE the old pointer would read freed memory.
  rec = DbFindAttribute(c, 1, 1);
  DbRef entry = DbFirstAttrEnumEntry(rec);
  std::vector<uint32_t> values;
  // The 10-step cap ends the loop if the entry chain cycles.
  for (int n = 0; DbRefIsSet(entry) && n < 10; ++n, entry = DbNextEnumEntry(entry)) {
    DbRef value;
    ASSERT_EQ(1, DbGetFieldRef(entry, kDbEntryValue, &value));
    // Each entry refers to a value record. Its data is read through that record and compared as a
    // little-endian word.
    const uint8_t* v = DbGetRecord(value, kDbValueSize, kPfRead);
    ASSERT_NE(nullptr, v);
    const uint8_t* d = DbGetValueData(v, kPfRead);
    ASSERT_NE(nullptr, d);
    values.push_back(bytes::Get32(d));
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), values);
}

TEST_F(ObjectStoreTest, ResolveReportsTheMissingLevel) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  ASSERT_TRUE(DbRefIsSet(Group(c, 2, "G2")));
  ASSERT_TRUE(DbRefIsSet(Group(c, 4, "G4")));
  ASSERT_TRUE(DbRefIsSet(Attr(c, 2, 1, "A1")));
  ASSERT_TRUE(DbRefIsSet(Attr(c, 2, 3, "A3")));
  struct Case {
    int mode, level;
    uint32_t comp, group, attr;
    uint32_t status;  // 0: found
    uint32_t foundId;
  };
  // Groups 2 and 4 exist, and group 2 holds attributes 1 and 3. In next mode, group 0 yields the
  // first group (2), after 2 comes 4, and after 4 nothing. The attribute after 1 is 3, and after 3
  // nothing. A missing group reports the group error before any attribute is looked at.
  const Case cases[] = {
      {kDbResolveExact, kDbLevelAttribute, c, 2, 1, 0, 1},
      {kDbResolveExact, kDbLevelAttribute, c, 2, 2, kDbErrAttributeNotFound, 0},
      {kDbResolveExact, kDbLevelAttribute, c, 3, 1, kDbErrGroupNotFound, 0},
      {kDbResolveExact, kDbLevelAttribute, 9, 2, 1, kDbErrComponentNotFound, 0},
      {kDbResolveExact, kDbLevelComponent, c, 0, 0, 0, c},
      {kDbResolveNext, kDbLevelGroup, c, 0, 0, 0, 2},
      {kDbResolveNext, kDbLevelGroup, c, 2, 0, 0, 4},
      {kDbResolveNext, kDbLevelGroup, c, 4, 0, kDbErrGroupNotFound, 0},
      {kDbResolveNext, kDbLevelAttribute, c, 2, 1, 0, 3},
      {kDbResolveNext, kDbLevelAttribute, c, 2, 3, kDbErrAttributeNotFound, 0},
      {kDbResolveNext, kDbLevelAttribute, c, 3, 0, kDbErrGroupNotFound, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.mode << "/" << k.level << " " << k.comp << "." << k.group
                                    << "." << k.attr);
    uint32_t status = 0;
    // The status names the level that was not found. A record comes back only with status 0, and
    // its id field is then checked.
    const uint8_t* rec = DbResolve(k.mode, k.level, k.comp, k.group, k.attr, &status);
    EXPECT_EQ(k.status, status);
    EXPECT_EQ(k.status == 0, rec != nullptr);
    if (rec != nullptr) {
      EXPECT_EQ(k.foundId, bytes::Get32(rec + kDbRecId));
    }
  }
}

TEST_F(ObjectStoreTest, NameCacheAnswersFirst) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  ASSERT_TRUE(DbRefIsSet(Group(c, 1, "G1")));
  ASSERT_TRUE(DbRefIsSet(Group(c, 5, "G5")));
  // With no name-cache hooks the engine scans the chain, and the group after 1 is 5.
  const uint8_t* g = DbNextGroup(c, 1);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(5u, bytes::Get32(g + kDbRecId)) << "scanned without a cache";
  // Only the first hook is set. It claims a hit with next id 1, an answer the chain would not give
  // after 1, so getting group 1 back shows the cache answered. The captureless lambda converts to
  // a plain function pointer, and the static table keeps its address valid.
  static const DbNameCacheHooks cache{
      [](uint32_t, uint32_t, uint32_t* next) {
        *next = 1;
        return 1;
      },
      nullptr, nullptr, nullptr};
  DbSetNameCacheHooks(&cache);
  g = DbNextGroup(c, 1);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(1u, bytes::Get32(g + kDbRecId)) << "the cache's answer";
}

TEST_F(ObjectStoreTest, AttributeListComparison) {
  OsGlobalLockGuard lock;
  uint32_t a = IdOf(Component("A", "en|US|iso8859-1"));
  uint32_t b = IdOf(Component("B", "en|US|iso8859-1"));
  // Each case sets up two attributes per group. The first is the same in both components; the
  // second varies.
  struct Case {
    const char* name;
    uint32_t accessA, typeA, accessB, typeB;
    int same;
  };
  const Case cases[] = {
      {"equal", 1, 5, 1, 5, 1},
      {"access differs", 1, 5, 2, 5, 0},
      {"unsupported matches any", 4, 5, 2, 5, 1},
      {"any matches unsupported", 3, 5, 4, 5, 1},
      {"storage bit ignored", 4 | kDbAccessStorageBit, 5, 2, 5, 1},
      {"storage bit on both", 2 | kDbAccessStorageBit, 5, 2, 5, 1},
      {"type differs", 1, 5, 1, 8, 0},
  };
  // Each case gets a new group id in both components, so no case sees attributes from an earlier
  // one.
  uint32_t g = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++g;
    ASSERT_TRUE(DbRefIsSet(Group(a, g, "G")));
    ASSERT_TRUE(DbRefIsSet(Group(b, g, "G")));
    ASSERT_TRUE(DbRefIsSet(Attr(a, g, 1, "x", 1, 5)));
    ASSERT_TRUE(DbRefIsSet(Attr(b, g, 1, "x", 1, 5)));
    ASSERT_TRUE(DbRefIsSet(Attr(a, g, 2, "y", k.accessA, k.typeA)));
    ASSERT_TRUE(DbRefIsSet(Attr(b, g, 2, "y", k.accessB, k.typeB)));
    // Per the case names: access 4 matches any access on either side, and the storage bit is left
    // out of the comparison. A different type or any other access difference gives 0.
    EXPECT_EQ(k.same, DbCompareAttributeLists(a, g, b, g));
  }
  // Component b's group gets no attributes while a's gets one, so the lists differ in length.
  ++g;
  ASSERT_TRUE(DbRefIsSet(Group(a, g, "G")));
  ASSERT_TRUE(DbRefIsSet(Group(b, g, "G")));
  ASSERT_TRUE(DbRefIsSet(Attr(a, g, 1, "x")));
  EXPECT_EQ(0, DbCompareAttributeLists(a, g, b, g)) << "another number of attributes";
}

TEST_F(ObjectStoreTest, GroupDefinitionComparison) {
  OsGlobalLockGuard lock;
  uint32_t a = IdOf(Component("A", "en|US|iso8859-1"));
  uint32_t b = IdOf(Component("B", "en|US|iso8859-1"));
  // A: group 1 of class X; group 2 of class Y.
  Group(a, 1, "G", "X|x|1");
  Attr(a, 1, 1, "x");
  Group(a, 2, "G", "Y|y|1");
  Attr(a, 2, 1, "x", 2);
  // B: the same X as group 1 and as group 7, a Z, and a Y of another
  // definition.
  DbRef same = Group(b, 1, "G", "X|x|1");
  Attr(b, 1, 1, "x");
  DbRef moved = Group(b, 7, "G", "X|x|1");
  Attr(b, 7, 1, "x");
  DbRef fresh = Group(b, 3, "G", "Z|z|1");
  DbRef clash = Group(b, 4, "G", "Y|y|1");
  Attr(b, 4, 1, "x", 1);
  // Each call checks one group of b against component a. The expected results are: 3 for the same
  // class, attributes and id; 2 for the same definition under another id; 1 for a class component
  // a lacks; 0 for a class a has with another attribute list (access 1 against 2).
  EXPECT_EQ(3, DbCompareGroupDefs(a, b, same));
  EXPECT_EQ(2, DbCompareGroupDefs(a, b, moved));
  EXPECT_EQ(1, DbCompareGroupDefs(a, b, fresh));
  EXPECT_EQ(0, DbCompareGroupDefs(a, b, clash));
}

TEST_F(ObjectStoreTest, UnlinkGroup) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  DbRef g1 = Group(c, 1, "G1");
  DbRef g2 = Group(c, 2, "G2");
  DbRef g3 = Group(c, 3, "G3");
  Attr(c, 2, 1, "a");
  // The attribute is found before the unlink, so its later absence comes from the unlink.
  ASSERT_TRUE(DbRefIsSet(DbFindAttributeRef(c, 2, 1)));
  // Return 0 means unlinked. The group's attributes stop being found by id, and unlinking the same
  // ref again returns 1.
  EXPECT_EQ(0u, DbUnlinkGroup(c, g2));
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), GroupIds(c));
  EXPECT_FALSE(DbRefIsSet(DbFindGroupRef(c, 2))) << "the ring forgot it";
  EXPECT_FALSE(DbRefIsSet(DbFindAttributeRef(c, 2, 1)));
  EXPECT_EQ(1u, DbUnlinkGroup(c, g2)) << "no longer on the chain";
  EXPECT_EQ(0u, DbUnlinkGroup(c, g1));
  EXPECT_EQ((std::vector<uint32_t>{3}), GroupIds(c));
  // Component id 0 gives 6. An unset ref, or a component id that does not exist, gives 5.
  EXPECT_EQ(6u, DbUnlinkGroup(0, g3));
  EXPECT_EQ(5u, DbUnlinkGroup(c, kDbRefNone));
  EXPECT_EQ(5u, DbUnlinkGroup(42, g3));
  // A group created after the unlinks goes where it belongs.
  ASSERT_TRUE(DbRefIsSet(Group(c, 2, "G2 again")));
  EXPECT_EQ((std::vector<uint32_t>{2, 3}), GroupIds(c));
}

TEST_F(ObjectStoreTest, DamagedChainsEndTheWalk) {
  OsGlobalLockGuard lock;
  uint32_t c = IdOf(Component("C", "en|US|iso8859-1"));
  DbRef g1 = Group(c, 1, "G1");
  Group(c, 2, "G2");
  DbRef g3 = Group(c, 3, "G3");
  Attr(c, 3, 1, "a");
  DbRef a2 = Attr(c, 3, 2, "b");
  ASSERT_EQ(1, DbSetFieldRef(g3, kDbGroupNext, g1));  // 1 -> 2 -> 3 -> 1
  // The last attribute now points back to the first, a second cycle for the attribute walks.
  ASSERT_EQ(1, DbSetFieldRef(a2, kDbAttrNext, DbFirstAttributeRef(c, 3)));
  // The damage is committed and the file reopened, so lookups read the damaged links from the file
  // and not from anything held before.
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  Reopen();
  // Ids that are not there come back as not found instead of looping, and the counts report -1.
  EXPECT_EQ(nullptr, DbFindGroup(c, 9));
  EXPECT_EQ(-1, DbCountGroups(c));
  // With the chain running from 3 back to 1, asking for the group after 3 returns nothing.
  EXPECT_EQ(nullptr, DbScanNextGroup(c, 3));
  EXPECT_EQ(nullptr, DbFindAttribute(c, 3, 9));
  EXPECT_EQ(-1, DbCountAttributes(c, 3));
  uint32_t free = 0;
  EXPECT_EQ(0, DbLowestFreeGroupId(c, &free)) << "a cycle has no gap to stop at";
  // The walk sees the loop within a few rounds of it, not after as many
  // steps as the file could hold.
  uint32_t visits = 0;
  // The callback returns true to keep walking; the walk itself returns false for the cycle.
  EXPECT_FALSE(DbWalkChain(DbFirstGroupRef(c), kDbGroupSize, kDbGroupNext, [&](DbRef) {
    ++visits;
    return true;
  }));
  EXPECT_LE(visits, 8u);
  // A link out of the file.
  ASSERT_EQ(1, DbSetFieldRef(g1, kDbGroupNext, DbRef{70000, 0}));
  EXPECT_EQ(nullptr, DbFindGroup(c, 2));
  // Offset 509 leaves 3 bytes in a 512-byte page, too few for a group record (64 bytes in the
  // golden test). The walk ends there just the same.
  ASSERT_EQ(1, DbSetFieldRef(g1, kDbGroupNext, DbRef{1, 509}));
  EXPECT_EQ(nullptr, DbFindGroup(c, 2));
}

// A component installed in English and French: every lookup by id goes
// through the variant of the current language, before and after a reopen.
class TwoLanguageTest : public ObjectStoreTest {
 protected:
  // These are the two variants' language texts. Later searches spell French in another case and
  // still match.
  static constexpr const char* kEn = "en|US|iso8859-1";
  static constexpr const char* kFr = "fr|FR|iso8859-1";

  // Loads one variant as a component of its own, as a MIF load does.
  uint32_t Load(const std::string& language, const std::string& tag) {
    // Every load builds the same shape, with the tag in each name. It makes a path with text, an
    // enumeration with one entry, and groups 1 to 3 with class and description. Each group gets
    // attributes 1 to 4, attribute 1 is linked to the enumeration, and only group 2 gets keys.
    uint32_t c = IdOf(Component("Comp " + tag, language));
    std::vector<uint8_t> p = Counted("Path " + tag);
    DbRef path = DbCreatePath(c, p.data());
    EXPECT_TRUE(DbRefIsSet(path));
    DbSetFieldRef(path, kDbPathText, Str("/opt/" + tag));
    std::vector<uint8_t> en = Counted("Enum " + tag);
    DbRef e = DbCreateEnum(c, en.data());
    DbSetField32(e, kDbEnumType, kDbTypeInteger);
    std::vector<uint8_t> entry = Counted("one " + tag);
    uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_TRUE(DbRefIsSet(DbAddEnumEntry(e, entry.data(), one)));
    for (uint32_t g = 1; g <= 3; ++g) {
      EXPECT_TRUE(DbRefIsSet(Group(c, g, "Group " + std::to_string(g) + " " + tag,
                                   "DMTF|Class" + std::to_string(g) + "|001")));
      DbSetFieldRef(DbFindGroupRef(c, g), kDbGroupDescription, Str("About " + tag));
      for (uint32_t a = 1; a <= 4; ++a) {
        DbRef at = Attr(c, g, a, "Attr " + std::to_string(g) + "." + std::to_string(a) + " " + tag);
        EXPECT_TRUE(DbRefIsSet(at));
        if (a == 1) DbSetFieldRef(at, kDbAttrEnum, e);
      }
      // The first word is the count, so {1, 2} is a list of one key, attribute id 2.
      uint32_t keys[] = {1, 2};
      if (g == 2) {
        EXPECT_TRUE(DbRefIsSet(DbSetGroupKeys(c, g, keys)));
      }
    }
    // Frees the duplicate index of this load, because the next load reuses the same group and
    // attribute ids.
    DbAttrIndexFree();
    return c;
  }

  void SetUp() override {
    OsGlobalLockGuard lock;
    ObjectStoreTest::SetUp();
    uint32_t en = Load(kEn, "en");
    uint32_t fr = Load(kFr, "fr");
    // Hang the French variant behind the English one under the English id.
    DbRef frVariant = DbGetComponentRef(fr);
    ASSERT_EQ(1, DbSetFieldRef(DbGetComponentRef(en), kDbCompNextVariant, frVariant));
    // The French record takes the English id. Its own slot is then emptied, while the highest id
    // given out stays 2.
    ASSERT_EQ(1, DbSetField32(frVariant, kDbRecId, en));
    ASSERT_EQ(1, DbClearSlot(fr));
    // Caches are cleared and the file reopened, so every lookup reads the relinked variant chain
    // back from the file.
    DbResetCaches();
    id_ = en;
    Reopen();
  }

  // Checks that every lookup route returns the records named with tag. The routes are component,
  // path, enumeration, group, class, description, keys, attribute by record, attribute by ref, and
  // resolve.
  void ExpectLanguage(const std::string& tag) {
    EXPECT_EQ("Comp " + tag, Text(DbGetName(DbFindComponent(id_))));
    EXPECT_EQ("Path " + tag, Text(DbGetName(DbGetRecord(DbFirstPath(id_), kDbPathSize, kPfRead))));
    std::vector<uint8_t> en = Counted("Enum " + tag);
    EXPECT_TRUE(DbRefIsSet(DbFindEnum(id_, en.data())));
    EXPECT_EQ(3, DbCountGroups(id_));
    for (uint32_t g = 1; g <= 3; ++g) {
      SCOPED_TRACE(g);
      EXPECT_EQ("Group " + std::to_string(g) + " " + tag, Text(DbGetName(DbFindGroup(id_, g))));
      EXPECT_EQ("DMTF|Class" + std::to_string(g) + "|001", Text(DbGetGroupClass(id_, g)));
      EXPECT_EQ("About " + tag, Text(DbGetGroupDescription(id_, g)));
      EXPECT_EQ(g == 2, DbGetGroupKeys(id_, g) != nullptr);
      for (uint32_t a = 1; a <= 4; ++a) {
        std::string want = "Attr " + std::to_string(g) + "." + std::to_string(a) + " " + tag;
        EXPECT_EQ(want, Text(DbGetAttributeName(DbFindAttribute(id_, g, a))));
        DbRef ref = DbFindAttributeRef(id_, g, a);
        // Each pointer is used before the next database access, as SLDB_POISON_CACHE requires.
        EXPECT_EQ(want, Text(DbGetAttributeName(DbGetRecord(ref, kDbAttrSize, kPfRead))));
        uint32_t status = 0;
        EXPECT_EQ(want, Text(DbGetAttributeName(DbResolve(0, 3, id_, g, a, &status))));
      }
      const uint8_t* first = DbFindAttribute(id_, g, 1);
      DbRef entry = DbFirstAttrEnumEntry(first);
      DbRef name;
      ASSERT_EQ(1, DbGetFieldRef(entry, kDbEntryName, &name));
      EXPECT_EQ("one " + tag, Text(DbGetString(name)));
    }
  }

  // This is the English component's id, under which both variants now hang.
  uint32_t id_ = 0;
};

TEST_F(TwoLanguageTest, EachLanguageSeesItsVariant) {
  OsGlobalLockGuard lock;
  // Both variants count as languages of this one id.
  EXPECT_EQ(2, DbCountLanguages(id_));
  EXPECT_EQ(2u, DbGetHighestComponentId()) << "the French load's id stays given out";
  EXPECT_EQ(nullptr, DbFindComponent(2)) << "its slot is empty";

  ExpectLanguage("en");  // no current language: the first variant
  TestLanguage::Install(kFr);
  ExpectLanguage("fr");
  EXPECT_EQ(0u, TestLanguage::fallback);
  TestLanguage::Install(kEn);
  ExpectLanguage("en");
  // The case differs, but the length and letters match, so the French variant answers.
  TestLanguage::Install("FR|fr|ISO8859-1");
  ExpectLanguage("fr");
  // There is no German variant, so the first variant answers and the fallback hook receives
  // kSlErrDefaultLanguageReturned.
  TestLanguage::Install("de|DE|iso8859-1");
  ExpectLanguage("en");
  EXPECT_EQ(kSlErrDefaultLanguageReturned, TestLanguage::fallback);
  TestLanguage::Install(kFr);
  // With matching off, the current language is ignored and the first variant answers.
  TestLanguage::matching = false;
  ExpectLanguage("en");
}

TEST_F(TwoLanguageTest, VariantsAreFoundAndUnlinked) {
  OsGlobalLockGuard lock;
  std::vector<uint8_t> wanted = Counted("FR|fr|iso8859-1");
  // The French language is stored in another case, with no language hooks installed. The search
  // still finds the French variant.
  DbRef langRef = DbStoreString(wanted.data());
  DbRef variant;
  ASSERT_EQ(1, DbFindLanguageVariant(id_, langRef, &variant));
  ASSERT_TRUE(DbRefIsSet(variant));
  EXPECT_EQ("Comp fr", Text(DbGetName(DbGetRecord(variant, kDbCompSize, kPfRead))));
  std::vector<uint8_t> de = Counted("de|DE|iso8859-1");
  DbRef none;
  // A search that finds nothing still returns 1, with the ref left unset.
  ASSERT_EQ(1, DbFindLanguageVariant(id_, DbStoreString(de.data()), &none));
  EXPECT_FALSE(DbRefIsSet(none));
  EXPECT_EQ(kEn, Text(DbGetString(DbGetFirstVariantLanguageRef(id_))));

  // The first variant, the one in the slot, cannot be unlinked while another variant hangs behind
  // it, so the count stays 2.
  EXPECT_EQ(kSlErrCantUninstallComponentLanguage, DbUnlinkComponent(DbGetComponentRef(id_)));
  EXPECT_EQ(2, DbCountLanguages(id_));
  EXPECT_EQ(5u, DbUnlinkComponent(kDbRefNone));
  // The French variant unlinks. Afterwards, with French current, the lookups fall back to English.
  EXPECT_EQ(0u, DbUnlinkComponent(variant));
  EXPECT_EQ(1, DbCountLanguages(id_));
  TestLanguage::Install(kFr);
  ExpectLanguage("en");
}

TEST_F(TwoLanguageTest, NextComponentSkipsEmptySlots) {
  OsGlobalLockGuard lock;
  std::vector<uint8_t> n = Counted("Third");
  // The walk from id_ must pass the emptied slot 2 to reach this component.
  DbRef third = DbCreateComponent(n.data());
  uint32_t found = 0;
  // Starting from 0 gives the first used slot, id_.
  const uint8_t* c = DbNextComponent(0, &found);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(id_, found);
  c = DbNextComponent(id_, &found);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(IdOf(third), found);
  // Nothing follows the last component, and nothing follows the largest possible id.
  EXPECT_EQ(nullptr, DbNextComponent(found, &found));
  EXPECT_EQ(nullptr, DbNextComponent(0xFFFFFFFF));
  // Once the third component is dropped, nothing follows id_.
  EXPECT_EQ(0u, DbDropComponent(IdOf(third)));
  EXPECT_EQ(nullptr, DbNextComponent(id_));
}

// The bytes of one record of each kind, exactly as stored.
TEST_F(ObjectStoreTest, GoldenBytesOfEachRecordKind) {
  OsGlobalLockGuard lock;
  std::vector<uint8_t> cn = Counted("C");
  // The first record lands at page 5, offset 0. Each later record follows the one before in
  // creation order, so each ref is the previous offset plus its size: the 84-byte component and
  // its 6-byte name put the path at 90.
  DbRef comp = DbCreateComponent(cn.data());
  ASSERT_EQ((DbRef{5, 0}), comp);
  std::vector<uint8_t> pn = Counted("P");
  DbRef path = DbCreatePath(1, pn.data());
  ASSERT_EQ((DbRef{5, 90}), path);
  ASSERT_EQ(1, DbSetField16(path, kDbPathHasText, 1));
  ASSERT_EQ(1, DbSetField16(path, kDbPathOs, 3));
  ASSERT_EQ(1, DbSetFieldRef(path, kDbPathText, Str("/x")));
  std::vector<uint8_t> en = Counted("E");
  DbRef e = DbCreateEnum(1, en.data());
  ASSERT_EQ(1, DbSetField32(e, kDbEnumType, kDbTypeInteger));
  std::vector<uint8_t> vn = Counted("V");
  uint8_t seven[4] = {7, 0, 0, 0};
  DbRef entry = DbAddEnumEntry(e, vn.data(), seven);
  std::vector<uint8_t> gn = Counted("G");
  DbRef group = DbCreateGroup(1, 2, gn.data());
  // The class text is 8 bytes plus a terminator, so its record holds a count of 9 and fills 13
  // bytes.
  ASSERT_EQ(1, DbSetFieldRef(group, kDbGroupClass, Str("DMTF|X|1")));
  // This is a count of 1 followed by key id 4, stored as the two words of the key list.
  uint32_t keys[] = {1, 4};
  DbRef keyList = DbSetGroupKeys(1, 2, keys);
  std::vector<uint8_t> an = Counted("A");
  DbRef attr = DbCreateAttribute(1, 2, 4, an.data());
  uint8_t nine[4] = {9, 0, 0, 0};
  // This integer value holds 9. Both the attribute and the table cell below refer to it.
  DbRef value = DbCreateValue(kDbTypeInteger, 4, 4, 4, 4, nine);
  ASSERT_EQ(1, DbSetField32(attr, kDbAttrAccess, 2 | kDbAccessStorageBit));
  ASSERT_EQ(1, DbSetField32(attr, kDbAttrType, kDbTypeInteger));
  ASSERT_EQ(1, DbSetFieldRef(attr, kDbAttrValue, value));
  std::vector<uint8_t> tn = Counted("T");
  DbRef table = DbCreateTable(1, 2, tn.data());
  ASSERT_TRUE(DbRefIsSet(table));
  DbRef cell = DbAddTableCell(table, 4, 1, value);
  ASSERT_TRUE(DbRefIsSet(cell));
  // Closing writes the records out, so the file's bytes can be read directly.
  ASSERT_EQ(0u, DbClose(1));

  std::vector<uint8_t> f = dbtest::FileBytes(db());
  // The file is seven pages of 512 bytes each.
  ASSERT_EQ(7u * 512, f.size());
  // Maps a ref to the byte at page * 512 + offset in the file image.
  auto at = [&](DbRef r, size_t n) { return Hex(f.data() + r.page * 512 + r.offset, n); };
  struct Golden {
    const char* kind;
    DbRef ref;
    size_t size;
    const char* hex;
  };
  // The refs inside the records follow from the sizes. The 30-byte path at 90 puts its name at 120
  // (0x78), and its 6-byte name puts the text at 126. The key column ends at 492, leaving 20
  // bytes, too few for the 26-byte cell, so the cell starts page 6 at offset 0. Directory slot 1
  // holds the component's ref, page 5 offset 0.
  const Golden golden[] = {
      {"directory slot 1", {1, 6}, 6, "050000000000"},
      {"component", comp, 84,
       "0200 050000005400 000000000000 01000000 000000000000 000000000000"
       " 050000005A00 050000008500 05000000AA01 05000000E900 000000000000"
       " 000000000000 00000000 000000000000 00000000 00000000"},
      {"component name", {5, 84}, 6, "020000004300"},
      {"path", path, 30,
       "0300 050000007800 000000000000 0100 0300 050000007E00 000000000000"},
      {"path text", {5, 126}, 7, "030000002F7800"},
      {"enumeration", e, 34,
       "0400 05000000A700 000000000000 05000000 01000000 05000000AD00 000000000000"},
      {"enumeration entry", entry, 18, "05000000BF00 05000000C500 000000000000"},
      {"entry value", {5, 197}, 32,
       "05000000 04000000 04000000 04000000 05000000E500 00000000000000000000"},
      {"entry value data", {5, 229}, 4, "07000000"},
      {"group", group, 64,
       "0500 050000002901 000000000000 02000000 050000002F01 050000003C01"
       " 000000000000 000000000000 050000004401 05000000AA01 000000000000 00000000"},
      {"group class", {5, 303}, 13, "09000000444D54467C587C3100"},
      {"key list", keyList, 8, "01000000 04000000"},
      {"attribute", attr, 60,
       "0100 050000008001 000000000000 04000000 02000080 05000000 000000000000"
       " 050000008601 000000000000 000000000000 000000000000 00000000"},
      {"attribute value", value, 32,
       "05000000 04000000 04000000 04000000 05000000A601 00000000000000000000"},
      {"table", table, 44,
       "0600 05000000D601 000000000000 02000000 01000000 01000000 05000000DC01"
       " 060000001A00 000000000000"},
      {"key column", {5, 476}, 16, "04000000 060000000000 000000000000"},
      {"cell", cell, 26, "04000000 01000000 050000008601 000000000000 000000000000"},
      {"row", {6, 26}, 16, "01000000 060000000000 000000000000"},
  };
  for (const Golden& g : golden) EXPECT_EQ(Unspace(g.hex), at(g.ref, g.size)) << g.kind;
  // The database header behind the common one.
  EXPECT_EQ("0100 0400 0000 01000000", Hex(f.data() + 92, 2) + " " + Hex(f.data() + 94, 2) + " " +
                                           Hex(f.data() + 96, 2) + " " + Hex(f.data() + 98, 4));
  // The closed file's little-endian words must sum to zero modulo 2^32, counted with reads that
  // share no code with the engine.
  EXPECT_EQ(0u, dbtest::RawFileSum(db()));
}

}  // namespace
