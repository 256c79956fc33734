#include "servicelayer/runtime/tasks/task_manager.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "servicelayer/runtime/tasks/task_internal.h"

// The queue is a vector in order: [0, gRunnable) the runnable part (the
// cursor is its last task), [gRunnable, end) the waiting part. A task is
// owned by gOwned; the running task is tracked explicitly, so a handler
// that moves or ends it never leaves the queue pointing at freed memory.

namespace {

std::vector<TmTask*> gQueue;
std::vector<std::unique_ptr<TmTask>> gOwned;
size_t gRunnable = 0;
TmTask* gRunning = nullptr;
uint32_t gNextId = 0;
uint64_t gArrivals = 0;
bool gStopping = false;
bool gHoldClients = false;

// A command another process sent (not one of the service layer's own).
bool tmFromOtherProcess(const CallerInfo& caller) { return caller.pid != 0 && !caller.ownProcess; }

// A task can only get here through a fault of our own. It is reported and
// its command ends (514) instead of coming back for ever.
uint32_t invalidHandler(BlockView& block, TmData&) {
  std::fputs(" **** NOTICE! - a call to a non existent entry in the task list was made in SL_TM\n",
             stdout);
  std::fflush(stdout);
  block.setStatus(SLERR_ILLEGAL_COMMAND);
  return kTmComplete;
}

// A number whose module is not there: the command ends with 514.
uint32_t missingHandler(BlockView& block, TmData&) {
  block.setStatus(SLERR_ILLEGAL_COMMAND);
  return kTmComplete;
}

// The completion step when none is installed: the task just ends.
uint32_t missingCompletion(BlockView&, TmData&) { return kTmFinished; }

TmHandlerFn defaultHandler(uint32_t number) {
  switch (number) {
    case 1:
    case 2:
    case 7:
      return &invalidHandler;
    case kTmHandlerCiWait:
      return &TmCiWaitHandler;
    case kTmHandlerCiCall:
      return &TmCiCallHandler;
    case kTmHandlerComplete:
      return &missingCompletion;
    default:
      return &missingHandler;
  }
}

TmHandlerFn gHandlers[kTmHandlerCount] = {};

TmHandlerFn handlerOf(uint32_t number) {
  if (number >= kTmHandlerCount) return &invalidHandler;
  return gHandlers[number] != nullptr ? gHandlers[number] : defaultHandler(number);
}

void defaultWriteBack(bool on) { PfSetWriteBack(on); }
uint32_t defaultCommit() { return SlDbCommitChange() ? 0 : SLERR_FILE_ERROR; }
bool defaultMayBegin() { return SlDbChangeMayBegin() != 0; }
TmDbHooks gDb = {&defaultWriteBack, &defaultCommit, &defaultMayBegin};

size_t indexOf(const TmTask* t) {
  auto it = std::find(gQueue.begin(), gQueue.end(), t);
  return static_cast<size_t>(it - gQueue.begin());
}

// Takes a task out of the queue, keeping the runnable count right.
void unlinkTask(TmTask* t) {
  const size_t i = indexOf(t);
  if (i >= gQueue.size()) return;
  if (i < gRunnable) --gRunnable;
  gQueue.erase(gQueue.begin() + static_cast<std::ptrdiff_t>(i));
}

// Moves the task to the end of the runnable part and lets it take its turn.
void yieldTask(TmTask* t) {
  unlinkTask(t);
  gQueue.insert(gQueue.begin() + static_cast<std::ptrdiff_t>(gRunnable), t);
  ++gRunnable;
  OsWakeTasker();
}

void freeTask(TmTask* t) {
  tmCiReleaseTask(t);
  unlinkTask(t);
  auto it = std::find_if(gOwned.begin(), gOwned.end(),
                         [t](const std::unique_ptr<TmTask>& p) { return p.get() == t; });
  if (it != gOwned.end()) gOwned.erase(it);
}

}  // namespace

TmTaskLock::TmTaskLock() { OsEnterTaskLock(); }
TmTaskLock::~TmTaskLock() { OsLeaveTaskLock(); }

std::vector<TmTask*>& tmQueue() { return gQueue; }
TmTask* tmRunning() { return gRunning; }

