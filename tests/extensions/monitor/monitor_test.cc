// The monitor over the scripted local API: the logging rows it reads, the
// decisions they give, the identity and names an entry carries, and the
// security indication it delivers (decoded by an independent reader).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/monitor/audit_monitor.h"
#include "extensions/monitor/characteristics_cache.h"
#include "extensions/monitor/local_api.h"
#include "extensions/monitor/security_indication.h"
#include "platform/os/eventlog.h"
#include "tests/support/indication_decoder.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

using ormsby::CAuditMonitor;
using ormsby::CCharacteristicsCache;
using ormsby::CLogRecord;
using ormsby::TextOf;

// Group id of the logging group; the cycled-load test looks for the text "group 5 of component 1",
// so a change here must also change that check.
constexpr uint32_t kLoggingGroup = 5;
// Id of the event-generation group; Load reports it through eventGroupId, and a delivered
// indication carries it as the group id of its first row.
constexpr uint32_t kEventGroup = 7;
// Status given to records of a refused command; IndicationRowsDecode expects it back as the last
// number of the identity row.
constexpr uint32_t kRefused = 523;

// One row of the logging table, in the order of its key attributes 1 to 4: command index, status
// mask, action, class pattern.
struct Row {
  uint32_t index, mask, action;
  std::string pattern;
};

// A string record over a literal (its size counts the terminator).
DmiString S(const char* text) {
  // The size is strlen plus one, so "dce" gives 4. The const_cast is only there because DmiString
  // holds a char*, so the record must never be written through.
  return DmiString{static_cast<uint32_t>(std::strlen(text) + 1), const_cast<char*>(text)};
}

// Int leaves the text empty, and Text leaves the number 0.
slapi::Value Int(int64_t v) { return slapi::Value{kDmiTypeInteger, v, {}}; }
slapi::Value Text(const std::string& t) { return slapi::Value{kDmiTypeDisplayString, 0, t}; }

// Builds a group of the logging class keyed on attributes 1 to 4, with defaults of three integer
// zeros and an empty pattern. Each Row becomes one row whose values are set on attributes 1 to 4
// in Row's field order.
slapi::Group LoggingGroup(uint32_t id, const std::vector<Row>& rows) {
  slapi::Group g;
  g.id = id;
  g.name = "Logging";
  g.className = ormsby::kLoggingClass;
  g.keys = {1, 2, 3, 4};
  for (uint32_t a = 1; a <= 4; ++a) {
    slapi::Attribute attr;
    attr.id = a;
    attr.value = a == 4 ? Text("") : Int(0);
    g.attributes.push_back(attr);
  }
  for (const Row& r : rows) {
    g.rows.push_back({{1, Int(r.index)}, {2, Int(r.mask)}, {3, Int(r.action)}, {4, Text(r.pattern)}});
  }
  return g;
}

// Resets the scripted API before installing component 1, so each test sees only the groups it
// passes here and call counts start from zero.
void Script(const std::vector<slapi::Group>& groups) {
  slapi::Reset();
  slapi::Component c;
  c.id = 1;
  c.name = "Service Layer";
  c.groups = groups;
  slapi::AddComponent(c);
}

// Has only an id and the event-generation class; it gives Load the event group that indications
// name.
slapi::Group EventGroup() {
  slapi::Group g;
  g.id = kEventGroup;
  g.className = ormsby::kEventGenerationClass;
  return g;
}

// What the call-backs saw and answered.
struct Calls {
  // A copy of each delivered block, as many bytes as the block's own length field gives.
  std::vector<std::vector<uint8_t>> blocks;
  // The lockHeld value each delivery received; the indication tests expect the record's 1 to be
  // passed through.
  std::vector<uint32_t> deliveredLockHeld;
  // Every pid the identity call-back was asked about, known or not.
  std::vector<uint32_t> identityPids;
  std::vector<std::string> logged;  // account of each written entry
  std::vector<uint32_t> loggedIndex;
  // The key each RpcInfo call received.
  std::vector<uint32_t> rpcKeys;
};
// Shared by all call-backs, since plain function pointers carry no context; SetUp and some tests
// reset it.
Calls gCalls;

