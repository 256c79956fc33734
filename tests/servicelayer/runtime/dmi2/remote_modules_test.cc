// The remote-module half of the DMI 2.0 glue against registry fixtures,
// two stub modules (one starts, one does not) and the real "Ruddock.dll"
// with the endpoint mapper running. The module table and the state belong
// to the process: the test that needs the state never started runs first.
#include "servicelayer/runtime/dmi2/remote_modules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "servicelayer/messages/event_messages.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

constexpr char kRemoting[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting";

// Counts the calls of the Dmi2LoadSecurityProvider defined at the end of this file. SetUp zeroes
// it before each test.
int g_providerLoads = 0;
// Event indexes passed to the reporter that SetUpTestSuite installs, in the order they came;
// RecordEvent ignores the text.
std::vector<uint32_t> g_events;
void RecordEvent(uint32_t index, const char*) { g_events.push_back(index); }

using CountFn = int (*)();
// Loads the module by name and calls the counter it exports, such as StubStarts. It answers -1
// when the module lacks that symbol.
int Count(const char* module, const char* name) {
  platform::Module m = platform::Module::LoadSystemLibrary(module);
  auto fn = m.SymbolAs<CountFn>(name);
  return fn != nullptr ? fn() : -1;
}

// Rebuilds the Remoting key from nothing, with one subkey m0, m1, ... per pair: Type from first
// and Module from second. An ASSERT here only leaves this helper, so the calling test goes on
// after a failed write.
void SetModules(const std::vector<std::pair<std::string, std::string>>& modules) {
  (void)platform::RegDeleteKey(platform::kRegLocalMachine, kRemoting);
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string key = std::string(kRemoting) + "\\m" + std::to_string(i);
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, key, "Type", modules[i].first));
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, key, "Module", modules[i].second));
  }
}

std::unique_ptr<rpctest::Child> gMapper;

class Dmi2RemoteModules : public ::testing::Test {
 protected:
  // Starts an endpoint mapper child on port 0 and reads its first line to learn the TCP port it
  // picked. For example, "epmapper: ready, ncacn_ip_tcp port 49152" yields 49152, which is stored
  // in the RPC settings key where the RPC client reads the mapper's port.
  static void SetUpTestSuite() {
    Dmi2SetEventReporter(RecordEvent);
    const std::string dir = rpctest::UseScratchRpcFolder();
    gMapper = std::make_unique<rpctest::Child>(
        std::vector<std::string>{rpctest::BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", dir});
    const std::string ready = gMapper->ReadLine();
    const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
    // rfind with position 0 only matches at the start, so 0 means the line begins with the
    // expected text.
    ASSERT_EQ(0u, ready.rfind(head, 0)) << ready;
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                        platform::rpc::kEpmapperPortValue,
                                        static_cast<uint32_t>(std::stoul(ready.substr(head.size())))));
  }
  // Remote access is stopped and the modules freed while the mapper still runs, and the mapper
  // child goes last.
  static void TearDownTestSuite() {
    Dmi2StopRemoteAccess();
    Dmi2FreeRpcModules();
    gMapper.reset();
  }
  void SetUp() override {
    Dmi2StopRpcServers();  // the state stays: the first test needs it never started
    Dmi2FreeRpcModules();
    g_events.clear();
    g_providerLoads = 0;
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kRemoting);
  }
};

// Asks the endpoint mapper for entries of the management interface id below, version 2.0, and
// answers whether at least one exists. The binding and the inquiry are freed whichever way the
// lookup went.
bool MgmtRegistered() {
  using namespace platform::rpc;
  const SyntaxId mgmt = {{0x892b2b90, 0x1532, 0x11cf, {0x9a, 0x39, 0x00, 0xaa, 0x00, 0x34, 0xb9, 0x22}}, 2, 0};
  RpcEpInquiry* inq = nullptr;
  if (RpcMgmtEpEltInqBegin(nullptr, 1, &mgmt, 1, nullptr, &inq) != kRpcOk) return false;
  RpcBinding* b = nullptr;
  const bool any = RpcMgmtEpEltInqNextA(inq, nullptr, &b, nullptr, nullptr) == kRpcOk;
  (void)RpcBindingFree(&b);
  (void)RpcMgmtEpEltInqDone(&inq);
  return any;
}

