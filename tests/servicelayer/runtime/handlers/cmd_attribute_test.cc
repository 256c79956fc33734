// Attribute gets and sets through handler 0: the status rules of a single
// request, what is stored, and the requests of one block carried out in
// turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/handlers/cmd_find.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"

namespace {

using namespace handlertest;

// Builds request blocks with the handlertest Block helper and runs them through handler 0 with Cmd
// and RunSteps, then reads the status, count and confirm bytes back from the Cmd.
class CmdAttributeTest : public HandlerTest {
 protected:
  // One get (0x300) of (group, attribute) with optional keys.
  static Block Get(uint32_t group, uint32_t attribute, const std::vector<Key> &keys = {}) {
    // kFix goes at 64 and a request count of 1 at 36. The single 16-byte request starts at 68 with
    // group, key count, offset of the key list (0 when there are no keys) and attribute.
    Block b(0x300);
    b.Put(64, kFix).Put(36, 1);
    uint32_t list = keys.empty() ? 0 : b.AddKeys(keys);
    b.Put(68, group).Put(72, static_cast<uint32_t>(keys.size())).Put(76, list).Put(80, attribute);
    return b;
  }
  // The same layout as Get, plus a fifth word at 84: the offset of the value added to the block.
  // code chooses the kind of set; the cases below use 0x301 for a plain set and 0x302 and 0x303
  // for reserve and release sets.
  static Block Set(uint32_t code, uint32_t group, uint32_t attribute,
                   const std::vector<uint8_t> &value, const std::vector<Key> &keys = {}) {
    Block b(code);
    b.Put(64, kFix).Put(36, 1);
    uint32_t list = keys.empty() ? 0 : b.AddKeys(keys);
    uint32_t v = b.Add(value);
    b.Put(68, group).Put(72, static_cast<uint32_t>(keys.size())).Put(76, list).Put(80, attribute);
    b.Put(84, v);
    return b;
  }
  // The value a get answers, as bytes of the confirm (empty on failure).
  std::vector<uint8_t> Read(uint32_t group, uint32_t attribute, const std::vector<Key> &keys = {}) {
    // 1024 bytes of confirm room fit the largest value these tests store, a 508-byte string.
    Cmd c(Get(group, attribute, keys), 1024);
    RunSteps(c);
    if (c.status() != 0 || c.count() != 1) return {};
    uint32_t at = c.C(12);
    uint32_t type = c.C(8);
    // The confirm holds the value's type at 8 and its offset at 12. A string is a 4-byte length
    // and then its bytes, a date is 28 bytes, and any other type is 4. For example, Str("two")
    // reads 4 + 3 = 7 bytes.
    uint32_t size = type == kString ? 4 + c.C(at) : type == kDate ? 28 : 4;
    return std::vector<uint8_t>(c.Confirm() + at, c.Confirm() + at + size);
  }
};

// Key 1 of the stamps table is a date. The first key matches the row whose attribute 2 is "two",
// and the second matches no row.
const std::vector<Key> kStampTwo = {{1, kDate, Date("20000101000000.000000+000")}};
const std::vector<Key> kStampNone = {{1, kDate, Date("20050101000000.000000+000")}};

// Each case must complete with its own status. A success answers exactly one value and a failure
// answers none. A keyed table read without keys answers row 1, whose attribute 2 is "one".
TEST_F(CmdAttributeTest, GetStatuses) {
  OsGlobalLockGuard lock;
  struct Case {
    const char *name;
    uint32_t group, attribute;
    std::vector<Key> keys;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"read-only value", kScalars, 1, {}, 0},
      {"write-only", kScalars, 3, {}, DBERR_ILLEGAL_TO_GET},
      {"unsupported", kScalars, 4, {}, DBERR_ATTRIBUTE_NOT_SUPPORTED},
      {"value names a path", kScalars, 6, {}, DBERR_DIRECT_INTERFACE_NOT_REGISTERED},
      {"stored without data", kScalars, 7, {}, DBERR_VALUE_UNKNOWN},
      {"missing attribute", kScalars, 99, {}, DBERR_ATTRIBUTE_NOT_FOUND},
      {"missing group", 77, 1, {}, DBERR_GROUP_NOT_FOUND},
      {"keyed row", kStamps, 2, kStampTwo, 0},
      {"missing keyed row", kStamps, 2, kStampNone, DBERR_ROW_NOT_FOUND},
      {"keys of another type", kStamps, 2, {{1, kInt, Int(2)}}, DBERR_ILLEGAL_KEYS},
      {"table without keys reads row 1", kStamps, 2, {}, 0},
  };
  for (const Case &t : cases) {
    Cmd c(Get(t.group, t.attribute, t.keys), 512);
    EXPECT_EQ(kTmComplete, RunSteps(c)) << t.name;
    EXPECT_EQ(t.status, c.status()) << t.name;
    EXPECT_EQ(t.status == 0 ? 1u : 0u, c.count()) << t.name;
  }
  EXPECT_EQ(Str("two"), Read(kStamps, 2, kStampTwo));
  EXPECT_EQ(Str("one"), Read(kStamps, 2));
  EXPECT_EQ(Int(5), Read(kScalars, 1));
}

