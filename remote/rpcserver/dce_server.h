// Start and stop of the remote server: the RPC memory descriptor, the
// protocol sequences of the "Transports" of the Remoting subkey of Type
// "DCE" (every one the runtime supports when none is listed), the
// management interface registered with the endpoint mapper (only the
// bindings of listed sequences) and the runtime, authentication
// information "DMI ZELL" while remote security is on, and listening for
// at most 10 calls; then forwarding of indications (indication_forwarding.h),
// which a shutdown stops first. Start and stop run under the server lock, which is
// recursive (a failed start stops).
//
// A stop waits for the calls in progress at most kStopWaitMs; past that it
// says so on stderr and keeps the descriptor and the binding vector alive
// for the calls still running (they are left for the process's life).
#ifndef REMOTE_RPCSERVER_DCE_SERVER_H_
#define REMOTE_RPCSERVER_DCE_SERVER_H_

#include <cstdint>

namespace platform::rpc {
struct RpcBindingVector;
}

namespace ruddock {

inline constexpr uint32_t kStopWaitMs = 90000;
inline constexpr uint32_t kMaxConcurrentCalls = 10;
inline constexpr char kServerPrincipal[] = "DMI ZELL";

// StartupDmiRpcServer and ShutdownDmiRpcServer.
[[nodiscard]] bool StartServer();
void ShutdownServer();

// The bindings registered with the endpoint mapper while the server runs
// (null slots for the unlisted ones), else null. Read by the indication
// senders, which stop before it is replaced.
[[nodiscard]] const platform::rpc::RpcBindingVector* RegisteredBindings();

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_DCE_SERVER_H_
