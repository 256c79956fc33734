// The secure provider "Varnel.dll" as the service layer loads it: its
// ordinal table and exports, the local API's ordinals it passes on, the
// settings read at load and the start, which fails closed. Each test loads
// the library afresh, so that its attach reads the registry again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "datatypes/dmi_memory.h"
#include "dmi/audit_record.h"
#include "dmi/secure_provider.h"
#include "platform/os/module.h"
#include "platform/os/profile.h"
#include "platform/os/trace_file.h"
#include "platform/os/registry.h"
#include "tests/extensions/security/ma_entry.h"
#include "tests/extensions/security/policy_model.h"
#include "tests/extensions/security/recording_monitor.h"

namespace {

using varnel_test::Rule;

// The library reads its settings under this key when it attaches. SetUp deletes the key, so each
// test starts with no settings unless it writes values here before loading.
constexpr const char kSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";

// The rules "Kestrin.mif" ships: administrators may do everything, any
// caller may list.
std::vector<Rule> Shipped() {
  // Twelve rules: kinds 1 through 11 each allowed for Administrators with class pattern "||",
  // attribute 0 and an empty condition, then kind 11 allowed for DMI_DEFAULT.
  std::vector<Rule> rules;
  for (int kind = 1; kind <= 11; ++kind) rules.push_back({"Administrators", kind, 1, "||", 0, "", 0, ""});
  rules.push_back({"DMI_DEFAULT", 11, 1, "||", 0, "", 0, ""});
  return rules;
}
// Built once at static initialisation. SetUp copies it into the model, the failure scripts reuse
// it, and one of those scripts takes its first two rules.
const std::vector<Rule> kShipped = Shipped();

class VarnelProvider : public testing::Test {
 protected:
  // The order matters. The key is removed and the model refilled before any load, because loading
  // is when the library reads both. The monitor is cleared so records from an earlier test don't
  // count. The delete's result is ignored because the key is usually absent.
  void SetUp() override {
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSecurityKey);
    varnel_test::FillModel(kShipped);
    recmon::Clear();
  }
  // Assigning an empty Module unloads the library and so runs its detach. StartsWithThePolicyGroup
  // relies on this to count the unregister call.
  void TearDown() override { module_ = platform::Module(); }

  void LoadLibrary() {
    // Loading runs the attach, so any registry value or environment variable a test needs must be
    // set before this line.
    module_ = platform::Module::Load(VARNEL_LIBRARY_PATH);
    // An ASSERT in a void helper only returns from the helper. Start therefore checks init_ for
    // null instead of trusting that the load worked.
    ASSERT_TRUE(module_.loaded()) << platform::Module::LastLoadError();
    init_ = module_.OrdinalAs<InitilaizeZellFn>(kOrdinalInitilaizeZell);
    ASSERT_NE(init_, nullptr);
  }
  // Loads the library and starts it: InitilaizeZell's result and group.
  std::pair<uint32_t, uint32_t> Start() {
    LoadLibrary();
    // 99 marks a group the start never wrote. The same number stands in for the result when init_
    // was not found.
    uint32_t group = 99;
    const uint32_t result = init_ != nullptr ? init_(&group) : 99;
    return {result, group};
  }

  platform::Module module_;
  InitilaizeZellFn init_ = nullptr;
};

