// The secure provider's policy cache, rule matching, class table and MA
// table, linked from its objects and run against the scripted local API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/security/class_table.h"
#include "extensions/security/compare_triple.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/ma_table.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"
#include "platform/os/eventlog.h"
#include "tests/extensions/security/ma_entry.h"
#include "tests/extensions/security/policy_model.h"

namespace {

using varnel_test::Rule;

// Bounds every wait on another thread, so a hang fails the test instead of stopping it.
constexpr std::chrono::seconds kDeadline{5};

// The local register call at ordinal 200, as Start uses it in the decision tests.
uint32_t Register(DmiHandle* handle) { return varnel::LocalCall<200, DmiRegisterFn>(handle); }

class VarnelCore : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(varnel::LocalApiBind()); }
  static void TearDownTestSuite() { varnel::LocalApiUnbind(); }

  // A fresh model with `rules`, the own handle registered, the cache loaded.
  void Load(const std::vector<Rule>& rules) {
    DmiId group = 0;
    // Both the load status and the group it found are checked, so a load that read the wrong group
    // also fails.
    ASSERT_EQ(TryLoad(rules, &group), 1u);
    ASSERT_EQ(group, varnel_test::kPolicyGroup);
  }
  // The same, answering what LoadPolicyCache answered.
  static uint32_t TryLoad(const std::vector<Rule>& rules, DmiId* group) {
    // FillModel replaces the scripted model; the cache and class table are freed before the own
    // handle is registered again.
    varnel_test::FillModel(rules);
    varnel::FreePolicyCache();
    varnel::FreeClassTable();
    DmiHandle handle = 0;
    // 0xFFFFFFFF stands apart from the 0 or 1 LoadPolicyCache answers, so a failed registration is
    // never read as a load result.
    if (Register(&handle) != 0) return 0xFFFFFFFFu;
    varnel::State().ownHandle = handle;
    return varnel::LoadPolicyCache(group);
  }
  void TearDown() override {
    varnel::FreePolicyCache();
    varnel::FreeClassTable();
    varnel::FreeMATable();
  }
};

// 0 is a match and 2 a mismatch; 1 is answered when the value or the pattern has other than three
// parts. An empty pattern part matches anything, and a part that is not empty must equal the
// value's part in full, length included.
TEST(CompareTriple, Table) {
  struct Case {
    const char* value;
    const char* pattern;
    bool ignoreCase;
    uint32_t expected;
  } cases[] = {
      {"DMTF|Disk|001", "DMTF||", false, 0},  // only the body kept
      {"DMTF|Disk|001", "||", false, 0},
      {"DMTF|Disk|001", "DMTF|Disk|001", false, 0},
      {"dmtf|disk|001", "DMTF|Disk|001", true, 0},
      {"dmtf|disk|001", "DMTF|Disk|001", false, 2},
      {"DMTF|Disk|001", "DMTF|Disk|002", false, 2},
      {"DMTF|Disk|001", "DMTF|Dis|", false, 2},  // same prefix, other length
      {"DMTF|Disk", "DMTF||", false, 1},
      {"DMTF|Disk|001", "DMTF|", false, 1},
      {"a|b|c|d", "||", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varnel::CompareTriple(c.value, c.pattern, c.ignoreCase), c.expected)
        << c.value << " against " << c.pattern;
  }
}