// Needs the remote state never started, so it must run first in the process. With "Enable at
// Startup" at 0, the start-up loads neither the provider nor a module, and only the explicit start
// moves the state to started.
TEST_F(Dmi2RemoteModules, DisabledAtStartupWaitsForTheControl) {
  SetModules({{"DCE", "RemoteStubUp.dll"}});
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kRemoting, "Enable at Startup", 0));
  EXPECT_FALSE(Dmi2IsRemotingEnabled());
  Dmi2Startup();
  EXPECT_EQ(kDmi2RemoteNeverStarted, Dmi2GetRemoteState());
  EXPECT_EQ(0, g_providerLoads);
  EXPECT_EQ(0, Count("RemoteStubUp.dll", "StubStarts"));
  EXPECT_EQ(1u, Dmi2StartRemoteAccess());  // control 130
  EXPECT_EQ(kDmi2RemoteStarted, Dmi2GetRemoteState());
  EXPECT_EQ(0, g_providerLoads);  // only the start-up loads the provider
}

// With no module subkeys, the start-up runs the default server, whose registration the endpoint
// mapper lists until the stop removes it.
TEST_F(Dmi2RemoteModules, WithoutSubkeysTheDefaultServerStartsAndStops) {
  Dmi2Startup();
  EXPECT_EQ(kDmi2RemoteStarted, Dmi2GetRemoteState());
  EXPECT_EQ(1, g_providerLoads);
  EXPECT_TRUE(g_events.empty());
  EXPECT_TRUE(MgmtRegistered());
  Dmi2StopRemoteAccess();  // control 131
  EXPECT_EQ(kDmi2RemoteStopped, Dmi2GetRemoteState());
  EXPECT_FALSE(MgmtRegistered());
}

TEST_F(Dmi2RemoteModules, OneOfTwoModulesStarting) {
  SetModules({{"DCE", "RemoteStubDown.dll"}, {"SECURE_DCE", "RemoteStubUp.dll"}});
  // Read before the start-up because the stub's counter is a process global that earlier tests may
  // already have raised.
  const int before = Count("RemoteStubUp.dll", "StubStarts");
  Dmi2Startup();
  EXPECT_EQ(kDmi2RemoteStarted, Dmi2GetRemoteState());
  EXPECT_EQ(before + 1, Count("RemoteStubUp.dll", "StubStarts"));
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(1, g_providerLoads);
}

// Every module loads but none starts: exactly one kEvRpcServerStart event, and the provider is
// still loaded.
TEST_F(Dmi2RemoteModules, NoModuleStartingReportsEvent50) {
  SetModules({{"DCE", "RemoteStubDown.dll"}});
  Dmi2Startup();
  EXPECT_EQ(std::vector<uint32_t>{kEvRpcServerStart}, g_events);
  EXPECT_EQ(1, g_providerLoads);  // whether or not a module started
}

TEST_F(Dmi2RemoteModules, NoModuleLoadingReportsEvent51) {
  // None of the three loads: one file is missing, and the other two are paths, one relative with
  // .., one absolute, which the loader is expected to refuse. One kEvRpcServerLoad event follows,
  // and a start-up that loaded no module never loads the provider.
  SetModules({{"DCE", "Missing.dll"}, {"X", "../RemoteStubUp.dll"}, {"Y", "/tmp/RemoteStubUp.dll"}});
  EXPECT_EQ(0u, Dmi2LoadRpcModules());
  EXPECT_EQ(std::vector<uint32_t>{kEvRpcServerLoad}, g_events);
  EXPECT_EQ(0u, Dmi2LoadRpcModule("../RemoteStubUp.dll", 0));
  g_events.clear();
  Dmi2Startup();
  EXPECT_EQ(std::vector<uint32_t>{kEvRpcServerLoad}, g_events);
  EXPECT_EQ(0, g_providerLoads);
}

}  // namespace

// The security provider's loading, as the glue calls it.
uint32_t Dmi2LoadSecurityProvider() {
  // Stands in for the glue's provider loading in this test binary; it only counts and answers 1.
  ++g_providerLoads;
  return 1;
}
