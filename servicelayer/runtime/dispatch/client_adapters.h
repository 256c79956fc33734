// The adapters through which the handlers and the database code reach the
// client of a command without knowing the transport: the command is named
// by its block (the bytes of a queued task's block), its task and caller
// found through the task manager.
//
// Thread-safety: under the global lock.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_CLIENT_ADAPTERS_H_
#define SERVICELAYER_RUNTIME_DISPATCH_CLIENT_ADAPTERS_H_

#include <cstdint>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/command/registration.h"

// Sends the command's confirm to the client that sent it (no response
// function): for the install family (0x402, 0x502, 0x504, 0x50A) the audit
// hook runs first. 0 when there is no task or client, else 1.
int OsConfirmCommandToClient(const BlockView& block);
// Forwards a call to the instrumentation's client channel.
uint32_t OsCallCi(uint32_t taskId, const CiRegistration& registration, BlockView& block);
// A copy of a registration (the client record shared). Null when out of
// memory.
[[nodiscard]] MaRegistrationPtr OsCopyMaRegistration(const MaRegistration& registration);
// Sends the indication back to the instrumentation that delivered it,
// when it has a completion function.
void OsNotifyIndicationSource(CallerInfo& caller);
// "Confirm Call" trace row, then the confirm to the management
// application, when it has a response function. 1 when sent.
int OsConfirmToMa(CallerInfo& caller, const MaRegistration& registration);
// The indication to the management application, when it listens.
int OsSendIndicationToMa(BlockView& block, const MaRegistration& registration);
// The two clients have equal names.
[[nodiscard]] bool OsClientSameName(const ShmClientRecord& a, const ShmClientRecord& b);
// The command's task exists and was sent by the service layer's process.
[[nodiscard]] bool OsIsLocalCommand(const BlockView& block);
// The command's CallerInfo carries the mark of an internal code.
[[nodiscard]] bool OsCallerAttrMode(const BlockView& block);
[[nodiscard]] bool OsCallerComponentListMode(const BlockView& block);
[[nodiscard]] bool OsCallerGroupListMode(const BlockView& block);
[[nodiscard]] bool OsCallerNextComponentMode(const BlockView& block);

#endif  // SERVICELAYER_RUNTIME_DISPATCH_CLIENT_ADAPTERS_H_