TEST(ConditionText, Table) {
  DmiTimestamp date;
  // sizeof date bytes are copied, trailing spaces included; a text matches the stored date with or
  // without those spaces.
  std::memcpy(&date, "19990102030405.000000+060   ", sizeof date);
  // The size counts the terminator, and "abc" matches while "ab" and "abcd" do not.
  DmiString abc{4, const_cast<char*>("abc")};
  // Three bytes with a zero in the middle, so the comparison goes by length and not by terminator.
  DmiOctetString octets{3, const_cast<char*>("a\0b")};
  auto integer = [](int32_t n) {
    DmiDataUnion d{kDmiTypeInteger, {}};
    d.value.integer = n;
    return d;
  };
  auto counter = [](uint32_t type, uint64_t n) {
    DmiDataUnion d{type, {}};
    if (type == kDmiTypeCounter64) {
      d.value.counter64 = n;
    } else {
      d.value.counter = static_cast<uint32_t>(n);
    }
    return d;
  };
  DmiDataUnion text{kDmiTypeDisplayString, {}};
  text.value.str = &abc;
  DmiDataUnion octet{kDmiTypeOctetString, {}};
  octet.value.octetstring = &octets;
  DmiDataUnion when{kDmiTypeDate, {}};
  when.value.date = &date;
  // A type not handled by the match answers false even for empty text.
  DmiDataUnion unknown{4, {}};
  struct Case {
    DmiDataUnion value;
    std::string text;
    bool expected;
  } cases[] = {
      {integer(31), "0x1F", true},
      {integer(31), "0X1f", true},
      {integer(-5), "-5", true},
      {integer(12), "12a", false},
      {integer(15), "017", true},
      {integer(0), "", true},
      {integer(0), "0x", false},
      {integer(8), "08", false},
      {integer(0), "0", true},
      {counter(kDmiTypeCounter, 1), "-1", false},
      {counter(kDmiTypeCounter, 0), "4294967296", false},  // upper 32 bits set
      {counter(kDmiTypeGauge, 4294967295u), "0xffffffff", true},
      {counter(kDmiTypeCounter64, 4294967296ull), "4294967296", true},
      {octet, std::string("a\0b", 3), true},
      {octet, "a", false},
      {text, "abc", true},
      {text, "abcd", false},
      {text, "ab", false},
      {when, "19990102030405.000000+060", true},
      {when, "19990102030405.000000+060   ", true},
      {when, "19990102030405.000000+06", false},
      {when, "19990102030405.000000+061", false},
      {unknown, "", false},
  };
  // Integers take a 0x or 0X prefix for hex and a leading 0 for octal, so "017" is 15 and "08"
  // fails. Empty text is 0, and a 32-bit counter refuses negative or wider values that a 64-bit
  // counter accepts.
  for (const Case& c : cases) {
    EXPECT_EQ(varnel::ConditionTextMatches(c.value, c.text), c.expected)
        << "type " << c.value.type << " text \"" << c.text << "\"";
  }
}

// Shared by the match table and the condition tests; "big" holds only where disk attribute 1 reads
// 31, and "12a" is not a number, so "odd" never holds.
const std::vector<Rule> kRules = {
    {"Administrators", 1, 1, "||", 0, "", 0, ""},
    {"DMI_DEFAULT", 11, 1, "||", 0, "", 0, ""},
    {"ops", 2, 1, "ACME|Disk|", 0, "", 0, ""},
    {"ops", 1, 0, "ACME|Disk|001", 2, "", 0, ""},
    {"big", 1, 1, "||", 0, "ACME|Disk|001", 1, "0x1F"},
    {"odd", 1, 1, "||", 0, "ACME|Disk|001", 1, "12a"},
    {"neg", 4, 1, "||", 0, "ACME|Disk|002", 1, "-5"},
    {"plain", 5, 1, "NotThreePart", 0, "", 0, ""},
};

// MatchPolicyRule answers 1 when some loaded rule of the given allow or deny fits role, kind,
// component, class and attribute, and 0 otherwise.
TEST_F(VarnelCore, MatchPolicyRuleTable) {
  Load(kRules);
  const std::string disk1 = "ACME|Disk|001", disk2 = "ACME|Disk|002", idClass = "DMTF|ComponentID|001";
  const std::string plain = "NotThreePart", plainOther = "notthreepart";
  struct Case {
    const char* role;  // null: any role
    uint32_t kind;
    bool allow;
    DmiId compId;
    const std::string* cls;
    DmiId attrId;
    uint32_t expected;
    const char* why;
  } cases[] = {
      {"administrators", 1, true, 1, &idClass, 1, 1, "role ignores case"},
      {"Administrators", 2, true, 1, &idClass, 1, 0, "other kind"},
      {nullptr, 11, true, 1, nullptr, 0, 1, "null role and class match any"},
      {"ops", 2, true, 7, &disk2, 1, 1, "empty version part matches every version"},
      {"ops", 2, true, 7, &idClass, 1, 0, "other class"},
      {"ops", 1, false, 7, &disk1, 2, 1, "deny of attribute 2"},
      {"ops", 1, false, 7, &disk1, 1, 0, "deny names another attribute"},
      {"ops", 1, false, 7, &disk1, 0, 1, "a group-level command meets every attribute rule"},
      {"ops", 1, true, 7, &disk1, 2, 0, "no allow rule of ops for kind 1"},
      {"big", 1, true, 7, &disk1, 1, 1, "condition 0x1F holds on 31"},
      {"big", 1, true, 0, &disk1, 1, 1, "component 0: the condition holds"},
      {"big", 1, true, 1, &idClass, 1, 0, "component 1 has no such group"},
      {"odd", 1, true, 7, &disk1, 1, 0, "12a never holds"},
      {"neg", 4, true, 7, &disk1, 0, 1, "-5 holds on -5"},
      {"plain", 5, true, 1, &plain, 0, 1, "not three-part: exact text"},
      {"plain", 5, true, 1, &plainOther, 0, 0, "not three-part: case matters"},
      {"nobody", 1, true, 7, &disk1, 1, 0, "no rule of the role"},
  };
  for (const Case& c : cases) {
    // A null role pointer asks for a rule of any role, which is why the role string is passed only
    // when the case names one.
    const std::string role = c.role != nullptr ? c.role : "";
    EXPECT_EQ(varnel::MatchPolicyRule(c.role != nullptr ? &role : nullptr, c.kind, c.allow,
                                      c.compId, c.cls, c.attrId),
              c.expected)
        << c.why;
  }
}

