// The client front end loaded the way a program binding by ordinal loads
// it, against test transport modules whose MipGetInfo fills recording
// slots and reports a chosen version. Each test writes the client key it
// needs and then loads the library, which reads its transport list once at
// load.
#include "dmi/coldra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "tests/clients/dmi2/mip_recorder.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

constexpr char kClientRemoting[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Client\\Remoting";
constexpr char kTestModule[] = "ColdraTestMip.dll";

struct Subkey {
  std::string key;
  std::string type;    // empty: no "Type"
  std::string module;  // empty: no "Module"
  std::vector<std::string> transports;
};

// A registry without a client key.
void EmptyRegistry() {
  std::remove(platform::RegistryFilePath().c_str());
  ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, "SOFTWARE\\Elsewhere", "x", "y"),
            0u);
}

// Writes each subkey's values under the client key, skipping any empty field, so a test can leave
// an entry without Type, Module or Transports. An ASSERT failure here returns only from this
// helper, and the caller carries on. For example, key "k DCE" with type "DCE" becomes the Type
// value of "...\Client\Remoting\k DCE".
void WriteClientKey(const std::vector<Subkey>& subkeys) {
  for (const Subkey& s : subkeys) {
    std::string path = std::string(kClientRemoting) + "\\" + s.key;
    if (!s.type.empty()) {
      ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, path, "Type", s.type), 0u);
    }
    if (!s.module.empty()) {
      ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, path, "Module", s.module), 0u);
    }
    // Transports is a multi-string, and its entries are what IndicationListen hands to the
    // transport as addresses, as the listening test shows.
    if (!s.transports.empty()) {
      ASSERT_EQ(
          platform::RegSetMultiString(platform::kRegLocalMachine, path, "Transports", s.transports),
          0u);
    }
  }
}

// The front end's exports, bound through its ordinal table.
struct Coldra {
  // Owns the loaded front end. Close() on it unloads the library, and the unregister test relies
  // on that to see the transport modules freed.
  platform::Module module;
  // Each pointer takes its type from the header's prototype, so calls through it are checked
  // against the export. All stay null until Load binds them.
  decltype(&DmiRegister) Register = nullptr;
  decltype(&DmiUnregister) Unregister = nullptr;
  decltype(&DmiGetAttribute) GetAttribute = nullptr;
  decltype(&DmiGetConfig) GetConfig = nullptr;
  decltype(&DmiRemoteRegister) RemoteRegister = nullptr;
  decltype(&DmiRemoteRegisterEx) RemoteRegisterEx = nullptr;
  decltype(&DmiGetSecurityInfo) GetSecurityInfo = nullptr;
  decltype(&DmiSetDefaultNode) SetDefaultNode = nullptr;
  decltype(&DmiSetIndicationCallbacks) SetIndicationCallbacks = nullptr;
  decltype(&DmiIndicationListen) IndicationListen = nullptr;
  decltype(&DmiIndicationListenExt) IndicationListenExt = nullptr;
  decltype(&DmiStopIndicationListening) StopIndicationListening = nullptr;
  decltype(&DmiListRpcTypes) ListRpcTypes = nullptr;
  decltype(&DmiRegisterCi) RegisterCi = nullptr;
  decltype(&DmiNewNodeAddress) NewNodeAddress = nullptr;
  decltype(&DmiFreeNodeAddress) FreeNodeAddress = nullptr;
  decltype(&DmiFreeStringList) FreeStringList = nullptr;

  // Binds every pointer by ordinal number, never by name, as a program linked by ordinal would. If
  // an ASSERT fails part way, Load returns early and the pointers after it stay null.
  void Load() {
    uint32_t error = 0;
    module = platform::Module::LoadSystemLibrary("Coldra.dll", &error);
    ASSERT_TRUE(module.loaded()) << error << " " << platform::Module::LastLoadError();
    // The front end must report a zero attach status before any export is used, which is the same
    // probe linked_program.c checks first.
    ASSERT_EQ(module.AttachStatus(), 0u);
    Register = module.OrdinalAs<decltype(Register)>(200);
    Unregister = module.OrdinalAs<decltype(Unregister)>(201);
    GetConfig = module.OrdinalAs<decltype(GetConfig)>(203);
    GetAttribute = module.OrdinalAs<decltype(GetAttribute)>(219);
    RemoteRegister = module.OrdinalAs<decltype(RemoteRegister)>(250);
    SetDefaultNode = module.OrdinalAs<decltype(SetDefaultNode)>(251);
    SetIndicationCallbacks = module.OrdinalAs<decltype(SetIndicationCallbacks)>(252);
    IndicationListen = module.OrdinalAs<decltype(IndicationListen)>(253);
    StopIndicationListening = module.OrdinalAs<decltype(StopIndicationListening)>(254);
    IndicationListenExt = module.OrdinalAs<decltype(IndicationListenExt)>(258);
    RegisterCi = module.OrdinalAs<decltype(RegisterCi)>(260);
    ListRpcTypes = module.OrdinalAs<decltype(ListRpcTypes)>(270);
    NewNodeAddress = module.OrdinalAs<decltype(NewNodeAddress)>(380);
    FreeNodeAddress = module.OrdinalAs<decltype(FreeNodeAddress)>(381);
    // 373 is not one of the front end's own 40 ordinals. It is a re-export from the data library's
    // table, which ExpectedColdraOrdinals merges into the list.
    FreeStringList = module.OrdinalAs<decltype(FreeStringList)>(373);
    RemoteRegisterEx = module.OrdinalAs<decltype(RemoteRegisterEx)>(482);
    GetSecurityInfo = module.OrdinalAs<decltype(GetSecurityInfo)>(483);
  }

