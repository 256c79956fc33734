// The eight senders the indication forwarder calls for subscribers reached
// through DCE, and the binding, retry and probe steps they share.
//
// A sender binds to the subscriber's node address ("host[endpoint]", or a
// host alone: the endpoint is then asked of the host's endpoint mapper),
// names as the indication's sender the server's own registered address for
// the subscriber's protocol sequence, and calls the subscriber's
// indication interface once, again after a communication failure of the
// retry set with the time-out level raised to 9. Every wait of a send
// (connect, endpoint resolution, each reply, the probe's calls) is capped
// at kSenderWaitCapMs, so a subscriber that never answers holds one of the
// forwarder's threads that long at most. A sender keeps nothing between
// sends; its binding shares connections (RpcBindingShareConnections), so
// the runtime hands the next send to the same subscriber the connection
// of the last, checked before use, in place of a connect and a bind.
//
// Results, as the forwarder counts them: 0 delivered, or not delivered
// while the subscriber's endpoint is registered and listening; 0x503 the
// subscriber is gone; 0x502 no registered binding of its sequence (nothing
// sent) or no transport; another RPCERR_ code when its address or the
// probe failed. No exception leaves a sender.
//
// Thread-safety: senders run on several threads at once; each send owns
// its binding, own address and retry state, and reads the registered
// binding vector without a lock (start and stop of the server, which
// replace it, stop forwarding first).
#ifndef REMOTE_RPCSERVER_INDICATION_SENDERS_H_
#define REMOTE_RPCSERVER_INDICATION_SENDERS_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace platform::rpc {
struct RpcBinding;
struct RpcBindingVector;
struct RpcInterface;
}  // namespace platform::rpc

namespace ruddock {

inline constexpr uint32_t kSenderWaitCapMs = 10000;
inline constexpr uint32_t kRetryComTimeout = 9;  // the level of the repeated call
inline constexpr uint32_t kRetryComTimeoutBelow = 8;  // a level above this is not raised

// The eight senders in DmiIndicationCallbacks order.
[[nodiscard]] const DmiIndicationCallbacks& IndicationSenders();

// Membership of the retry set {1708, 1721, 1722, 1726, 1727, 1728, 1820}.
[[nodiscard]] bool IsRetryableStatus(uint32_t status);

struct RetryState {
  bool retried = false;
  uint32_t savedComTimeout = 0;
};
// 0 (and the level raised to 9, `state` retried) when the call is to be
// made again; else MapRpcStatus(status), the saved level put back.
[[nodiscard]] uint32_t RetryOnCommFailure(platform::rpc::RpcBinding* binding, uint32_t status,
                                          RetryState* state);

// *binding to the subscriber's address over its transport (the protocol
// sequence); 0x501 for a missing transport. *binding null on failure.
[[nodiscard]] uint32_t NodeAddressToBinding(platform::rpc::RpcBinding** binding,
                                            const DmiNodeAddress* subscriber);

// The first binding of `vector` whose protocol sequence is `transport`
// (no case), as a node address from `dsc`. Null slots are skipped. 0x502
// for a null transport, an empty vector or no match; *node null then.
[[nodiscard]] uint32_t FindLocalNodeAddress(const platform::rpc::RpcBindingVector* vector,
                                            const char* transport, DmiNodeAddress** node,
                                            DmiMemDsc* dsc);

// 0 when `binding`'s host's endpoint mapper has an entry of `iface` and
// the server at `binding` answers that it listens; 0x503 when it has none
// or the server does not answer; else the mapped status of the inquiry.
// `objectUuid` null or empty: matched by interface only.
[[nodiscard]] uint32_t ProbeRemoteEndpoint(platform::rpc::RpcBinding* binding,
                                           const platform::rpc::RpcInterface& iface,
                                           const char* objectUuid);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_INDICATION_SENDERS_H_