// A policy row as the service layer describes it.
struct Pairs {
  // Eight values in the rule's field order, as UpdatePolicyCacheAfterCommand reads them. Each text
  // fits only if it is at most 60 bytes, the 64-byte buffer less its length.
  explicit Pairs(const Rule& r) {
    text(0, kDmiTypeDisplayString, r.role);
    number(1, r.kind);
    number(2, r.allow);
    text(3, kDmiTypeDisplayString, r.classPattern);
    number(4, r.attrId);
    text(5, kDmiTypeDisplayString, r.condClass);
    number(6, r.condAttr);
    text(7, kDmiTypeOctetString, r.condValue);
  }
  void number(int i, int64_t n) {
    // The number is narrowed to 4 bytes, the width of an integer value in a policy row.
    const uint32_t v = static_cast<uint32_t>(n);
    std::memcpy(buf[i], &v, 4);
    pairs[i] = PolicyRowValue{kDmiTypeInteger, buf[i]};
  }
  // The 4-byte length is followed by the raw bytes with no terminator, so a text holding zero
  // bytes is carried whole.
  void text(int i, uint32_t type, const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    std::memcpy(buf[i], &n, 4);
    std::memcpy(buf[i] + 4, s.data(), s.size());
    pairs[i] = PolicyRowValue{type, buf[i]};
  }
  PolicyRowValue pairs[8];
  char buf[8][64] = {};
};

// Adding a row makes the role match; deleting a row removes a rule only when every field equals
// it, condition bytes past a zero included.
TEST_F(VarnelCore, RulesAreAddedAndRemovedByTheirWholeValue) {
  Load({{"DMI_DEFAULT", 11, 1, "||", 0, "", 0, ""}});
  const std::string role = "late";
  const Rule late{"late", 3, 1, "||", 0, "ACME|Disk|001", 2, std::string("a\0b", 3)};
  EXPECT_EQ(varnel::MatchPolicyRule(&role, 3, true, 0, nullptr, 0), 0u);
  Pairs added(late);
  ASSERT_EQ(UpdatePolicyCacheAfterCommand(added.pairs, kPolicyRowAdded), 0u);
  EXPECT_EQ(varnel::MatchPolicyRule(&role, 3, true, 0, nullptr, 0), 1u);

  Rule other = late;
  other.condValue = std::string("a\0c", 3);  // differs past a zero byte
  Pairs unknown(other);
  EXPECT_EQ(UpdatePolicyCacheAfterCommand(unknown.pairs, kPolicyRowDeleted), 0u);
  EXPECT_EQ(varnel::MatchPolicyRule(&role, 3, true, 0, nullptr, 0), 1u) << "not removed";

  EXPECT_EQ(UpdatePolicyCacheAfterCommand(added.pairs, kPolicyRowDeleted), 0u);
  EXPECT_EQ(varnel::MatchPolicyRule(&role, 3, true, 0, nullptr, 0), 0u);
  const std::string everyone = "DMI_DEFAULT";
  EXPECT_EQ(varnel::MatchPolicyRule(&everyone, 11, true, 0, nullptr, 0), 1u) << "kept";
}