  // Returns the transport names in the order the library lists them, or an empty vector when
  // ListRpcTypes fails. The tests compare that order exactly.
  std::vector<std::string> RpcTypes() {
    DmiStringList* list = nullptr;
    std::vector<std::string> names;
    if (ListRpcTypes(&list) != 0) return names;
    // Each body is copied into a std::string before FreeStringList releases the list, so the
    // result does not point into freed memory.
    for (uint32_t i = 0; i < list->size; ++i) names.emplace_back(list->list[i]->body);
    FreeStringList(list, nullptr);
    return names;
  }

  // Registers through the transport named `rpc`; 0 on failure.
  uint32_t RegisterAt(const char* rpc, uint32_t* status = nullptr) {
    // The node has host "here", the chosen rpc name and the transport "ncacn_ip_tcp". The rpc name
    // is matched against the configured Type values without regard to case.
    DmiNodeAddress* node = NewNodeAddress("here", rpc, "ncacn_ip_tcp", nullptr, nullptr);
    DmiHandle handle = 0;
    uint32_t rc = RemoteRegister(&handle, node);
    // The node is freed right after the call, whatever the call returned.
    FreeNodeAddress(node, nullptr);
    if (status != nullptr) *status = rc;
    // Any nonzero status gives 0, so a caller who needs the reason passes `status`. The handle
    // tests show that 0 is never a valid handle.
    return rc == 0 ? handle : 0;
  }
};

// Every scenario runs in a child process of its own, for two reasons. The
// library reads its transport list once at load, so a new configuration
// needs a fresh load; and an unload is not clean in this process: a failed
// module load leaves the loader's text in a thread-local string of the
// library that asked, which keeps that library loaded until its thread
// ends, and the registry's process-wide handle table of the library's copy
// is dropped with it. The child ends through exit(), so the leak check
// runs over what the library holds while it is still loaded; one that
// unloads the library on purpose ends with _Exit instead.
// A child's failures reach the parent only through its stderr.
void PrintChildFailures() {
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  // Prints every failed part as "file:line: message". When the exit code is not 0, the parent's
  // EXPECT_EXIT shows this stderr, and that is the only place the child's failures appear.
  for (int i = 0; i < result->total_part_count(); ++i) {
    const testing::TestPartResult& r = result->GetTestPartResult(i);
    if (r.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                   r.message());
    }
  }
}

// kLeakChecked ends through exit(), so exit handlers and the leak check run while the library is
// loaded. kUnloaded ends through _Exit, which skips them after the test has closed the library
// itself.
enum class ChildEnd { kLeakChecked, kUnloaded };
// The body takes no arguments. With the threadsafe style the child reruns this test from its
// start, so the fixture and locals the body captures are the child's own.
template <typename Body>
void InChildProcess(Body body, ChildEnd end = ChildEnd::kLeakChecked) {
  // Each child is a fresh run of this program for the one test, so the
  // leak check at its exit sees a process of a single thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent expects exit code 0, and the empty pattern accepts any stderr. A child that records
  // any failure exits with 1.
  EXPECT_EXIT(
      {
        body();
        PrintChildFailures();
        int code = testing::Test::HasFailure() ? 1 : 0;
        if (end == ChildEnd::kUnloaded) std::_Exit(code);
        std::exit(code);
      },
      testing::ExitedWithCode(0), "");
}

class ColdraTest : public testing::Test {
 protected:
  // This runs in the parent and again in the child's rerun, so each child starts with a fresh
  // recorder and a registry that has no client key.
  void SetUp() override {
    miptest::Reset();
    EmptyRegistry();
  }

  // The client key with one transport of each name, all in the test module.
  void OneTransportEach(std::initializer_list<const char*> names) {
    // For each name this writes a subkey "k <name>" whose Type is the name and whose Module is the
    // test module, with no Transports. For example, {"DCE"} becomes the subkey "k DCE" with Type
    // "DCE".
    std::vector<Subkey> subkeys;
    for (const char* name : names)
      subkeys.push_back({std::string("k ") + name, name, kTestModule, {}});
    WriteClientKey(subkeys);
  }

  // Keeps the recorded calls of one slot in the order they were recorded. Tests take the size
  // before and after an action to count the calls that action made.
  std::vector<miptest::Call> CallsOf(uint32_t slot) {
    std::vector<miptest::Call> out;
    for (const miptest::Call& c : miptest::Calls()) {
      if (c.slot == slot) out.push_back(c);
    }
    return out;
  }

  // Each child builds its own copy, so every scenario loads the front end afresh.
  Coldra coldra_;
};

// --- the ordinal table and the exported names -----------------------------

