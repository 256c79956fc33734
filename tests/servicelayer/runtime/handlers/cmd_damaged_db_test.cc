// Databases damaged in a record with the whole-file checksum made good
// again (the balance word recomputed as a commit would): every list and
// get command over them answers DBERR_DATABASE_CORRUPT for the damaged
// record instead of serving it, the page is reported, and a walk of every
// command over every id ends in statuses, never a sanitizer report.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"

namespace {

using namespace handlertest;

// Component id that InstallText is expected to return for EnumMif in SetUp; the two enumeration
// cases address their attribute through it.
constexpr uint32_t kEnumComp = 3;
// Confirm-buffer size given to RunAsTask for every command in this file, both the damaged command
// of each case and the whole walk.
constexpr uint32_t kConfirm = 2048;

// Text of one component whose only attribute is typed by an enumeration, so the enumeration cases
// have an enumeration entry to damage.
std::string EnumMif() {
  return R"(Language = "en|US|iso8859-1"
Start Component
  Name = "Colours"
  Start Enumeration
    Name = "Colour"
    0 = "red"
    1 = "green"
  End Enumeration
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Colour"
      Id = 1
      Access = Read-Write
      Type = "Colour"
      Value = 1
    End Attribute
  End Group
End Component
)";
}

// Function-local static because recordDamage is handed over as a plain function pointer with no
// context; it is cleared in SetUp and again after each Damage so only the command's own reports
// are counted.
std::vector<uint32_t> &reportedPages() {
  static std::vector<uint32_t> pages;
  return pages;
}
// Only the page is kept; the text passed with it is ignored.
void recordDamage(uint32_t page, const char *) { reportedPages().push_back(page); }

// Two bytes, low byte first: 0x1234 gives {0x34, 0x12}.
std::vector<uint8_t> U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Encodes a reference through DbRefPut so a link field can be overwritten with it.
std::vector<uint8_t> Ref(DbRef r) {
  std::vector<uint8_t> b(kDbRefSize);
  DbRefPut(b.data(), r);
  return b;
}

// Bytes put over a record's field.
struct Patch {
  // The record patched; its byte position in the file is at.page * kPfPageSize + at.offset.
  DbRef at;
  // Offset inside the record, added to the record's position.
  uint32_t field = 0;
  // Written as they are; their length alone decides how many file bytes change.
  std::vector<uint8_t> bytes;
};

// Every test body takes OsGlobalLockGuard before touching the database, as SetUp does for its
// install.
class CmdDamagedDbTest : public HandlerTest {
 protected:
  // The reporter list is cleared before the reporter is hooked, so no page from an earlier test is
  // counted.
  void SetUp() override {
    HandlerTest::SetUp();
    OsGlobalLockGuard lock;
    ASSERT_EQ(kEnumComp, InstallText("colours.mif", EnumMif()));
    reportedPages().clear();
    DbSetDamageReporter(recordDamage);
  }
  // The reporter is unhooked before the base teardown, so nothing done after this test reaches
  // recordDamage.
  void TearDown() override {
    DbSetDamageReporter(nullptr);
    HandlerTest::TearDown();
  }

