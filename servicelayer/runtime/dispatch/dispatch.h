// Command entry: every complete message the listener receives goes to
// DispMessage. A client command is located in its message, checked
// completely (CmdCheckBlock: block inside the message, confirm length not
// above what was allocated, a minimum length per code, every array, key,
// value and counted string inside the block) before anything else runs,
// routed to its task or answered at once; indications of instrumentation
// become tasks; instrumentation replies are matched to the waiting task.
//
// Ownership: DispMessage owns the message. A queued command's message
// belongs to its task (inside its CallerInfo) until the task ends.
//
// Thread-safety: the listener thread calls DispMessage and
// DispDropConnection; commands, replies and drops run under the global
// lock; indications are queued under the task lock alone.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_H_
#define SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_H_

#include <cstdint>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "servicelayer/runtime/tasks/task_manager.h"

// The value for the client's reply (0, or a status).
uint32_t DispMessage(ShmMessage message, const ShmClientRef& client);
uint32_t DispClientCommand(ShmMessage message, const ShmClientRef& client);
uint32_t DispIndication(ShmMessage message, const ShmClientRef& client);
uint32_t DispCiReply(ShmMessage message, const ShmClientRef& client);

// The complete check of a command block (the parts of the message around
// it are checked by DispClientCommand): 0, or the status (513 for lengths
// and offsets). Does not look at the handle or the buffer.
[[nodiscard]] uint32_t CmdCheckBlock(const BlockView& block);
// The check of an indication block: 0, 520 (level check) or 514.
[[nodiscard]] uint32_t CmdCheckIndication(const BlockView& block);
// 1 when the offsets and keys of the block's code lie inside the block.
[[nodiscard]] int CmdCheckOffsets(const BlockView& block);

// The checks and routing of a located block (the caller holds the global
// lock): returns the block's status. On 0 the CallerInfo may have been
// taken by a task (*caller is then null).
uint32_t CmdSubmit(CallerInfoPtr* caller, const ShmClientRef& client);

// Task handlers 5 and 6.
uint32_t CmdCompleteHandler(BlockView& block, TmData& data);
uint32_t CmdIndicationHandler(BlockView& block, TmData& data);
// Sends an indication block to every management application that listens.
void MaBroadcastIndication(BlockView& block);
// Cancels the calls and tasks the 0x102 block names: the first nonzero of
// the instrumentation cancel and the task cancel.
uint32_t CmdCancel(BlockView& block);

// A client went away: its management applications, its instrumentation
// registrations (waiting calls into its components are aborted).
void DispDropConnection(const ShmClientRef& client);
void DispDropMaRegistrations(const ShmClientRecord& client);
void DispDropCiRegistrations(const ShmClientRecord& client);

// The instrumentation check of the reply (the refusal table of the tests).
inline constexpr uint32_t kDispMinCiReply = 52;

#endif  // SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_H_