// The management functions' ordinals come from the DMI_MANAGEMENT_FUNCTIONS list, which NAME_OF
// expands to {ordinal, "name"} pairs. Adding a function there therefore changes what this test
// expects.
TEST_F(VarnelProvider, OrdinalTableAndExportsAreExactlyTheList) {
  LoadLibrary();
  std::map<uint32_t, std::string> expected = {
      {200, "DmiRegister"}, {201, "DmiUnregister"},
#define NAME_OF(ordinal, name, params, args) {ordinal, #name},
      DMI_MANAGEMENT_FUNCTIONS(NAME_OF)
#undef NAME_OF
      {223, "CallLoggingAndIndication"}, {224, "DeleteMAGroupsFromTable"},
      {225, "GetMAGroups"},              {226, "GetRpcInfo"},
      {227, "InitilaizeZell"},           {228, "InsertMAGroupsIntoTable"},
      {229, "ZellMain"},                 {230, "UpdateClassTableAfterCommand"},
      {231, "UpdatePolicyCacheAfterCommand"}, {232, "VerifyCredentials"},
      {290, "SlExchangeThreadMemDsc"},   {500, "StartUpIndicationForwarder"},
      {501, "ShutDownIndicationForwarder"}, {502, "StartForwardingIndication"},
      {503, "StopForwardingIndication"},
  };
  // Each table entry's address must equal the export of the same name, so the table cannot list
  // one function while the symbol points at another.
  const platform::OrdinalTable* table = module_.Ordinals();
  ASSERT_NE(table, nullptr);
  std::map<uint32_t, std::string> actual;
  for (uint32_t i = 0; i < table->count; ++i) {
    const platform::OrdinalEntry& e = table->entries[i];
    actual[e.ordinal] = e.name;
    EXPECT_EQ(e.address, module_.Symbol(e.name)) << e.name << " is the export of that name";
  }
  EXPECT_EQ(actual, expected);

  // The exports must be exactly the table's names plus the two data exports. Any extra or missing
  // symbol fails the comparison.
  std::set<std::string> names = {"DmiOrdinalTable", "DmiAttachStatus"};
  for (const auto& [ordinal, name] : expected) names.insert(name);
  const std::string command = std::string("nm -D --defined-only ") + VARNEL_LIBRARY_PATH;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string s(line);
    // nm prints an address, a type letter and the name, separated by spaces, so the last space
    // comes just before the name. With no space, rfind gives npos, npos + 1 wraps to 0, and the
    // whole line is taken.
    const size_t space = s.rfind(' ');
    std::string name = s.substr(space + 1);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (name.rfind("_", 0) != 0) exported.insert(name);  // the toolchain's own start with _
  }
  // A nonzero exit, for example when the library file is missing, fails here rather than leaving
  // an empty export set to compare.
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(exported, names);
}

TEST_F(VarnelProvider, PassedOnOrdinalsReachTheLocalApi) {
  LoadLibrary();
  // Zero is the attach status when the local API was loaded. MissingLocalApiFailsTheAttach shows
  // the other value.
  EXPECT_EQ(module_.AttachStatus(), 0u);
  // Each passed-on ordinal is checked by its effect inside the scripted local API: the forwarder
  // flag, and the sender table entry stored under "DCE".
  ASSERT_EQ(module_.OrdinalAs<StartUpIndicationForwarderFn>(500)(), 0u);
  EXPECT_TRUE(slapi::ForwarderStarted());
  module_.OrdinalAs<ShutDownIndicationForwarderFn>(501)();
  EXPECT_FALSE(slapi::ForwarderStarted());
  DmiIndicationCallbacks senders{};
  ASSERT_EQ(module_.OrdinalAs<StartForwardingIndicationFn>(502)(&senders, "DCE", "DCE"), 0u);
  EXPECT_NE(slapi::Senders("DCE"), nullptr);
  ASSERT_EQ(module_.OrdinalAs<StopForwardingIndicationFn>(503)("DCE"), 0u);
  EXPECT_EQ(slapi::Senders("DCE"), nullptr);

  DmiMemDsc* mine = DmiCreateMemDsc(DmiSysAlloc, DmiSysFree, nullptr, nullptr, nullptr);
  DmiMemDsc* swapped = mine;
  // Ordinal 290 swaps descriptors. After the first call DmiGetMemDsc(0, nullptr) yields mine. The
  // second call swaps back and hands mine out again, so it can be destroyed by its owner.
  ASSERT_EQ(module_.OrdinalAs<SlExchangeThreadMemDscFn>(290)(&swapped), 0u);
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), mine);
  ASSERT_EQ(module_.OrdinalAs<SlExchangeThreadMemDscFn>(290)(&swapped), 0u);
  EXPECT_EQ(swapped, mine);
  DmiDestroyMemDsc(mine);
}