// With no policy rows, neither an allow nor a deny matches, even for a null role that matches any.
TEST_F(VarnelCore, PolicyWithoutRowsIsEmpty) {
  Load({});
  EXPECT_EQ(varnel::MatchPolicyRule(nullptr, 1, true, 0, nullptr, 0), 0u);
  EXPECT_EQ(varnel::MatchPolicyRule(nullptr, 1, false, 0, nullptr, 0), 0u);
}

TEST_F(VarnelCore, ARowReadAgainFailsTheLoadInsteadOfLoopingForever) {
  // Equal rows answer each other as the next row: right after, or with
  // another row between them. The walk cannot reach the rows behind them,
  // so the load fails (529 for every call) rather than spin.
  const Rule a{"a", 1, 1, "||", 0, "", 0, ""};
  const Rule b{"b", 1, 0, "||", 0, "", 0, ""};
  for (const std::vector<Rule>& rules : {std::vector<Rule>{a, a}, std::vector<Rule>{a, b, a, b}}) {
    SCOPED_TRACE(rules.size());
    // Exactly one event must be added per failed load, so the count is taken first.
    const size_t before = platform::EventLogRead(platform::kDefaultEventLog).size();
    DmiId group = 99;
    EXPECT_EQ(TryLoad(rules, &group), 0u);
    // Starts at 99, so the test also shows that a failed load writes 0 to `group`.
    EXPECT_EQ(group, 0u);
    const std::vector<platform::EventRecord> events = platform::EventLogRead(platform::kDefaultEventLog);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().source, varnel::kProviderEventSource);
    ASSERT_FALSE(events.back().strings.empty());
    EXPECT_NE(events.back().strings[0].find("of component 1 (\"DMTF|POLICY_DB|001\")"), std::string::npos)
        << events.back().strings[0];
  }
}

TEST_F(VarnelCore, ConditionsReadTheDatabaseNeverAnInstrumentation) {
  // Disk attribute 1 holds 31 in the database. An instrumentation that
  // answers a get with another value decides nothing: the condition is
  // read as the database holds it.
  Load(kRules);
  // The instrumentation is set to answer 12; the condition must still read the stored 31.
  slapi::ServeAttribute(varnel_test::kOtherComponent, varnel_test::kDiskGroup, 1, varnel_test::Integer(12));
  struct Case {
    const char* text;
    bool holds;
  } cases[] = {
      {"12", false},  // the instrumentation's answer
      {"31", true},   // the stored value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varnel::CheckRuleCondition(varnel_test::kOtherComponent, "ACME|Disk|001", 1, c.text),
              c.holds)
        << c.text;
  }
  const std::string big = "big";
  const std::string disk1 = "ACME|Disk|001";
  // Changing the served value to 5 leaves the match as it was, since the served value is never
  // read.
  slapi::ServeAttribute(varnel_test::kOtherComponent, varnel_test::kDiskGroup, 1, varnel_test::Integer(5));
  EXPECT_EQ(varnel::MatchPolicyRule(&big, 1, true, varnel_test::kOtherComponent, &disk1, 1), 1u)
      << "0x1F still holds on the stored 31";
}