TmTask* tmFindById(uint32_t id) {
  for (TmTask* t : gQueue) {
    if (t->id == id && !t->ended) return t;
  }
  return nullptr;
}

void tmMakeRunnable(TmTask* t, bool head) {
  t->waitState = kTmRunnable;
  const size_t i = indexOf(t);
  if (i < gRunnable && !head) return;  // already runnable
  unlinkTask(t);
  gQueue.insert(gQueue.begin() + static_cast<std::ptrdiff_t>(head ? 0 : gRunnable), t);
  ++gRunnable;
  OsWakeTasker();
}

void tmMoveToWaiting(TmTask* t) {
  unlinkTask(t);
  gQueue.insert(gQueue.begin() + static_cast<std::ptrdiff_t>(gRunnable), t);
}

bool TmSetHandler(uint32_t number, TmHandlerFn fn) {
  if (number >= kTmHandlerCount || number == kTmHandlerCiWait || number == kTmHandlerCiCall) {
    return false;
  }
  gHandlers[number] = fn;
  return true;
}

void TmSetDbHooks(const TmDbHooks* hooks) {
  if (hooks == nullptr || hooks->setWriteBack == nullptr || hooks->commit == nullptr) {
    gDb = {&defaultWriteBack, &defaultCommit, &defaultMayBegin};
  } else {
    gDb = *hooks;
  }
}

bool TmAddTask(uint32_t number, CallerInfoPtr* caller, TmData data) {
  std::unique_ptr<TmTask> task(new (std::nothrow) TmTask);
  if (task == nullptr || caller == nullptr || *caller == nullptr) return false;
  TmTaskLock lock;
  task->id = ++gNextId == 0 ? ++gNextId : gNextId;
  task->arrival = ++gArrivals;
  task->handler = number;
  task->caller = std::move(*caller);
  task->data = std::move(data);
  TmTask* t = task.get();
  gOwned.push_back(std::move(task));
  if (gHoldClients && tmFromOtherProcess(*t->caller)) {
    // Held at the end of the waiting part, in arrival order.
    t->waitState = kTmWaitClientsHeld;
    gQueue.push_back(t);
    return true;
  }
  size_t at;
  if (gQueue.empty() || gRunnable == 0) {
    at = 0;
  } else if (number == kTmHandlerIndication) {
    at = gRunning != nullptr && !gQueue.empty() && gQueue.front() == gRunning ? 1 : 0;
  } else {
    at = gRunnable;
  }
  gQueue.insert(gQueue.begin() + static_cast<std::ptrdiff_t>(at), t);
  ++gRunnable;
  OsWakeTasker();
  return true;
}

void TmRunOne() {
  TmTask* t = nullptr;
  {
    TmTaskLock lock;
    if (gQueue.empty() || gRunnable == 0 || gRunning != nullptr) return;
    t = gQueue.front();
    gRunning = t;
  }
  const bool changes = cmd::CmdChangesDatabase(t->block().code());
  if (changes) gDb.setWriteBack(true);
  uint32_t result = kTmComplete;
  // The completion and instrumentation steps of a change make none of
  // their own: they always run, so that the confirm goes out.
  const bool makesChange = changes && t->handler != kTmHandlerComplete &&
                           t->handler != kTmHandlerCiWait && t->handler != kTmHandlerCiCall;
  if (makesChange && gDb.mayBegin != nullptr && !gDb.mayBegin()) {
    t->block().setStatus(SLERR_FILE_ERROR);
  } else {
    result = handlerOf(t->handler)(t->block(), t->data);
  }
  if (changes) {
    // A step whose change did not reach the disk whole is not confirmed.
    if (gDb.commit() != 0) t->block().setStatus(SLERR_FILE_ERROR);
    gDb.setWriteBack(false);
  }
  TmTaskLock lock;
  gRunning = nullptr;
  if (t->ended) {
    freeTask(t);
    return;
  }
  switch (result) {
    case kTmComplete:
      t->handler = kTmHandlerComplete;
      t->waitState = kTmRunnable;
      yieldTask(t);
      break;
    case kTmContinue:
      if (t->waitState != kTmRunnable) {
        if (indexOf(t) < gRunnable) tmMoveToWaiting(t);
      } else {
        yieldTask(t);
      }
      break;
    case kTmWait:
      if (t->waitState != kTmRunnable && indexOf(t) < gRunnable) tmMoveToWaiting(t);
      break;
    default:
      freeTask(t);
      break;
  }
}

