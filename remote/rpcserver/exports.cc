// "Ruddock.dll": StartupDmiRpcServer (200) and ShutdownDmiRpcServer (201)
// by name and ordinal, DmiAttachStatus and DmiHoldRemoteCalls. The library attaches when it
// loads: the security settings, the guest name, the security trace and
// the binding of the security provider; a failed attach shows in
// DmiAttachStatus and every start then returns FALSE.
#include <cstdint>

#include "platform/os/module.h"
#include "remote/rpcserver/dce_server.h"
#include "remote/rpcserver/monitor_gate.h"
#include "remote/rpcserver/provider_binding.h"
#include "remote/rpcserver/security_settings.h"
#include "remote/rpcserver/security_trace.h"

namespace {

constexpr uint32_t kAttachFailed = 1;  // ERROR_INVALID_FUNCTION: the attach did not complete
constexpr uint32_t kProviderMissing = 126;

uint32_t g_attachStatus = kAttachFailed;

__attribute__((constructor)) void Attach() {
  if (!ruddock::LoadRemoteSecuritySettings()) return;
  ruddock::InitSecurityTrace();
  g_attachStatus = ruddock::ProviderBind() ? 0 : kProviderMissing;
}

}  // namespace

DMI_EXPORT int StartupDmiRpcServer() {
  if (g_attachStatus != 0) return 0;
  return ruddock::StartServer() ? 1 : 0;
}

DMI_EXPORT void ShutdownDmiRpcServer() {
  if (g_attachStatus != 0) return;
  ruddock::ShutdownServer();
}

DMI_EXPORT uint32_t DmiAttachStatus() { return g_attachStatus; }

// Nonzero: the calls to forward wait from now on; 0: they are served
// (monitor_gate.h).
DMI_EXPORT void DmiHoldRemoteCalls(uint32_t hold) { ruddock::HoldForwardedCalls(hold != 0); }

#ifdef RUDDOCK_TEST_HOOKS
// The calls that wait for DmiHoldRemoteCalls(0) or a stop.
DMI_EXPORT uint32_t RuddockTestWaitingCalls() { return ruddock::WaitingForwardedCalls(); }
#endif

namespace {

const platform::OrdinalEntry kEntries[] = {
    {200, "StartupDmiRpcServer", reinterpret_cast<void*>(&StartupDmiRpcServer)},
    {201, "ShutdownDmiRpcServer", reinterpret_cast<void*>(&ShutdownDmiRpcServer)},
    {0, nullptr, nullptr},
};
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion, 2, kEntries};

}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