TEST_F(VarnelCore, RuleAddedDuringAConditionReadRestartsTheScan) {
  Load({{"r", 1, 1, "||", 0, "ACME|Disk|001", 1, "12a"}});  // never holds
  // The latched call is held once reached, and WaitLatched returns when the match thread has
  // stopped at it mid-scan.
  slapi::LatchOn(219);
  const std::string role = "r";
  auto match = std::async(std::launch::async, [&] {
    return varnel::MatchPolicyRule(&role, 1, true, varnel_test::kOtherComponent, nullptr, 1);
  });
  ASSERT_TRUE(slapi::WaitLatched());
  // The rule added while the match waits has no condition, so it matches role "r" kind 1 at once;
  // the match answering 1 shows the scan restarted and saw it.
  Pairs added(Rule{"r", 1, 1, "||", 0, "", 0, ""});
  ASSERT_EQ(UpdatePolicyCacheAfterCommand(added.pairs, kPolicyRowAdded), 0u);
  slapi::ReleaseLatch();
  ASSERT_EQ(match.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(match.get(), 1u) << "the new rule was seen";
}

// Lookups come from the table with no class-name list call, ordinal 208; 258 is answered for a
// component not in the table and 260 for a group missing from it.
TEST_F(VarnelCore, ClassTableFollowsTheUpdates) {
  Load({});
  ASSERT_TRUE(varnel::BuildClassTable());
  std::string cls;
  const uint32_t lists = slapi::CallCount(208);
  EXPECT_EQ(varnel::GetGroupClassName(7, 2, &cls), 0u);
  EXPECT_EQ(cls, "ACME|Disk|001");
  EXPECT_EQ(varnel::GetGroupClassName(7, 9, &cls), 260u);
  EXPECT_EQ(varnel::GetGroupClassName(8, 1, &cls), 258u);
  EXPECT_EQ(slapi::CallCount(208), lists) << "answered from the table";

  EXPECT_EQ(UpdateClassTableAfterCommand(8, 1), 0u) << "no entry: nothing changes";
  // Op 2 drops component 7's entry; the next lookup lists its classes again, which raises the 208
  // count by one and finds the new class of group 3.
  EXPECT_EQ(UpdateClassTableAfterCommand(7, 2), 0u);
  EXPECT_EQ(varnel::GetGroupClassName(7, 3, &cls), 0u);
  EXPECT_EQ(cls, "ACME|Disk|002");
  EXPECT_EQ(slapi::CallCount(208), lists + 1) << "the dropped list was read again";

  // Op 1 deletes component 7, so its groups answer 258; op 0 adds it back, to be read on the next
  // lookup.
  EXPECT_EQ(UpdateClassTableAfterCommand(7, 1), 0u);
  EXPECT_EQ(varnel::GetGroupClassName(7, 2, &cls), 258u) << "deleted";
  EXPECT_EQ(UpdateClassTableAfterCommand(7, 0), 0u);
  EXPECT_EQ(varnel::GetGroupClassName(7, 2, &cls), 0u) << "added back, read on demand";
  EXPECT_EQ(UpdateClassTableAfterCommand(7, 9), 0u) << "unknown op";
}

TEST_F(VarnelCore, FailedClassTableBuildLeavesLookupsToTheDatabase) {
  Load({});
  // The next class-name list is made to fail with 516, so the table is not built.
  slapi::FailNext(208, 516);
  EXPECT_FALSE(varnel::BuildClassTable());
  EXPECT_EQ(UpdateClassTableAfterCommand(7, 1), 0u) << "an empty table";
  std::string cls;
  const uint32_t groups = slapi::CallCount(209);
  // With no table, each lookup lists the component's groups, ordinal 209, once per call.
  EXPECT_EQ(varnel::GetGroupClassName(7, 2, &cls), 0u);
  EXPECT_EQ(cls, "ACME|Disk|001");
  EXPECT_EQ(slapi::CallCount(209), groups + 1);
  EXPECT_EQ(varnel::GetGroupClassName(7, 9, &cls), 260u);
}

std::string Str(const DmiString* s) { return s == nullptr ? "(null)" : std::string(s->body); }

// The principal is compared with case and length both mattering; isWide says whether it is
// char16_t or char text. An entry with no principal matches only a null one, and an unknown handle
// matches nothing.
TEST_F(VarnelCore, VerifyCredentialsTable) {
  ASSERT_EQ(InsertMAGroupsIntoTable(varnel_test::NewEntry(10, u"Alice", {"alice"}, "ncacn_ip_tcp", "127.0.0.1", nullptr)), 1u);
  ASSERT_EQ(InsertMAGroupsIntoTable(varnel_test::NewEntry(11, nullptr, {"bob"}, "ncalrpc", "", nullptr)), 1u);
  struct Case {
    DmiHandle handle;
    const void* principal;
    uint32_t isWide;
    uint32_t expected;
  } cases[] = {
      {10, u"Alice", 1, 1}, {10, u"alice", 1, 0}, {10, u"Alic", 1, 0}, {10, u"Alice2", 1, 0},
      {10, "Alice", 0, 1},  {10, "alice", 0, 0},  {10, nullptr, 1, 0},  {11, nullptr, 0, 1},
      {11, u"Bob", 1, 0},   {12, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyCredentials(c.handle, c.principal, c.isWide), c.expected)
        << "handle " << c.handle << " wide " << c.isWide;
  }
  // Deleting answers 1 even when the handle has no entry.
  EXPECT_EQ(DeleteMAGroupsFromTable(12), 1u) << "no entry";
  EXPECT_EQ(DeleteMAGroupsFromTable(10), 1u);
  EXPECT_EQ(VerifyCredentials(10, u"Alice", 1), 0u);
}

TEST_F(VarnelCore, GetMAGroupsAndGetRpcInfo) {
  Load({});
  DmiHandle caller = 0;
  ASSERT_EQ(Register(&caller), 0u);
  uint32_t key = 0;
  // GetRpcInfo is keyed by this management key from the local API, not by the DMI handle.
  ASSERT_EQ(varnel::LocalApiMgmtHandleFn()(caller, &key), 0u);
  ASSERT_EQ(InsertMAGroupsIntoTable(varnel_test::NewEntry(caller, nullptr, {"HOST\\carol", nullptr, "staff"},
                                             "ncacn_ip_tcp", "127.0.0.9", "S-1-22-1-7")),
            1u);
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);

  // A fresh copy of the entry's names, freed here with the system descriptor; an unknown handle
  // gives null.
  DmiStringList* names = GetMAGroups(caller);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->size, 3u);
  EXPECT_EQ(Str(names->list[0]), "HOST\\carol");
  EXPECT_EQ(names->list[1], nullptr) << "a name not found stays null";
  EXPECT_EQ(Str(names->list[2]), "staff");
  DmiFreeStringList(names, sys);
  EXPECT_EQ(GetMAGroups(caller + 100), nullptr);

  DmiString *rpc, *transport, *address, *account;
  uint32_t sidLength = 99;
  void* sid = nullptr;
  ASSERT_EQ(GetRpcInfo(key, &rpc, &transport, &address, &account, 1, &sidLength, &sid), 1u);
  EXPECT_EQ(Str(rpc), "DCE");
  EXPECT_EQ(Str(transport), "ncacn_ip_tcp");
  EXPECT_EQ(Str(address), "127.0.0.9");
  // The account is the entry's first name, and the sid comes back as its ten raw bytes.
  EXPECT_EQ(Str(account), "HOST\\carol");
  ASSERT_EQ(sidLength, 10u);
  EXPECT_EQ(std::string(static_cast<char*>(sid), sidLength), "S-1-22-1-7");
  for (DmiString* s : {rpc, transport, address, account}) DmiFreeString(s, sys);
  DmiFree(sid, sys);

  // With the sid flag 0, no sid is returned and its length is set to 0.
  ASSERT_EQ(GetRpcInfo(key, &rpc, &transport, &address, &account, 0, &sidLength, &sid), 1u);
  EXPECT_EQ(sidLength, 0u);
  EXPECT_EQ(sid, nullptr);
  for (DmiString* s : {rpc, transport, address, account}) DmiFreeString(s, sys);

  // The outputs are filled with a value that is not null, to show that a lookup which fails writes
  // null to each of them.
  rpc = transport = address = account = reinterpret_cast<DmiString*>(&sid);
  EXPECT_EQ(GetRpcInfo(caller, &rpc, &transport, &address, &account, 1, &sidLength, &sid), 0u)
      << "the DMI 2.0 handle is no key";
  EXPECT_EQ(rpc, nullptr);
  EXPECT_EQ(transport, nullptr);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(account, nullptr);
  EXPECT_EQ(sidLength, 0u);
  EXPECT_EQ(sid, nullptr);
}