// Each set is checked by status and count. Where after is non-empty, the attribute is then read
// back, so a refused set must leave the earlier value. The cases run in order and build on each
// other: "string over the maximum" expects the 16 m's that the case before it stored, and "bad
// date" expects the good date.
TEST_F(CmdAttributeTest, SetStatusesAndWhatIsStored) {
  OsGlobalLockGuard lock;
  // The case names put the limit of attribute 8 at 508 bytes of string; 509 is one over.
  const std::string big509(509, 'b');
  const std::string big508(508, 'b');
  struct Case {
    const char *name;
    uint32_t code, group, attribute;
    std::vector<uint8_t> value;
    std::vector<Key> keys;
    bool readOnlyAllowed;
    uint32_t status;
    std::vector<uint8_t> after;  // the value a get answers then (empty: not read)
  };
  const std::vector<Case> cases = {
      {"read-only", 0x301, kScalars, 1, Int(9), {}, false, DBERR_ILLEGAL_TO_SET, Int(5)},
      {"read-only with SET_READ_ONLY", 0x301, kScalars, 1, Int(9), {}, true, 0, Int(9)},
      {"read-write string", 0x301, kScalars, 2, Str("xyz"), {}, false, 0, Str("xyz")},
      {"string of the maximum",
       0x301,
       kScalars,
       2,
       Str(std::string(16, 'm')),
       {},
       false,
       0,
       Str(std::string(16, 'm'))},
      {"string over the maximum",
       0x301,
       kScalars,
       2,
       Str(std::string(17, 'm')),
       {},
       false,
       DBERR_VALUE_EXCEEDS_MAXSIZE,
       Str(std::string(16, 'm'))},
      {"508 bytes", 0x301, kScalars, 8, Str(big508), {}, false, 0, Str(big508)},
      {"over 508 bytes",
       0x301,
       kScalars,
       8,
       Str(big509),
       {},
       false,
       DBERR_VALUE_EXCEEDS_MAXSIZE,
       {}},
      {"unsupported", 0x301, kScalars, 4, Int(1), {}, false, DBERR_ATTRIBUTE_NOT_SUPPORTED, {}},
      {"value names a path",
       0x301,
       kScalars,
       6,
       Int(1),
       {},
       false,
       DBERR_DIRECT_INTERFACE_NOT_REGISTERED,
       {}},
      {"good date",
       0x301,
       kScalars,
       5,
       Date("20200229235959.000000-060"),
       {},
       false,
       0,
       Date("20200229235959.000000-060")},
      {"bad date",
       0x301,
       kScalars,
       5,
       Date("19991302030405.000000+060"),
       {},
       false,
       DBERR_ILLEGAL_TO_SET,
       Date("20200229235959.000000-060")},
      {"reserve-set of a database value",
       0x302,
       kScalars,
       2,
       Str("q"),
       {},
       false,
       DBERR_DIRECT_INTERFACE_NOT_REGISTERED,
       Str(std::string(16, 'm'))},
      {"release-set of a database value",
       0x303,
       kScalars,
       2,
       Str("q"),
       {},
       false,
       DBERR_DIRECT_INTERFACE_NOT_REGISTERED,
       {}},
      {"stored without data is stored anew",
       0x301,
       kScalars,
       7,
       Str("now"),
       {},
       false,
       0,
       Str("now")},
      {"stored without data over the maximum",
       0x301,
       kScalars,
       7,
       Str("123456789"),
       {},
       false,
       DBERR_VALUE_EXCEEDS_MAXSIZE,
       {}},
      {"keyed cell", 0x301, kStamps, 3, Int(22), kStampTwo, false, 0, Int(22)},
      {"missing keyed row", 0x301, kStamps, 3, Int(22), kStampNone, false, DBERR_ROW_NOT_FOUND, {}},
  };
  for (const Case &t : cases) {
    // SET_READ_ONLY is granted only for the case that asks for it. It is withdrawn before the
    // read-back so no later case runs with it.
    CmdSetAllowReadOnlySet(t.readOnlyAllowed);
    Cmd c(Set(t.code, t.group, t.attribute, t.value, t.keys), 0);
    EXPECT_EQ(kTmComplete, RunSteps(c)) << t.name;
    EXPECT_EQ(t.status, c.status()) << t.name;
    EXPECT_EQ(t.status == 0 ? 1u : 0u, c.count()) << t.name;
    CmdSetAllowReadOnlySet(false);
    if (!t.after.empty()) {
      EXPECT_EQ(t.after, Read(t.group, t.attribute, t.keys)) << t.name;
    }
  }
}

