// What the remote server learns of the caller of the current call: the
// protocol sequence and network address of its binding, and the
// authentication query (serialised: one query at a time, as the lock event
// of the original did). Test builds (RUDDOCK_TEST_HOOKS) can put a scripted
// answer in place of the runtime's authentication query.
#ifndef REMOTE_RPCSERVER_CALL_IDENTITY_H_
#define REMOTE_RPCSERVER_CALL_IDENTITY_H_

#include <cstdint>
#include <string>

#include "platform/rpc/rpc.h"

namespace ruddock {

struct CallerAddress {
  std::string protseq;
  std::string netaddr;
};

// From RpcBindingServerFromClient of `binding`: 0, or 0x506.
[[nodiscard]] uint32_t QueryCallerAddress(const platform::rpc::RpcBinding* binding, CallerAddress* out);
[[nodiscard]] bool IsLocalProtseq(const std::string& protseq);

struct AuthInfo {
  std::string principal;  // "HOST\user"
  uint32_t level = 0;
};
// RpcBindingInqAuthClientA under the query lock: 0, 1746 (no
// authentication) or another RPC status.
[[nodiscard]] uint32_t QueryAuthInfo(const platform::rpc::RpcBinding* binding, AuthInfo* out);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_CALL_IDENTITY_H_
