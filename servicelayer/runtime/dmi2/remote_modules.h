// The remote-interface server modules of the DMI 2.0 glue: which modules
// the registry names, loading them, starting and stopping remote access,
// and the state the remote-access controls report.
//
// Settings under "SOFTWARE\Ombrel\Halvard\Current Version\Service
// Provider": every subkey of "Remoting" whose "Type" is a non-empty string
// names a module by its "Module" value (a bare library name, looked up in
// the library directory: names with a folder or ".." are never loaded);
// without the key or any named module the module is "Ruddock.dll". At most
// kDmi2MaxRpcModules load. "Remoting\Enable at Startup", a REG_DWORD: only
// an existing 0 keeps remote access from starting with the service layer.
//
// Events: 51 when no module loads (the modules are then freed), 50 when a
// start leaves none running.
//
// Concurrency: loading and freeing run on the host's thread at start and
// stop; starting and stopping on the control worker too, one request at a
// time (the remote-access lock orders them). No global lock is held while a
// module runs. Dmi2GetRemoteState is read from any thread.
#ifndef SERVICELAYER_RUNTIME_DMI2_REMOTE_MODULES_H_
#define SERVICELAYER_RUNTIME_DMI2_REMOTE_MODULES_H_

#include <cstdint>

inline constexpr uint32_t kDmi2MaxRpcModules = 16;
inline constexpr char kDmi2DefaultRpcModule[] = "Ruddock.dll";

// Remote-access states (the values of sl_core_hooks.h's kSlRemote*).
inline constexpr uint32_t kDmi2RemoteNeverStarted = 0;
inline constexpr uint32_t kDmi2RemoteStarted = 2;
inline constexpr uint32_t kDmi2RemoteStopped = 3;

// At start: loads the modules; when one loaded and remote access is
// enabled at startup, starts it and then loads the security provider.
// With `holdRemoteCalls` the modules hold the calls they forward from
// their load, before remote access starts, until Dmi2HoldRemoteCalls(false).
void Dmi2Startup(bool holdRemoteCalls = false);

// Tells each loaded module that has "DmiHoldRemoteCalls" to hold the calls
// it forwards (true) or to serve them (false): the host serves them once
// the monitor's start ended, up or failed.
void Dmi2HoldRemoteCalls(bool hold);

// 1 when at least one module loaded (else event 51 and the modules freed).
[[nodiscard]] uint32_t Dmi2LoadRpcModules();
// The number of modules loaded from the registry's names (or the default).
[[nodiscard]] uint32_t Dmi2ScanRpcModules();
// Loads `fileName` into `slot`: 1 when loaded.
[[nodiscard]] uint32_t Dmi2LoadRpcModule(const char* fileName, uint32_t slot);
void Dmi2FreeRpcModules();

// Starts each loaded module not yet running: the number running after;
// state 2 when one runs, else event 50.
[[nodiscard]] uint32_t Dmi2StartRemoteAccess();
// Stops each running module; state 3. The modules stay loaded.
void Dmi2StopRemoteAccess();
void Dmi2StartRpcServers();
void Dmi2StopRpcServers();
[[nodiscard]] uint32_t Dmi2GetRemoteState();
[[nodiscard]] bool Dmi2IsRemotingEnabled();

// Where events go (default: the service layer's event reports).
using Dmi2EventFn = void (*)(uint32_t index, const char* insertion);
void Dmi2SetEventReporter(Dmi2EventFn report);

#endif  // SERVICELAYER_RUNTIME_DMI2_REMOTE_MODULES_H_