// Write-only forbids reading, not writing: the value is stored and the
// block goes on with its next request.
TEST_F(CmdAttributeTest, WriteOnlySetStoresAndGoesOn) {
  OsGlobalLockGuard lock;
  // Two set requests follow one another in the block. The first writes Int(42) to write-only
  // attribute 3 and the second writes "next" to attribute 2, starting at 88.
  Block b(0x301, 1, 112);
  b.Put(64, kFix).Put(36, 2);
  uint32_t v1 = b.Add(Int(42));
  uint32_t v2 = b.Add(Str("next"));
  // Requests of 20 bytes from +68: group, key count, key offset, attribute,
  // value.
  b.Put(68, kScalars).Put(72, 0).Put(76, 0).Put(80, 3).Put(84, v1);
  b.Put(88, kScalars).Put(92, 0).Put(96, 0).Put(100, 2).Put(104, v2);
  Cmd c(b, 0);
  EXPECT_EQ(kTmComplete, RunSteps(c));
  EXPECT_EQ(0u, c.status());
  EXPECT_EQ(2u, c.count());
  EXPECT_EQ(Str("next"), Read(kScalars, 2));
  // The stored value is there for the service layer's own read.
  uint32_t row = 0;
  DbRef ref;
  // Looks up the stored record of attribute 3 of kScalars without keys. The data of its value
  // record begins with the 32-bit 42 set above.
  ASSERT_TRUE(
      CmdFindValue(nullptr, kFix, kScalars, 3, nullptr, 0, CmdRowMode::kByKeys, false, &row, &ref));
  const uint8_t *rec = DbGetRecord(ref, kDbValueSize, kPfRead);
  ASSERT_NE(nullptr, rec);
  const uint8_t *d = DbGetValueData(rec, kPfRead);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(42u, bytes::Get32(d));
}