std::vector<std::pair<uint32_t, std::string>> ExpectedColdraOrdinals() {
  // These are the front end's own exports, 40 of them. The data library's ordinals are added
  // below.
  std::vector<std::pair<uint32_t, std::string>> want = {
      {200, "DmiRegister"},
      {201, "DmiUnregister"},
      {202, "DmiGetVersion"},
      {203, "DmiGetConfig"},
      {204, "DmiSetConfig"},
      {205, "DmiListComponents"},
      {206, "DmiListComponentsByClass"},
      {207, "DmiListLanguages"},
      {208, "DmiListClassNames"},
      {209, "DmiListGroups"},
      {210, "DmiListAttributes"},
      {211, "DmiAddComponent"},
      {212, "DmiAddLanguage"},
      {213, "DmiAddGroup"},
      {214, "DmiDeleteComponent"},
      {215, "DmiDeleteLanguage"},
      {216, "DmiDeleteGroup"},
      {217, "DmiAddRow"},
      {218, "DmiDeleteRow"},
      {219, "DmiGetAttribute"},
      {220, "DmiGetMultiple"},
      {221, "DmiSetAttribute"},
      {222, "DmiSetMultiple"},
      {250, "DmiRemoteRegister"},
      {251, "DmiSetDefaultNode"},
      {252, "DmiSetIndicationCallbacks"},
      {253, "DmiIndicationListen"},
      {254, "DmiStopIndicationListening"},
      {258, "DmiIndicationListenExt"},
      {259, "DmiStopIndicationListeningExt"},
      {260, "DmiRegisterCi"},
      {261, "DmiUnregisterCi"},
      {262, "DmiOriginateEvent"},
      {270, "DmiListRpcTypes"},
      {271, "DmiListTransportTypes"},
      {272, "DmiGetSubscriptionAddress"},
      {273, "DmiGetClientMemDsc"},
      {274, "DmiListSubscriptionAddresses"},
      {482, "DmiRemoteRegisterEx"},
      {483, "DmiGetSecurityInfo"},
  };
  // The data library's table, less the four it keeps to itself.
  platform::Module tamsel = platform::Module::LoadSystemLibrary("Tamsel.dll");
  // A missing table is recorded as a failure, and the loop below then adds nothing.
  const platform::OrdinalTable* t = tamsel.Ordinals();
  EXPECT_NE(t, nullptr);
  for (uint32_t i = 0; t != nullptr && i < t->count; ++i) {
    uint32_t n = t->entries[i].ordinal;
    // Every other entry of the data library joins the expected list under the data library's name.
    if (n != 316 && n != 317 && n != 383 && n != 384) want.emplace_back(n, t->entries[i].name);
  }
  // Both lists are sorted by ordinal, then by name, so the comparison ignores the order of the
  // table.
  std::sort(want.begin(), want.end());
  return want;
}

TEST_F(ColdraTest, OrdinalTableAndDynamicSymbolsHoldExactlyTheListedExports) {
  InChildProcess([&] {
    coldra_.Load();
    const platform::OrdinalTable* table = coldra_.module.Ordinals();
    ASSERT_NE(table, nullptr);
    std::vector<std::pair<uint32_t, std::string>> got;
    std::set<std::string> names;
    for (uint32_t i = 0; i < table->count; ++i) {
      const platform::OrdinalEntry& e = table->entries[i];
      got.emplace_back(e.ordinal, e.name);
      names.insert(e.name);
      // The same export looked up by name must give the address the ordinal table holds for it.
      EXPECT_EQ(coldra_.module.Symbol(e.name), e.address) << e.name << " by name and by ordinal";
    }
    std::sort(got.begin(), got.end());
    std::vector<std::pair<uint32_t, std::string>> want = ExpectedColdraOrdinals();
    EXPECT_EQ(got, want);
    // 40 own exports plus 122 taken from the data library after the four it keeps are left out, so
    // 162 in all.
    EXPECT_EQ(want.size(), 40u + 122u) << "40 own exports and 122 of the data library";

    // nm -D: nothing is exported beyond the table, its accessor and the
    // attach probe.
    names.insert("DmiOrdinalTable");
    names.insert("DmiAttachStatus");
    // nm -D --defined-only lists the dynamic symbols the library defines. The path is quoted so
    // that spaces in it survive the shell.
    std::string command = "nm -D --defined-only '" + coldra_.module.path() + "'";
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
      char address[64], kind[8], name[400];
      // Only lines with all three fields, address, kind and name, are counted. The widths keep
      // sscanf inside the buffers.
      if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
    }
    // A nonzero status means nm itself failed, so the set it produced cannot be trusted.
    ASSERT_EQ(pclose(nm), 0);
    // Set equality: any export outside the table, its accessor and the attach probe fails the
    // test.
    EXPECT_EQ(exported, names);
  });
}

TEST_F(ColdraTest, TwoLibrariesExportingOneNameEachAnswerThroughTheirOwnTable) {
  InChildProcess([&] {
    coldra_.Load();
    platform::Module tamsel = platform::Module::LoadSystemLibrary("Tamsel.dll");
    ASSERT_TRUE(tamsel.loaded());
    // Both libraries export these four ordinals, and each must resolve to its own code.
    for (uint32_t ordinal : {303u, 332u, 373u, 481u}) {
      EXPECT_NE(coldra_.module.Ordinal(ordinal), tamsel.Ordinal(ordinal)) << ordinal;
    }
    // The front end's copy reaches the one data library of the process: what
    // one makes the other frees.
    auto newString = coldra_.module.OrdinalAs<decltype(&DmiNewString)>(332);
    auto freeString = tamsel.OrdinalAs<decltype(&DmiFreeString)>(333);
    auto getSys = tamsel.OrdinalAs<decltype(&DmiGetSysMemDsc)>(320);
    uint32_t status = 1;
    DmiString* s = newString("abc", getSys(nullptr), &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, 0u);
    // The size 4 for "abc" counts the terminating zero: 3 characters plus 1.
    EXPECT_EQ(s->size, 4u);
    EXPECT_EQ(freeString(s, getSys(nullptr)), 0u);
    // The front end's DmiRegister is its own, not another library's.
    EXPECT_EQ(tamsel.Symbol("DmiRegister"), nullptr);
  });
}

