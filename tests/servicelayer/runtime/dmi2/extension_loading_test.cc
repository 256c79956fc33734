// The loading of the security provider and the monitor with stand-in
// libraries: the "RemoteSecurity" setting, what an Init that refuses
// leaves, event 52, and that the entry points are gone before Terminate.
#include "servicelayer/runtime/dmi2/extension_loading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "servicelayer/messages/event_messages.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/audit/audit_hooks.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/namecache/row_notify.h"
#include "tests/servicelayer/runtime/dmi2/glue_stubs.h"

namespace {

std::vector<uint32_t> gEvents;
MonitorAudOrIndFn gAtTerminate = nullptr;
bool gTerminated = false;

// A delete-row block of the given group of component 1 with no keys: a
// target that is set answers 0 (a key missing), no target 1.
uint32_t notifyPolicy(uint32_t group) {
  uint8_t block[96] = {};
  block[64] = 1;
  block[68] = static_cast<uint8_t>(group);
  OsGlobalLockGuard lock;
  return NotifyPolicyCache(block, sizeof block, 0);
}

class ExtensionLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gluestub::Scripted() = gluestub::Script{};
    gluestub::Calls().clear();
    gEvents.clear();
    SlRuntimeHooks h;
    h.pfnReportEvent = [](uint32_t index, const char*) { gEvents.push_back(index); };
    ASSERT_TRUE(SlSetRuntimeHooks(&h));
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kDmi2SecurityKey,
                                        kDmi2RemoteSecurityValue, 1));
  }
  void TearDown() override {
    Dmi2UnloadMonitor();
    Dmi2UnloadSecurityProvider();
    (void)SlSetRuntimeHooks(nullptr);
  }
};

TEST_F(ExtensionLoadingTest, RemoteSecurityZeroKeepsTheMonitorOut) {
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kDmi2SecurityKey,
                                      kDmi2RemoteSecurityValue, 0));
  EXPECT_FALSE(Dmi2IsRemoteSecurityOn());
  EXPECT_EQ(1u, Dmi2LoadMonitor());
  EXPECT_TRUE(gluestub::Calls().empty());
  EXPECT_EQ(nullptr, AuditMonitor());
  // Only a REG_DWORD counts: the text "0" leaves it on.
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kDmi2SecurityKey,
                                       kDmi2RemoteSecurityValue, "0"));
  EXPECT_TRUE(Dmi2IsRemoteSecurityOn());
  EXPECT_EQ(1u, Dmi2LoadMonitor());
  EXPECT_EQ(std::vector<std::string>{"Init 1 0 callbacks"}, gluestub::Calls());
  EXPECT_NE(nullptr, AuditMonitor());
}

TEST_F(ExtensionLoadingTest, AnInitThatRefusesLeavesNoEntryPoints) {
  gluestub::Scripted().monitorInit = 0;
  EXPECT_EQ(0u, Dmi2LoadMonitor());
  EXPECT_EQ(nullptr, AuditMonitor());
  Dmi2UnloadMonitor();
  // Terminate belongs to a monitor that started.
  EXPECT_EQ(std::vector<std::string>{"Init 1 0 callbacks"}, gluestub::Calls());
}

TEST_F(ExtensionLoadingTest, EntryPointsAreClearedBeforeTerminate) {
  ASSERT_EQ(1u, Dmi2LoadMonitor());
  ASSERT_NE(nullptr, AuditMonitor());
  gAtTerminate = AuditMonitor();
  gluestub::Scripted().atTerminate = [] {
    gAtTerminate = AuditMonitor();
    gTerminated = true;
  };
  Dmi2UnloadMonitor();
  EXPECT_TRUE(gTerminated);
  EXPECT_EQ(nullptr, gAtTerminate);
  EXPECT_EQ(nullptr, AuditMonitor());
}

TEST_F(ExtensionLoadingTest, AProviderThatDoesNotStartReportsEvent52) {
  gluestub::Scripted().providerInit = 0;
  EXPECT_EQ(0u, Dmi2LoadSecurityProvider());
  EXPECT_EQ(std::vector<uint32_t>{kEvSecurityProviderInit}, gEvents);
  EXPECT_EQ(1u, notifyPolicy(5));  // nothing to tell
}

TEST_F(ExtensionLoadingTest, PolicyGroupZeroKeepsTheLibraryWithoutUpdates) {
  gluestub::Scripted().policyGroup = 0;
  EXPECT_EQ(1u, Dmi2LoadSecurityProvider());
  EXPECT_TRUE(gEvents.empty());
  EXPECT_EQ(1u, notifyPolicy(5));
  gluestub::Scripted().policyGroup = 5;
  Dmi2UnloadSecurityProvider();
  EXPECT_EQ(1u, Dmi2LoadSecurityProvider());
  EXPECT_EQ(0u, notifyPolicy(5));  // told, and a key is missing
  Dmi2UnloadSecurityProvider();
  EXPECT_EQ(1u, notifyPolicy(5));
}

}  // namespace