TEST_F(CmdAttributeTest, TwoGetsWithRoomForTheFirstOnly) {
  OsGlobalLockGuard lock;
  Block b(0x300, 1, 112);
  b.Put(64, kFix).Put(36, 2);
  // Two 16-byte get requests, at 68 and at 84.
  b.Put(68, kScalars).Put(72, 0).Put(76, 0).Put(80, 8);  // Big: ""
  b.Put(84, kScalars).Put(88, 0).Put(92, 0).Put(96, 2);  // Label
  // Attribute 8 is first filled with 480 z's. With 512 bytes of confirm room the first get fits
  // but the second does not, so one value is answered and the status reports more data.
  Cmd set(Set(0x301, kScalars, 8, Str(std::string(480, 'z'))), 0);
  RunSteps(set);
  ASSERT_EQ(0u, set.status());
  Cmd c(b, 512);
  EXPECT_EQ(kTmComplete, RunSteps(c));
  EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, c.status());
  EXPECT_EQ(1u, c.count());
}

// CmdRunInternal returns the status itself instead of putting it in a confirm. An external get of
// attribute 7 gives DBERR_VALUE_UNKNOWN, and an external set stores it anew.
TEST_F(CmdAttributeTest, InternalRequestsFollowTheirOwnRules) {
  OsGlobalLockGuard lock;
  // A stored value without data: 269 for get and set alike.
  {
    Cmd c(Get(kScalars, 7), 512);
    EXPECT_EQ(DBERR_ATTRIBUTE_NOT_SUPPORTED, CmdRunInternal(c.view));
  }
  {
    Cmd c(Set(0x301, kScalars, 7, Str("x")), 0);
    EXPECT_EQ(DBERR_ATTRIBUTE_NOT_SUPPORTED, CmdRunInternal(c.view));
  }
  // A string must be in the component's encoding.
  {
    Block b = Set(0x301, kScalars, 2, Str("ok"));
    // Offset 20 points at a language string added to the block. The same string set is refused
    // with 0x6101 under "en|US|unicode" and accepted under "en|US|".
    b.Put(20, b.Add(Str("en|US|unicode")));
    Cmd c(b, 0);
    EXPECT_EQ(0x6101u, CmdRunInternal(c.view));
  }
  {
    Block b = Set(0x301, kScalars, 2, Str("ok"));
    b.Put(20, b.Add(Str("en|US|")));
    Cmd c(b, 0);
    EXPECT_EQ(0u, CmdRunInternal(c.view));
    EXPECT_EQ(1u, c.count());
  }
  // Only the accepted set changed attribute 2.
  EXPECT_EQ(Str("ok"), Read(kScalars, 2));
}

// An instrumentation a plain account registered serves an attribute; a get
// the service layer's own process marks internal still answers what the
// database holds, and never reaches the instrumentation.
TEST_F(CmdAttributeTest, MarkedInternalGetReadsTheDatabaseNotTheInstrumentation) {
  // The value the database holds for attribute 1 is read first. A plain account then registers an
  // instrumentation for it: kScalars and attribute 1 go at 80 and 84 of the 0x400 request.
  std::vector<uint8_t> stored;
  {
    OsGlobalLockGuard lock;
    stored = Read(kScalars, 1);
  }
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(TmSetHandler(kTmHandlerCiRegister, &CiRegisterHandler));
  constexpr uint32_t kPlainUid = 65534;
  Block reg(0x400);
  reg.Put(64, kFix).Put(68, 0x21).Put(72, 0x22).Put(76, 1).Put(80, kScalars).Put(84, 1);
  (void)RunAsTask(reg, 512, kPlainUid, false, 1000, false, kTmHandlerCiRegister);
  {
    OsGlobalLockGuard lock;
    ASSERT_EQ(1u, CiCount());
  }
  struct Case {
    const char *what;
    bool mark;
  } cases[] = {{"marked internal", true}, {"plain get", false}};
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    // A get run as root from the service layer's own process, with 512 bytes of room. Only mark
    // differs between the two cases.
    Completed done = RunAsTask(Get(kScalars, 1), 512, 0, true, 1000, t.mark);
    bool fromDatabase = false;
    // The completed message holds the count 1 at 40 and the status 0 at 44. The confirm follows
    // the message at done.length and holds the value's offset at 12. The value must lie inside the
    // returned bytes before it is compared.
    if (done.count == 1 && bytes::Get32(done.bytes.data() + 44) == 0 &&
        bytes::Get32(done.bytes.data() + 40) == 1) {
      const uint8_t *confirm = done.bytes.data() + done.length;
      const uint32_t at = bytes::Get32(confirm + 12);
      fromDatabase = at + stored.size() <= done.bytes.size() - done.length &&
                     std::equal(stored.begin(), stored.end(), confirm + at);
    }
    // The marked get must answer the stored value. The plain get is expected not to.
    EXPECT_EQ(t.mark, fromDatabase);
    OsGlobalLockGuard lock;
    TmReset();
  }
  TmSetHandler(kTmHandlerCiRegister, nullptr);
}