TEST_F(VarnelProvider, StartsWithThePolicyGroup) {
  const auto [result, group] = Start();
  // Success is 1 and the group is the policy group's id, 5. Registration (ordinal 200) happens
  // exactly once, for the provider's own handle.
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(group, varnel_test::kPolicyGroup);
  EXPECT_EQ(slapi::CallCount(200), 1u) << "its own registration";
  EXPECT_EQ(slapi::Language(), "en|US|iso8859-1");
  // A repeated start must not register again: the count stays at 1 and the same group comes back.
  uint32_t again = 0;
  EXPECT_EQ(init_(&again), 1u) << "a second start answers as the first";
  EXPECT_EQ(again, varnel_test::kPolicyGroup);
  EXPECT_EQ(slapi::CallCount(200), 1u);

  // The count is taken just before the unload, so only the detach's unregister is measured.
  const uint32_t unregistered = slapi::CallCount(201);
  module_ = platform::Module();
  EXPECT_EQ(slapi::CallCount(201), unregistered + 1) << "detach unregisters the own handle";
}

TEST_F(VarnelProvider, SecurityOffStartsWithoutCallingTheLocalApi) {
  // A DWORD 0 under RemoteSecurity turns checking off. The start still returns 1, but with group
  // 0, and neither registration (200) nor ordinal 208 is called.
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0), 0u);
  const auto [result, group] = Start();
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(group, 0u);
  EXPECT_EQ(slapi::CallCount(200), 0u);
  EXPECT_EQ(slapi::CallCount(208), 0u);
  auto log = module_.OrdinalAs<CallLoggingAndIndicationFn>(kOrdinalCallLoggingAndIndication);
  // With checking off, the logging ordinal returns 0 and puts nothing on the monitor.
  EXPECT_EQ(log(1, kAuditDmiGetAttribute, 0, 1, 1, 1, nullptr, nullptr), 0u);
  EXPECT_TRUE(recmon::Records().empty()) << "nothing is logged with security off";
  // The local API is linked all the same: the remote server's start and
  // every remote call go through it, only unchecked.
  EXPECT_EQ(module_.AttachStatus(), 0u);
  ASSERT_EQ(module_.OrdinalAs<StartUpIndicationForwarderFn>(500)(), 0u);
  EXPECT_TRUE(slapi::ForwarderStarted());
  module_.OrdinalAs<ShutDownIndicationForwarderFn>(501)();
  DmiHandle handle = 0;
  // A registration made by a caller still reaches the local API, even though the start itself
  // registered nothing.
  ASSERT_EQ(module_.OrdinalAs<DmiRegisterFn>(200)(&handle), 0u);
  EXPECT_EQ(slapi::CallCount(200), 1u);
  EXPECT_EQ(module_.OrdinalAs<DmiUnregisterFn>(201)(handle), 0u);
}

TEST_F(VarnelProvider, OnlyADwordZeroTurnsSecurityOff) {
  // The same value stored as the string "0" does not turn checking off. The policy group is found
  // and registration happens.
  ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", "0"), 0u);
  const auto [result, group] = Start();
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(group, varnel_test::kPolicyGroup);
  EXPECT_EQ(slapi::CallCount(200), 1u);
}