  // Closes the database, puts the patch into the file, recomputes the
  // balance word (the wrapping sum of every u32 word is 0) and opens it
  // again with every cache empty.
  void Damage(const Patch &p) {
    // The database is closed before its file is read and rewritten, and Damage does not run while
    // it is open.
    ASSERT_EQ(0u, DbClose(1));
    std::string file;
    {
      std::ifstream in(db(), std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto *b = reinterpret_cast<uint8_t *>(file.data());
    // Position of the patch: with page 2, offset 100 and field 8 it is 2 * kPfPageSize + 108.
    size_t at = size_t{p.at.page} * kPfPageSize + p.at.offset + p.field;
    // Refuses a patch that would run past the end of the file instead of writing beyond the
    // buffer.
    ASSERT_LE(at + p.bytes.size(), file.size());
    std::memcpy(b + at, p.bytes.data(), p.bytes.size());
    uint32_t sum = 0;
    // Wrapping sum of every whole 4-byte word, the balance word included; bytes past the last
    // multiple of 4 are left out.
    for (size_t i = 0; i + 4 <= file.size(); i += 4) sum += bytes::Get32(b + i);
    // The balance word B is part of the sum S, so replacing it with B - S moves the total by -S
    // and it becomes 0; if the patched file sums to 5, the balance word drops by 5.
    bytes::Put32(b + kDbHdrBalance, bytes::Get32(b + kDbHdrBalance) - sum);
    WriteAndOpen(file);
    // The whole-file check has to pass, so the corrupt status the case expects can only come from
    // the record checks.
    ASSERT_EQ(1, DbVerifyChecksum(DbHandle())) << "the damage keeps the checksum";
  }
  // Puts `file` in place of the closed database and opens it with every
  // cache empty.
  void WriteAndOpen(const std::string &file) {
    // The temporary stream writes the bytes and is closed at the end of this statement, before the
    // caches are reset and the file is opened.
    std::ofstream(db(), std::ios::binary | std::ios::trunc).write(file.data(), file.size());
    // Each cache is emptied before DbOpen, so records are read from the patched bytes rather than
    // from anything kept from the earlier file.
    PfCacheReset();
    DbResetCaches();
    DbAttrIndexFree();
    DbTableCacheClear();
    ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  }

  // Every list and get command of DMI 1.x over every component, group and
  // attribute id the undamaged file had; the statuses.
  std::vector<uint32_t> WalkAll() {
    // One status per completed command, in the order the commands run.
    std::vector<uint32_t> statuses;
    auto run = [&](Block b) {
      Completed done = RunAsTask(b, kConfirm, 0);
      EXPECT_EQ(1, done.count);
      // A command that does not complete exactly once fails the expectation above and adds no
      // status.
      if (done.count == 1) statuses.push_back(bytes::Get32(done.bytes.data() + 44));
    };
    // Component-level codes: component id at 64, 3 at 84.
    for (uint32_t code : {0x200u, 0x201u, 0x202u, 0x203u, 0x509u, 0x506u, 0x540u, 0x541u})
      for (uint32_t c : ids_.components) run(Block(code).Put(64, c).Put(84, 3));
    // Group-level codes also carry the group id at 68.
    for (const auto &[c, g] : ids_.groups) {
      for (uint32_t code : {0x204u, 0x205u, 0x206u, 0x207u, 0x507u, 0x542u, 0x543u, 0x209u,
                            0x544u, 0x305u})
        run(Block(code).Put(64, c).Put(68, g).Put(84, 3));
    }
    // Attribute-level codes also carry the attribute id at 72.
    for (const auto &a : ids_.attributes) {
      for (uint32_t code : {0x208u, 0x20Au, 0x20Bu, 0x508u, 0x545u})
        run(Block(code).Put(64, a[0]).Put(68, a[1]).Put(72, a[2]).Put(84, 3));
      // The get command 0x300 takes its attribute id at 80 and 1 at 36, a different layout from
      // the list codes.
      Block get(0x300);
      get.Put(36, 1).Put(64, a[0]).Put(68, a[1]).Put(80, a[2]);
      run(get);
    }
    return statuses;
  }

  // Ids of the undamaged file, so the walk also asks for records the damage may hide from the
  // next-record calls.
  struct Ids {
    std::vector<uint32_t> components;
    std::vector<std::pair<uint32_t, uint32_t>> groups;
    std::vector<std::array<uint32_t, 3>> attributes;
  };
  // The ids of the undamaged file.
  void TakeIds() {
    ids_ = Ids{};
    uint32_t c = 0;
    // DbNextComponent writes the next id into c and returns null once no component follows.
    while (DbNextComponent(c, &c) != nullptr) {
      ids_.components.push_back(c);
      for (const uint8_t *g = DbNextGroup(c, 0); g != nullptr;
           g = DbNextGroup(c, bytes::Get32(g + kDbRecId))) {
        uint32_t gid = bytes::Get32(g + kDbRecId);
        ids_.groups.emplace_back(c, gid);
        for (const uint8_t *a = DbNextAttribute(c, gid, 0); a != nullptr;
             a = DbNextAttribute(c, gid, bytes::Get32(a + kDbRecId)))
          ids_.attributes.push_back({c, gid, bytes::Get32(a + kDbRecId)});
      }
    }
  }
  Ids ids_;
};

// When DbGetFieldRef fails, a nonfatal failure is recorded and r is returned as it was left.
DbRef FieldRef(DbRef rec, uint32_t offset) {
  DbRef r;
  EXPECT_TRUE(DbGetFieldRef(rec, offset, &r));
  return r;
}

TEST_F(CmdDamagedDbTest, DamagedRecordsAnswerCorrupt) {
  OsGlobalLockGuard lock;
  struct Case {
    const char *name;
    // Called after TakeIds on the undamaged file, so every ref it looks up is still valid.
    std::function<Patch()> patch;  // taken on the undamaged file
    std::function<Block()> command;
    // When false, only the number of damage reports is checked, not which page is reported.
    bool reportsPatchedPage = true;
  };
  auto listGroups = [] { return Block(0x205).Put(64, kFix); };
  auto listScalars = [] { return Block(0x209).Put(64, kFix).Put(68, kScalars); };
  // Get of attribute 2 of the scalars group, with 1 at 36.
  auto getLabel = [] {
    Block b(0x300);
    b.Put(36, 1).Put(64, kFix).Put(68, kScalars).Put(80, 2);
    return b;
  };
  // The lookups run inside the patch lambdas, so each case takes its refs from the file freshly
  // restored.
  auto group = [](uint32_t id) { return DbFindGroupRef(kFix, id); };
  auto attr = [](uint32_t id) { return DbFindAttributeRef(kFix, kScalars, id); };
  const std::vector<Case> cases = {
      {"a group id out of order",
       [&] { return Patch{group(kScalars), kDbRecId, Int(2785017858u)}; }, listGroups},
      {"a group record of another kind",
       [&] { return Patch{group(kScalars), kDbRecKind, U16(50437)}; }, listGroups},
      {"a group without a name",
       [&] { return Patch{group(kScalars), kDbRecName, Ref(kDbRefNone)}; }, listGroups},
      {"a group name longer than a record",
       [&] { return Patch{FieldRef(group(kScalars), kDbRecName), 0, Int(0x1000)}; }, listGroups},
      {"a group name past the end of its page",
       [&] {
         // The name's length is set to the bytes from the name record's start to the page end, so
         // the text cannot fit inside the page once anything comes before it.
         DbRef name = FieldRef(group(kScalars), kDbRecName);
         return Patch{name, 0, Int(kPfPageSize - name.offset)};
       },
       listGroups},
      {"a group link out of the file",
       [&] { return Patch{group(kScalars), kDbGroupNext, Ref(DbRef{0xFFFF, 0})}; }, listGroups},
      {"a group chain that loops",
       [&] { return Patch{group(kStamps), kDbGroupNext, Ref(group(kScalars))}; }, listGroups},
      {"an attribute type out of range",
       [&] { return Patch{attr(2), kDbAttrType, Int(50437)}; }, listScalars},
      {"an attribute access out of range",
       [&] { return Patch{attr(2), kDbAttrAccess, Int(77)}; }, listScalars},
      {"an attribute id out of order", [&] { return Patch{attr(2), kDbRecId, Int(9)}; },
       getLabel},
      {"an attribute record of another kind",
       [&] { return Patch{attr(2), kDbRecKind, U16(kDbKindGroup)}; }, getLabel},
      {"a value larger than a data record",
       [&] { return Patch{FieldRef(attr(2), kDbAttrValue), kDbValueDataSize, Int(600)}; },
       getLabel, false},
      {"a directory entry leading to a group",
       [&] { return Patch{DbDirSlot(kFix), 0, Ref(group(kScalars))}; },
       [] { return Block(0x201); }},
      {"a directory entry leading to another component",
       [&] { return Patch{DbDirSlot(kFix), 0, Ref(DbGetComponentRef(kSl))}; },
       [] { return Block(0x201); }},
      {"an enumeration entry without a name",
       [&] {
         // The first enumeration entry of attribute 1 in group 1 of the enumeration component.
         const uint8_t *a = DbFindAttribute(kEnumComp, 1, 1);
         return Patch{DbFirstAttrEnumEntry(a), kDbEntryName, Ref(kDbRefNone)};
       },
       [] { return Block(0x208).Put(64, kEnumComp).Put(68, 1).Put(72, 1); }},
      {"an enumeration entry without a value",
       [&] {
         const uint8_t *a = DbFindAttribute(kEnumComp, 1, 1);
         return Patch{DbFirstAttrEnumEntry(a), kDbEntryValue, Ref(kDbRefNone)};
       },
       [] { return Block(0x544).Put(64, kEnumComp).Put(68, 1).Put(72, 1); }},
  };
  // One copy of the undamaged file is taken before any case; every case ends by restoring it.
  std::string pristine;
  {
    ASSERT_EQ(0u, DbClose(1));
    std::ifstream in(db(), std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
  }
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    // Ids are taken again on each restored file, before the patch is made.
    TakeIds();
    Patch p = t.patch();
    // The patch target has to be found, or the case would patch an unset reference.
    ASSERT_TRUE(DbRefIsSet(p.at));
    ASSERT_NO_FATAL_FAILURE(Damage(p));
    // Cleared after Damage, so only pages reported by the command below count.
    reportedPages().clear();
    Completed done = RunAsTask(t.command(), kConfirm, 0);
    ASSERT_EQ(1, done.count);
    EXPECT_EQ(DBERR_DATABASE_CORRUPT, bytes::Get32(done.bytes.data() + 44));
    // One report for the single command over the damaged file.
    EXPECT_EQ(reportedPages().size(), 1u) << "the damage is reported, a page once a file";
    if (t.reportsPatchedPage && !reportedPages().empty()) {
      EXPECT_EQ(p.at.page, reportedPages().front());
    }
    std::vector<uint32_t> statuses = WalkAll();
    // At least one command of the walk has to meet the damage; a walk of bare statuses also shows
    // that no command stopped without completing.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), DBERR_DATABASE_CORRUPT), statuses.end());
    // Back to the undamaged file for the next case.
    ASSERT_EQ(0u, DbClose(0));
    ASSERT_NO_FATAL_FAILURE(WriteAndOpen(pristine));
  }
}

// The undamaged file: the same walk meets no damage.
TEST_F(CmdDamagedDbTest, SoundFileMeetsNoDamage) {
  OsGlobalLockGuard lock;
  TakeIds();
  uint32_t before = DbDamageCount();
  std::vector<uint32_t> statuses = WalkAll();
  // A walk with no commands would pass the checks below without testing anything.
  EXPECT_FALSE(statuses.empty());
  // The damage counter must not move during a walk of the sound file.
  EXPECT_EQ(before, DbDamageCount());
  EXPECT_TRUE(reportedPages().empty());
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), DBERR_DATABASE_CORRUPT), statuses.end());
}

}  // namespace
