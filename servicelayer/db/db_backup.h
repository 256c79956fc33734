// The backup thread and its settings. The paged file counts database
// write-backs; the first one after a refresh wakes the thread, which then
// refreshes the backup copy (db_files.h) when the change limit is reached
// or the delay has passed, whichever comes first. Nothing is refreshed
// while nothing changes. After a failed refresh the thread waits with the
// delay as its limit and tries again; it never waits without a limit
// while a refresh is due.
//
// The thread is never killed: SlDbStopBackupThread signals its stop event
// and joins it for kSlDbBackupStopTimeoutMs; on time-out it logs to
// "errors.log" and leaves the thread detached (its wait objects stay alive
// with it).
//
// Thread-safety: start, stop and the settings are called from the start-up
// or shutdown thread; the thread itself takes the global lock around every
// look at the counter and every refresh.
#ifndef SERVICELAYER_DB_DB_BACKUP_H_
#define SERVICELAYER_DB_DB_BACKUP_H_

#include <cstdint>

inline constexpr uint32_t kSlDbDefaultChangeLimit = 200;
inline constexpr uint32_t kSlDbDefaultBackupDelayMs = 300000;
// A delay of this value waits for ever (for the change limit alone).
inline constexpr uint32_t kSlDbBackupDelayInfinite = 0xFFFFFFFF;
// The longest a stop waits for the thread's end.
inline constexpr uint32_t kSlDbBackupStopTimeoutMs = 30000;

// Where the settings are read: the service layer's own component.
inline constexpr uint32_t kSlDbSettingsComponent = 1;
inline constexpr uint32_t kSlDbSettingsGroup = 2;
inline constexpr uint32_t kSlDbSettingsLimitAttr = 2;
inline constexpr uint32_t kSlDbSettingsDelayAttr = 3;
inline constexpr uint32_t kSlDbIntegerType = 5;

struct SlDbBackupSettings {
  uint32_t changeLimit = kSlDbDefaultChangeLimit;
  uint32_t delayMs = kSlDbDefaultBackupDelayMs;
};

// Sets both settings when both are in range: a change limit from 1 to
// 0x7FFFFFFF, a delay from 0 to 0x7FFFFFFF ms or kSlDbBackupDelayInfinite.
// 1, or 0 with nothing changed. A running thread uses them from its next
// round on.
[[nodiscard]] int SlDbSetBackupSettings(uint32_t changeLimit, uint32_t delayMs);
[[nodiscard]] SlDbBackupSettings SlDbGetBackupSettings();

// One value an attribute get returned.
struct SlDbAttrValue {
  uint32_t type;   // DmiDataType
  uint32_t value;  // the 32-bit value of an integer
};
// The internal attribute get of the command runner: the values of
// `count` attributes of (component, group), in order, in out[0..*returned).
// 0 or a status.
using SlDbAttrReader = uint32_t (*)(uint32_t componentId, uint32_t groupId,
                                    const uint32_t* attributeIds, uint32_t count,
                                    SlDbAttrValue* out, uint32_t* returned);
// The command runner fills it at start; null: none (the defaults stay).
void SlDbSetAttrReader(SlDbAttrReader reader);
// Resets the settings to their defaults, then reads the change limit and
// the delay from the own component; each returned integer in range
// replaces, in order, the limit and the delay; the first value of another
// type or out of range stops the reading.
void SlDbReadBackupSettings();

// Arms the write-back counter with the change limit and starts the thread.
// 1, or 0 (already running, or no thread could be started).
[[nodiscard]] int SlDbStartBackupThread();
// 1 when the thread ended (or none ran), 0 when it was left detached.
// REQUIRES: the caller does not hold the global lock (a refresh in
// progress needs it to finish).
int SlDbStopBackupThread();
[[nodiscard]] bool SlDbBackupThreadRunning();

// Test hook: observers of the thread's waits and refreshes, and a shorter
// stop time-out (0: kSlDbBackupStopTimeoutMs). Called on the backup
// thread; set before the thread starts.
struct SlDbBackupTestHooks {
  void (*onWait)(uint32_t timeoutMs) = nullptr;
  void (*onRefresh)(int ok) = nullptr;
  uint32_t stopTimeoutMs = 0;
};
// Null clears them. The struct is copied.
void SlDbSetBackupTestHooks(const SlDbBackupTestHooks* hooks);

#endif  // SERVICELAYER_DB_DB_BACKUP_H_
