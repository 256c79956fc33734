/*
 * Links the handlers and the database code to the client of a command. Most functions find the
 * command's CallerInfo through TmFindTask, keyed by the address of the block's bytes, then read
 * its flags or its client. The rest forward to the dispatch senders. The caller holds its client
 * weakly, so a confirm is sent only while that client record still lives. The registration
 * function tokens are only tested for zero, which decides whether a confirm or an indication is
 * sent at all.
 */
#include "servicelayer/runtime/dispatch/client_adapters.h"

#include <new>

#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/senders.h"
#include "servicelayer/runtime/tasks/task_manager.h"
#include "servicelayer/runtime/trace/command_trace.h"

namespace {

bool installFamily(uint32_t code) {
  return code == cmd::kCiInstall || code == cmd::kAddLanguage || code == cmd::kAddGroup ||
         code == cmd::kAddComponent;
}

}  // namespace

int OsConfirmCommandToClient(const BlockView& block) {
  // The lookup key is the address of the block's bytes, so the view must point into a queued
  // task's message.
  CallerInfo* caller = TmFindTask(block.data());
  if (caller == nullptr) return 0;
  ShmClientRef client = caller->client.lock();
  if (client == nullptr) return 0;
  // The audit gets the caller's own block view, not the view passed in.
  if (installFamily(caller->block.code()) && SlRuntime().pfnAuditCommand != nullptr) {
    SlRuntime().pfnAuditCommand(caller->block, caller);
  }
  return DispSendResponse(*caller, nullptr, client);
}

uint32_t OsCallCi(uint32_t taskId, const CiRegistration& registration, BlockView& block) {
  return DispCallCi(taskId, registration, block, false);
}

MaRegistrationPtr OsCopyMaRegistration(const MaRegistration& registration) {
  // Running out of memory, for the copy or for the pointer's control block, gives null instead of
  // an exception.
  MaRegistration* copy = new (std::nothrow) MaRegistration(registration);
  if (copy == nullptr) return nullptr;
  try {
    return MaRegistrationPtr(copy);
  } catch (const std::bad_alloc&) {
    delete copy;
    return nullptr;
  }
}

void OsNotifyIndicationSource(CallerInfo& caller) {
  // The send back happens only when the completion field at the indication offset is nonzero. Its
  // result is dropped.
  if (caller.block.Get32(cmd::kIndOffCompletion) != 0) (void)DispSendIndicationDone(caller);
}

int OsConfirmToMa(CallerInfo& caller, const MaRegistration& registration) {
  // A zero response token means the application takes no confirms. Nothing is traced or sent, and
  // the function returns 0.
  if (registration.responseFn == 0) return 0;
  if (TraceFile* trace = CmdTrace()) TraceConfirmCall(trace, caller.block);
  return DispSendResponse(caller, &registration, registration.client);
}

int OsSendIndicationToMa(BlockView& block, const MaRegistration& registration) {
  if (registration.indicationFn == 0) return 0;
  return DispSendIndicationToMa(block, registration);
}

bool OsClientSameName(const ShmClientRecord& a, const ShmClientRecord& b) {
  return a.name == b.name;
}

bool OsIsLocalCommand(const BlockView& block) {
  CallerInfo* c = TmFindTask(block.data());
  // All five predicates return false when no task holds the block. A command that was not queued
  // through the task manager therefore counts as remote and unmarked.
  return c != nullptr && c->ownProcess;
}

bool OsCallerAttrMode(const BlockView& block) {
  CallerInfo* c = TmFindTask(block.data());
  return c != nullptr && c->internalAttribute;
}

bool OsCallerComponentListMode(const BlockView& block) {
  CallerInfo* c = TmFindTask(block.data());
  return c != nullptr && c->internalComponentList;
}

bool OsCallerGroupListMode(const BlockView& block) {
  CallerInfo* c = TmFindTask(block.data());
  return c != nullptr && c->internalGroupList;
}

bool OsCallerNextComponentMode(const BlockView& block) {
  CallerInfo* c = TmFindTask(block.data());
  return c != nullptr && c->internalNextComponent;
}