// The recording monitor of the next tests.
std::mutex g_monitorMutex;
// Set before the mutex is taken, so a test holding the mutex can tell that the monitor has been
// entered and is waiting.
std::atomic<bool> g_inMonitor{false};
std::vector<AuditRecord> g_records;
std::vector<std::string> g_recordTexts;
// Each record is copied, and its texts are read while the record is still valid.
void RecordingMonitor(AuditRecord* record) {
  g_inMonitor = true;
  std::lock_guard<std::mutex> hold(g_monitorMutex);
  g_records.push_back(*record);
  g_recordTexts = {Str(record->className), Str(record->rpcName), Str(record->transport),
                   Str(record->networkAddress), Str(record->account),
                   record->sid == nullptr ? "(null)"
                                          : std::string(record->sid->body, record->sid->size),
                   Str(record->componentName)};
}

// The record takes the class from the class table for component 7, group 2, the RPC details and
// account from the caller's entry, and the component name as given.
TEST_F(VarnelCore, CallLoggingFillsTheRecordFromTheEntry) {
  Load({});
  varnel::State().audit = RecordingMonitor;
  g_records.clear();
  DmiHandle caller = 0;
  ASSERT_EQ(Register(&caller), 0u);
  ASSERT_EQ(InsertMAGroupsIntoTable(varnel_test::NewEntry(caller, nullptr, {"dave"}, "ncalrpc", "", "SID")), 1u);
  DmiString name{5, const_cast<char*>("Disk")};
  EXPECT_EQ(CallLoggingAndIndication(caller, kAuditDmiGetAttribute, 523, 7, 2, 1, &name, nullptr), 0u);
  ASSERT_EQ(g_records.size(), 1u);
  const AuditRecord& r = g_records[0];
  EXPECT_EQ(r.command, kAuditDmiGetAttribute);
  EXPECT_EQ(r.status, 523u);
  EXPECT_EQ(r.compId, 7u);
  EXPECT_EQ(r.groupId, 2u);
  EXPECT_EQ(r.attrId, 1u);
  EXPECT_EQ(r.lockHeld, 0u);
  EXPECT_NE(r.managementHandle, 0u);
  EXPECT_EQ(g_recordTexts, (std::vector<std::string>{"ACME|Disk|001", "DCE", "ncalrpc", "", "dave",
                                                     "SID", "Disk"}));

  // A caller without an entry and a group without a class: no identity.
  EXPECT_EQ(CallLoggingAndIndication(caller + 50, kAuditDmiListComponents, 0, 9, 0, 0, nullptr, nullptr), 0u);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_recordTexts, (std::vector<std::string>{"(null)", "(null)", "(null)", "(null)",
                                                     "(null)", "(null)", "(null)"}));
  varnel::State().audit = nullptr;
}

