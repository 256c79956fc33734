// The outboxes: messages to a client that want no answer (a command's
// confirm, an indication to a management application, an indication back
// to its instrumentation) go out through the client's own outbox, a queue
// served by a sender thread of the client's own, which sends without the
// global lock. A client that does not take its messages (no receiver, or
// one that never reads) therefore holds up nobody but itself: neither the
// listener nor the task thread ever waits on its receive side for them.
//
// A message posted to an outbox with nothing in it nor in its sender's
// hands leaves at once in the poster's call when the transport can take it
// without a wait (ShmTrySend); the sender then only waits for it to be
// taken (ShmSettle), in its place in the order, and a message not taken
// fails as one the sender sent.
//
// Each client's messages leave in the order they were posted. A send that
// fails (the transport's time-outs, or the client's end) loses that message
// alone and runs its failure step under the global lock, unless the client
// was dropped meanwhile; the messages behind it are still sent. Failures
// in a row (no send went through between them) run each kind of step once.
// At most kOutboxMaxMessages messages of at most kOutboxMaxBytes in all wait
// for one client, and kOutboxMaxBytesPerAccount and ...PerProcess for all
// the clients of an account and of a process; a message beyond that fails
// at once (its failure step runs in the poster's call: for a confirm, the
// client's registrations go with one event).
//
// With a send hook installed (DispSetSendHook: unit tests, the fuzz
// target) messages are sent at once in the poster's call instead.
//
// Thread-safety: OutboxPost and OutboxClose under the global lock; the
// outbox lock is taken inside it. OutboxStopAll on the stop thread, after
// the listener and the task thread ended.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_OUTBOX_H_
#define SERVICELAYER_RUNTIME_DISPATCH_OUTBOX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "servicelayer/runtime/server/shm_server.h"

// What a failed send does to the client (under the global lock).
using OutboxFailureFn = void (*)(const ShmClientRef& client);

// Well above the local DMI 2.0 library's own queue of 1,024 indications, so
// a burst that a live client takes late is queued here, and that library's
// bound, not this one, decides what a slow listener loses.
inline constexpr size_t kOutboxMaxMessages = 4096;
inline constexpr size_t kOutboxMaxBytes = size_t{32} << 20;
// What waits in all the outboxes of one account and of one process (root
// and the service layer's own process are not bounded: client_limits.h):
// a member who opens many identities and never reads keeps no more.
inline constexpr size_t kOutboxMaxBytesPerAccount = size_t{128} << 20;
inline constexpr size_t kOutboxMaxBytesPerProcess = size_t{64} << 20;

// How often an idle sender looks whether its client is still there; it
// ends once the client's record is gone or its process ended.
inline constexpr uint32_t kOutboxIdleCheckMs = 1000;

// Queues `message` (a whole message, header first) for `client`. True when
// queued (or, in the direct mode, sent); false at once, with no sender
// started, for a client whose process ended.
bool OutboxPost(const ShmClientRef& client, std::vector<uint8_t> message,
                OutboxFailureFn onFailure);
// True when `client`'s process (not the service layer's own) has ended.
[[nodiscard]] bool OutboxClientEnded(const ShmClientRecord& client);
// The client was dropped: what waits for it is discarded, its sender ends
// after the send under way.
void OutboxClose(const ShmClientRecord& client);
// Closes every outbox and waits up to `timeoutMs` in all for the senders'
// end: true when all ended (a sender still in a send is left to end on its
// own, owning what it uses).
[[nodiscard]] bool OutboxStopAll(uint32_t timeoutMs);
// The channel the senders send through (ShmSend by default) and whether
// messages go out at once in the poster's call (DispSetSendHook sets both),
// and the send without a wait a post tries first into an empty outbox with
// the sender's wait for its taking (ShmTrySend and ShmSettle with the
// default channel; with another, `tryFn` and `settleFn`, or none).
using OutboxSendFn = int (*)(const ShmClientRef& client, uint8_t* message, uint32_t length,
                             uint8_t* reply, uint32_t replyLength);
using OutboxTrySendFn = int (*)(const ShmClientRef& client, uint8_t* message, uint32_t length);
using OutboxSettleFn = int (*)(const ShmClientRef& client);
void OutboxSetSender(OutboxSendFn fn, bool direct, OutboxTrySendFn tryFn = nullptr,
                     OutboxSettleFn settleFn = nullptr);
// Messages waiting for `client` (tests).
[[nodiscard]] size_t OutboxPending(const ShmClientRecord& client);

#endif  // SERVICELAYER_RUNTIME_DISPATCH_OUTBOX_H_
