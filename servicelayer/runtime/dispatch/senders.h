// What the service layer sends to its clients: a command's confirm, an
// indication to a management application, an indication back to the
// instrumentation that delivered it, and calls into instrumentation. A
// confirm and a call are built in the bytes in front of the block in the
// service layer's copy of the client's message (the CallerInfo's); a
// confirm is copied once into its outbox.
//
// A send that fails drops the client's registrations of the kind the
// message serves (event 38 for management applications).
//
// The messages that want no answer (confirms and indications) are posted
// to the client's outbox (outbox.h) and leave from its own sender, so a
// client that does not take them costs no one else a wait; their result
// says they were queued. Calls into instrumentation wait for the answer.
//
// Thread-safety: under the global lock; a call into instrumentation may
// block up to the transport's time-outs.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_SENDERS_H_
#define SERVICELAYER_RUNTIME_DISPATCH_SENDERS_H_

#include <cstdint>

#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/command/registration.h"

// SHMMSG_CONFIRM of the caller's block to `client` with the tag of the
// command and the registration's response function (0 without one, or for
// the codes confirmed without). 1 when sent.
int DispSendResponse(CallerInfo& caller, const MaRegistration* registration,
                     const ShmClientRef& client);
// SHMMSG_EVENT of an indication block to a management application.
int DispSendIndicationToMa(BlockView& block, const MaRegistration& registration);
// SHMMSG_INDICATE_CONFIRM of the caller's indication block back to its
// instrumentation.
int DispSendIndicationDone(CallerInfo& caller);
// SHMMSG_CI_ACCESS (or SHMMSG_CI_CANCEL) of the block of task `taskId`:
// the instrumentation's value, or 0x6000 when its client cannot be reached
// (its instrumentation registrations are dropped).
uint32_t DispCallCi(uint32_t taskId, const CiRegistration& registration, BlockView& block,
                    bool cancel);

// The channel every message goes out through: ShmSend by default. Tests and
// the fuzz target put a scripted client in its place (null: ShmSend).
using DispSendFn = int (*)(const ShmClientRef& client, uint8_t* message, uint32_t length,
                           uint8_t* reply, uint32_t replyLength);
void DispSetSendHook(DispSendFn fn);

// The event reported when a management application does not take a
// message ("Unregistering unreponsive MA").
inline constexpr uint32_t kEventUnresponsiveMa = 38;
// The event of a message kind that is not known.
inline constexpr uint32_t kEventUnknownMessage = 28;

#endif  // SERVICELAYER_RUNTIME_DISPATCH_SENDERS_H_
