// The core's start-up and stop (the service host reaches them through
// the core hooks that Kestrin's main sets): open or recover the database, install the own MIF when the
// database is new, older or "-m" asks, configure the core from its own
// component, refresh the backup copy, shrink when asked, install what was
// dropped into "mifs", build the name cache, then start the task thread,
// the shared memory, the listener and the backup thread.
//
// SrvStartDatabase is the first part alone (everything up to the threads),
// for the start-up tests.
//
// Thread-safety: SrvStart and SrvStop run on the host's start and stop
// thread; SrvStartDatabase holds the global lock while it runs.
#ifndef SERVICELAYER_RUNTIME_STARTUP_CORE_START_H_
#define SERVICELAYER_RUNTIME_STARTUP_CORE_START_H_

#include <cstdint>
#include <string>

#include "servicelayer/runtime/startup/self_config.h"

// What the host hands the core (its SrvStartParams).
struct SrvStartOptions {
  const char* ownMifPath = nullptr;  // "Kestrin.mif" in "mifs/backup"
  int reinstall = 0;                 // "-m"
  int recomputeChecksum = 0;         // "-o SET_CHECKSUM"
  int shrink = 0;                    // "-r" or the registry value "shrink"
  const char* dmiPath = nullptr;     // the DMI path (client marker files below it)
  // The security provider or the monitor will start: other processes'
  // commands wait until SrvServeClients, so that none is answered before
  // the extensions are up (or have failed) and their start-up commands go
  // ahead of every client's.
  bool holdClients = false;
};

// Event indexes of the start (the messages of the event-log library).
inline constexpr uint32_t kSrvNoVersionInfo = 3;  // no event: the exit code alone
inline constexpr uint32_t kSrvEvThreadNotStarted = 4;
inline constexpr uint32_t kSrvEvOwnMifNotIso = 6;
inline constexpr uint32_t kSrvEvOwnMifMissing = 7;
inline constexpr uint32_t kSrvEvOwnMifFailed = 9;
inline constexpr uint32_t kSrvEvBadChecksum = 16;
inline constexpr uint32_t kSrvEvNoSharedMemory = 19;
inline constexpr uint32_t kSrvEvListenerNotStarted = 41;
inline constexpr uint32_t kSrvEvShrinkFailed = 43;
inline constexpr uint32_t kSrvEvSecurityLibrary = 44;
inline constexpr uint32_t kSrvEvSecurityEntry = 45;

// Steps 1 to 14 of the start: 0, or the event index the start fails with.
[[nodiscard]] uint32_t SrvStartDatabase(const SrvStartOptions& options);
// The whole start: 0 or the event index (also the exit code).
[[nodiscard]] uint32_t SrvStart(const SrvStartOptions& options);
// Ends the hold of SrvStartOptions::holdClients: the commands that waited
// run in the order they came. Any thread.
void SrvServeClients();
// Stops the threads (5000 ms each; one that does not end is left running
// and *allThreadsEnded is 0) and frees the core. Returns 0.
uint32_t SrvStop(int* allThreadsEnded);

// 1 when the stored provider description (component 1, group 1,
// attribute 3) is older than the built-in one.
[[nodiscard]] int SrvOwnMifOutdated();
// Writes the database directory and the provider description. 1 when both
// were written.
int SrvWriteSelfInfo();
// The two SP characteristics (0 when the group or a value is missing).
void SrvReadSpCharacteristics(uint32_t* restrict, uint32_t* refuseOverride);
// Group 3's answers.
void SrvReadSecurityConfig(SrvSecurityConfig* out);

// What the start found, for the command entry and tests.
struct SrvCoreState {
  uint32_t restrictShm = 0;
  uint32_t refuseOverride = 0;
  bool securityConfigured = false;
  std::string securityLibraryPath;  // the absolute path loaded, or ""
  bool securityEntryFound = false;
};
[[nodiscard]] const SrvCoreState& SrvState();

#endif  // SERVICELAYER_RUNTIME_STARTUP_CORE_START_H_
