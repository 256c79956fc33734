// The backup thread's rounds:
//
//   wait (no limit; after a failed refresh: the delay)
//     -> stop set?                                  end
//     -> count in 1..limit-1 after the untimed wait  wait the delay, look again
//     -> count 0                                    next round
//     -> otherwise refresh under the global lock: success re-arms the
//        counter at 0; failure leaves it disarmed and the next wait timed.
//
// The wait objects live in a runtime shared by the module and the thread,
// so a thread left detached after a stop time-out never touches freed
// memory.
#include "servicelayer/db/db_backup.h"

#include <memory>

#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/os_print.h"

namespace {

constexpr uint32_t kMaxSettingValue = 0x7FFFFFFF;
// Each round releases the semaphore at most twice; spare units are harmless.
constexpr uint32_t kSemaphoreMaximum = 64;

struct BackupRuntime {
  platform::Semaphore wake{0, kSemaphoreMaximum};
  platform::Event stop{true, false};
  SlDbBackupTestHooks hooks;
};

struct BackupState {
  SlDbBackupSettings settings;
  SlDbAttrReader reader = nullptr;
  SlDbBackupTestHooks hooks;
  std::shared_ptr<BackupRuntime> runtime;  // set while a thread runs
  platform::Thread thread;
};

BackupState& bk() {
  static BackupState state;
  return state;
}

bool slDbSettingsInRange(uint32_t limit, uint32_t delay) {
  return limit >= 1 && limit <= kMaxSettingValue &&
         (delay <= kMaxSettingValue || delay == kSlDbBackupDelayInfinite);
}

// The paged file's signal: called under the global lock by a write-back.
void slDbBackupSignal() {
  if (bk().runtime != nullptr) (void)bk().runtime->wake.Release();
}

uint32_t slDbWait(BackupRuntime& rt, uint32_t ms) {
  if (rt.hooks.onWait != nullptr) rt.hooks.onWait(ms);
  platform::Waitable* objects[] = {&rt.stop, &rt.wake};
  return platform::WaitAny(objects, ms == kSlDbBackupDelayInfinite ? platform::kInfinite : ms);
}

bool slDbStopping(BackupRuntime& rt) { return rt.stop.Wait(0) == platform::kWaitObject0; }

void slDbBackupBody(const std::shared_ptr<BackupRuntime>& rt) {
  bool retry = false;
  for (;;) {
    SlDbBackupSettings s;
    {
      OsGlobalLockGuard lock;
      s = bk().settings;
    }
    (void)slDbWait(*rt, retry ? s.delayMs : kSlDbBackupDelayInfinite);
    bool untimed = !retry;
    uint32_t count = 0;
    for (;;) {
      if (slDbStopping(*rt)) return;
      {
        OsGlobalLockGuard lock;
        count = PfWriteBackCount();
        s = bk().settings;
      }
      if (count == 0 || count >= s.changeLimit || !untimed) break;
      untimed = false;
      (void)slDbWait(*rt, s.delayMs);
    }
    if (count == 0) {
      retry = false;
      continue;
    }
    int ok = 0;
    {
      OsGlobalLockGuard lock;
      PfDisarmWriteBackCounter();
      ok = SlDbRefreshBackup();
      if (ok) PfArmWriteBackCounter(s.changeLimit);
    }
    retry = !ok;
    if (rt->hooks.onRefresh != nullptr) rt->hooks.onRefresh(ok);
  }
}

}  // namespace

int SlDbSetBackupSettings(uint32_t changeLimit, uint32_t delayMs) {
  if (!slDbSettingsInRange(changeLimit, delayMs)) return 0;
  OsGlobalLockGuard lock;
  bk().settings = SlDbBackupSettings{changeLimit, delayMs};
  return 1;
}

SlDbBackupSettings SlDbGetBackupSettings() {
  OsGlobalLockGuard lock;
  return bk().settings;
}

void SlDbSetAttrReader(SlDbAttrReader reader) { bk().reader = reader; }

void SlDbReadBackupSettings() {
  SlDbBackupSettings s;
  if (bk().reader != nullptr) {
    const uint32_t ids[] = {kSlDbSettingsLimitAttr, kSlDbSettingsDelayAttr};
    SlDbAttrValue values[2] = {};
    uint32_t returned = 0;
    if (bk().reader(kSlDbSettingsComponent, kSlDbSettingsGroup, ids, 2, values, &returned) == 0) {
      if (returned > 2) returned = 2;
      for (uint32_t i = 0; i < returned; ++i) {
        if (values[i].type != kSlDbIntegerType) break;
        uint32_t limit = i == 0 ? values[i].value : s.changeLimit;
        uint32_t delay = i == 1 ? values[i].value : s.delayMs;
        if (!slDbSettingsInRange(limit, delay)) break;
        s = SlDbBackupSettings{limit, delay};
      }
    }
  }
  OsGlobalLockGuard lock;
  bk().settings = s;
}

int SlDbStartBackupThread() {
  if (bk().runtime != nullptr) return 0;
  auto rt = std::make_shared<BackupRuntime>();
  rt->hooks = bk().hooks;
  {
    OsGlobalLockGuard lock;
    bk().runtime = rt;
    PfSetWriteBackSignal(slDbBackupSignal);
    PfArmWriteBackCounter(bk().settings.changeLimit);
  }
  if (!bk().thread.Start([rt] { slDbBackupBody(rt); })) {
    OsGlobalLockGuard lock;
    PfDisarmWriteBackCounter();
    PfSetWriteBackSignal(nullptr);
    bk().runtime.reset();
    return 0;
  }
  return 1;
}

int SlDbStopBackupThread() {
  std::shared_ptr<BackupRuntime> rt;
  {
    OsGlobalLockGuard lock;
    rt = bk().runtime;
    if (rt == nullptr) return 1;
    PfSetWriteBackSignal(nullptr);
    PfDisarmWriteBackCounter();
    bk().runtime.reset();
  }
  rt->stop.Set();
  uint32_t timeout = rt->hooks.stopTimeoutMs != 0 ? rt->hooks.stopTimeoutMs : kSlDbBackupStopTimeoutMs;
  if (bk().thread.Join(timeout)) return 1;
  OsErrorLogPrint("backup thread did not stop in time; left running");
  bk().thread.Detach();
  return 0;
}

bool SlDbBackupThreadRunning() { return bk().runtime != nullptr; }

void SlDbSetBackupTestHooks(const SlDbBackupTestHooks* hooks) {
  bk().hooks = hooks != nullptr ? *hooks : SlDbBackupTestHooks{};
}
