// The global lock's "held by this thread" answer and the assertion built on
// it.
#include "servicelayer/platform/os_locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/sync.h"

namespace {

// How long a helper thread may take to reach its next step.
constexpr uint32_t kStepTimeoutMs = 10000;

TEST(OsGlobalLockHeld, CountsEveryEntryOfTheCallingThread) {
  EXPECT_FALSE(OsGlobalLockHeld());
  OsEnterGlobalLock();
  EXPECT_TRUE(OsGlobalLockHeld());
  OsLockCommands();  // the same section under its other name
  OsLeaveGlobalLock();
  EXPECT_TRUE(OsGlobalLockHeld()) << "one entry is still open";
  OsUnlockCommands();
  EXPECT_FALSE(OsGlobalLockHeld());
  {
    OsGlobalLockGuard lock;
    EXPECT_TRUE(OsGlobalLockHeld());
  }
  EXPECT_FALSE(OsGlobalLockHeld());
}

// Another thread holds the lock; this one asks, and then takes it in turn
// once the other has left.
TEST(OsGlobalLockHeld, AnotherThreadsHoldDoesNotCount) {
  platform::Event held(true, false);
  platform::Event release(true, false);
  bool heldThere = false;
  std::thread holder([&] {
    OsEnterGlobalLock();
    heldThere = OsGlobalLockHeld();
    held.Set();
    (void)release.Wait(kStepTimeoutMs);
    OsLeaveGlobalLock();
  });
  bool signalled = held.Wait(kStepTimeoutMs) == platform::kWaitObject0;
  EXPECT_TRUE(signalled);
  if (signalled) {
    EXPECT_TRUE(heldThere);
  }
  EXPECT_FALSE(OsGlobalLockHeld());
  release.Set();
  holder.join();  // joined on every path, so that a failure never ends the program
  EXPECT_FALSE(OsGlobalLockHeld());
  OsGlobalLockGuard lock;
  EXPECT_TRUE(OsGlobalLockHeld());
}

TEST(OsAssertGlobalLockHeldDeathTest, AbortsWithoutTheLockAndNamesTheCaller) {
  if (!kOsCheckGlobalLock) GTEST_SKIP() << "checks are compiled out of this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(OsAssertGlobalLockHeld(), "TestBody: called without the global lock");
  {
    OsGlobalLockGuard lock;
    OsAssertGlobalLockHeld();  // does not abort
  }
  // Held by another thread only.
  EXPECT_DEATH(
      {
        static platform::Event held(true, false);
        static platform::Event never(true, false);
        std::thread holder([] {
          OsEnterGlobalLock();
          held.Set();
          (void)never.Wait(platform::kInfinite);  // the child process ends first
        });
        holder.detach();
        (void)held.Wait(kStepTimeoutMs);
        OsAssertGlobalLockHeldAt("elsewhere");
      },
      "elsewhere: called without the global lock");
}

}  // namespace
