// The secure provider's decisions, linked from its objects against the
// scripted local API: the roles a deny outweighs, conditions, class
// lookups that fail, and DmiGetMultiple attribute by attribute.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/security/authorisation.h"
#include "extensions/security/class_table.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/ma_table.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"
#include "platform/os/file.h"
#include "platform/os/trace_file.h"
#include "tests/extensions/security/failing_new.h"
#include "tests/extensions/security/ma_entry.h"
#include "tests/extensions/security/policy_model.h"

namespace {

using varnel_test::Rule;
using varnel_test::kTableGroup;
using varnel_test::TableGroup;

class VarnelDecide : public testing::Test {
 protected:
  // Binding the local API once for the suite keeps it in place across every Start in the suite's
  // tests; TearDownTestSuite releases it after the last one.
  static void SetUpTestSuite() { ASSERT_TRUE(varnel::LocalApiBind()); }
  static void TearDownTestSuite() { varnel::LocalApiUnbind(); }

  // A model with `rules`, started; the caller `caller_` known by `names`.
  void Start(const std::vector<Rule>& rules, std::vector<const char*> names) {
    // Reset empties the scripted model, so Start can run again inside a case loop without the
    // previous case's components surviving.
    slapi::Reset();
    // The service-layer component carries the policy group built from `rules`; the other component
    // gets the table group on top of its own groups, which the GetMultiple and SetMultiple cases
    // address as kTableGroup.
    slapi::AddComponent(varnel_test::ServiceLayer({varnel_test::PolicyGroup(rules)}));
    slapi::Component other = varnel_test::OtherComponent();
    other.groups.push_back(TableGroup());
    slapi::AddComponent(other);
    // The three tables are freed before anything is loaded, so a second Start in one test sees
    // only the new rules, classes and MA entries.
    varnel::FreePolicyCache();
    varnel::FreeClassTable();
    varnel::FreeMATable();
    DmiHandle own = 0;
    // The first registration is the provider's own handle; it is stored in State before
    // LoadPolicyCache is called.
    ASSERT_EQ((varnel::LocalCall<200, DmiRegisterFn>(&own)), 0u);
    varnel::State().ownHandle = own;
    DmiId group = 0;
    // LoadPolicyCache answers 1 when the policy group was read, and fills `group` with that
    // group's id.
    ASSERT_EQ(varnel::LoadPolicyCache(&group), 1u);
    ASSERT_TRUE(varnel::BuildClassTable());
    // A second registration gives the caller a handle of its own, distinct from ownHandle, and its
    // MA entry lists `names`.
    ASSERT_EQ((varnel::LocalCall<200, DmiRegisterFn>(&caller_)), 0u);
    // The entry has no principal and no sid, transport "ncalrpc" and an empty address;
    // InsertMAGroupsIntoTable answers 1 when it is taken.
    ASSERT_EQ(InsertMAGroupsIntoTable(varnel_test::NewEntry(caller_, nullptr, names, "ncalrpc", "",
                                                            nullptr)),
              1u);
    // These flags are set only after the cache, class table and MA entry are in place, so a
    // decision never runs against a half-built provider; `failed` is cleared in case an earlier
    // test set it.
    varnel::State().securityOn = true;
    varnel::State().failed = false;
    varnel::State().initialised = true;
  }
  // Turns the security trace on into a new folder of its own; the folder,
  // or "" when it cannot be made.
  static std::string StartTrace() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/varnel-trace-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return "";
    const std::string root = pattern;
    // The trace is read back from <root>/mifdb/trace.txt, so WIN32DMIPATH is pointed at the root
    // and the mifdb folder must exist before the first decision.
    if (mkdir((root + "/mifdb").c_str(), 0700) != 0) return "";
    setenv("WIN32DMIPATH", root.c_str(), 1);
    varnel::State().traceOn = true;
    return root;
  }

  // Each test leaves no cache, class table or MA entry behind for the next; `initialised` is
  // cleared first.
  void TearDown() override {
    varnel::State().initialised = false;
    varnel::FreePolicyCache();
    varnel::FreeClassTable();
    varnel::FreeMATable();
  }

