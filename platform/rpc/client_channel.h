// Internal to platform/rpc: the client's open connection of one binding.
#ifndef PLATFORM_RPC_CLIENT_CHANNEL_H_
#define PLATFORM_RPC_CLIENT_CHANNEL_H_

#include <cstdint>
#include <vector>

#include "platform/rpc/connection_auth.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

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
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_CLIENT_CHANNEL_H_
