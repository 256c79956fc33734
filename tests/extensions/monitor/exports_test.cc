// "Ormsby.dll" loaded as the service layer loads it, over the scripted
// local API: its four exports by name and by ordinal, Init without a
// logging group, and Terminate giving back the monitor's handle.
#include <gtest/gtest.h>

#include "dmi/monitor.h"
#include "platform/os/module.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

TEST(OrmsbyExports, ByNameAndOrdinal) {
  platform::Module m = platform::Module::LoadSystemLibrary(kMonitorLibraryName);
  ASSERT_TRUE(m.loaded()) << platform::Module::LastLoadError();
  const struct {
    uint32_t ordinal;
    const char* name;
  } exports[] = {{kMonitorAudOrIndOrdinal, kMonitorAudOrIndSymbol},
                 {kMonitorInitOrdinal, kMonitorInitSymbol},
                 {kMonitorTerminateOrdinal, kMonitorTerminateSymbol},
                 {kMonitorUpdateCacheOrdinal, kMonitorUpdateCacheSymbol}};
  for (const auto& e : exports) {
    EXPECT_NE(nullptr, m.Symbol(e.name)) << e.name;
    EXPECT_EQ(m.Symbol(e.name), m.Ordinal(e.ordinal)) << e.name;
  }
}

TEST(OrmsbyExports, InitWithoutALoggingGroupRunsAndLogsNothing) {
  slapi::Reset();
  slapi::Component c;
  c.id = 1;
  c.name = "Service Layer";
  slapi::AddComponent(c);
  platform::Module m = platform::Module::LoadSystemLibrary(kMonitorLibraryName);
  ASSERT_TRUE(m.loaded());
  auto init = m.SymbolAs<MonitorInitFn>(kMonitorInitSymbol);
  auto audOrInd = m.SymbolAs<MonitorAudOrIndFn>(kMonitorAudOrIndSymbol);
  auto terminate = m.SymbolAs<MonitorTerminateFn>(kMonitorTerminateSymbol);
  AuditRecord r{};
  r.command = kAuditDmiListComponents;
  r.status = 523;
  // Before Init nothing is decided.
  EXPECT_EQ(1u, audOrInd(&r));
  uint32_t group = 99;
  ASSERT_EQ(1u, init(1, 0, nullptr, nullptr, nullptr, &group));
  EXPECT_EQ(0u, group);
  EXPECT_EQ(1u, slapi::CallCount(kOrdinalDmiRegister));
  r.matchedMask = 7;
  EXPECT_EQ(1u, audOrInd(&r));
  EXPECT_EQ(0u, r.matchedMask);
  terminate();
  EXPECT_EQ(1u, slapi::CallCount(201));
}

}  // namespace
