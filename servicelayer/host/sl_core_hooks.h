// The seams through which the service host starts, watches and stops the
// core (start-up and stop, statistics counters, command trace, name cache)
// and the DMI 2.0 extension glue (remote access, security provider,
// monitor). The host only wires; the core and the glue fill these tables
// with SlSetCoreHooks and SlSetDmi2Hooks before WinMain runs. Until then
// the defaults are an empty core: it starts and stops at once, counts
// nothing, and has no remote-access module (a start runs none; a stop
// leaves the state "stopped").
//
// Tables are set once on the start thread, before any thread starts; the
// functions are then called from the host's threads as their comments say.
#ifndef SERVICELAYER_HOST_SL_CORE_HOOKS_H_
#define SERVICELAYER_HOST_SL_CORE_HOOKS_H_

#include <cstdint>

// What SlServiceMain hands the core at start.
struct SrvStartParams {
  const char* ownMifPath;  // "Kestrin.mif" in "mifs/backup"
  int reinstall;           // "-m"
  int recomputeChecksum;   // "-o SET_CHECKSUM"
  int shrink;              // "-r" or the registry value "shrink"
};

// The statistics the host publishes at offsets 0 to 24 of the statistics
// block, in that order.
inline constexpr uint32_t kSlStatCounterCount = 7;

inline constexpr uint32_t kSlCoreHooksVersion = 1;
struct SlCoreHooks {
  uint32_t version;  // kSlCoreHooksVersion; append members only
  // Brings the core up: 0, or the event index that is also the exit code.
  uint32_t (*pfnSrvStart)(const SrvStartParams* params);
  // Stops the core's threads and frees it. *allThreadsEnded = 0 when a
  // thread did not end within its time-out and was left running: the host
  // then skips the final commit and whatever that thread may use.
  uint32_t (*pfnSrvStop)(int* allThreadsEnded);
  // Counts the installed components once after the start (the core keeps
  // the count current from then on).
  void (*pfnCountComponents)();
  // The counters of kSlStatCounterCount and the name of the MIF file being
  // installed ("" when none, at most cbName - 1 bytes). Statistics thread.
  void (*pfnGetStatistics)(uint32_t* counters, char* mifName, uint32_t cbName);
  // Opens the command trace on `path`: 1 when open. Start thread.
  int (*pfnTraceOpen)(const char* path);
  void (*pfnTraceClose)();
  void (*pfnNameCacheClear)();
  // Closes the database with a final commit. Only after a start that
  // succeeded and a stop that ended every thread.
  void (*pfnDatabaseClose)();
};

// Remote-access states of Dmi2GetRemoteState.
inline constexpr uint32_t kSlRemoteNeverStarted = 0;
inline constexpr uint32_t kSlRemoteStarted = 2;
inline constexpr uint32_t kSlRemoteStopped = 3;

inline constexpr uint32_t kSlDmi2HooksVersion = 1;
struct SlDmi2Hooks {
  uint32_t version;  // kSlDmi2HooksVersion; append members only
  void (*pfnDmi2Startup)();
  uint32_t (*pfnDmi2LoadMonitor)();
  // The number of modules running afterwards. Control worker thread.
  uint32_t (*pfnDmi2StartRemoteAccess)();
  void (*pfnDmi2StopRemoteAccess)();
  void (*pfnDmi2UnloadSecurityProvider)();
  void (*pfnDmi2UnloadMonitor)();
  uint32_t (*pfnDmi2GetRemoteState)();
};

// Installs a table (null: back to the defaults). A table of another
// version is refused (false).
bool SlSetCoreHooks(const SlCoreHooks* hooks);
bool SlSetDmi2Hooks(const SlDmi2Hooks* hooks);
[[nodiscard]] const SlCoreHooks& SlCore();
[[nodiscard]] const SlDmi2Hooks& SlDmi2();

#endif  // SERVICELAYER_HOST_SL_CORE_HOOKS_H_