// Returns a malloc copy, so the call-backs hand out heap strings rather than literals.
char* Dup(const char* s) {
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

// Reads a 32-bit total length at byte offset 8 of the block and copies exactly that many bytes; a
// total of 200 copies 200. Returning 1 reports the delivery as done.
uint32_t Deliver(uint32_t lockHeld, void* block) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  uint32_t total = 0;
  std::memcpy(&total, p + 8, 4);
  gCalls.blocks.emplace_back(p, p + total);
  gCalls.deliveredLockHeld.push_back(lockHeld);
  return 1;
}

// pid 100 is "HOST\alice" with a SID; any other pid is unknown.
uint32_t Identity(uint32_t pid, char** account, uint32_t wantSid, DmiOctetString** sid) {
  // Both outputs are nulled before the check, so an unknown pid leaves no stale pointers.
  gCalls.identityPids.push_back(pid);
  *account = nullptr;
  *sid = nullptr;
  // Every pid other than 100 returns 0 with no account or SID; the "local client not found" case
  // uses pid 200 and expects both empty.
  if (pid != 100) return 0;
  *account = Dup("HOST\\alice");
  // A SID is made only when asked for: 3 bytes "SID", with the size not counting the terminator.
  if (wantSid != 0) {
    *sid = static_cast<DmiOctetString*>(std::malloc(sizeof(DmiOctetString)));
    (*sid)->size = 3;
    (*sid)->body = Dup("SID");
  }
  return 1;
}

// A name is given only for a nonzero id, and null otherwise; compId 1 makes the logged component
// "Comp".
uint32_t Names(uint32_t, uint32_t comp, uint32_t group, uint32_t attr, char** c, char** g,
               char** a) {
  *c = comp != 0 ? Dup("Comp") : nullptr;
  *g = group != 0 ? Dup("Group") : nullptr;
  *a = attr != 0 ? Dup("Attr") : nullptr;
  return 1;
}

// Every string and the SID come from the system memory descriptor through DmiNewString and
// DmiAlloc. The SID is two bytes, "RB", with no terminator.
uint32_t RpcInfo(uint32_t key, DmiString** rpc, DmiString** transport, DmiString** address,
                 DmiString** account, uint32_t, uint32_t* sidLength, void** sidBytes) {
  // IdentityByWhere expects exactly one call with key 77, the record's managementHandle.
  gCalls.rpcKeys.push_back(key);
  uint32_t st = 0;
  DmiMemDsc* sys = DmiGetSysMemDsc(&st);
  *rpc = DmiNewString("dce", sys, &st);
  *transport = DmiNewString("ncacn_ip_tcp", sys, &st);
  *address = DmiNewString("10.0.0.9", sys, &st);
  *account = DmiNewString("REMOTE\\bob", sys, &st);
  *sidBytes = DmiAlloc(2, sys, &st);
  std::memcpy(*sidBytes, "RB", 2);
  *sidLength = 2;
  return 1;
}

// Fields taken from each AuditLogRecord; the test cases set them by aggregate order: account,
// transport, protocol, address, component, sid.
struct Logged {
  std::string account, transport, protocol, address, component, sid;
  uint32_t messageIndex = 0;
};
std::vector<Logged> gLogged;

// Text fields pass through TextOf. The SID is copied by its size, so bytes without a terminator
// survive. Returning true reports the entry as written.
bool GenerateLog(AuditLogRecord* r) {
  Logged l;
  l.account = std::string(TextOf(r->account));
  l.transport = std::string(TextOf(r->transport));
  l.protocol = std::string(TextOf(r->protocol));
  l.address = std::string(TextOf(r->networkAddress));
  l.component = std::string(TextOf(r->componentName));
  if (r->sid != nullptr) l.sid.assign(r->sid->body, r->sid->size);
  l.messageIndex = r->messageIndex;
  gLogged.push_back(l);
  return true;
}

// Wires all five call-backs the monitor takes; the monitor tests build the monitor with this set.
ormsby::MonitorCallbacks Callbacks() {
  ormsby::MonitorCallbacks cb;
  cb.deliver = Deliver;
  cb.identity = Identity;
  cb.names = Names;
  cb.getRpcInfo = RpcInfo;
  cb.generateLog = GenerateLog;
  return cb;
}

class MonitorTest : public ::testing::Test {
 protected:
  // Clears both globals so one test's calls never count in the next. The local API must bind
  // before any cache or monitor call, and TearDown unbinds it.
  void SetUp() override {
    gCalls = Calls{};
    gLogged.clear();
    ASSERT_TRUE(ormsby::LocalApiBind());
  }
  void TearDown() override { ormsby::LocalApiUnbind(); }
};