TEST_F(ColdraTest, TheLocalApiAsTransportAnswersThroughItsOwnExportsOfTheSameNames) {
  InChildProcess([&] {
    // A transport of Type "local" whose module is the scripted local API library.
    WriteClientKey({{"local", "local", slapi::kLibrary, {}}});
    slapi::Reset();
    slapi::Component c;
    c.id = 3;
    // Component 3 has group 1 with the read-only attribute 4. Its value is set to 99 and is read
    // back below through GetAttribute(handle, 3, 1, 4).
    c.groups.push_back(slapi::Group{1, "g", "A|B|001", {}, {{4, "a", kDmiAccessReadOnly, {}}}, {}});
    c.groups[0].attributes[0].value.number = 99;
    slapi::AddComponent(c);
    coldra_.Load();
    platform::Module local = platform::Module::LoadSystemLibrary(slapi::kLibrary);
    ASSERT_TRUE(local.loaded());
    // The same ordinal, 219, resolves to different addresses in the two libraries that export the
    // same names.
    EXPECT_NE(local.Ordinal(219), coldra_.module.Ordinal(219));
    EXPECT_NE(local.Symbol("DmiGetAttribute"), coldra_.module.Symbol("DmiGetAttribute"));

    DmiHandle handle = coldra_.RegisterAt("local");
    ASSERT_NE(handle, 0u);
    DmiDataUnion* value = nullptr;
    ASSERT_EQ(coldra_.GetAttribute(handle, 3, 1, 4, nullptr, &value), 0u);
    EXPECT_EQ(value->value.integer, 99);
    EXPECT_EQ(slapi::CallCount(219), 1u) << "reached through the front end's table";
    // 337 is also reached through the front end, which re-exports it from the data library.
    auto freeDataUnion = coldra_.module.OrdinalAs<decltype(&DmiFreeDataUnion)>(337);
    EXPECT_EQ(freeDataUnion(value, nullptr), 0u);
    DmiRegisterInfo info{};
    DmiHandle ci = 0;
    EXPECT_EQ(coldra_.RegisterCi(&info, &ci, nullptr), CLERR_NOT_PROVIDED) << "no slot 28";
    EXPECT_EQ(coldra_.Unregister(handle), 0u);
  });
}

// --- handles ---------------------------------------------------------------

TEST_F(ColdraTest, HandlesNeverIssuedOrNullAreRefusedWithoutAnyTransportCall) {
  InChildProcess([&] {
    OneTransportEach({"DCE"});
    coldra_.Load();
    DmiHandle handle = coldra_.RegisterAt("DCE");
    ASSERT_NE(handle, 0u);
    DmiDataUnion* value = nullptr;
    // Three handles the front end never issued: 0, the next number, and the live one with its top
    // bit flipped. For handle 1 these are 0, 2 and 0x80000001.
    for (DmiHandle bad : {DmiHandle{0}, handle + 1, handle ^ 0x80000000u}) {
      EXPECT_EQ(coldra_.GetAttribute(bad, 1, 2, 3, nullptr, &value), DMIERR_ILLEGAL_HANDLE) << bad;
      EXPECT_EQ(coldra_.Unregister(bad), DMIERR_ILLEGAL_HANDLE) << bad;
    }
    // No transport slot may be reached for a refused handle, neither GetAttribute's slot nor
    // Unregister's.
    EXPECT_TRUE(CallsOf(MipSlotOfOrdinal(219)).empty());
    EXPECT_TRUE(CallsOf(kMipUnregister).empty());

    // A live handle reaches the slot with the transport's own handle.
    ASSERT_EQ(coldra_.GetAttribute(handle, 1, 2, 3, nullptr, &value), 0u);
    std::vector<miptest::Call> calls = CallsOf(MipSlotOfOrdinal(219));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].transport, "DCE");
    // Only a nonzero transport handle is checked here, not its value.
    EXPECT_NE(calls[0].transportHandle, 0u);
  });
}

// A registration with nowhere to put its handle would be made and lost:
// 513 before the transport is called. The same for the transport list.
TEST_F(ColdraTest, NullOutPointersAreRefusedBeforeAnyTransportCall) {
  InChildProcess([&] {
    OneTransportEach({"DCE"});
    coldra_.Load();
    DmiNodeAddress* node = coldra_.NewNodeAddress("", "DCE", "ncalrpc", nullptr, nullptr);
    EXPECT_EQ(coldra_.RemoteRegister(nullptr, node), DMIERR_ILL_FORMED_COMMAND);
    EXPECT_EQ(coldra_.RemoteRegisterEx(nullptr, node, nullptr), DMIERR_ILL_FORMED_COMMAND);
    // Setting a default node first means that Register's refusal below can only come from the null
    // out pointer, not from a missing default.
    ASSERT_EQ(coldra_.SetDefaultNode(node, nullptr), 0u);
    EXPECT_EQ(coldra_.Register(nullptr), DMIERR_ILL_FORMED_COMMAND);
    EXPECT_EQ(coldra_.ListRpcTypes(nullptr), DMIERR_ILL_FORMED_COMMAND);
    // Neither the plain nor the secure register slot may have been reached by any of the refused
    // calls.
    EXPECT_TRUE(CallsOf(kMipRemoteRegister).empty());
    EXPECT_TRUE(CallsOf(kMipRemoteRegisterSecure).empty());
    coldra_.FreeNodeAddress(node, nullptr);
  });
}

