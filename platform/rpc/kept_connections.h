// Internal to platform/rpc: connections of freed bindings, kept for the
// next binding to the same server.
//
// A binding that asked for it (RpcBindingShareConnections) leaves its
// connection here when it is freed, if the connection is clean: not
// authenticated, no call left half done on it. A new binding that asked for
// it and goes to the same (protocol sequence, host, endpoint, server check)
// takes the newest such connection instead of connecting, with its
// presentation contexts, so its first call needs no bind. A connection is
// looked at when taken: one whose server closed it, that failed, or on which
// bytes wait that no call asked for is closed and the next one (or a fresh
// connection) is used, before any byte of a request goes out; so no call is
// ever sent twice.
//
// Bounds: at most kMaxKeptConnectionsPerServer for one key and
// kMaxKeptConnections in all (the oldest goes first); a connection kept
// kKeptConnectionIdleMs without being taken is closed by the keeper's
// thread, which runs while anything is kept.
//
// Thread-safety: every function is thread-safe.
#ifndef PLATFORM_RPC_KEPT_CONNECTIONS_H_
#define PLATFORM_RPC_KEPT_CONNECTIONS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/rpc/client_channel.h"

namespace platform::rpc::detail {

inline constexpr size_t kMaxKeptConnectionsPerServer = 4;
inline constexpr size_t kMaxKeptConnections = 32;
// Well below the server's own idle close (kIdleTimeoutMs), so that a kept
// connection is seldom found closed under it.
inline constexpr uint32_t kKeptConnectionIdleMs = 30000;

// Keeps `channel` (its `key` set, `keep` true) or closes it when it may not
// be kept.
void KeepConnection(std::unique_ptr<ClientChannel> channel) noexcept;
// The newest kept connection of `key` that is still sound, taken out of
// the keeper; null when there is none.
[[nodiscard]] std::unique_ptr<ClientChannel> TakeConnection(const ChannelKey& key);

}  // namespace platform::rpc::detail

#endif  // PLATFORM_RPC_KEPT_CONNECTIONS_H_