// Component 1 group 3 holds the per-command security library: only an
// administrator sets it, even with SET_READ_ONLY; the service layer's own
// commands are not affected.
TEST_F(CmdAttributeTest, SecurityGroupNeedsAnAdministrator) {
  OsGlobalLockGuard lock;
  constexpr uint32_t kUnprivileged = 54321;
  CmdSetAllowReadOnlySet(true);
  // Builds a set of the given attribute in group 3 of component kSl, with the value at 84.
  auto set = [](uint32_t attribute, const std::vector<uint8_t> &v) {
    Block b(0x301);
    b.Put(64, kSl).Put(36, 1);
    uint32_t at = b.Add(v);
    b.Put(68, 3).Put(72, 0).Put(76, 0).Put(80, attribute).Put(84, at);
    return b;
  };
  struct Case {
    const char *name;
    uint32_t attribute;
    std::vector<uint8_t> value;
    uint32_t uid;
    bool own;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"unprivileged, read-only attribute", 1, Str("evil.so"), kUnprivileged, false,
       SLERR_INSUFFICIENT_PRIVILEGES},
      {"unprivileged, writable attribute", 2, Int(1), kUnprivileged, false,
       SLERR_INSUFFICIENT_PRIVILEGES},
      {"root", 2, Int(2), 0, false, 0},
      {"the service layer itself", 1, Str("none"), kUnprivileged, true, 0},
  };
  for (const Case &t : cases) {
    // own marks the caller as the service layer's own process, which passes even with an
    // unprivileged uid.
    Completed done = RunAsTask(set(t.attribute, t.value), 0, t.uid, t.own);
    ASSERT_EQ(1, done.count) << t.name;
    // The set's status is at 44 of the completed message.
    EXPECT_EQ(t.status, bytes::Get32(done.bytes.data() + 44)) << t.name;
  }
  // Internal sets (no caller) are the service layer's own.
  Cmd c(set(2, Int(3)), 0);
  // A set with no caller at all is the service layer's own and passes too.
  EXPECT_EQ(0u, CmdRunInternal(c.view));
}

// Every group of component 1 is the service layer's own configuration:
// a plain account sets none of them (523), root does.
TEST_F(CmdAttributeTest, ComponentOneIsSetByAdministratorsOnly) {
  // The same privilege check on group kIdGroup of kSl. With SET_READ_ONLY on, only the caller's
  // uid decides: the plain account gets SLERR_INSUFFICIENT_PRIVILEGES and root succeeds.
  OsGlobalLockGuard lock;
  constexpr uint32_t kUnprivileged = 54321;
  CmdSetAllowReadOnlySet(true);
  Block b(0x301);
  b.Put(64, kSl).Put(36, 1);
  uint32_t at = b.Add(Str("Other"));
  b.Put(68, kIdGroup).Put(72, 0).Put(76, 0).Put(80, 1).Put(84, at);
  struct Case {
    const char *who;
    uint32_t uid;
    uint32_t status;
  } const cases[] = {
      {"a plain account", kUnprivileged, SLERR_INSUFFICIENT_PRIVILEGES},
      {"root", 0, 0},
  };
  for (const Case &c : cases) {
    Completed done = RunAsTask(b, 0, c.uid);
    ASSERT_EQ(1, done.count) << c.who;
    EXPECT_EQ(c.status, bytes::Get32(done.bytes.data() + 44)) << c.who;
  }
}

}  // namespace
