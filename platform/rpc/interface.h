// Interfaces declared in C++: an interface is its identity and a table of
// procedures; a procedure is its parameters (NDR type and direction, in
// wire order), its result type and, on a server, its manager routine. The
// tables are constants; the same declaration serves the server (unmarshal
// the in parameters, run the manager, marshal the out parameters and the
// result) and the client (ClientCall in rpc.h).
//
//   constexpr RpcParam kEchoParams[] = {{&kNdrU32, ParamDir::kIn},
//                                       {&kBlobPtr, ParamDir::kOut}};
//   constexpr RpcProcedure kProcs[] = {{"Echo", kEchoParams, &kNdrU32, EchoManager}};
//   constexpr RpcInterface kTestIf = {{uuid, 1, 0}, kProcs};
//
// A parameter whose type is a pointer is a top-level pointer: its referent
// follows its id at once. A parameter of any other type is passed by value
// or as a reference pointer; the wire form is the same. An [out] reference
// to a full pointer is a kOut parameter of full-pointer type.
//
// The manager runs on a call thread of the server with the call's RpcCall
// current (CurrentCall); it reads the in parameters from `args`, fills the
// out parameters and `*result` with values allocated from the call's arena
// (RpcSmAllocate or call.arena()), and returns kRpcOk, or a status that
// ends the call with a fault. Several managers run at once.
#ifndef PLATFORM_RPC_INTERFACE_H_
#define PLATFORM_RPC_INTERFACE_H_

#include <cstdint>
#include <span>
#include <string>

#include "platform/rpc/ndr.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

enum class ParamDir : uint8_t { kIn = 1, kOut = 2, kInOut = 3 };

struct RpcParam {
  const NdrType* type = nullptr;
  ParamDir dir = ParamDir::kIn;
};

class RpcCall;
struct RpcBinding;

using RpcManagerFn = RpcStatus (*)(RpcCall& call, std::span<NdrValue> args, NdrValue* result);

// Asked at a call's first fragment, before anything of its stub is kept or
// decoded: true refuses the call, the refusal having set the out parameters
// (and *result) of its answer in `args`, empty values otherwise; the
// remaining fragments are then dropped as they come and the answer sent
// after the last. Runs on the server's I/O thread: it must not block. The
// answer is marshalled at once, like a manager's.
using RpcRefuseFn = bool (*)(RpcCall& call, std::span<NdrValue> args, NdrValue* result);

struct RpcProcedure {
  const char* name = "";
  std::span<const RpcParam> params;
  const NdrType* result = nullptr;  // null: the procedure returns nothing
  RpcManagerFn manager = nullptr;
  RpcRefuseFn refuse = nullptr;     // null: every call is decoded and run
};

// Called once for each connection that bound the interface, after the
// connection ended (the client closed it, broke the protocol, a limit closed
// it or the server stopped): what the manager keeps per connection (context
// handles) goes then. Runs on the server's I/O thread (it must not block);
// no call of that connection is in progress.
using RpcRundownFn = void (*)(void* managerData, uint64_t connection);

struct RpcInterface {
  SyntaxId id;
  std::span<const RpcProcedure> procedures;
  RpcRundownFn rundown = nullptr;
};

// What the server knows of one call. Valid for the manager's run only.
class RpcCall {
 public:
  RpcCall(RpcBinding* binding, const std::string& protseq, uint16_t opnum, void* managerData,
          const PeerCredentials* peer, uint64_t connection = 0)
      : binding_(binding),
        protseq_(protseq),
        opnum_(opnum),
        managerData_(managerData),
        peer_(peer),
        connection_(connection) {}
  RpcCall(const RpcCall&) = delete;
  RpcCall& operator=(const RpcCall&) = delete;

  // The call's binding as the server sees it (the client's protocol
  // sequence and network address); owned by the runtime.
  [[nodiscard]] RpcBinding* binding() const { return binding_; }
  [[nodiscard]] const std::string& protseq() const { return protseq_; }
  [[nodiscard]] uint16_t opnum() const { return opnum_; }
  // What RpcServerRegisterIf was given for the interface.
  [[nodiscard]] void* managerData() const { return managerData_; }
  // The kernel's word on the caller (ncalrpc only); null over TCP.
  [[nodiscard]] const PeerCredentials* peer() const { return peer_; }
  // The connection the call came on: unique within the process, never 0;
  // RpcInterface::rundown is given it when the connection ends.
  [[nodiscard]] uint64_t connection() const { return connection_; }
  [[nodiscard]] NdrArena& arena() { return arena_; }

 private:
  RpcBinding* binding_;
  const std::string& protseq_;
  uint16_t opnum_;
  void* managerData_;
  const PeerCredentials* peer_;
  uint64_t connection_;
  NdrArena arena_;
};

// The call the calling thread serves, or null.
[[nodiscard]] RpcCall* CurrentCall();

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_INTERFACE_H_
