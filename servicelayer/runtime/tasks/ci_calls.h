// Calls into component instrumentation: one call per component at a time.
// A command that needs an instrumentation waits for the component's entry
// to be free (handler 3, wait state 2), then sends the call (handler 4) and
// waits for the reply (wait state 3), which arrives as TmCiReplyArrived.
//
// Entries (one per registration in use) are found by their id, looked up
// every time and never kept as pointers across a step. Each task records
// whether it holds a user of an entry and releases it exactly once (on the
// reply, the abort, a cancel, a failed call, or when the task ends).
//
// Thread-safety: as task_manager.h; the reply and the abort run under the
// global lock (the listener thread).
#ifndef SERVICELAYER_RUNTIME_TASKS_CI_CALLS_H_
#define SERVICELAYER_RUNTIME_TASKS_CI_CALLS_H_

#include <cstdint>

#include "servicelayer/runtime/command/registration.h"
#include "servicelayer/runtime/tasks/task_manager.h"

// The channel to the instrumentation's client: sends the access call (or,
// with `cancel`, the cancel call) for the block of task `taskId`. Returns
// the instrumentation's value: 0 accepted, else a status (0x6000 when the
// client cannot be reached). Installed by the command entry.
using TmCiTransportFn = uint32_t (*)(uint32_t taskId, const CiRegistration& registration,
                                     BlockView& block, bool cancel);
void TmSetCiTransport(TmCiTransportFn fn);

// Handlers 3 and 4.
uint32_t TmCiWaitHandler(BlockView& block, TmData& data);
uint32_t TmCiCallHandler(BlockView& block, TmData& data);

// The reply record of an instrumentation: {level check, the waiting task,
// status, the answer}. `answer` is the reply's copy of the block and its
// confirm area (`answerLength` bytes, at least the waiting block's total
// size); null when the answer bytes are already in the task's block.
struct TmCiReply {
  uint32_t level = 0;
  uint32_t taskId = 0;
  uint32_t status = 0;
  const uint8_t* answer = nullptr;
  uint64_t answerLength = 0;
};
// Decides first whether the reply is still wanted (a call outstanding, the
// command not cancelled meanwhile); only then is the confirm area taken
// from the answer and merged (CmdMergeCiReply, from the counts the call
// went out with). A cancelled command keeps 522 and its block. Returns 0,
// or 529 while the service layer stops (nothing is done).
uint32_t TmCiReplyArrived(const TmCiReply& reply);
// Ends the call of task `taskId` without an answer: 0x10003 (a cancelled
// command keeps 522), completion.
void TmCiAbort(uint32_t taskId);
// The client went away: every call outstanding on one of its
// registrations ends as by TmCiAbort.
void TmCiAbortClient(const ShmClientRecord& client);
// Cancels outstanding calls that match (see the .cc); the last call's
// result, 0 when none.
uint32_t TmCiCancel(uint32_t code, uint32_t handle, uint32_t cmdHandle);
// The registration went away: a busy entry is marked removed, an idle one
// freed.
void TmCiRemove(uint32_t registrationHandle);
// The block of the task `taskId` when it waits for an instrumentation
// reply, else null.
[[nodiscard]] BlockView* TmCiIsWaiting(uint32_t taskId);
// The client of the registration whose call task `taskId` waits for, or
// null.
[[nodiscard]] ShmClientRef TmCiCallClient(uint32_t taskId);
// Wakes the next task waiting for `component`'s instrumentation.
void TmCiReleaseWaiter(uint32_t component);
// The number of users of the entries of `component` (tests and checks).
[[nodiscard]] uint32_t TmCiUsers(uint32_t component);
// True when an entry of `component` has a call outstanding.
[[nodiscard]] bool TmCiBusy(uint32_t component);
// Frees every entry (with TmReset).
void TmCiReset();

#endif  // SERVICELAYER_RUNTIME_TASKS_CI_CALLS_H_
