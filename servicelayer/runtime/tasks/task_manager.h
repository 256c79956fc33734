// The task manager: every accepted command and every indication becomes a
// task; the task thread runs one step of the head task at a time, under the
// global lock. A step is a call of the task's current handler; its result
// says whether the task is finished, continues later, waits, or goes on to
// its completion step.
//
// The queue: the runnable part from the head up to the cursor, in turn,
// then the waiting part. Waits end only through TmWake, TmWakeCommand,
// TmCancel, the instrumentation reply or abort (ci_calls.h); none has a
// time limit.
//
// Task handlers are a table by number. 3 and 4 are the instrumentation
// calls (ci_calls.h); 1, 2 and 7 print a notice; 0 (the database
// commands), 8 and 9 (install and uninstall), 5, 6 and 10 (completion,
// indication delivery, instrumentation registration) are installed with
// TmSetHandler by the modules that provide them. A number without a
// handler ends its command with 514 (SLERR_ILLEGAL_COMMAND) at its
// completion step.
//
// Thread-safety: the queue and every task are guarded by the task lock
// (OsEnterTaskLock); TmRunOne and the running-task calls run under the
// global lock, which is always taken before the task lock. TmAddTask for
// an indication may be called with the task lock alone. The running-task
// calls (TmSetNextHandler ... TmGetCallerPid) are for the handler of the
// step in progress; outside a step they do nothing or give none.
#ifndef SERVICELAYER_RUNTIME_TASKS_TASK_MANAGER_H_
#define SERVICELAYER_RUNTIME_TASKS_TASK_MANAGER_H_

#include <cstdint>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/command/registration.h"

// Handler data of a task.
struct TmData {
  MaRegistrationPtr ma;  // completion of 0x101: the copied registration
  CiRegistrationPtr ci;  // handler 3: the registration serving the attribute
  uint32_t ciEntry = 0;  // handler 4: the id of the instrumentation entry
};

// A step: `block` is the task's command or indication block (with its
// confirm area), `data` the task's handler data. Returns a TmResult value.
using TmHandlerFn = uint32_t (*)(BlockView& block, TmData& data);

// Step results.
inline constexpr uint32_t kTmFinished = 0;  // any value but 2, 3, 4
inline constexpr uint32_t kTmComplete = 2;  // go to the completion step (handler 5)
inline constexpr uint32_t kTmContinue = 3;  // step done, continue later
inline constexpr uint32_t kTmWait = 4;      // the handler has set a wait state

// Handler numbers.
inline constexpr uint32_t kTmHandlerDb = 0;
inline constexpr uint32_t kTmHandlerCiWait = 3;
inline constexpr uint32_t kTmHandlerCiCall = 4;
inline constexpr uint32_t kTmHandlerComplete = 5;
inline constexpr uint32_t kTmHandlerIndication = 6;
inline constexpr uint32_t kTmHandlerInstall = 8;
inline constexpr uint32_t kTmHandlerUninstall = 9;
inline constexpr uint32_t kTmHandlerCiRegister = 10;
inline constexpr uint32_t kTmHandlerCount = 11;

// Wait states.
inline constexpr uint32_t kTmRunnable = 0;
inline constexpr uint32_t kTmWaitReservation = 1;  // key: the component
inline constexpr uint32_t kTmWaitCiFree = 2;       // key: the component
inline constexpr uint32_t kTmWaitCiReply = 3;      // key: the component
inline constexpr uint32_t kTmWaitClientsHeld = 4;  // no key: see TmHoldClients
inline constexpr int64_t kTmNoKey = -1;

// Installs the handler of `number` (0 to 10; 3 and 4 are fixed). Null puts
// the default back. False for a number that cannot be set. Set before the
// task thread starts.
bool TmSetHandler(uint32_t number, TmHandlerFn fn);

