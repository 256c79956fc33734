// The secure provider's process-wide state ("Varnel.dll"): the settings
// read at attach, the monitor entry, the own DMI handle and the start
// flags. Set at attach and by InitilaizeZell; the flags are atomic and
// read without a lock.
#ifndef EXTENSIONS_SECURITY_PROVIDER_STATE_H_
#define EXTENSIONS_SECURITY_PROVIDER_STATE_H_

#include <atomic>
#include <cstdint>

#include "dmi/audit_record.h"
#include "dmi/dmi_api.h"

// The library attaches from the constructor of a static object and
// detaches from its destructor (provider.cc). Every other static object of
// the library with a constructor is marked so, to be made before it and
// destroyed after it, whatever the order of the objects on the link line.
#define VARNEL_STATE_OBJECT __attribute__((init_priority(200)))

namespace varnel {

inline constexpr const char kSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
inline constexpr const char kRemoteSecurityValue[] = "RemoteSecurity";
inline constexpr const char kSecurityTraceValue[] = "SecurityTrace";
// The minimum authentication level of remote callers, as the remote server
// reads it: a REG_DWORD of 2 to 6, else 6. Named in the trace.
inline constexpr const char kMinConnectLevelValue[] = "MinConnectLevel";
inline constexpr uint32_t kDefaultMinConnectLevel = 6;
inline constexpr const char kAdminGroupNameValue[] = "AdminGroupName";
inline constexpr const char kDefaultAdminGroupName[] = "Administrators";
inline constexpr const char kMonitorLibrary[] = "Ormsby.dll";
inline constexpr const char kAuditEntrySymbol[] = "AudOrInd";
inline constexpr const char kLanguage[] = "en|US|iso8859-1";

// The monitor's entry: one audit record, its result ignored.
using AuditEntryFn = void (*)(AuditRecord* record);

struct ProviderState {
  bool securityOn = true;
  bool traceOn = false;
  uint32_t minConnectLevel = kDefaultMinConnectLevel;
  AuditEntryFn audit = nullptr;  // null: nothing is logged
  DmiHandle ownHandle = 0;
  std::atomic<bool> initialised{false};
  // With security on: the start failed (no registration, language or
  // policy), so every management function answers 529.
  std::atomic<bool> failed{false};
  DmiId policyGroupId = 0;
};

ProviderState& State();

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_PROVIDER_STATE_H_