TEST_F(VarnelCore, MonitorWaitingOnACallerOfGetRpcInfoDoesNotDeadlock) {
  Load({});
  varnel::State().audit = RecordingMonitor;
  g_inMonitor = false;
  DmiHandle caller = 0;
  ASSERT_EQ(Register(&caller), 0u);
  uint32_t key = 0;
  ASSERT_EQ(varnel::LocalApiMgmtHandleFn()(caller, &key), 0u);
  ASSERT_EQ(InsertMAGroupsIntoTable(varnel_test::NewEntry(caller, nullptr, {"erin"}, "ncalrpc", "", nullptr)), 1u);

  // Holding the monitor's mutex keeps the logging thread blocked inside the monitor while
  // GetRpcInfo is called.
  std::unique_lock<std::mutex> held(g_monitorMutex);
  auto logging = std::async(std::launch::async, [&] {
    return CallLoggingAndIndication(caller, kAuditDmiGetAttribute, 0, 7, 2, 1, nullptr, nullptr);
  });
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!g_inMonitor && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(g_inMonitor);
  auto info = std::async(std::launch::async, [&] {
    DmiString *rpc, *transport, *address, *account;
    uint32_t sidLength;
    void* sid;
    const uint32_t found = GetRpcInfo(key, &rpc, &transport, &address, &account, 0, &sidLength, &sid);
    for (DmiString* s : {rpc, transport, address, account}) DmiFreeString(s, DmiGetSysMemDsc(nullptr));
    return found;
  });
  // The mutex is released whatever the outcome, so the logging thread can finish.
  const bool answered = info.wait_for(kDeadline) == std::future_status::ready;
  held.unlock();
  if (!answered) {
    ADD_FAILURE() << "GetRpcInfo waited on the monitor";
    // Deadlocked threads cannot be joined, so the process ends at once rather than hanging.
    std::_Exit(1);  // the two threads deadlocked
  }
  EXPECT_EQ(info.get(), 1u);
  ASSERT_EQ(logging.wait_for(kDeadline), std::future_status::ready);
  varnel::State().audit = nullptr;
}

}  // namespace