TEST_F(ColdraTest, UnregisterAnsweredSpInactiveRemovesTheHandleAndOtherFailuresKeepIt) {
  InChildProcess(
      [&] {
        OneTransportEach({"DCE"});
        miptest::Script script;
        // An arbitrary failure status, which the front end must return unchanged.
        script.unregisterStatus = 0x123;
        miptest::SetScript("DCE", script);
        coldra_.Load();
        DmiHandle handle = coldra_.RegisterAt("DCE");
        ASSERT_NE(handle, 0u);

        EXPECT_EQ(coldra_.Unregister(handle), 0x123u);
        DmiString* language = nullptr;
        // GetConfig still succeeding shows that the handle survived the failed unregister.
        EXPECT_EQ(coldra_.GetConfig(handle, &language), 0u)
            << "a failed unregister keeps the handle";

        // DMIERR_SP_INACTIVE is passed through like any status, but it also removes the handle, so
        // the next unregister of it is refused.
        script.unregisterStatus = DMIERR_SP_INACTIVE;
        miptest::SetScript("DCE", script);
        EXPECT_EQ(coldra_.Unregister(handle), DMIERR_SP_INACTIVE);
        EXPECT_EQ(coldra_.Unregister(handle), DMIERR_ILLEGAL_HANDLE);
        EXPECT_EQ(coldra_.GetConfig(handle, &language), DMIERR_ILLEGAL_HANDLE);
        // Two unregisters reached the transport, one with 0x123 and one with SP_INACTIVE. The
        // third was refused before any transport call.
        EXPECT_EQ(CallsOf(kMipUnregister).size(), 2u);

        // A new registration never brings the old id back.
        DmiHandle next = coldra_.RegisterAt("DCE");
        EXPECT_NE(next, 0u);
        EXPECT_NE(next, handle);

        // The unload frees every bound module.
        EXPECT_EQ(miptest::LoadedModules("ColdraTestMip"), 1);
        coldra_.module.Close();
        EXPECT_EQ(miptest::LoadedModules("ColdraTestMip"), 0);
      },
      ChildEnd::kUnloaded);
}

TEST_F(ColdraTest, ATransportCallHeldOpenDoesNotStopOtherThreadsRegistering) {
  InChildProcess([&] {
    OneTransportEach({"DCE"});
    miptest::Script script;
    // The transport blocks inside the GetAttribute slot until ReleaseHeld, keeping one transport
    // call open.
    script.holdSlot = MipSlotOfOrdinal(219);
    miptest::SetScript("DCE", script);
    coldra_.Load();
    DmiHandle handle = coldra_.RegisterAt("DCE");
    ASSERT_NE(handle, 0u);

    std::thread held([&] {
      DmiDataUnion* value = nullptr;
      EXPECT_EQ(coldra_.GetAttribute(handle, 1, 1, 1, nullptr, &value), 0u);
    });
    // This waits until the first thread is really inside the transport before the second thread
    // starts.
    ASSERT_TRUE(miptest::WaitHeld());
    auto other = std::async(std::launch::async, [&] {
      DmiHandle second = coldra_.RegisterAt("DCE");
      // While the first call is held, the second thread registers, unregisters, and has an unknown
      // handle refused, all of which take the library's own state.
      return second != 0 && coldra_.Unregister(second) == 0 &&
             coldra_.Unregister(handle + 1000) == DMIERR_ILLEGAL_HANDLE;
    });
    // The wait is bounded, and the release comes before the assert so that the held thread can
    // always be joined.
    bool finished = other.wait_for(std::chrono::milliseconds(miptest::kWaitTimeoutMs)) ==
                    std::future_status::ready;
    miptest::ReleaseHeld();
    held.join();
    ASSERT_TRUE(finished) << "registration waited for a transport call of another thread";
    EXPECT_TRUE(other.get());
  });
}

// --- registration ------------------------------------------------------------

TEST_F(ColdraTest, RegisterWithoutConfigurationUsesTheBuiltInDceTransportAndDefaultNode) {
  InChildProcess([&] {
    coldra_.Load();
    // With no client key the built-in list is rap, dce and local, in that order.
    EXPECT_EQ(coldra_.RpcTypes(), (std::vector<std::string>{"rap", "dce", "local"}));
    DmiHandle handle = 0;
    ASSERT_EQ(coldra_.Register(&handle), 0u);
    EXPECT_NE(handle, 0u);
    std::vector<miptest::Call> calls = CallsOf(kMipRemoteRegister);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].transport, "dce");
    // Host "", rpc "dce" and transport "ncalrpc" are the strings of the default node used when no
    // node is given.
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{"", "dce", "ncalrpc"}));
    // The built-in dce transport's module is loaded exactly once.
    EXPECT_EQ(miptest::LoadedModules("Dunholt"), 1);
  });
}

TEST_F(ColdraTest, TheRapTransportIsNotProvidedAndFailsAsAnAbsentModuleDoes) {
  InChildProcess([&] {
    coldra_.Load();
    uint32_t status = 0;
    // rap is listed but has no module, so it fails with CLERR_MODULE_NOT_LOADED in either case. A
    // name that matches no transport gives CLERR_BAD_NODE instead.
    EXPECT_EQ(coldra_.RegisterAt("rap", &status), 0u);
    EXPECT_EQ(status, CLERR_MODULE_NOT_LOADED);
    EXPECT_EQ(coldra_.RegisterAt("RAP", &status), 0u);
    EXPECT_EQ(status, CLERR_MODULE_NOT_LOADED);
    EXPECT_EQ(coldra_.RegisterAt("nowhere", &status), 0u);
    EXPECT_EQ(status, CLERR_BAD_NODE);
  });
}

