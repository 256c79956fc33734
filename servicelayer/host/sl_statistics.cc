/*
 * Publishes the core's counters in a named shared block for outside readers. SlStatisticsCreate
 * opens the semaphore and the mapping, fills the fixed fields and may start slStatusThread. Each
 * period, that thread takes the semaphore, copies the counters and the MIF name in, and releases
 * it. gStatsMutex serializes Create, Zero and Close; the refresh thread does not take it. Close
 * joins the thread before it closes the handles.
 */
#include "servicelayer/host/sl_statistics.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "common/object_access.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "platform/os/thread.h"
#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/host/sl_options.h"

// The gid from InitObjectAccess goes into IpcOpenOptions unconverted, so the two "no group" values
// must be equal.
static_assert(kObjectAccessNoGroup == platform::kIpcNoGroup);

namespace {

constexpr uint32_t kSlStatisticsSemMaximum = 0x7fffffff;

std::mutex gStatsMutex;  // guards the handles below against Create/Close
platform::NamedMapping gMapping;
platform::NamedSemaphore gSemaphore;
platform::Thread gThread;

void slZeroLocked() {
  // Does nothing when Create could not open the mapping.
  if (gMapping.valid()) std::memset(gMapping.data(), 0, kGuiStatusBlockSize);
}

void slRefresh() {
  uint32_t counters[kSlStatCounterCount];
  char mifName[kGuiMifNameSize];
  SlCore().pfnGetStatistics(counters, mifName, sizeof(mifName));
  // The callback need not terminate the name; forcing the last byte keeps strlen at 511 or less,
  // inside the 512-byte field.
  mifName[kGuiMifNameSize - 1] = '\0';
  uint8_t* block = gMapping.data();
  for (uint32_t i = 0; i < kSlStatCounterCount; ++i) bytes::Put32(block + 4 * i, counters[i]);
  std::memcpy(block + kGuiOffMifName, mifName, std::strlen(mifName) + 1);
}

// `SlGuiStatusThread`.
void slStatusThread() {
  for (;;) {
    platform::SleepMs(kSlStatisticsPeriodMs);
    // Checked after each sleep, so a stop is seen within one period, and readers find a zeroed
    // block.
    if (gSlOptions.stopping) {
      slZeroLocked();
      return;
    }
    // A reader that holds the semaphore too long costs this round only.
    if (gSemaphore.Wait(kSlStatisticsSemTimeoutMs) != platform::kWaitObject0) continue;
    slRefresh();
    (void)gSemaphore.Release();
  }
}

}  // namespace

void SlStatisticsCreate(const char* databasePath, bool startThread) {
  std::lock_guard<std::mutex> lock(gStatsMutex);
  ObjectAccess access;
  InitObjectAccess(&access);
  platform::IpcOpenOptions semOptions;
  semOptions.access.mode = access.mode;
  semOptions.access.gid = access.gid;
  // Nothing of an earlier run is reused, whoever left it.
  semOptions.replaceAny = true;
  platform::IpcOpenOptions mapOptions = semOptions;
  // Readable by the group (the object folder admits nobody else).
  mapOptions.access.mode = 0640;
  // Either failure returns before any thread starts; the count of 1 lets the first waiter in.
  if (!platform::NamedSemaphore::Open(kSlStatisticsSemaphore, 1, kSlStatisticsSemMaximum,
                                      platform::IpcDisposition::kCreateOrOpen, semOptions,
                                      &gSemaphore) ||
      !platform::NamedMapping::Open(kSlStatisticsMapping, kGuiStatusBlockSize,
                                    platform::IpcDisposition::kCreateOrOpen, mapOptions,
                                    &gMapping)) {
    return;
  }
  uint8_t* block = gMapping.data();
  // The zeroing keeps the reserved word at 0 and terminates the path; capping at 127 means a
  // 200-character path keeps its first 127.
  std::memset(block, 0, kGuiStatusBlockSize);
  bytes::Put32(block + kGuiOffCreated, 1);
  const size_t n = std::min(std::strlen(databasePath), kGuiDatabasePathSize - 1);
  std::memcpy(block + kGuiOffDatabasePath, databasePath, n);
  // Started last, so the thread never sees a half-filled block.
  if (startThread) (void)gThread.Start(slStatusThread);
}

void SlStatisticsZero() {
  std::lock_guard<std::mutex> lock(gStatsMutex);
  slZeroLocked();
}

void SlStatisticsClose() {
  std::lock_guard<std::mutex> lock(gStatsMutex);
  // Only a joined or never-started thread lets the handles close.
  if (gThread.joinable() && !gThread.Join(kSlStatisticsStopTimeoutMs)) {
    // Still inside a refresh: it keeps the handles, which then stay open.
    gThread.Detach();
    return;
  }
  gMapping.Close();
  gSemaphore.Close();
}
