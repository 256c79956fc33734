// The library's frame: its entry point ZellMain, run from the library's
// constructor and destructor, the start InitilaizeZell, the attach probe
// and the local API's ordinals passed on.
#include <cstdlib>
#include <mutex>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/security/attribute_cache.h"
#include "extensions/security/class_table.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/ma_table.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"

namespace varnel {
namespace {

// Marked to be constructed before g_lifetime, whose constructor runs Attach and assigns it, and to
// be destroyed after Detach resets it.
VARNEL_STATE_OBJECT platform::Module g_monitor;
// Makes ZellMain run Attach once and Detach only after an Attach; repeated attach or detach
// reasons are ignored.
bool g_attached = false;
// Zero once Attach has bound the local API; DmiAttachStatus returns it, and InitilaizeZell needs
// it to be zero before registering.
uint32_t g_attachStatus = DMIERR_SP_INACTIVE;  // until attach ran
std::mutex g_startLock;                         // one InitilaizeZell at a time
uint32_t g_startResult = 0;

// Under test hooks a non-empty VARNEL_TEST_MONITOR names the monitor instead; an empty value falls
// back to kMonitorLibrary.
std::string MonitorName() {
#ifdef VARNEL_TEST_HOOKS
  const char* name = std::getenv("VARNEL_TEST_MONITOR");
  if (name != nullptr && *name != '\0') return name;
#endif
  return kMonitorLibrary;
}

// Security is on unless "RemoteSecurity" exists as a REG_DWORD holding 0.
bool ReadRemoteSecuritySetting() {
  const auto value = platform::RegGetDword(platform::kRegLocalMachine, kSecurityKey,
                                           kRemoteSecurityValue);
  // A missing value, or one of 5, leaves security on; only a stored 0 turns it off.
  return !(value && *value == 0);
}

bool ReadSecurityTraceSetting() {
  const auto value = platform::RegGetDword(platform::kRegLocalMachine, kSecurityKey,
                                           kSecurityTraceValue);
  return value && *value != 0;
}

uint32_t ReadMinConnectLevel() {
  const auto value = platform::RegGetDword(platform::kRegLocalMachine, kSecurityKey,
                                           kMinConnectLevelValue);
  // Missing or out-of-range values give the default: 1 or 7 read as 6, while 3 stays 3.
  return value && *value >= 2 && *value <= 6 ? *value : kDefaultMinConnectLevel;
}

void Attach() {
  ProviderState& s = State();
  s.securityOn = ReadRemoteSecuritySetting();
  if (s.securityOn) {
    const std::string monitor = MonitorName();
    // The monitor is loaded only when its name raises no problem; if loading or the symbol lookup
    // fails, audit stays null and nothing is logged.
    if (platform::LibraryNameProblem(monitor) == nullptr) {
      g_monitor = platform::Module::LoadSystemLibrary(monitor);
      if (g_monitor.loaded()) s.audit = g_monitor.SymbolAs<AuditEntryFn>(kAuditEntrySymbol);
    }
  }
  // The local API is linked whatever the setting: with security off every
  // call still runs through it, only unchecked.
  g_attachStatus = LocalApiBind() ? 0 : DMIERR_SP_INACTIVE;
  s.traceOn = ReadSecurityTraceSetting();
  s.minConnectLevel = ReadMinConnectLevel();
}

void Detach() {
  ProviderState& s = State();
  FreePolicyCache();
  FreeClassTable();
  FreeAttributeCache();
  FreeMATable();
  // Unregistration goes through the local API, so it must come before LocalApiUnbind; a zero
  // handle means registration never succeeded.
  if (s.ownHandle != 0) {
    (void)LocalCall<201, DmiUnregisterFn>(s.ownHandle);
    s.ownHandle = 0;
  }
  LocalApiUnbind();
  s.audit = nullptr;
  g_monitor = platform::Module();
}

// Registers the own handle and sets its language; false on failure.
bool RegisterOwnHandle() {
  ProviderState& s = State();
  DmiHandle handle = 0;
  // A zero handle counts as failure and is not stored, so Detach has nothing to unregister; once
  // stored, the handle stays even if setting the language fails.
  if (LocalCall<200, DmiRegisterFn>(&handle) != 0 || handle == 0) return false;
  s.ownHandle = handle;
  uint32_t status = 0;
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  // The language string lives only for the SetConfig call and is freed from the same system
  // descriptor it came from.
  DmiString* language = DmiNewString(kLanguage, sys, &status);
  status = LocalCall<204, DmiSetConfigFn>(handle, language);
  DmiFreeString(language, sys);
  return status == 0;
}

// Attach at load, detach at unload, as the system's loader calls a
// library's entry point.
struct Lifetime {
  Lifetime() { (void)ZellMain(nullptr, kZellProcessAttach, nullptr); }
  ~Lifetime() { (void)ZellMain(nullptr, kZellProcessDetach, nullptr); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
};
Lifetime g_lifetime;

}  // namespace

}  // namespace varnel

// Always answers 1; the module and reserved arguments are unused.
VARNEL_EXPORT uint32_t ZellMain(void* /*module*/, uint32_t reason, void* /*reserved*/) {
  if (reason == kZellProcessAttach && !varnel::g_attached) {
    varnel::g_attached = true;
    varnel::Attach();
  } else if (reason == kZellProcessDetach && varnel::g_attached) {
    varnel::g_attached = false;
    varnel::Detach();
  }
  return 1;
}

VARNEL_EXPORT uint32_t DmiAttachStatus() { return varnel::g_attachStatus; }

VARNEL_EXPORT uint32_t InitilaizeZell(uint32_t* policyGroupId) {
  using varnel::State;
  uint32_t ignored = 0;
  // A null out pointer is accepted and written to a local instead.
  if (policyGroupId == nullptr) policyGroupId = &ignored;
  *policyGroupId = 0;
  std::lock_guard<std::mutex> hold(varnel::g_startLock);
  varnel::ProviderState& s = State();
  // Only the first call does the work, under the lock; with security off the cached result is 1
  // and the reported group id stays 0.
  if (s.initialised) {
    if (varnel::g_startResult != 0) *policyGroupId = s.policyGroupId;
    return varnel::g_startResult;
  }
  uint32_t result = 0;
  // With security off the start succeeds without registering or loading policy; with it on, attach
  // must have bound the local API, registration must succeed and the policy group must load, while
  // the class table's result is ignored.
  if (!s.securityOn) {
    result = 1;
  } else if (varnel::g_attachStatus == 0 && varnel::RegisterOwnHandle()) {
    DmiId groupId = 0;
    if (varnel::LoadPolicyCache(&groupId) != 0) {
      s.policyGroupId = groupId;
      *policyGroupId = groupId;
      (void)varnel::BuildClassTable();
      result = 1;
    }
  }
  // failed is stored before initialised, so a lock-free reader that sees initialised also sees the
  // outcome.
  s.failed = result == 0;
  varnel::g_startResult = result;
  s.initialised = true;
  return result;
}

VARNEL_EXPORT uint32_t SlExchangeThreadMemDsc(DmiMemDsc** dsc) {
  return varnel::LocalCall<kOrdinalSlExchangeThreadMemDsc, SlExchangeThreadMemDscFn>(dsc);
}

VARNEL_EXPORT uint32_t StartUpIndicationForwarder() {
  return varnel::LocalCall<kOrdinalStartUpIndicationForwarder, StartUpIndicationForwarderFn>();
}

VARNEL_EXPORT void ShutDownIndicationForwarder() {
  // With no status to return, the call is skipped when the local API has no entry for this
  // ordinal.
  auto fn = reinterpret_cast<ShutDownIndicationForwarderFn>(
      varnel::LocalApiEntry(kOrdinalShutDownIndicationForwarder));
  if (fn != nullptr) fn();
}

VARNEL_EXPORT uint32_t StartForwardingIndication(DmiIndicationCallbacks* senders,
                                                 const char* rpcName, const char* transportName) {
  return varnel::LocalCall<kOrdinalStartForwardingIndication, StartForwardingIndicationFn>(
      senders, rpcName, transportName);
}

VARNEL_EXPORT uint32_t StopForwardingIndication(const char* rpcName) {
  return varnel::LocalCall<kOrdinalStopForwardingIndication, StopForwardingIndicationFn>(
      rpcName);
}