TEST_F(ColdraTest, DefaultNodeNeedsAnRpcAndIsHandedOutAsACopy) {
  InChildProcess([&] {
    coldra_.Load();
    DmiNodeAddress* empty = coldra_.NewNodeAddress("x", "", "y", nullptr, nullptr);
    DmiNodeAddress* old = nullptr;
    // A node with an empty rpc is refused, and `old` stays null.
    EXPECT_EQ(coldra_.SetDefaultNode(empty, &old), CLERR_BAD_NODE);
    EXPECT_EQ(old, nullptr);
    // A null node is accepted. The check at 490 shows that neither this call nor the refusal
    // replaced the built-in default.
    EXPECT_EQ(coldra_.SetDefaultNode(nullptr, nullptr), 0u);

    DmiNodeAddress* mine = coldra_.NewNodeAddress("far", "DCE", "ncacn_ip_tcp", nullptr, nullptr);
    // The previous default is handed out as a node of its own, which the caller frees with
    // FreeNodeAddress.
    ASSERT_EQ(coldra_.SetDefaultNode(mine, &old), 0u);
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old->rpc->body, "dce") << "the default was left as it was by the refusal";
    EXPECT_STREQ(old->transport->body, "ncalrpc");
    coldra_.FreeNodeAddress(old, nullptr);
    coldra_.FreeNodeAddress(mine, nullptr);
    coldra_.FreeNodeAddress(empty, nullptr);

    DmiHandle handle = 0;
    ASSERT_EQ(coldra_.Register(&handle), 0u);
    std::vector<miptest::Call> calls = CallsOf(kMipRemoteRegister);
    ASSERT_EQ(calls.size(), 1u);
    // `mine` was freed before Register, so these strings must come from the default the front end
    // stored, not from the caller's node.
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{"far", "DCE", "ncacn_ip_tcp"}));
    EXPECT_EQ(calls[0].transport, "DCE") << "found by name without case";
  });
}

// Version x name x security information: the secure slot, the plain one,
// or 0x808.
TEST_F(ColdraTest, SecureRegistrationMatrix) {
  struct Version {
    uint16_t major, minor;
  };
  // Only the 2.2 version may use the secure slot. 2.0 and 2.1 must use the plain slot or refuse.
  for (Version v : {Version{2, 0}, Version{2, 1}, Version{2, 2}}) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    InChildProcess([&] {
      OneTransportEach({"DCE", "SECURE_DCE", "other"});
      for (const char* name : {"DCE", "SECURE_DCE", "other"}) {
        miptest::Script script;
        script.major = v.major;
        script.minor = v.minor;
        miptest::SetScript(name, script);
      }
      coldra_.Load();
      DmiSecurityInfo info{};
      for (const char* name : {"DCE", "SECURE_DCE", "other"}) {
        // At 2.2, DCE and SECURE_DCE count as secure and "other" never does.
        bool secure = v.major == 2 && v.minor == 2 && std::string(name) != "other";
        for (DmiSecurityInfo* security : {static_cast<DmiSecurityInfo*>(nullptr), &info}) {
          SCOPED_TRACE(std::string(name) + (security ? " with" : " without") + " security info");
          // The counts taken before the call let the checks below look only at the calls this
          // registration made.
          size_t plain = CallsOf(kMipRemoteRegister).size();
          size_t secured = CallsOf(kMipRemoteRegisterSecure).size();
          DmiNodeAddress* node = coldra_.NewNodeAddress("", name, "ncalrpc", nullptr, nullptr);
          DmiHandle handle = 0;
          uint32_t status = coldra_.RemoteRegisterEx(&handle, node, security);
          coldra_.FreeNodeAddress(node, nullptr);
          DmiSecurityInfo* got = nullptr;
          if (secure) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(CallsOf(kMipRemoteRegisterSecure).size(), secured + 1);
            EXPECT_EQ(CallsOf(kMipRemoteRegisterSecure).back().securityInfoNull,
                      security == nullptr);
            EXPECT_EQ(coldra_.GetSecurityInfo(handle, &got), 0u);
          } else if (security == nullptr) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(CallsOf(kMipRemoteRegister).size(), plain + 1);
            EXPECT_EQ(coldra_.GetSecurityInfo(handle, &got), CLERR_NOT_PROVIDED);
          } else {
            EXPECT_EQ(status, CLERR_NOT_PROVIDED);
            EXPECT_EQ(CallsOf(kMipRemoteRegister).size(), plain);
          }
          // Each registration reaches one slot when it succeeds and none when it fails.
          EXPECT_EQ(CallsOf(kMipRemoteRegisterSecure).size() - secured +
                        CallsOf(kMipRemoteRegister).size() - plain,
                    status == 0 ? 1u : 0u);
        }
      }
      // At 2.2 this is 2 secure names times 2 security options, so 4 calls. The refusals for the
      // other handles never reach the transport.
      EXPECT_EQ(CallsOf(kMipGetSecurityInfo).size(), v.minor == 2 ? 4u : 0u);
    });
  }
}

TEST_F(ColdraTest, EmptySlotsAndAMissingLocalTransportAreRefused) {
  InChildProcess([&] {
    OneTransportEach({"DCE"});
    miptest::Script script;
    // Every slot except RemoteRegister is filled, so registration finds an empty slot.
    script.slots = miptest::kAllSlots & ~(uint64_t{1} << kMipRemoteRegister);
    miptest::SetScript("DCE", script);
    coldra_.Load();
    uint32_t status = 0;
    EXPECT_EQ(coldra_.RegisterAt("DCE", &status), 0u);
    EXPECT_EQ(status, CLERR_NOT_PROVIDED) << "an empty register slot";
    DmiRegisterInfo info{};
    DmiHandle ci = 0;
    // RegisterCi needs a local transport, and only DCE is configured.
    EXPECT_EQ(coldra_.RegisterCi(&info, &ci, nullptr), CLERR_BAD_NODE) << "no local transport";
  });
}

// --- indications -------------------------------------------------------------

uint32_t g_deletedCompId = 0;
// Records the component id and returns 77, so the test can tell that the callback really ran and
// that its answer came back.
uint32_t OnComponentDeleted(DmiHandle, DmiNodeAddress*, DmiId compId) {
  g_deletedCompId = compId;
  return 77;
}

