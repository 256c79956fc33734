// The statistics mapping "VexaGuiSharedMem" (`GuiStatusBlock`, 676 bytes,
// u32 little-endian) and its semaphore "VexaGuiSharedSem", which outside
// readers take around a read:
//
//   offset  field
//    0..24  the core's counters (sl_core_hooks.h, kSlStatCounterCount)
//   28      reserved, 0
//   32      1, written when the mapping is created
//   36      char[512]: the MIF file being installed, NUL-terminated
//   548     char[128]: the database path (cut to 127 characters)
//
// Created once after a successful start on the start thread; with "-s" the
// statistics thread refreshes it every 100 ms until the stopping flag. The
// mapping may be read by every account (0644); the semaphore is open to the
// DMI users group (0660, common/object_access.h).
#ifndef SERVICELAYER_HOST_SL_STATISTICS_H_
#define SERVICELAYER_HOST_SL_STATISTICS_H_

#include <cstddef>
#include <cstdint>

inline constexpr const char kSlStatisticsMapping[] = "VexaGuiSharedMem";
inline constexpr const char kSlStatisticsSemaphore[] = "VexaGuiSharedSem";
inline constexpr size_t kGuiStatusBlockSize = 676;
inline constexpr size_t kGuiOffReserved = 28;
inline constexpr size_t kGuiOffCreated = 32;
inline constexpr size_t kGuiOffMifName = 36;
inline constexpr size_t kGuiMifNameSize = 512;
inline constexpr size_t kGuiOffDatabasePath = 548;
inline constexpr size_t kGuiDatabasePathSize = 128;
static_assert(kGuiOffDatabasePath + kGuiDatabasePathSize == kGuiStatusBlockSize);
static_assert(kGuiOffMifName + kGuiMifNameSize == kGuiOffDatabasePath);

// Period of the refresh, and how long a refresh waits for the semaphore
// before it skips that round.
inline constexpr uint32_t kSlStatisticsPeriodMs = 100;
inline constexpr uint32_t kSlStatisticsSemTimeoutMs = 1000;
// How long SlStatisticsClose waits for the statistics thread.
inline constexpr uint32_t kSlStatisticsStopTimeoutMs = 5000;

// Creates the semaphore and the mapping and fills the block; with
// `startThread` starts the refresh. A mapping that cannot be made (another
// account holds the name, say) leaves the service without statistics.
void SlStatisticsCreate(const char* databasePath, bool startThread);
// Zeroes the block (SlShutdown).
void SlStatisticsZero();
// Waits for the thread (it ends on the stopping flag) and closes both.
void SlStatisticsClose();

#endif  // SERVICELAYER_HOST_SL_STATISTICS_H_
