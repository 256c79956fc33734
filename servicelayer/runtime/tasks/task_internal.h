// What the task queue and the instrumentation calls share: the task record
// and the queue operations on it. REQUIRES for every function: the task
// lock (TmTaskLock), except where noted.
#ifndef SERVICELAYER_RUNTIME_TASKS_TASK_INTERNAL_H_
#define SERVICELAYER_RUNTIME_TASKS_TASK_INTERNAL_H_

#include <cstdint>
#include <vector>

#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/task_manager.h"

struct TmTask {
  uint32_t id = 0;  // nonzero; the tag of its instrumentation calls
  uint64_t arrival = 0;  // order of queueing: waiters are woken oldest first
  uint32_t handler = 0;
  CallerInfoPtr caller;  // owns the message and with it the block
  TmData data;
  int32_t cursorA = -1;
  int32_t cursorB = -1;
  uint32_t waitState = kTmRunnable;
  int64_t waitKey = kTmNoKey;
  uint32_t userEntry = 0;  // the instrumentation entry whose user it holds
  uint32_t callEntry = 0;  // the entry of its outstanding call
  CmdCiCallState call;     // the confirm's counts as the call went out
  bool ended = false;      // freed once its step returns

  [[nodiscard]] BlockView& block() { return caller->block; }
};

// RAII holder of the task lock.
class TmTaskLock {
 public:
  TmTaskLock();
  ~TmTaskLock();
  TmTaskLock(const TmTaskLock&) = delete;
  TmTaskLock& operator=(const TmTaskLock&) = delete;
};

[[nodiscard]] TmTask* tmFindById(uint32_t id);
[[nodiscard]] TmTask* tmRunning();
// Makes a task runnable: behind the cursor, or at the head with `head`.
void tmMakeRunnable(TmTask* task, bool head);
// Moves a task behind the cursor into the waiting part.
void tmMoveToWaiting(TmTask* task);
// Calls `fn` for every task in queue order.
template <typename Fn>
void tmForEach(Fn fn);

// Releases the user a task holds of an instrumentation entry (once), and
// ends its outstanding call. Defined with the instrumentation calls.
void tmCiReleaseTask(TmTask* task);

// The queue in order: the runnable part first.
std::vector<TmTask*>& tmQueue();

template <typename Fn>
void tmForEach(Fn fn) {
  std::vector<TmTask*> snapshot = tmQueue();
  for (TmTask* t : snapshot) fn(t);
}

#endif  // SERVICELAYER_RUNTIME_TASKS_TASK_INTERNAL_H_