// A zeroed record with lockHeld 1; with 1 the identity comes from lookups, and with 0 from the
// record's own fields.
AuditRecord Record(uint32_t command, uint32_t status, DmiString* className = nullptr) {
  AuditRecord r{};
  r.command = command;
  r.status = status;
  r.className = className;
  r.lockHeld = 1;
  return r;
}

// Three rows are read, and Load writes the logging group id 5 over the preset 99. Unregister then
// makes exactly one call to ordinal 201.
TEST_F(MonitorTest, LoadReadsEveryLoggingRowAndTheGroups) {
  Script({LoggingGroup(kLoggingGroup, {{16, 6, 1, "||"}, {3, 1, 2, ""}, {7, 2, 3, "||"}}),
          EventGroup()});
  CCharacteristicsCache cache;
  uint32_t group = 99;
  cache.Load(&group);
  EXPECT_EQ(kLoggingGroup, group);
  EXPECT_EQ(kEventGroup, cache.eventGroupId());
  EXPECT_EQ(3u, cache.RowCount());
  cache.Unregister();
  EXPECT_EQ(1u, slapi::CallCount(201));
}

// Rows that answer a row again (a damaged table whose rows form a cycle:
// the stand-in answers the row after the first of two equal rows, the
// second, for ever): the reading stops at the repeat with an event naming
// the group, and the rows before it serve.
TEST_F(MonitorTest, ARowAnsweredAgainEndsTheLoadWithAnEvent) {
  Script({LoggingGroup(kLoggingGroup, {{16, 6, 1, "||"}, {7, 2, 3, "||"}, {7, 2, 3, "||"}}), EventGroup()});
  // The event log is shared and may already hold entries, so only its growth by one is checked.
  const size_t before = platform::EventLogRead(platform::kDefaultEventLog).size();
  CCharacteristicsCache cache;
  uint32_t group = 0;
  cache.Load(&group);
  EXPECT_EQ(kLoggingGroup, group);
  EXPECT_EQ(2u, cache.RowCount());
  // Three calls to ordinal 220 show the reading stopped rather than looping on the repeated row.
  EXPECT_EQ(3u, slapi::CallCount(220));
  const std::vector<platform::EventRecord> events = platform::EventLogRead(platform::kDefaultEventLog);
  ASSERT_EQ(before + 1, events.size());
  EXPECT_EQ(ormsby::kMonitorEventSource, events.back().source);
  ASSERT_FALSE(events.back().strings.empty());
  EXPECT_NE(std::string::npos, events.back().strings[0].find("group 5 of component 1")) << events.back().strings[0];
  AuditRecord r = Record(kAuditDmiAddRow, kRefused);
  // The surviving row {7, 2, 3} still decides: a refused add-row gets its action, 3.
  EXPECT_EQ(3u, cache.Decide(&r));
  cache.Unregister();
}

TEST_F(MonitorTest, WithoutExactlyOneLoggingGroupTheCacheStaysEmpty) {
  // Both zero logging groups and two of them (ids 5 and 6) must leave group at 0 and the cache
  // empty.
  for (int groups : {0, 2}) {
    std::vector<slapi::Group> g;
    for (int i = 0; i < groups; ++i) g.push_back(LoggingGroup(kLoggingGroup + i, {{16, 7, 1, "||"}}));
    Script(g);
    CCharacteristicsCache cache;
    uint32_t group = 99;
    cache.Load(&group);
    EXPECT_EQ(0u, group) << groups;
    EXPECT_EQ(0u, cache.RowCount()) << groups;
    AuditRecord r = Record(kAuditDmiListComponents, kRefused);
    // With no rows, even a refused list command is decided 0.
    EXPECT_EQ(0u, cache.Decide(&r));
    cache.Unregister();
  }
}

