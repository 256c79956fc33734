#include "servicelayer/runtime/tasks/ci_calls.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dmi/shm_protocol.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/task_internal.h"

// Entries are kept by id. A task refers to an entry only by its id
// (TmTask::userEntry for the user it holds, ::callEntry for its outstanding
// call, TmData::ciEntry for handler 4) and looks it up each time, so an
// entry freed in between is simply not found.

namespace {

struct TmCiEntry {
  uint32_t id = 0;
  CiRegistrationPtr registration;
  uint32_t component = 0;
  bool busy = false;
  uint32_t taskId = 0;  // the task served while busy
  uint32_t users = 0;
  bool removed = false;
};

std::vector<std::unique_ptr<TmCiEntry>> gEntries;
uint32_t gNextEntryId = 0;
TmCiTransportFn gTransport = nullptr;

TmCiEntry* findEntry(uint32_t id) {
  if (id == 0) return nullptr;
  for (auto& e : gEntries) {
    if (e->id == id) return e.get();
  }
  return nullptr;
}

void freeEntry(TmCiEntry* e) {
  gEntries.erase(std::find_if(gEntries.begin(), gEntries.end(),
                              [e](const std::unique_ptr<TmCiEntry>& p) { return p.get() == e; }));
}

// Frees an entry that was marked removed once nothing refers to it.
void collect(TmCiEntry* e) {
  if (e != nullptr && e->removed && !e->busy) freeEntry(e);
}

bool componentHasUsers(uint32_t component) {
  for (auto& e : gEntries) {
    if (e->component == component && e->users != 0) return true;
  }
  return false;
}

// Ends the task's outstanding call: the entry is no longer busy with it.
void endCall(TmTask* t) {
  TmCiEntry* e = findEntry(t->callEntry);
  t->callEntry = 0;
  if (e != nullptr && e->busy && e->taskId == t->id) {
    e->busy = false;
    e->taskId = 0;
  }
}

// Gives back the user the task holds; true when it held one.
bool releaseUser(TmTask* t) {
  TmCiEntry* e = findEntry(t->userEntry);
  const bool held = t->userEntry != 0;
  t->userEntry = 0;
  if (e != nullptr && e->users > 0) --e->users;
  collect(e);
  return held;
}

// A task starts waiting for an instrumentation of `component`: the
// commands waiting for the component's reservation look again, so that
// those the database answers go on past it (cmdReserve).
void letOthersPass(uint32_t component) { (void)TmWakeAll(kTmWaitReservation, component); }

}  // namespace

void tmCiReleaseTask(TmTask* t) {
  TmTaskLock lock;
  uint32_t component = 0;
  if (TmCiEntry* e = findEntry(t->userEntry)) component = e->component;
  if (TmCiEntry* e = findEntry(t->callEntry)) component = e->component;
  endCall(t);
  if (releaseUser(t) && component != 0) TmCiReleaseWaiter(component);
}

void TmSetCiTransport(TmCiTransportFn fn) { gTransport = fn; }

uint32_t TmCiWaitHandler(BlockView& block, TmData& data) {
  TmTaskLock lock;
  TmTask* t = tmRunning();
  if (t == nullptr || data.ci == nullptr) {
    block.setStatus(CPERR_CI_TERMINATED);
    return kTmComplete;
  }
  const uint32_t component = data.ci->component;
  if (t->userEntry == 0 && componentHasUsers(component)) {
    t->waitState = kTmWaitCiFree;
    t->waitKey = component;
    tmMoveToWaiting(t);
    letOthersPass(component);
    return kTmWait;
  }
  TmCiEntry* e = findEntry(t->userEntry);
  if (e == nullptr) {
    for (auto& x : gEntries) {
      if (!x->removed && x->registration->handle == data.ci->handle) e = x.get();
    }
  }
  if (e == nullptr) {
    std::unique_ptr<TmCiEntry> fresh(new (std::nothrow) TmCiEntry);
    if (fresh == nullptr) {
      block.setStatus(SLERR_OUT_OF_MEMORY);
      t->handler = kTmHandlerComplete;
      return kTmContinue;
    }
    fresh->id = ++gNextEntryId == 0 ? ++gNextEntryId : gNextEntryId;
    fresh->registration = data.ci;
    fresh->component = component;
    e = fresh.get();
    gEntries.push_back(std::move(fresh));
  }
  if (t->userEntry != e->id) {
    releaseUser(t);
    ++e->users;
    t->userEntry = e->id;
  }
  t->handler = kTmHandlerCiCall;
  t->data.ciEntry = e->id;
  return kTmContinue;
}