TEST_F(VarnelProvider, StartFailsClosed) {
  // Each case scripts one failure before Start. Every case must end with result 0, group 0, and a
  // second start that gives the same answer.
  struct Case {
    const char* what;
    void (*script)();
  } cases[] = {
      {"registration fails", [] { slapi::FailNext(200, 516); }},
      {"DmiSetConfig fails", [] { slapi::FailNext(204, 516); }},
      {"no policy group", [] { varnel_test::FillModel({}, false); }},
      {"two policy groups",
       [] {
         slapi::Reset();
         slapi::Group second = varnel_test::PolicyGroup(kShipped);
         // Two groups carrying the policy class in component 1, with ids 5 and 6. The start must
         // refuse rather than pick one.
         second.id = 6;
         slapi::AddComponent(varnel_test::ServiceLayer({varnel_test::PolicyGroup(kShipped), second}));
       }},
      {"fourth attribute an integer",
       [] {
         slapi::Reset();
         // The fourth attribute gets type 5, the type the default list gives the integer columns,
         // in place of 8.
         slapi::AddComponent(varnel_test::ServiceLayer(
             {varnel_test::PolicyGroup({}, {8, 5, 5, 5, 5, 8, 5, 7})}));
       }},
      {"seven attributes",
       [] {
         slapi::Reset();
         // With only seven types, PolicyGroup builds seven attributes and seven keys, and the
         // eighth column is dropped from the definition.
         slapi::AddComponent(
             varnel_test::ServiceLayer({varnel_test::PolicyGroup({}, {8, 5, 5, 8, 5, 8, 5})}));
       }},
      {"516 at the third row",
       [] {
         // A third rule is added so the model has a third row. The script then makes ordinal 220
         // fail with 516 after two calls.
         varnel_test::FillModel({kShipped[0], kShipped[1], {"ops", 2, 1, "||", 0, "", 0, ""}});
         slapi::FailAfter(220, 2, 516);
       }},
      {"class names of component 1 fail", [] { slapi::FailNext(208, 516); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The shipped model is restored first. Scripts that call Reset then replace it entirely, which
    // also drops component 7.
    varnel_test::FillModel(kShipped);
    c.script();
    const auto [result, group] = Start();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(group, 0u);
    // 7 marks a group left untouched. The second start must overwrite it with 0, showing that the
    // failure is remembered rather than retried.
    uint32_t again = 7;
    EXPECT_EQ(init_(&again), 0u) << "the failure stays";
    EXPECT_EQ(again, 0u);
    // Unloading between cases makes the next Start attach afresh and read the model again.
    module_ = platform::Module();
  }
}

TEST_F(VarnelProvider, MissingLocalApiFailsTheAttach) {
  setenv("VARNEL_TEST_LOCAL_API", "NoSuchLibrary.dll", 1);
  const auto [result, group] = Start();
  // The variable is restored straight after Start, before any check can stop the test, so later
  // tests load the scripted library.
  setenv("VARNEL_TEST_LOCAL_API", "ScriptedLocalApi.dll", 1);
  EXPECT_EQ(module_.AttachStatus(), DMIERR_SP_INACTIVE);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(group, 0u);
}

TEST_F(VarnelProvider, OutcomesReachTheMonitor) {
  const auto [result, group] = Start();
  ASSERT_EQ(result, 1u);
  auto log = module_.OrdinalAs<CallLoggingAndIndicationFn>(kOrdinalCallLoggingAndIndication);
  // The status 523 and group id 5 given to the logging ordinal come back unchanged in the single
  // monitor record.
  EXPECT_EQ(log(1, kAuditDmiDeleteRow, 523, 1, 5, 0, nullptr, nullptr), 0u);
  const auto records = recmon::Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command, kAuditDmiDeleteRow);
  EXPECT_EQ(records[0].status, 523u);
  EXPECT_EQ(records[0].groupId, 5u);
}

TEST_F(VarnelProvider, EveryFunctionAnswers529BeforeTheStart) {
  LoadLibrary();
  auto get = module_.OrdinalAs<DmiGetAttributeFn>(219);
  DmiDataUnion* value = nullptr;
  // Before InitilaizeZell has run, every call answers DMIERR_SP_INACTIVE. The summed call counts
  // and the empty monitor show that nothing was forwarded or logged.
  EXPECT_EQ(get(1, 1, 1, 1, nullptr, &value), DMIERR_SP_INACTIVE);
  DmiHandle handle = 7;
  EXPECT_EQ(module_.OrdinalAs<DmiRegisterFn>(200)(&handle), DMIERR_SP_INACTIVE);
  EXPECT_EQ(module_.OrdinalAs<DmiSetMultipleFn>(222)(1, 0, nullptr), DMIERR_SP_INACTIVE);
  EXPECT_EQ(module_.OrdinalAs<DmiGetMultipleFn>(220)(1, nullptr, nullptr), DMIERR_SP_INACTIVE);
  EXPECT_EQ(slapi::CallCount(219) + slapi::CallCount(200) + slapi::CallCount(220), 0u);
  EXPECT_TRUE(recmon::Records().empty());
}

// Five callers against the shipped rules, each command made once through
// the loaded library with the security trace on.
class VarnelDecisions : public VarnelProvider {
 protected:
  void SetUp() override {
    VarnelProvider::SetUp();
    // The trace is read from WIN32DMIPATH/mifdb/trace.txt, so a fresh directory is made for it.
    // The variable and SecurityTrace are set before Start because the library reads them then.
    char pattern[] = "/tmp/varnel-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directory(root_ + "/mifdb");
    setenv("WIN32DMIPATH", root_.c_str(), 1);
    ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "SecurityTrace", 1), 0u);
    ASSERT_EQ(Start().first, 1u);
    auto reg = module_.OrdinalAs<DmiRegisterFn>(200);
    auto insert = module_.OrdinalAs<InsertMAGroupsIntoTableFn>(kOrdinalInsertMAGroupsIntoTable);
    // These five name lists line up with callers[] in ShippedRulesTable, whose first two entries
    // are treated as administrators. The empty list is the remote caller, given TCP and an
    // address, while the others use ncalrpc with no address.
    const std::vector<std::vector<const char*>> names = {
        {"root", "root", "Administrators"},
        {"alice", "wheel", "Administrators"},
        {"bob", "users"},
        {"nobody", "nogroup"},
        {}};
    for (const auto& n : names) {
      DmiHandle h = 0;
      ASSERT_EQ(reg(&h), 0u);
      const bool remote = n.empty();
      // An insert that succeeds answers 1 here, not 0.
      ASSERT_EQ(insert(varnel_test::NewEntry(h, nullptr, n, remote ? "ncacn_ip_tcp" : "ncalrpc",
                                             remote ? "192.0.2.7" : "", nullptr)),
                1u);
      handles_.push_back(h);
    }
  }
  void TearDown() override {
    // The base TearDown unloads the library first. Only then is the directory holding its trace
    // file removed.
    VarnelProvider::TearDown();
    unsetenv("WIN32DMIPATH");
    std::filesystem::remove_all(root_);
  }
  std::string Trace(DmiHandle h, const std::string& key) {
    // Each handle has its own section. The last command's index comes from NUMBER OF COMMANDS: for
    // example, 2 gives the key "COMMAND #2 NAME". If either value is missing, the result is an
    // empty string.
    const std::string section = "DMI-HANDLE: " + std::to_string(h);
    const std::string path = root_ + "/mifdb/trace.txt";
    const platform::ProfileEntries entries = platform::TraceReadSection(path, section);
    auto valueOf = [&](const std::string& k) {
      for (const auto& [name, value] : entries) {
        if (name == k) return value;
      }
      return std::string();
    };
    return valueOf("COMMAND #" + valueOf("NUMBER OF COMMANDS") + " " + key);
  }

  std::string root_;
  std::vector<DmiHandle> handles_;
};