TEST_F(ColdraTest, ListeningTakesConfiguredAddressesOnceAndForwardsOnlySetCallbacks) {
  InChildProcess([&] {
    // One transport with two listen addresses. The brackets are part of the address string as
    // written.
    WriteClientKey({{"only", "DCE", kTestModule, {"ncacn_ip_tcp:host[1]", "ncalrpc"}}});
    coldra_.Load();
    EXPECT_EQ(coldra_.IndicationListen(), 0u);
    // A second listen while already listening is refused, and no second call reaches the
    // transport.
    EXPECT_EQ(coldra_.IndicationListen(), CLERR_ALREADY_LISTENING);
    std::vector<miptest::Call> calls = CallsOf(kMipIndicationListen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "DCE");
    // Three arguments is the listen form that takes the configured addresses. A 2.0 module gets
    // the two-argument form, as the test at 674 shows.
    EXPECT_EQ(calls[0].argCount, 3u);
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{"ncacn_ip_tcp:host[1]", "ncalrpc"}));

    DmiIndicationCallbacks table{};
    table.componentDeleted = &OnComponentDeleted;
    ASSERT_EQ(coldra_.SetIndicationCallbacks(&table, nullptr), 0u);
    // The callback table that the front end handed to the transport, which forwards to the
    // client's table.
    DmiIndicationCallbacks* f = miptest::Forwarders();
    ASSERT_NE(f, nullptr);
    g_deletedCompId = 0;
    EXPECT_EQ(f->componentDeleted(1, nullptr, 42), 77u);
    EXPECT_EQ(g_deletedCompId, 42u);
    // Entries the client left null answer 0 through the forwarders and call nothing.
    EXPECT_EQ(f->deliverEvent(1, nullptr, nullptr, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(f->componentAdded(1, nullptr, nullptr), 0u);
    EXPECT_EQ(f->languageAdded(1, nullptr, 1, nullptr), 0u);
    EXPECT_EQ(f->languageDeleted(1, nullptr, 1, nullptr), 0u);
    EXPECT_EQ(f->groupAdded(1, nullptr, 1, nullptr), 0u);
    EXPECT_EQ(f->groupDeleted(1, nullptr, 1, 2), 0u);
    EXPECT_EQ(f->subscriptionNotice(1, nullptr, 0, nullptr), 0u);

    DmiIndicationCallbacks old{};
    // A null new table with an out pointer reads back the current table.
    ASSERT_EQ(coldra_.SetIndicationCallbacks(nullptr, &old), 0u);
    EXPECT_EQ(old.componentDeleted, &OnComponentDeleted);

    EXPECT_EQ(coldra_.StopIndicationListening(), 0u);
    EXPECT_EQ(CallsOf(kMipStopIndicationListening).size(), 1u);
    // After a stop, listening may start again.
    EXPECT_EQ(coldra_.IndicationListen(), 0u) << "listening again after a stop";
  });
}

// A callback that waits for another thread's call into the library: it
// returns only when the forwarder does not hold the library's lock across it.
std::function<uint32_t()> g_onGroupDeleted;
// Forwards to a std::function, so the test body can set what the callback does inside the child.
uint32_t OnGroupDeleted(DmiHandle, DmiNodeAddress*, DmiId, DmiId) { return g_onGroupDeleted(); }

TEST_F(ColdraTest, ACallbackRunsWithoutTheLibraryLockAndMayCallBackIn) {
  InChildProcess([&] {
    OneTransportEach({"DCE"});
    coldra_.Load();
    ASSERT_EQ(coldra_.IndicationListen(), 0u);
    DmiIndicationCallbacks table{};
    table.groupDeleted = &OnGroupDeleted;
    ASSERT_EQ(coldra_.SetIndicationCallbacks(&table, nullptr), 0u);
    // The other thread's future lives outside the callback, so a callback
    // that times out returns (and the lock, if it were held, is let go).
    std::future<bool> other;
    // Starts another thread that calls into the library, then waits for it for a bounded time. The
    // callback returns 5 if that thread finished and 6 if it timed out.
    g_onGroupDeleted = [&] {
      other = std::async(std::launch::async, [&] {
        DmiIndicationCallbacks old{};
        DmiHandle handle = coldra_.RegisterAt("DCE");
        return coldra_.SetIndicationCallbacks(nullptr, &old) == 0 && handle != 0 &&
               old.groupDeleted == &OnGroupDeleted;
      });
      bool done = other.wait_for(std::chrono::milliseconds(miptest::kWaitTimeoutMs)) ==
                  std::future_status::ready;
      return done ? 5u : 6u;
    };
    // Delivered on a thread of the transport's own, as a transport does.
    uint32_t answer = 0;
    // The forwarder is called on a new thread, as a transport would deliver an indication.
    std::thread transport([&] { answer = miptest::Forwarders()->groupDeleted(1, nullptr, 2, 3); });
    transport.join();
    EXPECT_EQ(answer, 5u) << "the other thread waited for the callback to return";
    EXPECT_TRUE(other.get());
  });
}

// Listening on every transport when none of them binds reports the failure
// rather than success: nothing would be listening.
TEST_F(ColdraTest, ListeningWhereNoTransportBindsFails) {
  InChildProcess([&] {
    // Subkey a names a module that is not there, and subkey b is a dce transport with an empty
    // listen slot. They are tried in key order.
    WriteClientKey({{"a", "gone", "NoSuchModule.dll", {}}, {"b", "dce", kTestModule, {}}});
    miptest::Script script;
    script.slots = miptest::kAllSlots & ~(uint64_t{1} << kMipIndicationListen);
    miptest::SetScript("dce", script);
    coldra_.Load();
    // The failure reported is the last attempt's, dce's CLERR_NOT_PROVIDED, not the first
    // module's.
    EXPECT_EQ(coldra_.IndicationListen(), CLERR_NOT_PROVIDED) << "the last attempt's status";
  });
  InChildProcess([&] {
    WriteClientKey({{"a", "gone", "NoSuchModule.dll", {}}});
    coldra_.Load();
    // With only the absent module, listening fails with its load status.
    EXPECT_EQ(coldra_.IndicationListen(), CLERR_MODULE_NOT_LOADED);
  });
}

