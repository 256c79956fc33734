// Internal to platform/rpc: the client's open connection of one binding.
#ifndef PLATFORM_RPC_CLIENT_CHANNEL_H_
#define PLATFORM_RPC_CLIENT_CHANNEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/connection_auth.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

// Where a connection goes: what two bindings must share to use one.
struct ChannelKey {
  std::string protseq;
  std::string netaddr;
  std::string endpoint;  // as connected to (after endpoint resolution)
  bool trustedServerOnly = false;
  bool operator==(const ChannelKey&) const = default;
};

struct ClientChannel {
  struct Context {
    SyntaxId iface;
    uint16_t contextId;
  };
  Socket socket;
  bool bound = false;
  uint16_t xmitFrag = kMinFragSize;  // what the server takes
  uint32_t assocGroupId = 0;
  uint32_t nextCallId = 1;
  uint16_t nextContextId = 0;
  std::vector<Context> contexts;
  // Windows NT authentication, once the first bind's handshake is done.
  detail::ConnectionAuth auth;
  ChannelKey key;
  // The binding asked for its connection to be kept when it is freed
  // (kept_connections.h).
  bool keep = false;
  // A call went out on it and has not ended cleanly: what the server sends
  // next is not known, so it is never used again.
  bool inDoubt = false;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_CLIENT_CHANNEL_H_
