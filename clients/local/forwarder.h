// The indication forwarder, ordinals 500 to 503: indications of this
// machine handed to the senders of remote subscribers. The remote server
// starts it through the secure provider's re-exported ordinals, in the
// service layer's process; any other process may run it the same way.
//
// Subscribers. A subscriber is a row of the subscription table of
// component 1 (clients/local/subscriptions.h), added and deleted by an
// administrator (the service layer refuses anyone else with 523). A row
// whose RPC Type names an rpc given to 502 (compared without case) gets
// every indication but events, and an event only when one of its filter
// rows passes it (FilterPasses). The rows are read through a management
// registration of the forwarder's own, once for every indication that
// came before the read began: each goes to the rows as they stand when it
// is forwarded, and a row added, changed or deleted takes effect for the
// next indication.
// A component 1 without the table forwards nothing, which is logged once
// (event-log source "Lunmark").
//
// Sending. The sender of the kind is called with handle = the Subscriber
// ID, node {Address, RPC Type, Transport Type} and the indication's
// records, which stay the forwarder's. Each subscription has its own FIFO
// (kLunmarkSubscriptionQueue; beyond it new indications are dropped and
// counted) and is served by one sender thread at a time, so it gets its
// indications in order; at most kLunmarkSenderThreads sends run at once,
// so one subscriber that hangs holds one thread and delays no other.
//
// Failures and expiry. A send that returns 0 clears the subscription's
// failure count, any other result adds one; at its Failure Threshold (0:
// never) the subscription row and its filter rows are deleted, and
// nothing more is sent to it. Every kLunmarkExpiryCheckMs and at each
// indication the dates are looked at: a passed warning date gives one
// DmiSubscriptionNotice(expired 0, the row) in the forwarder's run, a
// passed expiration date a DmiSubscriptionNotice(expired 1, the row)
// after which the rows are deleted.
//
// Thread-safety: every function may be called from any thread; 503 and
// 501 called from a sender do not wait for that sender.
#ifndef CLIENTS_LOCAL_FORWARDER_H_
#define CLIENTS_LOCAL_FORWARDER_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace lunmark {

// The most indications queued for one subscription.
inline constexpr uint32_t kLunmarkSubscriptionQueue = 256;
// The most indications waiting for the forwarder's thread to read the
// subscriptions.
inline constexpr uint32_t kLunmarkForwarderQueue = 1024;
// How long the forwarder waits for the sender of a full subscription
// queue to take an item before it takes that subscriber for hung: until
// then, waiting indications stay in the forwarder's queue rather than
// being dropped for a subscriber that is only slow.
inline constexpr uint32_t kLunmarkSlowSendMs = 100;
// The most sends at once.
inline constexpr uint32_t kLunmarkSenderThreads = 4;
// How often the expiry dates are looked at without an indication.
inline constexpr uint32_t kLunmarkExpiryCheckMs = 60000;
// The event-log id of "component 1 has no subscription table".
inline constexpr uint32_t kLunmarkEventNoSubscriptions = 2;
// The event-log id of "a subscription's rows could not be deleted".
inline constexpr uint32_t kLunmarkEventNotDeleted = 3;
// The event-log id of "a table of component 1 answered a row again" (a
// damaged table whose rows form a cycle): the walk uses the rows before.
inline constexpr uint32_t kLunmarkEventRowRepeated = 4;

// 500: starts the listener (the one registration of the process, shared
// with local listening) and the forwarder. 0, or the registration's
// status, having then started nothing; 0 and no change while running.
uint32_t StartUpIndicationForwarder();
// 501: 503 for every rpc name, then the forwarder stops (its threads wait
// for the next 500); the listener goes when no local listener is left.
void ShutDownIndicationForwarder();
// 502: keeps a copy of the eight `senders` under `rpcName`, with
// `transportName`. A second call for a name replaces them and returns once
// the old ones' sends in flight returned (at most kLunmarkStopWaitMs). 513
// for a null table or name, 529 before 500.
uint32_t StartForwardingIndication(DmiIndicationCallbacks* senders, const char* rpcName,
                                   const char* transportName);
// 503: removes the senders of `rpcName` and returns once none of them
// runs, waiting at most kLunmarkStopWaitMs (on time-out their entry stays
// allocated); no send of them starts after it. 0, also for an unknown name.
uint32_t StopForwardingIndication(const char* rpcName);

// Observation for tests and tools: indications dropped past a queue bound
// since the process started.
[[nodiscard]] uint64_t ForwarderDropped();
// Test hook: the expiry check's period (kLunmarkExpiryCheckMs by default).
void SetExpiryCheckForTest(uint32_t ms);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_FORWARDER_H_