// What a step needs of the database: page write-back on or off, and the
// commit after a step of a database-changing command (nonzero: the change
// is not made, and the command answers 525), and whether such a step may
// run at all (null: always; false: it answers 525 without running). The
// defaults use the paged file and the open database (a failed commit rolls
// the database back to the last one); tests watch them.
struct TmDbHooks {
  void (*setWriteBack)(bool on) = nullptr;
  uint32_t (*commit)() = nullptr;
  bool (*mayBegin)() = nullptr;
};
void TmSetDbHooks(const TmDbHooks* hooks);  // null: the defaults

// Queues a task for handler `number` on the caller's block (the task owns
// the CallerInfo and with it the message). False when no memory; the
// CallerInfo is then given back untouched in *caller.
[[nodiscard]] bool TmAddTask(uint32_t number, CallerInfoPtr* caller, TmData data);

// Runs one step of the head task when it is runnable. REQUIRES: the global
// lock. The task thread's body calls it once per release of the semaphore.
void TmRunOne();

// The running task.
void TmSetNextHandler(uint32_t number);
void TmSetNextHandler(uint32_t number, TmData data);
void TmSetWait(uint32_t state, int64_t key);
// Moves the head task behind the cursor into the waiting part.
void TmRequeueHead();
void TmGetCursor(int32_t* a, int32_t* b);  // -1, -1 when new; 0, 0 outside a step
void TmSetCursor(int32_t a, int32_t b);
[[nodiscard]] CallerInfo* TmGetCallerInfo();  // null outside a step
[[nodiscard]] uint32_t TmGetCallerPid();      // 0 when none
[[nodiscard]] TmData* TmGetData();            // null outside a step

// Makes the task waiting with (state, key) that was queued first runnable
// (behind the cursor): waiters are served in the order their commands
// came. False when none waited.
bool TmWake(uint32_t state, int64_t key);
// Makes every task waiting with (state, key) runnable, oldest first; how
// many.
uint32_t TmWakeAll(uint32_t state, int64_t key);
// True when a task of management handle `handle` on `component` waits for
// an instrumentation of it: for its turn, or for the answer of its call.
[[nodiscard]] bool TmHandleWaitsForCi(uint32_t handle, uint32_t component);
// Makes the task of the block `block` (its bytes) runnable; with `handler`
// not -1 it becomes the task's next handler; mode 1 puts it at the head.
bool TmWakeCommand(const uint8_t* block, int mode, int32_t handler);
// The CallerInfo of the task whose block is `block`, or null.
[[nodiscard]] CallerInfo* TmFindTask(const uint8_t* block);
// The id of the task waiting with state 3 for `component`, or 0.
[[nodiscard]] uint32_t TmFindWaiting(uint32_t component);

// Cancels the tasks of management handle `handle` with command handle
// `cmdHandle`, or every task of the handle with code 0x150: status 522,
// completion step next. 0 when a task matched, else 515.
[[nodiscard]] uint32_t TmCancel(uint32_t code, uint32_t handle, uint32_t cmdHandle);
// Frees the pending completion steps of DmiUnregisterMgmtCmd for a client
// that went away (no confirm is sent).
void TmDropConnection(const ShmClientRecord& client);
// Sends the tasks about to call, or waiting for, an instrumentation of the
// registration's component back to handler 0 without data.
void TmDropRegistration(const CiRegistration& registration);
[[nodiscard]] uint32_t TmGetCount();
// The head task is runnable, or there is none.
[[nodiscard]] bool TmIsIdle();
// True when a runnable task is at the head.
[[nodiscard]] bool TmHasRunnable();

// While held, the tasks of commands other processes send wait, in the
// order they came, and only the service layer's own run (the extensions'
// start-up, before any client is answered); releasing makes the held
// tasks runnable, behind those runnable already, in that order. TmReset
// releases without running them.
void TmHoldClients(bool hold);
[[nodiscard]] bool TmHoldingClients();

// Set while the service layer stops: instrumentation replies are refused.
void TmSetStopping(bool stopping);
[[nodiscard]] bool TmStopping();

// Frees every task (at shutdown, after the task thread ended, and in tests).
void TmReset();

#endif  // SERVICELAYER_RUNTIME_TASKS_TASK_MANAGER_H_