uint32_t TmCiCallHandler(BlockView& block, TmData& data) {
  TmTask* t = nullptr;
  TmCiEntry* e = nullptr;
  CiRegistrationPtr registration;
  {
    TmTaskLock lock;
    t = tmRunning();
    e = findEntry(data.ciEntry);
    if (t == nullptr || e == nullptr || e->removed) {
      block.setStatus(CPERR_CI_TERMINATED);
      if (t != nullptr) tmCiReleaseTask(t);
      return kTmComplete;
    }
    if (e->busy) return kTmContinue;
    e->busy = true;
    e->taskId = t->id;
    t->callEntry = e->id;
    t->call = CmdCiCallBegin(block);
    t->waitState = kTmWaitCiReply;
    t->waitKey = e->component;
    tmMoveToWaiting(t);
    registration = e->registration;
    letOthersPass(e->component);
  }
  const uint32_t rc = gTransport != nullptr
                          ? gTransport(t->id, *registration, block, false)
                          : SLERR_COULDNT_PIPE_COMMAND_TO_COMPONENT;
  TmTaskLock lock;
  if (rc == 0 && t->callEntry != 0) return kTmWait;
  // The call did not go out (or was ended while it was sent).
  tmCiReleaseTask(t);
  if (rc != 0) block.setStatus(rc);
  tmMakeRunnable(t, true);
  return kTmComplete;
}

namespace {

// Takes a wanted reply over into the block: its status and, for a reply
// without error, its confirm area, merged from the counts the call went out
// with. Any other reply keeps the service layer's placed entries as they were.
void takeAnswer(BlockView& block, const TmCiReply& reply, const CmdCiCallState& call) {
  if (!shm::LevelCheckOk(reply.level)) {
    block.setStatus(SLERR_ILLEGAL_DMI_LEVEL);
    return;
  }
  if (reply.answer != nullptr) {
    if (reply.answerLength < block.totalSize()) {
      block.setStatus(CPERR_CI_TERMINATED);
      return;
    }
    if (reply.status == SLERR_NO_ERROR && block.hasConfirm()) {
      std::memcpy(block.confirm(), reply.answer + block.length(), block.confirmLength());
    }
  }
  (void)CmdMergeCiReply(block, reply.status, call);
}

}  // namespace

uint32_t TmCiReplyArrived(const TmCiReply& reply) {
  TmTaskLock lock;
  if (TmStopping()) return SLERR_SL_INACTIVE;
  TmTask* t = tmFindById(reply.taskId);
  if (t == nullptr || t->callEntry == 0) return SLERR_NO_ERROR;
  TmCiEntry* e = findEntry(t->callEntry);
  const uint32_t component = e != nullptr ? e->component : 0;
  BlockView& block = t->block();
  // A command cancelled during its call keeps 522: nothing of its late
  // answer is taken.
  const bool cancelled = t->handler == kTmHandlerComplete;
  if (!cancelled) takeAnswer(block, reply, t->call);
  tmCiReleaseTask(t);
  if (t->handler != kTmHandlerComplete) {
    t->handler = block.status() != 0 ? kTmHandlerComplete : kTmHandlerDb;
  }
  t->data.ciEntry = 0;
  tmMakeRunnable(t, false);
  if (component != 0) TmCiReleaseWaiter(component);
  return SLERR_NO_ERROR;
}