// Each case scripts its rows afresh and loads a new cache. matchedMask is preset to 99, so a case
// that matches no row must clear it to 0.
TEST_F(MonitorTest, DecideTable) {
  DmiString policy = S("DMTF|Policy_DB|001");
  DmiString other = S("DMTF|Other|001");
  struct Case {
    const char* what;
    std::vector<Row> rows;
    uint32_t command, status;
    DmiString* className;
    uint32_t action, mask;
  } cases[] = {
      {"list refused", {{16, 6, 1, "||"}}, kAuditDmiListGroups, kRefused, nullptr, 1, 6},
      {"list failed", {{16, 6, 1, "||"}}, kAuditDmiListComponentsByClass, 0x104, &other, 1, 6},
      {"list succeeded", {{16, 6, 1, "||"}}, kAuditDmiListAttributes, 0, nullptr, 0, 0},
      {"default language counts as success", {{16, 1, 2, "||"}}, kAuditDmiListLanguages, 2,
       nullptr, 2, 1},
      {"two rows add up, later mask", {{7, 2, 1, "||"}, {7, 3, 2, "||"}}, kAuditDmiAddRow,
       kRefused, nullptr, 3, 3},
      {"policy pattern, policy group", {{7, 7, 1, "DMTF|POLICY_DB|001"}}, kAuditDmiAddRow, 0,
       &policy, 1, 7},
      {"policy pattern, other group", {{7, 7, 1, "DMTF|POLICY_DB|001"}}, kAuditDmiAddRow, 0,
       &other, 0, 0},
      {"no class meets every row", {{7, 7, 1, "DMTF|POLICY_DB|001"}}, kAuditDmiAddRow, 0,
       nullptr, 1, 7},
      {"not three-part: equal text only", {{7, 7, 1, "plain"}}, kAuditDmiAddRow, 0, &other, 0,
       0},
      {"get version never", {{0, 7, 3, "||"}}, kAuditDmiGetVersion, 0, nullptr, 0, 0},
      {"indication index 18", {{18, 1, 2, "||"}}, kAuditDmiOriginateEvent, 0, nullptr, 2, 1},
      {"wrong index", {{4, 7, 3, "||"}}, kAuditDmiGetAttribute, 0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // No event group here; deciding needs only the logging rows.
    Script({LoggingGroup(kLoggingGroup, c.rows)});
    CCharacteristicsCache cache;
    uint32_t group = 0;
    cache.Load(&group);
    AuditRecord r = Record(c.command, c.status, c.className);
    r.matchedMask = 99;
    EXPECT_EQ(c.action, cache.Decide(&r)) << c.what;
    EXPECT_EQ(c.mask, r.matchedMask) << c.what;
    cache.Unregister();
  }
}

// Starts from an empty logging table, so every decision comes from rows added through Update.
TEST_F(MonitorTest, UpdateCacheAddsAndDropsRows) {
  Script({LoggingGroup(kLoggingGroup, {})});
  CCharacteristicsCache cache;
  uint32_t group = 0;
  cache.Load(&group);
  uint32_t index = 4, mask = 1, action = 3;
  // Laid out like a string record: a length of 3 that counts the terminator, then the text.
  struct {
    uint32_t length;
    char text[3];
  } pattern{3, {'|', '|', '\0'}};
  // Pairs in key order: index, mask, action, pattern.
  PolicyRowValue pairs[4] = {{kDmiTypeInteger, &index},
                             {kDmiTypeInteger, &mask},
                             {kDmiTypeInteger, &action},
                             {kDmiTypeDisplayString, &pattern}};
  AuditRecord r = Record(kAuditDmiSetAttribute, 0);
  EXPECT_EQ(0u, cache.Decide(&r));
  EXPECT_EQ(1u, cache.Update(pairs, kPolicyRowAdded));
  // The added row, index 4 with mask 1, now decides a successful set-attribute as action 3.
  EXPECT_EQ(3u, cache.Decide(&r));
  // A row the cache does not hold: nothing changes.
  uint32_t otherAction = 1;
  // Only the action differs (1 instead of 3); Update still returns 1, but the cached row stays.
  pairs[2].value = &otherAction;
  EXPECT_EQ(1u, cache.Update(pairs, kPolicyRowDeleted));
  EXPECT_EQ(1u, cache.RowCount());
  // With all four values equal again, the delete removes the row and the decision goes back to 0.
  pairs[2].value = &action;
  EXPECT_EQ(1u, cache.Update(pairs, kPolicyRowDeleted));
  EXPECT_EQ(0u, cache.Decide(&r));
  cache.Unregister();
}

TEST_F(MonitorTest, IdentityByWhereTheRecordComesFrom) {
  Script({LoggingGroup(kLoggingGroup, {{4, 7, 1, "||"}})});
  CAuditMonitor monitor(Callbacks());
  uint32_t group = 0;
  monitor.cache().Load(&group);
  // These fields are attached to the record only when lockHeld is 0, the secure-provider case.
  DmiString rpc = S("dce"), transport = S("ncalrpc"), address = S("host"),
            account = S("DOM\\carl");
  DmiOctetString sid{2, const_cast<char*>("CS")};
  struct Case {
    const char* what;
    uint32_t lockHeld, pid;
    Logged want;
  } cases[] = {
      {"local client found", 1, 100, {"HOST\\alice", "dmi", "local", "", "Comp", "SID"}},
      {"local client not found", 1, 200, {"", "dmi", "local", "", "Comp", ""}},
      {"local API for a remote caller", 1, 0,
       {"REMOTE\\bob", "dce", "ncacn_ip_tcp", "10.0.0.9", "Comp", "RB"}},
      {"secure provider", 0, 0, {"DOM\\carl", "dce", "ncalrpc", "host", "Comp", "CS"}},
  };
  for (const Case& c : cases) {
    gLogged.clear();
    AuditRecord r = Record(kAuditDmiSetAttribute, 0);
    r.lockHeld = c.lockHeld;
    r.clientProcessId = c.pid;
    r.compId = 1;
    // This handle is the key RpcInfo receives when a local record has no client pid.
    r.managementHandle = 77;
    if (c.lockHeld == 0) {
      r.rpcName = &rpc;
      r.transport = &transport;
      r.networkAddress = &address;
      r.account = &account;
      r.sid = &sid;
    }
    monitor.AuditOrIndicate(&r);
    ASSERT_EQ(1u, gLogged.size()) << c.what;
    const Logged& l = gLogged[0];
    EXPECT_EQ(c.want.account, l.account) << c.what;
    EXPECT_EQ(c.want.transport, l.transport) << c.what;
    EXPECT_EQ(c.want.protocol, l.protocol) << c.what;
    EXPECT_EQ(c.want.address, l.address) << c.what;
    EXPECT_EQ(c.want.component, l.component) << c.what;
    EXPECT_EQ(c.want.sid, l.sid) << c.what;
    EXPECT_EQ(7u, l.messageIndex) << c.what;
  }
  // Only the "local API for a remote caller" case, with lockHeld 1 and pid 0, asks RpcInfo; the
  // secure-provider case uses the record's fields.
  EXPECT_EQ(std::vector<uint32_t>({77}), gCalls.rpcKeys);
  monitor.cache().Unregister();
}

TEST_F(MonitorTest, IndicationRowsDecode) {
  struct Case {
    uint32_t command, code;
  } cases[] = {{kAuditDmiListComponents, 16}, {kAuditDmiListComponentsByClass, 17},
               {kAuditDmiListLanguages, 18},  {kAuditDmiListClassNames, 19},
               {kAuditDmiListGroups, 20},     {kAuditDmiListAttributes, 21},
               {kAuditDmiOriginateEvent, 23}, {kAuditDmiDeleteGroup, 14}};
  for (const Case& c : cases) {
    // Taking the index from CommandIndex makes each case's single row match its own command; the
    // row's action is 2 and its mask is 7.
    const uint32_t index = ormsby::CommandIndex(c.command);
    Script({LoggingGroup(kLoggingGroup, {{index, 7, 2, "||"}}), EventGroup()});
    // Reset after Script and before the monitor is built, so only this case's delivery is counted.
    gCalls = Calls{};
    CAuditMonitor monitor(Callbacks());
    uint32_t group = 0;
    monitor.cache().Load(&group);
    AuditRecord r = Record(c.command, kRefused);
    r.clientProcessId = 100;
    r.compId = 3;
    r.groupId = 4;
    r.attrId = 5;
    monitor.AuditOrIndicate(&r);
    monitor.cache().Unregister();
    ASSERT_EQ(1u, gCalls.blocks.size()) << c.command;
    EXPECT_EQ(1u, gCalls.deliveredLockHeld[0]);
    indtest::Event e;
    ASSERT_TRUE(indtest::DecodeEvent(gCalls.blocks[0], &e)) << c.command;
    EXPECT_EQ(1u, e.header.type);
    EXPECT_EQ("en|US|iso8859-1", e.language);
    // Four rows: the event row first and the identity row last. Rows 1 and 2 are checked only for
    // having no values and no keys.
    ASSERT_EQ(4u, e.rows.size());
    const indtest::Row& event = e.rows[0];
    EXPECT_EQ(1u, event.compId);
    EXPECT_EQ(kEventGroup, event.groupId);
    EXPECT_EQ(ormsby::kEventGenerationClass, event.className);
    ASSERT_EQ(1u, event.keys.size());
    EXPECT_EQ(5u, event.keys[0].id);
    EXPECT_EQ(ormsby::kLoggingClass, event.keys[0].bytes);
    ASSERT_EQ(7u, event.values.size());
    uint32_t code = 0;
    // The code is read as four raw bytes from the first value of the event row.
    std::memcpy(&code, event.values[0].bytes.data(), 4);
    EXPECT_EQ(c.code, code) << c.command;
    EXPECT_EQ(ormsby::kLoggingClass, event.values[4].bytes);
    const indtest::Row& who = e.rows[3];
    ASSERT_EQ(9u, who.values.size());
    ASSERT_EQ(9u, who.keys.size());
    EXPECT_EQ("dmi", who.values[0].bytes);
    EXPECT_EQ("local", who.values[1].bytes);
    EXPECT_EQ("HOST\\alice", who.values[3].bytes);
    uint32_t numbers[5];
    // Values 4 to 8 of the identity row are read as 32-bit numbers: compId 3, groupId 4, attrId 5,
    // then 7, then the status.
    for (int i = 0; i < 5; ++i) std::memcpy(&numbers[i], who.values[4 + i].bytes.data(), 4);
    EXPECT_EQ(3u, numbers[0]);
    EXPECT_EQ(4u, numbers[1]);
    EXPECT_EQ(5u, numbers[2]);
    EXPECT_EQ(7u, numbers[3]);
    EXPECT_EQ(kRefused, numbers[4]);
    EXPECT_TRUE(e.rows[1].values.empty());
    EXPECT_TRUE(e.rows[2].keys.empty());
  }
}

// A descriptor whose k-th allocation fails; counts what is outstanding.
struct FailingHeap {
  // Which allocation, counting from 1, fails; 0 never fails.
  int failAt = 0;
  int calls = 0;
  int outstanding = 0;
  // Stays false when Send makes fewer than failAt allocations; that ends the sweep.
  bool fired = false;
};
// Only successful allocations count as outstanding. A size of 0 still gets one byte, so every
// success returns a real pointer.
void* FailingAlloc(uint32_t size, void* user, uint32_t* status) {
  auto* h = static_cast<FailingHeap*>(user);
  if (++h->calls == h->failAt) {
    h->fired = true;
    *status = DMIERR_OUT_OF_MEMORY;
    return nullptr;
  }
  ++h->outstanding;
  *status = 0;
  return std::calloc(1, size == 0 ? 1 : size);
}
uint32_t FailingFree(void* p, void* user) {
  // Null frees are not counted, so a null free on a failed path does not mask a leak.
  if (p != nullptr) --static_cast<FailingHeap*>(user)->outstanding;
  std::free(p);
  return 0;
}

// k rises from 1 until a run in which no allocation fails. If Send made 12 allocations, runs 1 to
// 12 must return 0, deliver nothing and leave nothing outstanding, and run 13 must deliver one
// block and end the loop.
TEST_F(MonitorTest, AnAllocationFailingAtEachStepSendsNothingAndLeaksNothing) {
  CLogRecord log;
  log.SetText(&log.record().account, "HOST\\alice");
  AuditRecord r = Record(kAuditDmiAddRow, kRefused);
  for (int k = 1;; ++k) {
    FailingHeap heap;
    heap.failAt = k;
    // The descriptor's fields, in order: allocate, free, an unused null, and the user pointer that
    // reaches FailingAlloc and FailingFree.
    DmiMemDsc dsc{FailingAlloc, FailingFree, nullptr, &heap};
    gCalls = Calls{};
    ormsby::CSecurityIndication indication(log.record(), r, Deliver, kEventGroup, &dsc);
    const uint32_t result = indication.Send();
    EXPECT_EQ(0, heap.outstanding) << k;
    if (!heap.fired) {
      EXPECT_EQ(1u, result);
      EXPECT_EQ(1u, gCalls.blocks.size());
      break;
    }
    EXPECT_EQ(0u, result) << k;
    EXPECT_TRUE(gCalls.blocks.empty()) << k;
  }
}

}  // namespace