  // Set by Start from the second registration; 0 until Start has run.
  DmiHandle caller_ = 0;
};

// Each case rebuilds the model and asks whether the caller may get attribute 1 of the disk group
// in the other component. For example, in the second case dave holds only "others": the
// DMI_DEFAULT deny applies and no allow names one of his roles, so the answer is 523, while
// carol's "staff" allow in the first case outweighs the same deny and gives 0.
TEST_F(VarnelDecide, DenyOutweighsAllowOnlyForItsOwnRole) {
  // Rule fields run role, kind, allow, class pattern, attribute id, condition class, condition
  // attribute, condition value; the stored disk attribute 1 is 31, so condition "30" fails and
  // "31" holds.
  struct Case {
    const char* why;
    std::vector<Rule> rules;
    std::vector<const char*> names;
    uint32_t expected;
  } cases[] = {
      {"deny DMI_DEFAULT, allow the caller's group",
       {{"DMI_DEFAULT", 1, 0, "||", 0, "", 0, ""}, {"staff", 1, 1, "||", 0, "", 0, ""}},
       {"carol", "staff"},
       0},
      {"deny DMI_DEFAULT and no allow of the caller's roles",
       {{"DMI_DEFAULT", 1, 0, "||", 0, "", 0, ""}, {"staff", 1, 1, "||", 0, "", 0, ""}},
       {"dave", "others"},
       523},
      {"allow through one role, deny on another",
       {{"a", 1, 1, "||", 0, "", 0, ""}, {"b", 1, 0, "||", 0, "", 0, ""}},
       {"erin", "b", "a"},
       0},
      {"allow and deny of the same role",
       {{"a", 1, 1, "||", 0, "", 0, ""}, {"a", 1, 0, "||", 0, "", 0, ""}},
       {"erin", "a"},
       523},
      {"an allow whose condition fails",
       {{"a", 1, 1, "||", 0, "ACME|Disk|001", 1, "30"}, {"c", 1, 1, "||", 0, "", 0, ""}},
       {"erin", "a"},
       523},
      {"the only rule's condition fails: unprotected",
       {{"a", 1, 1, "||", 0, "ACME|Disk|001", 1, "30"}},
       {"erin"},
       0},
      {"an allow whose condition holds",
       {{"a", 1, 1, "||", 0, "ACME|Disk|001", 1, "31"}},
       {"erin", "a"},
       0},
      {"no rule of the kind: unprotected", {{"a", 2, 1, "||", 0, "", 0, ""}}, {"erin"}, 0},
      {"roles compare ignoring case", {{"Staff", 1, 1, "||", 0, "", 0, ""}}, {"x", "STAFF"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Start(c.rules, c.names);
    // The result is 0 when the command is let through, and the case's refusal status otherwise;
    // rules of kind 2 never take part in this decision.
    EXPECT_EQ(varnel::AuthorizeCommand(caller_, varnel_test::kOtherComponent,
                                       varnel_test::kDiskGroup, 1, varnel::kKindGetAttribute),
              c.expected);
  }
}

TEST_F(VarnelDecide, UnknownComponentOrGroupRefusesWithItsStatus) {
  Start({{"a", 1, 1, "||", 0, "", 0, ""}}, {"a"});
  // Component 9 is not in the model, which gives 258; component 7 exists but has no group 9, which
  // gives 260.
  EXPECT_EQ(varnel::AuthorizeCommand(caller_, 9, 1, 1, varnel::kKindGetAttribute), 258u);
  EXPECT_EQ(varnel::AuthorizeCommand(caller_, 7, 9, 1, varnel::kKindGetAttribute), 260u);
  // A list names no group, so no class is looked up and the unknown component 9 is not refused.
  EXPECT_EQ(varnel::AuthorizeCommand(caller_, 9, 1, 0, varnel::kKindList), 0u)
      << "a list reads no class";
}

// A counting descriptor in slot 0, as the remote server installs one.
struct Counter {
  // Blocks handed out and not yet freed; it is back at 0 once the answer is freed.
  int64_t live = 0;
};
// Each allocation through the descriptor is counted up and succeeds with status 0.
void* CountingAlloc(uint32_t size, void* user, uint32_t* status) {
  ++static_cast<Counter*>(user)->live;
  *status = 0;
  return std::malloc(size);
}
// Each free counts down, so a block freed through another descriptor leaves `live` above 0.
uint32_t CountingFree(void* p, void* user) {
  --static_cast<Counter*>(user)->live;
  std::free(p);
  return 0;
}

TEST_F(VarnelDecide, GetMultipleAttributeByAttribute) {
  // Olga holds "ops", which is allowed kind 1 on the table class and denied attribute 2 of it. A
  // whole-row get therefore delivers only attribute 1.
  const std::vector<Rule> rules = {{"Administrators", 1, 1, "||", 0, "", 0, ""},
                                   {"ops", 1, 1, "ACME|Table|001", 0, "", 0, ""},
                                   {"ops", 1, 0, "ACME|Table|001", 2, "", 0, ""}};
  struct Case {
    const char* why;
    DmiId groupId;
    uint32_t mode;
    std::vector<DmiId> ids;
    bool withKeys;
    uint32_t expected;
    std::vector<DmiId> delivered;  // ids of the answer's one row; empty: no answer
  } cases[] = {
      {"whole row, one attribute denied", kTableGroup, kDmiRequestFirst, {}, false, 0, {1}},
      {"second of two named ids denied", kTableGroup, kDmiRequestFirst, {1, 2}, false, 1, {1}},
      {"only a denied id", kTableGroup, kDmiRequestFirst, {2}, false, 523, {}},
      {"a write-only id", kTableGroup, kDmiRequestFirst, {3}, false, 264, {}},
      {"an unsupported id", kTableGroup, kDmiRequestFirst, {4}, false, 269, {}},
      {"next with keys of a group without keys", varnel_test::kDiskGroup, kDmiRequestNext, {},
       true, 261, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Start(rules, {"olga", "ops"});
    Counter counter;
    // The counting functions receive &counter as their user pointer; installing the descriptor in
    // slot 0 makes it the one the answer is allocated through.
    DmiMemDsc* dsc = DmiCreateMemDsc(CountingAlloc, CountingFree, nullptr, &counter, nullptr);
    ASSERT_EQ(DmiSetMemDsc(dsc, 0), 0u);
    // The array holds four ids, so no case may name more than four.
    DmiId idList[4];
    std::copy(c.ids.begin(), c.ids.end(), idList);
    DmiAttributeIds ids{static_cast<uint32_t>(c.ids.size()), idList};
    // One key, attribute 1 with integer 31; it is sent only in cases marked withKeys.
    DmiAttributeData key{1, {kDmiTypeInteger, {}}};
    key.data.value.integer = 31;
    DmiAttributeValues keys{1, &key};
    // With no ids named, the id list is null and the whole row is asked for.
    DmiRowRequest row{varnel_test::kOtherComponent, c.groupId, c.mode, c.withKeys ? &keys : nullptr,
                      c.ids.empty() ? nullptr : &ids};
    DmiMultiRowRequest request{1, &row};
    DmiMultiRowData* answer = nullptr;
    EXPECT_EQ(DmiGetMultiple(caller_, &request, &answer), c.expected);
    if (c.delivered.empty()) {
      EXPECT_EQ(answer, nullptr);
    } else {
      ASSERT_NE(answer, nullptr);
      ASSERT_EQ(answer->size, 1u);
      std::vector<DmiId> got;
      for (uint32_t v = 0; v < answer->list[0].values->size; ++v) {
        got.push_back(answer->list[0].values->list[v].id);
      }
      EXPECT_EQ(got, c.delivered);
      EXPECT_EQ(std::string(answer->list[0].className->body), "ACME|Table|001");
      EXPECT_NE(answer->list[0].keyList, nullptr);
    }
    // The answer is freed even when it is null, and freeing must answer 0 in both cases.
    EXPECT_EQ(DmiFreeMultiRowData(answer, dsc), 0u);
    EXPECT_EQ(counter.live, 0) << "the answer is the slot-0 descriptor's, and nothing else stayed";
    // Slot 0 is emptied before the descriptor is destroyed, so nothing allocated later goes
    // through a destroyed descriptor.
    ASSERT_EQ(DmiSetMemDsc(nullptr, 0), 0u);
    DmiDestroyMemDsc(dsc);
  }
}

// The list functions are decided with no ids: a deny scoped to an
// attribute, or one whose condition reads a component, refuses every list
// whatever ids the caller names.
TEST_F(VarnelDecide, ListsAreDecidedWithNoIds) {
  const DmiId other = varnel_test::kOtherComponent;
  const DmiId disk = varnel_test::kDiskGroup;
  struct List {
    const char* name;
    uint32_t ordinal;
    std::function<uint32_t(DmiHandle)> call;
  };
  // Each list is paired with the ordinal the scripted API counts for it; an unchanged count shows
  // the call was refused before it was forwarded.
  const List lists[] = {
      {"components", 205,
       [](DmiHandle h) {
         DmiComponentList* r = nullptr;
         return DmiListComponents(h, kDmiRequestUnique, 0, 0, 0, 1, &r);
       }},
      {"components by class", 206,
       [](DmiHandle h) {
         DmiComponentList* r = nullptr;
         return DmiListComponentsByClass(h, kDmiRequestUnique, 0, 0, 0, 1, nullptr, nullptr, &r);
       }},
      {"languages", 207,
       [](DmiHandle h) {
         DmiStringList* r = nullptr;
         return DmiListLanguages(h, 0, 1, &r);
       }},
      {"class names", 208,
       [](DmiHandle h) {
         DmiClassNameList* r = nullptr;
         return DmiListClassNames(h, 0, 1, &r);
       }},
      {"groups 1", 209,
       [](DmiHandle h) {
         DmiGroupList* r = nullptr;
         return DmiListGroups(h, kDmiRequestUnique, 0, 0, 0, 1, 1, &r);
       }},
      {"attributes 7 2 5", 210,
       [&](DmiHandle h) {
         DmiAttributeList* r = nullptr;
         return DmiListAttributes(h, kDmiRequestUnique, 0, 0, 0, other, disk, 5, &r);
       }},
  };
  struct Case {
    const char* why;
    std::vector<Rule> rules;
  } const cases[] = {
      {"a deny scoped to attribute 3",
       {{"ops", 11, 1, "||", 0, "", 0, ""}, {"ops", 11, 0, "||", 3, "", 0, ""}}},
      {"a deny with a condition that holds in another component",
       {{"ops", 11, 1, "||", 0, "", 0, ""}, {"ops", 11, 0, "||", 0, "ACME|Disk|001", 1, "31"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Start(c.rules, {"olga", "ops"});
    for (const List& l : lists) {
      SCOPED_TRACE(l.name);
      // Read before the call, so only a forward made by this call would change the count.
      const uint32_t forwarded = slapi::CallCount(l.ordinal);
      EXPECT_EQ(l.call(caller_), 523u);
      EXPECT_EQ(slapi::CallCount(l.ordinal), forwarded) << "nothing forwarded";
    }
  }
}

// An allocation that fails on the way to a decision is answered 516 by
// the export; nothing escapes to the caller, and the next call is decided
// as ever.
TEST_F(VarnelDecide, AllocationFailuresAreAnsweredOutOfMemory) {
  // Allows of kinds 1, 11 and 2 for ops, so each call below is decided normally once allocation
  // works again.
  Start({{"ops", 1, 1, "||", 0, "", 0, ""}, {"ops", 11, 1, "||", 0, "", 0, ""},
         {"ops", 2, 1, "||", 0, "", 0, ""}},
        {"olga", "ops"});
  // One integer value for attribute 1 of the table-group row, which DmiSetMultiple is asked to
  // write.
  DmiDataUnion number{kDmiTypeInteger, {}};
  DmiAttributeData values[1] = {{1, number}};
  DmiAttributeValues list{1, values};
  DmiRowData row{varnel_test::kOtherComponent, kTableGroup, nullptr, nullptr, &list};
  DmiMultiRowData rows{1, &row};
  // A GetMultiple request for the disk group with mode 0, no keys and no ids.
  DmiRowRequest rowRequest{varnel_test::kOtherComponent, varnel_test::kDiskGroup, 0, nullptr,
                           nullptr};
  DmiMultiRowRequest request{1, &rowRequest};
  struct Call {
    const char* name;
    std::function<uint32_t()> call;
  } const calls[] = {
      {"DmiGetAttribute",
       [&] {
         DmiDataUnion* value = nullptr;
         const uint32_t status = DmiGetAttribute(caller_, varnel_test::kOtherComponent,
                                                 varnel_test::kDiskGroup, 1, nullptr, &value);
         // The value is freed with a null descriptor and may itself be null when the call failed.
         DmiFreeDataUnion(value, nullptr);
         return status;
       }},
      {"DmiListComponents",
       [&] {
         DmiComponentList* r = nullptr;
         const uint32_t status = DmiListComponents(caller_, kDmiRequestUnique, 0, 0, 0, 1, &r);
         DmiFreeComponentList(r, nullptr);
         return status;
       }},
      {"DmiGetMultiple",
       [&] {
         DmiMultiRowData* answer = nullptr;
         const uint32_t status = DmiGetMultiple(caller_, &request, &answer);
         DmiFreeMultiRowData(answer, nullptr);
         return status;
       }},
      {"DmiSetMultiple", [&] { return DmiSetMultiple(caller_, 0, &rows); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    uint32_t status = 0;
    {
      // Failures are on only for this thread and only inside the braces, so the checks below
      // allocate normally.
      failing_new::Scope failing;
      status = c.call();
    }
    EXPECT_EQ(status, 516u);
    // The second call runs with allocation restored and must not answer 516 again, which shows the
    // failure left nothing broken behind it.
    EXPECT_NE(c.call(), 516u) << "decided as ever afterwards";
  }
}

TEST_F(VarnelDecide, SetMultipleDeniedAtItsThirdValue) {
  // Ops may set attributes of kind 2 but is denied attribute 3. Three values are refused with 523
  // before anything is forwarded, which ordinal 222's unchanged count shows.
  Start({{"ops", 2, 1, "||", 0, "", 0, ""}, {"ops", 2, 0, "||", 3, "", 0, ""}}, {"olga", "ops"});
  DmiDataUnion number{kDmiTypeInteger, {}};
  DmiAttributeData values[3] = {{1, number}, {2, number}, {3, number}};
  DmiAttributeValues list{3, values};
  DmiRowData row{varnel_test::kOtherComponent, kTableGroup, nullptr, nullptr, &list};
  DmiMultiRowData rows{1, &row};
  EXPECT_EQ(DmiSetMultiple(caller_, 0, &rows), 523u);
  EXPECT_EQ(slapi::CallCount(222), 0u) << "nothing forwarded";
  // Dropping the third value leaves only allowed ones; the call is forwarded and answers what the
  // scripted call answers, 514.
  list.size = 2;
  EXPECT_EQ(DmiSetMultiple(caller_, 0, &rows), 514u) << "the stand-in's answer: forwarded";
  EXPECT_EQ(slapi::CallCount(222), 1u);
}

// A decision is appended to the trace: the file stays the same file and
// what was written stays as it was, so a decision costs the same however
// long the trace is.
TEST_F(VarnelDecide, DecisionsAreAppendedToTheTrace) {
  Start({{"ops", 1, 1, "||", 0, "", 0, ""}}, {"olga", "ops"});
  const std::string root = StartTrace();
  ASSERT_FALSE(root.empty());
  const std::string path = root + "/mifdb/trace.txt";
  auto decide = [&] {
    (void)varnel::AuthorizeCommand(caller_, varnel_test::kOtherComponent, varnel_test::kDiskGroup,
                                   1, varnel::kKindGetAttribute);
  };
  decide();
  // The first decision must already have created the trace file; its inode is kept to compare
  // after 50 more decisions.
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  std::string before;
  ASSERT_TRUE(platform::ReadWholeFile(path, &before));
  // Fifty further decisions, each appended to the trace.
  for (int i = 0; i < 50; ++i) decide();
  // The trace is switched off and the path unset before the file is read, so later tests write no
  // trace into this folder.
  varnel::State().traceOn = false;
  unsetenv("WIN32DMIPATH");
  struct stat last {};
  ASSERT_EQ(stat(path.c_str(), &last), 0);
  std::string after;
  ASSERT_TRUE(platform::ReadWholeFile(path, &after));
  EXPECT_EQ(first.st_ino, last.st_ino) << "the trace was rewritten";
  // rfind with position 0 answers 0 only when `after` begins with all of `before`.
  EXPECT_EQ(after.rfind(before, 0), 0u);
  EXPECT_GT(after.size(), before.size());
  std::filesystem::remove_all(root);
}

TEST_F(VarnelDecide, ConcurrentDecisionsWhileRulesChangeTraceEveryCommandOnce) {
  Start({{"ops", 1, 1, "||", 0, "", 0, ""}}, {"olga", "ops"});
  const std::string root = StartTrace();
  ASSERT_FALSE(root.empty());

  // Ten threads times four calls makes 40 decisions, and the trace must number them 1 to 40.
  constexpr int kThreads = 10;
  constexpr int kCallsEach = 4;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    const Rule other{"late", 1, 0, "||", 0, "", 0, ""};
    // The loop stops at 50 changes, or as soon as every caller thread has finished.
    for (int i = 0; i < 50 && !stop; ++i) {
      // Each value is a 4-byte length and then its bytes, in the layout Pairs writes: role "late",
      // class "||", and empty condition texts. The rule is a deny of kind 1 with attribute 0.
      uint32_t n = static_cast<uint32_t>(other.kind), allow = 0, zero = 0;
      char role[8] = {4, 0, 0, 0, 'l', 'a', 't', 'e'}, empty[4] = {0, 0, 0, 0}, cls[6] = {2, 0, 0, 0, '|', '|'};
      PolicyRowValue pairs[8] = {{kDmiTypeDisplayString, role}, {kDmiTypeInteger, &n},
                                 {kDmiTypeInteger, &allow},     {kDmiTypeDisplayString, cls},
                                 {kDmiTypeInteger, &zero},      {kDmiTypeDisplayString, empty},
                                 {kDmiTypeInteger, &zero},      {kDmiTypeOctetString, empty}};
      (void)UpdatePolicyCacheAfterCommand(pairs, i % 2 == 0 ? kPolicyRowAdded : kPolicyRowDeleted);
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> allowed{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        // Component 7 is the one kOtherComponent names in the other cases.
        if (varnel::AuthorizeCommand(caller_, 7, varnel_test::kDiskGroup, 1,
                                     varnel::kKindGetAttribute) == 0) {
          ++allowed;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  changer.join();
  varnel::State().traceOn = false;
  unsetenv("WIN32DMIPATH");

  // The changing deny names role "late", which olga does not hold, so all 40 calls are allowed
  // whatever the timing.
  EXPECT_EQ(allowed, kThreads * kCallsEach) << "a deny of another role changes nothing";
  const std::string path = root + "/mifdb/trace.txt";
  // The trace keeps one section per caller handle, holding a command count and one status entry
  // per command.
  const std::string section = "DMI-HANDLE: " + std::to_string(caller_);
  const platform::ProfileEntries entries = platform::TraceReadSection(path, section);
  auto valueOf = [&](const std::string& key) {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::string();
  };
  // If a command is missing or written twice, the count and the numbered entries disagree with 40.
  EXPECT_EQ(valueOf("NUMBER OF COMMANDS"), std::to_string(kThreads * kCallsEach));
  for (int k = 1; k <= kThreads * kCallsEach; ++k) {
    EXPECT_EQ(valueOf("COMMAND #" + std::to_string(k) + " STATUS"), "0x0") << k;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