namespace {

void abortTask(TmTask* t) {
  tmCiReleaseTask(t);
  if (t->handler != kTmHandlerComplete) {
    t->block().setStatus(CPERR_CI_TERMINATED);
    t->handler = kTmHandlerComplete;
  }
  t->data.ciEntry = 0;
  tmMakeRunnable(t, false);
}

}  // namespace

void TmCiAbort(uint32_t taskId) {
  TmTaskLock lock;
  TmTask* t = tmFindById(taskId);
  if (t != nullptr) abortTask(t);
}

void TmCiAbortClient(const ShmClientRecord& client) {
  TmTaskLock lock;
  std::vector<uint32_t> tasks;
  for (auto& e : gEntries) {
    if (e->busy && e->registration->client.get() == &client) tasks.push_back(e->taskId);
  }
  for (uint32_t id : tasks) {
    TmTask* t = tmFindById(id);
    if (t != nullptr && t->callEntry != 0) abortTask(t);
  }
}

uint32_t TmCiCancel(uint32_t code, uint32_t handle, uint32_t cmdHandle) {
  std::vector<std::pair<uint32_t, CiRegistrationPtr>> calls;
  {
    TmTaskLock lock;
    for (auto& e : gEntries) {
      if (!e->busy || e->removed) continue;
      TmTask* t = tmFindById(e->taskId);
      if (t == nullptr) continue;
      const BlockView& b = t->block();
      const bool match =
          (b.mgmtHandle() == handle && (b.cmdHandle() == cmdHandle || code == cmd::kCancelAll)) ||
          (code == cmd::kCancelCiHandle && e->registration->handle == handle);
      if (match) calls.emplace_back(t->id, e->registration);
    }
  }
  uint32_t rc = 0;
  for (auto& [taskId, registration] : calls) {
    TmTask* t = nullptr;
    {
      TmTaskLock lock;
      t = tmFindById(taskId);
    }
    if (t == nullptr || gTransport == nullptr) continue;
    rc = gTransport(taskId, *registration, t->block(), true);
  }
  return rc;
}

void TmCiRemove(uint32_t registrationHandle) {
  TmTaskLock lock;
  for (auto& e : std::vector<TmCiEntry*>([] {
         std::vector<TmCiEntry*> v;
         for (auto& x : gEntries) v.push_back(x.get());
         return v;
       }())) {
    if (e->registration->handle != registrationHandle) continue;
    if (e->busy) {
      e->removed = true;
    } else {
      // Tasks that held a user of it no longer find it; their release is
      // then a no-op.
      freeEntry(e);
    }
  }
}

BlockView* TmCiIsWaiting(uint32_t taskId) {
  TmTaskLock lock;
  TmTask* t = tmFindById(taskId);
  if (t == nullptr || t->callEntry == 0 || t->waitState != kTmWaitCiReply) return nullptr;
  return &t->block();
}

ShmClientRef TmCiCallClient(uint32_t taskId) {
  TmTaskLock lock;
  TmTask* t = tmFindById(taskId);
  if (t == nullptr) return nullptr;
  TmCiEntry* e = findEntry(t->callEntry);
  return e != nullptr ? e->registration->client : nullptr;
}

void TmCiReleaseWaiter(uint32_t component) {
  TmTaskLock lock;
  if (!componentHasUsers(component)) (void)TmWake(kTmWaitCiFree, component);
}

uint32_t TmCiUsers(uint32_t component) {
  TmTaskLock lock;
  uint32_t n = 0;
  for (auto& e : gEntries) {
    if (e->component == component) n += e->users;
  }
  return n;
}

bool TmCiBusy(uint32_t component) {
  TmTaskLock lock;
  for (auto& e : gEntries) {
    if (e->component == component && e->busy) return true;
  }
  return false;
}

void TmCiReset() {
  TmTaskLock lock;
  gEntries.clear();
}