TEST_F(VarnelDecisions, ShippedRulesTable) {
  DmiMemDsc* dsc = nullptr;
  struct Command {
    const char* name;
    uint32_t ordinal;  // of the call the local API sees when it is forwarded
    uint32_t auditCode;
    const char* traceName;  // null: traced under the kind of another call
    std::function<uint32_t(DmiHandle)> call;
    uint32_t adminStatus;
  };
  // Add-row targets component 1, group 5, the policy group itself.
  DmiRowData policyRow{1, varnel_test::kPolicyGroup, nullptr, nullptr, nullptr};
  DmiDataUnion number{kDmiTypeInteger, {}};
  // Three integer attributes for one row of component 1, group 1. A refused set-multiple must log
  // exactly one record, naming attribute 1.
  DmiAttributeData three[3] = {{1, number}, {2, number}, {3, number}};
  DmiAttributeValues values{3, three};
  DmiRowData setRow{1, 1, nullptr, nullptr, &values};
  DmiMultiRowData setRows{1, &setRow};
  DmiId firstId = 1;
  DmiAttributeIds ids{1, &firstId};
  // A unique-row request for attribute 1 of component 1, group 1.
  DmiRowRequest getRow{1, 1, kDmiRequestUnique, nullptr, &ids};
  DmiMultiRowRequest getRows{1, &getRow};
  const Command commands[] = {
      {"list", 205, kAuditDmiListComponents, "DmiList",
       [&](DmiHandle h) {
         DmiComponentList* reply = nullptr;
         const uint32_t s = module_.OrdinalAs<DmiListComponentsFn>(205)(h, 1, 0, 0, 0, 0, &reply);
         DmiFreeComponentList(reply, dsc);
         return s;
       },
       0},
      {"get", 219, kAuditDmiGetAttribute, "DmiGetAttribute",
       [&](DmiHandle h) {
         DmiDataUnion* v = nullptr;
         const uint32_t s = module_.OrdinalAs<DmiGetAttributeFn>(219)(h, 1, 1, 1, nullptr, &v);
         DmiFreeDataUnion(v, dsc);
         return s;
       },
       0},
      {"set", 221, kAuditDmiSetAttribute, "DmiSetAttribute",
       [&](DmiHandle h) {
         return module_.OrdinalAs<DmiSetAttributeFn>(221)(h, 1, 1, 1, nullptr, 0, &number);
       },
       514},
      {"add-row on the policy group", 217, kAuditDmiAddRow, "DmiAddRow",
       [&](DmiHandle h) { return module_.OrdinalAs<DmiAddRowFn>(217)(h, &policyRow); }, 514},
      {"delete-component", 214, kAuditDmiDeleteComponent, "DmiDeleteComponent",
       [&](DmiHandle h) { return module_.OrdinalAs<DmiDeleteComponentFn>(214)(h, 7); }, 514},
      {"get-multiple", 219, kAuditDmiGetMultiple, "DmiGetMultiple",
       [&](DmiHandle h) {
         DmiMultiRowData* reply = nullptr;
         // Sent through ordinal 220, but the entry counts forwarding at 219, the ordinal the local
         // API sees for this call.
         const uint32_t s = module_.OrdinalAs<DmiGetMultipleFn>(220)(h, &getRows, &reply);
         DmiFreeMultiRowData(reply, dsc);
         return s;
       },
       0},
      {"set-multiple", 222, kAuditDmiSetMultiple, "DmiSetMultiple",
       [&](DmiHandle h) { return module_.OrdinalAs<DmiSetMultipleFn>(222)(h, 0, &setRows); }, 514},
  };
  const char* callers[] = {"root", "admin-group member", "plain user", "uid 65534", "remote"};
  for (const Command& c : commands) {
    for (size_t i = 0; i < handles_.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + " by " + callers[i]);
      // Handles 0 and 1 are root and the admin-group member. Any caller may list.
      const bool admin = i < 2;
      const bool allowed = admin || std::string(c.name) == "list";
      recmon::Clear();
      // The count is taken before the call, so forwarding shows as an increase. Refused calls must
      // leave it unchanged.
      const uint32_t before = slapi::CallCount(c.ordinal);
      const uint32_t status = c.call(handles_[i]);
      // Allowed calls return what the forwarded call returned, as given in adminStatus. Refused
      // calls return 523 without being forwarded.
      EXPECT_EQ(status, allowed ? c.adminStatus : 523u);
      EXPECT_EQ(slapi::CallCount(c.ordinal) > before, allowed) << "forwarded";
      const auto records = recmon::Records();
      // An allowed set-multiple leaves no record. Every other outcome must end with a record whose
      // command and status match the call.
      if (allowed && c.auditCode == kAuditDmiSetMultiple) {
        EXPECT_TRUE(records.empty()) << "an authorised set-multiple is not logged";
      } else {
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().command, c.auditCode);
        EXPECT_EQ(records.back().status, status);
        if (!allowed && c.auditCode == kAuditDmiSetMultiple) {
          EXPECT_EQ(records.size(), 1u);
          EXPECT_EQ(records[0].attrId, 1u) << "the first attribute refused";
        }
      }
      EXPECT_EQ(Trace(handles_[i], "NAME"), c.traceName);
      char hex[16];
      // A forwarded call is traced with the decision (0), not the outcome.
      std::snprintf(hex, sizeof hex, "0x%x", allowed ? 0 : status);
      EXPECT_EQ(Trace(handles_[i], "STATUS"), hex);
      // List is traced as unprotected whatever the caller. Admins show their matched role in
      // quotes. Everyone else shows no roles, even for a refusal.
      const std::string roles = Trace(handles_[i], "ROLES");
      if (std::string(c.name) == "list") {
        EXPECT_EQ(roles, "! UNPROTECTED !");
      } else if (admin) {
        EXPECT_EQ(roles, "\"Administrators\"");
      } else {
        EXPECT_EQ(roles, "! NO ROLES !");
      }
    }
  }
}

}  // namespace