void TmSetNextHandler(uint32_t number) {
  TmTaskLock lock;
  if (gRunning != nullptr) gRunning->handler = number;
}

void TmSetNextHandler(uint32_t number, TmData data) {
  TmTaskLock lock;
  if (gRunning == nullptr) return;
  gRunning->handler = number;
  gRunning->data = std::move(data);
}

void TmSetWait(uint32_t state, int64_t key) {
  TmTaskLock lock;
  if (gRunning == nullptr) return;
  gRunning->waitState = state;
  gRunning->waitKey = key;
}

void TmRequeueHead() {
  TmTaskLock lock;
  if (gRunning != nullptr) tmMoveToWaiting(gRunning);
}

void TmGetCursor(int32_t* a, int32_t* b) {
  TmTaskLock lock;
  *a = gRunning != nullptr ? gRunning->cursorA : 0;
  *b = gRunning != nullptr ? gRunning->cursorB : 0;
}

void TmSetCursor(int32_t a, int32_t b) {
  TmTaskLock lock;
  if (gRunning == nullptr) return;
  gRunning->cursorA = a;
  gRunning->cursorB = b;
}

CallerInfo* TmGetCallerInfo() {
  TmTaskLock lock;
  return gRunning != nullptr ? gRunning->caller.get() : nullptr;
}

uint32_t TmGetCallerPid() {
  TmTaskLock lock;
  return gRunning != nullptr && gRunning->caller != nullptr ? gRunning->caller->pid : 0;
}

TmData* TmGetData() {
  TmTaskLock lock;
  return gRunning != nullptr ? &gRunning->data : nullptr;
}

namespace {

// The waiter with (state, key) that came first, or null.
TmTask* oldestWaiter(uint32_t state, int64_t key) {
  TmTask* oldest = nullptr;
  for (size_t i = gRunnable; i < gQueue.size(); ++i) {
    TmTask* t = gQueue[i];
    if (t->waitState == state && t->waitKey == key && t != gRunning &&
        (oldest == nullptr || t->arrival < oldest->arrival)) {
      oldest = t;
    }
  }
  return oldest;
}

}  // namespace

bool TmWake(uint32_t state, int64_t key) {
  TmTaskLock lock;
  TmTask* t = oldestWaiter(state, key);
  if (t == nullptr) return false;
  tmMakeRunnable(t, false);
  return true;
}

uint32_t TmWakeAll(uint32_t state, int64_t key) {
  TmTaskLock lock;
  uint32_t n = 0;
  for (TmTask* t = oldestWaiter(state, key); t != nullptr; t = oldestWaiter(state, key)) {
    tmMakeRunnable(t, false);
    ++n;
  }
  return n;
}

bool TmHandleWaitsForCi(uint32_t handle, uint32_t component) {
  TmTaskLock lock;
  for (TmTask* t : gQueue) {
    if (t->ended || t->caller == nullptr || t->block().mgmtHandle() != handle ||
        t->block().component() != component) {
      continue;
    }
    if (t->callEntry != 0 || ((t->waitState == kTmWaitCiFree || t->waitState == kTmWaitCiReply) &&
                              t->waitKey == int64_t{component})) {
      return true;
    }
  }
  return false;
}

bool TmWakeCommand(const uint8_t* block, int mode, int32_t handler) {
  TmTaskLock lock;
  for (TmTask* t : gQueue) {
    if (t->caller != nullptr && t->block().data() == block && !t->ended) {
      if (handler >= 0) t->handler = static_cast<uint32_t>(handler);
      tmMakeRunnable(t, mode == 1);
      return true;
    }
  }
  return false;
}

CallerInfo* TmFindTask(const uint8_t* block) {
  TmTaskLock lock;
  for (TmTask* t : gQueue) {
    if (t->caller != nullptr && t->block().data() == block && !t->ended) return t->caller.get();
  }
  return nullptr;
}

uint32_t TmFindWaiting(uint32_t component) {
  TmTaskLock lock;
  for (TmTask* t : gQueue) {
    if (t->waitState == kTmWaitCiReply && t->waitKey == int64_t{component}) return t->id;
  }
  return 0;
}