TEST_F(ColdraTest, AVersion20ModuleGetsTheTwoArgumentListen) {
  InChildProcess([&] {
    WriteClientKey({{"only", "DCE", kTestModule, {"ignored"}}});
    miptest::Script script;
    script.major = 2;
    script.minor = 0;
    miptest::SetScript("DCE", script);
    coldra_.Load();
    // The size 4 counts the zero after "dce".
    DmiString name{4, const_cast<char*>("dce")};
    EXPECT_EQ(coldra_.IndicationListenExt(&name, nullptr), 0u);
    std::vector<miptest::Call> calls = CallsOf(kMipIndicationListen);
    ASSERT_EQ(calls.size(), 1u);
    // A 2.0 module gets the two-argument listen even though Transports are configured.
    EXPECT_EQ(calls[0].argCount, 2u);
  });
}

// --- the transport list and binding -----------------------------------------

TEST_F(ColdraTest, TransportListComesFromTheClientKeyElseTheBuiltIns) {
  struct Case {
    const char* what;
    std::vector<Subkey> subkeys;
    std::vector<std::string> rpcTypes;
  };
  // A subkey without Module drops out of the list, and when none is left the built-ins are used.
  // Subkeys are listed in key order, so b and a become "first" then "second", and c, which has no
  // module, is left out.
  const Case cases[] = {
      {"one DCE subkey", {{"Dce", "DCE", kTestModule, {}}}, {"DCE"}},
      {"a subkey without Module", {{"Half", "DCE", "", {}}}, {"rap", "dce", "local"}},
      {"subkeys in key order, the half one left out",
       {{"b", "second", kTestModule, {}}, {"a", "first", kTestModule, {}}, {"c", "x", "", {}}},
       {"first", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InChildProcess([&] {
      EmptyRegistry();
      WriteClientKey(c.subkeys);
      coldra_.Load();
      EXPECT_EQ(coldra_.RpcTypes(), c.rpcTypes);
    });
  }
}

TEST_F(ColdraTest, BindNegotiatesTheVersionAndEveryFailureUnbinds) {
  InChildProcess([&] {
    WriteClientKey({{"a", "retry", kTestModule, {}},
                    {"b", "future", kTestModule, {}},
                    {"c", "failing", kTestModule, {}},
                    {"d", "noentry", "ColdraTestNoEntry.dll", {}},
                    {"e", "absent", "NoSuchModule.dll", {}},
                    {"f", "pathed", "/elsewhere/lib/ColdraTestMip.dll", {}}});
    miptest::Script retry;
    retry.major = 2;
    retry.minor = 0;
    // The first MipGetInfo call fails with status 1 and the second succeeds, so binding asks at
    // 2.2 and then again at 2.0.
    retry.infoStatuses = {1, 0};
    miptest::SetScript("retry", retry);
    miptest::Script future;
    // Reports version minor 3, which is above 2.2, so the bind fails with CLERR_BAD_TRANSPORT.
    future.minor = 3;
    miptest::SetScript("future", future);
    miptest::Script failing;
    // A failing status from MipGetInfo must reach the caller unchanged.
    failing.infoStatuses = {0x4711};
    miptest::SetScript("failing", failing);
    coldra_.Load();

    uint32_t status = 0;
    EXPECT_NE(coldra_.RegisterAt("retry", &status), 0u);
    EXPECT_EQ(status, 0u);
    std::vector<miptest::InfoCall> info = miptest::InfoCalls();
    ASSERT_EQ(info.size(), 2u);
    // askedMajor * 10 + askedMinor gives 22 for version 2.2 and 20 for 2.0.
    EXPECT_EQ(info[0].askedMajor * 10 + info[0].askedMinor, 22);
    EXPECT_EQ(info[1].askedMajor * 10 + info[1].askedMinor, 20) << "asked again at 2.0";

    EXPECT_EQ(coldra_.RegisterAt("future", &status), 0u);
    EXPECT_EQ(status, CLERR_BAD_TRANSPORT);
    EXPECT_EQ(coldra_.RegisterAt("failing", &status), 0u);
    EXPECT_EQ(status, 0x4711u);
    // 2 calls for retry, 1 for future and 1 for failing make 4. Only the first failure of retry
    // led to a second ask.
    EXPECT_EQ(miptest::InfoCalls().size(), 4u) << "no second ask above 2.2";
    // Only "retry" holds the module now.
    EXPECT_EQ(miptest::LoadedModules("ColdraTestMip"), 1);

    // The module without an entry is loaded and unloaded again on each attempt, so every use tries
    // to load it anew.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      EXPECT_EQ(coldra_.RegisterAt("noentry", &status), 0u);
      EXPECT_EQ(status, CLERR_BAD_TRANSPORT);
      EXPECT_EQ(miptest::Loads("ColdraTestNoEntry"), attempt) << "each use loads it again";
      EXPECT_EQ(miptest::LoadedModules("ColdraTestNoEntry"), 0);
    }
    EXPECT_EQ(coldra_.RegisterAt("absent", &status), 0u);
    EXPECT_EQ(status, CLERR_MODULE_NOT_LOADED);
    // A configured folder is dropped: the module comes from the library
    // directory.
    EXPECT_NE(coldra_.RegisterAt("pathed", &status), 0u);
    // The configured directory is dropped, so the module is found by its file name alone and the
    // bind succeeds.
    EXPECT_EQ(status, 0u);
  });
}

}  // namespace
