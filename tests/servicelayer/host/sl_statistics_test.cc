/*
 * Checks the statistics block the service layer shares with readers through a named mapping. The
 * test installs core hooks whose only callback is FakeStatistics, creates the block with
 * SlStatisticsCreate, and opens the mapping as a reader would. A statistics thread fills the block
 * from the hook and keeps refreshing it, gated by a named semaphore. SlStatisticsClose, called
 * after gSlOptions.stopping is set, leaves the block zeroed.
 */
#include "servicelayer/host/sl_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/thread.h"
#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/host/sl_options.h"

namespace {

constexpr uint32_t kWaitMs = 20000;
constexpr uint32_t kPollMs = 5;
// Atomic because the statistics thread reads it while the test changes it.
std::atomic<uint32_t> gBase{100};

// Counter i becomes gBase + i, so with gBase at 100 the counters read 100, 101, 102 and so on. A
// fresh refresh can be recognised from counter 0 alone.
void FakeStatistics(uint32_t* counters, char* name, uint32_t cbName) {
  for (uint32_t i = 0; i < kSlStatCounterCount; ++i) counters[i] = gBase + i;
  std::snprintf(name, cbName, "%s", "disk.mif");
}

const SlCoreHooks kCore = {kSlCoreHooksVersion, nullptr, nullptr, nullptr, FakeStatistics,
                           nullptr, nullptr, nullptr, nullptr};

// Waits until offset 0 of the block holds `value`.
bool WaitForFirstCounter(const uint8_t* block, uint32_t value) {
  // Polls every kPollMs for up to kWaitMs, because the refresh runs on another thread at its own
  // pace.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (bytes::Get32(block) == value) return true;
    platform::SleepMs(kPollMs);
  }
  return false;
}

TEST(SlStatisticsTest, TheBlockIsFilledRefreshedAndZeroedAtStop) {
  SlResetOptionsForTest();
  ASSERT_TRUE(SlSetCoreHooks(&kCore));
  // The folder the service layer's start makes.
  ASSERT_TRUE(platform::IpcCreateObjectDirectory(platform::kIpcNoGroup));
  // The 200-character folder makes the path longer than the block's path field. The field must
  // hold the first kGuiDatabasePathSize - 1 characters plus a terminator.
  const std::string longPath = "/" + std::string(200, 'p') + "/sldb.dmi";
  SlStatisticsCreate(longPath.c_str(), true);

  platform::NamedMapping reader;
  ASSERT_TRUE(platform::NamedMapping::Open(kSlStatisticsMapping, kGuiStatusBlockSize,
                                           platform::IpcDisposition::kOpenExisting,
                                           platform::IpcOpenOptions(), &reader));
  const uint8_t* block = reader.data();
  EXPECT_EQ(1u, bytes::Get32(block + kGuiOffCreated));
  EXPECT_EQ(longPath.substr(0, kGuiDatabasePathSize - 1),
            reinterpret_cast<const char*>(block + kGuiOffDatabasePath));
  ASSERT_TRUE(WaitForFirstCounter(block, 100));
  for (uint32_t i = 0; i < kSlStatCounterCount; ++i) EXPECT_EQ(100 + i, bytes::Get32(block + 4 * i));
  EXPECT_EQ(0u, bytes::Get32(block + kGuiOffReserved));
  EXPECT_STREQ("disk.mif", reinterpret_cast<const char*>(block + kGuiOffMifName));

  // A reader holding the semaphore holds the refresh back, not the thread.
  platform::NamedSemaphore sem;
  ASSERT_TRUE(platform::NamedSemaphore::Open(kSlStatisticsSemaphore, 1, 0x7fffffff,
                                             platform::IpcDisposition::kOpenExisting,
                                             platform::IpcOpenOptions(), &sem));
  // While this side holds the semaphore, gBase moves to 200. Only after Release can the block show
  // counters starting at 200.
  ASSERT_EQ(platform::kWaitObject0, sem.Wait(kWaitMs));
  gBase = 200;
  ASSERT_TRUE(sem.Release());
  ASSERT_TRUE(WaitForFirstCounter(block, 200));

  // Set before the close so the thread leaves its loop and clears the block on its way out.
  gSlOptions.stopping = true;
  SlStatisticsClose();  // the thread zeroes the block as it ends
  // Every byte is checked through the reader's view, which stays mapped after the writer's side is
  // closed.
  for (size_t i = 0; i < kGuiStatusBlockSize; ++i) ASSERT_EQ(0, block[i]) << i;
  ASSERT_TRUE(SlSetCoreHooks(nullptr));
}

}  // namespace
