// Loading and unloading the security provider "Varnel.dll" and the monitor
// "Ormsby.dll", and the entry points the rest of the service layer reaches
// them through: the provider's policy and class-table updates (the row
// notifications and the install commands), the monitor's cache update and
// its audit entry.
//
// Both libraries load by name from the library directory, RTLD_LOCAL.
// Their start functions ("InitilaizeZell", "Init") call the local DMI 2.0
// API and so run on the host's thread without the global lock; the entry
// points are set under the global lock once a start succeeded, and cleared
// under it before "Terminate" runs or a library unloads, so the task
// thread never calls into a library that is going.
//
// Test builds (KESTRIN_TEST_HOOKS) take other library names, which must
// still lie in the library directory, from KESTRIN_TEST_SECURITY_PROVIDER
// and KESTRIN_TEST_MONITOR.
//
// Thread-safety: the load and unload functions run on the host's thread,
// one at a time.
#ifndef SERVICELAYER_RUNTIME_DMI2_EXTENSION_LOADING_H_
#define SERVICELAYER_RUNTIME_DMI2_EXTENSION_LOADING_H_

#include <cstdint>

inline constexpr const char kDmi2SecurityProviderLibrary[] = "Varnel.dll";
inline constexpr const char kDmi2SecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
inline constexpr const char kDmi2RemoteSecurityValue[] = "RemoteSecurity";

// False only when "RemoteSecurity" exists as a REG_DWORD holding 0.
[[nodiscard]] bool Dmi2IsRemoteSecurityOn();

// Loads the provider and runs its "InitilaizeZell": 1 when it started. A
// library, entry point or start that fails reports event 52 and leaves no
// provider; a policy group id of 0 keeps the library without updates.
uint32_t Dmi2LoadSecurityProvider();
void Dmi2UnloadSecurityProvider();

// With "RemoteSecurity" on, loads the monitor and runs its "Init": 0 only
// when Init refused (no entry points then); a monitor that does not load
// leaves the service layer without audit (1).
uint32_t Dmi2LoadMonitor();
// Clears the entry points, runs "Terminate" when present, unloads.
void Dmi2UnloadMonitor();

#endif  // SERVICELAYER_RUNTIME_DMI2_EXTENSION_LOADING_H_