uint32_t TmCancel(uint32_t code, uint32_t handle, uint32_t cmdHandle) {
  TmTaskLock lock;
  uint32_t rc = SLERR_ILLEGAL_HANDLE;
  for (TmTask* t : std::vector<TmTask*>(gQueue)) {
    BlockView& b = t->block();
    if (t->ended || t->handler == kTmHandlerComplete || b.mgmtHandle() != handle) continue;
    if (code != cmd::kCancelAll && b.cmdHandle() != cmdHandle) continue;
    rc = SLERR_NO_ERROR;
    b.setStatus(SLERR_COMMAND_CANCELED);
    if (t->waitState != kTmWaitCiReply) {
      // Not yet in a call: it gives back its hold of the instrumentation
      // entry now, and the next waiter for the component gets its turn
      // (it may have been woken for it and will not take it).
      const bool aboutToCall = t->handler == kTmHandlerCiWait || t->handler == kTmHandlerCiCall;
      const uint32_t component = t->data.ci != nullptr ? t->data.ci->component : 0;
      tmCiReleaseTask(t);
      t->handler = kTmHandlerComplete;
      // A held command is answered only once the clients are served.
      if (t != gRunning && t->waitState != kTmWaitClientsHeld) tmMakeRunnable(t, false);
      if (aboutToCall && component != 0) TmCiReleaseWaiter(component);
    } else {
      // The outstanding call ends with its reply or abort.
      t->handler = kTmHandlerComplete;
    }
  }
  return rc;
}

void TmDropConnection(const ShmClientRecord& client) {
  TmTaskLock lock;
  for (TmTask* t : std::vector<TmTask*>(gQueue)) {
    if (t->handler != kTmHandlerComplete || t->data.ma == nullptr) continue;
    if (t->block().code() != cmd::kUnregisterMgmt) continue;
    const ShmClientRecord* c = t->data.ma->client.get();
    if (c == &client || (c != nullptr && c->name == client.name)) {
      if (t == gRunning) {
        t->ended = true;
      } else {
        freeTask(t);
      }
    }
  }
}

void TmDropRegistration(const CiRegistration& registration) {
  TmTaskLock lock;
  for (TmTask* t : std::vector<TmTask*>(gQueue)) {
    const bool aboutToCall = t->handler == kTmHandlerCiWait || t->handler == kTmHandlerCiCall;
    if (!aboutToCall || t->waitState == kTmWaitCiReply) continue;
    const bool same = (t->data.ci != nullptr && t->data.ci->component == registration.component) ||
                      t->waitKey == int64_t{registration.component};
    if (!same) continue;
    tmCiReleaseTask(t);
    t->handler = kTmHandlerDb;
    t->data = TmData{};
    if (t->waitState != kTmRunnable && t != gRunning) tmMakeRunnable(t, false);
    t->waitState = kTmRunnable;
    t->waitKey = kTmNoKey;
  }
}

uint32_t TmGetCount() {
  TmTaskLock lock;
  return static_cast<uint32_t>(gQueue.size());
}

bool TmIsIdle() {
  TmTaskLock lock;
  return gQueue.empty() || gRunnable > 0;
}

bool TmHasRunnable() {
  TmTaskLock lock;
  return gRunnable > 0;
}

void TmSetStopping(bool stopping) {
  TmTaskLock lock;
  gStopping = stopping;
}

bool TmStopping() {
  TmTaskLock lock;
  return gStopping;
}

void TmHoldClients(bool hold) {
  TmTaskLock lock;
  gHoldClients = hold;
  if (hold) return;
  // Each goes behind the runnable ones: the arrival order stays.
  for (TmTask* t : std::vector<TmTask*>(gQueue)) {
    if (t->waitState == kTmWaitClientsHeld) tmMakeRunnable(t, false);
  }
}

bool TmHoldingClients() {
  TmTaskLock lock;
  return gHoldClients;
}

void TmReset() {
  TmTaskLock lock;
  for (TmTask* t : std::vector<TmTask*>(gQueue)) freeTask(t);
  gQueue.clear();
  gOwned.clear();
  gRunnable = 0;
  gRunning = nullptr;
  gStopping = false;
  gHoldClients = false;
  TmCiReset();
}
