// The completion step (task 5), indication delivery (task 6), the cancel
// command and the dropping of a client that went away.
#include <cstring>

#include "common/dmi_date.h"
#include "platform/os/time.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/client_adapters.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/dispatch/outbox.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/dispatch/reservations.h"
#include "servicelayer/runtime/dispatch/senders.h"
#include "servicelayer/runtime/tasks/ci_calls.h"

namespace {

// Lists the codes whose completion releases the component reservation held under the management
// handle: 0x300 through 0x3FF, add-row and delete-row.
bool holdsReservation(uint32_t code) {
  return (code >= 0x300 && code <= 0x3FF) || code == cmd::kAddRow || code == cmd::kDeleteRow;
}

}  // namespace

uint32_t CmdCompleteHandler(BlockView& block, TmData& data) {
  const uint32_t code = block.code();
  // The release comes before any early return, so a missing caller or registration cannot leave
  // the component held.
  if (holdsReservation(code)) CmdReleaseReservation(block.component(), block.mgmtHandle());
  CallerInfo* caller = TmGetCallerInfo();
  if (caller == nullptr) return kTmFinished;
  // For unregistering, route removed the registration before this task ran and queued a copy in
  // data.ma. The confirm goes through that copy, which is then released.
  if (code == cmd::kUnregisterMgmt) {
    if (data.ma != nullptr) (void)OsConfirmToMa(*caller, *data.ma);
    data.ma.reset();
    return kTmFinished;
  }
  // Any other code needs its application still registered to get the confirm.
  MaRegistrationPtr reg = MaFind(block.mgmtHandle());
  if (reg == nullptr) {
    // A cancelled command of an application that has gone keeps 522.
    if (block.status() == SLERR_NO_ERROR) block.setStatus(SLERR_ILLEGAL_HANDLE);
    return kTmFinished;
  }
  if (SlRuntime().pfnAuditCommand != nullptr) SlRuntime().pfnAuditCommand(block, caller);
  (void)OsConfirmToMa(*caller, *reg);
  return kTmFinished;
}

uint32_t CmdIndicationHandler(BlockView& block, TmData&) {
  // An all-zero date field is filled with the current time in DMI date form. A date that the
  // instrumentation supplied is kept.
  uint8_t* date = block.data() + cmd::kIndOffDate;
  bool zero = true;
  for (uint32_t i = 0; i < cmd::kIndDateSize; ++i) zero = zero && date[i] == 0;
  if (zero) {
    char now[kDmiDateSize];
    DmiDateFromTime(now, platform::TimeNow64());
    std::memcpy(date, now, kDmiDateSize);
  }
  // The blocks sent to the management applications carry a zero completion field. The field is
  // then restored, because OsNotifyIndicationSource tests it to decide whether to send the
  // acknowledgement.
  const uint32_t completion = block.Get32(cmd::kIndOffCompletion);
  block.Put32(cmd::kIndOffCompletion, 0);
  MaBroadcastIndication(block);
  block.Put32(cmd::kIndOffCompletion, completion);
  CallerInfo* caller = TmGetCallerInfo();
  if (caller != nullptr) {
    if (completion != 0) OsNotifyIndicationSource(*caller);
    if (SlRuntime().pfnAuditIndication != nullptr) SlRuntime().pfnAuditIndication(block, caller);
  }
  return kTmFinished;
}

void MaBroadcastIndication(BlockView& block) {
  // Counted once per indication, not once per recipient.
  SlCount(SlCounter::kIndications, 1);
  for (const MaRegistrationPtr& reg : MaList()) {
    // A registration dropped by an earlier failed send in this loop is gone.
    if (reg->indicationFn != 0 && MaFind(reg->handle) != nullptr) {
      (void)DispSendIndicationToMa(block, *reg);
    }
  }
}

// Both cancels always run, one over waiting instrumentation calls and one over queued tasks. A
// nonzero instrumentation result wins; otherwise the task manager's result is returned.
uint32_t CmdCancel(BlockView& block) {
  const uint32_t code = block.code();
  const uint32_t rcCi = TmCiCancel(code, block.mgmtHandle(), block.cmdHandle());
  const uint32_t rcTasks = TmCancel(code, block.mgmtHandle(), block.cmdHandle());
  return rcCi != 0 ? rcCi : rcTasks;
}

void DispDropMaRegistrations(const ShmClientRecord& client) {
  for (const MaRegistrationPtr& reg : MaList()) {
    // Clients are matched by record address, not by pid, so only registrations made over this
    // connection are dropped.
    if (reg->client.get() == &client) MaUnregister(reg->handle);
  }
}

void DispDropCiRegistrations(const ShmClientRecord& client) {
  // Every call waiting for this client's answer ends now (0x10003).
  TmCiAbortClient(client);
  for (const CiRegistrationPtr& reg : CiList()) {
    // The client record is passed as the owner that CiUnregister matches against.
    if (reg->client.get() == &client) (void)CiUnregister(reg->handle, &client);
  }
}

void DispDropConnection(const ShmClientRef& client) {
  // A null client is ignored. Under the global lock the outbox is closed first, then the
  // management and instrumentation registrations go, then the client's tasks.
  if (client == nullptr) return;
  OsGlobalLockGuard lock;
  OutboxClose(*client);
  DispDropMaRegistrations(*client);
  DispDropCiRegistrations(*client);
  TmDropConnection(*client);
}
