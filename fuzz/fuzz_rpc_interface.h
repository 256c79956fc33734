// The interface the RPC fuzz targets serve: the test interface's types as
// in parameters of procedures that do nothing with them, so that every
// input ends fast.
#ifndef FUZZ_FUZZ_RPC_INTERFACE_H_
#define FUZZ_FUZZ_RPC_INTERFACE_H_

#include "platform/rpc/mgmt.h"
#include "tests/platform/rpc/test_interface.h"

namespace fuzz {

using namespace platform::rpc;

inline RpcStatus Accept(RpcCall&, std::span<NdrValue>, NdrValue* result) {
  result->u = 0;
  return kRpcOk;
}

// The types the stubs are decoded as; the first byte of an ndr_decode
// input picks one.
inline const NdrType* const kFuzzTypes[] = {&rpctest::kStr,   &rpctest::kAligned, &rpctest::kCountedPtr,
                                            &rpctest::kOuter, &rpctest::kPair,    &rpctest::kData,
                                            &mgmt::kIfIdVectorPtr};

inline constexpr RpcParam kTakeStr[] = {{&rpctest::kStr, ParamDir::kIn}};
inline constexpr RpcParam kTakeOuter[] = {{&rpctest::kOuter, ParamDir::kIn}, {&rpctest::kCountedPtr, ParamDir::kIn}};
inline constexpr RpcParam kTakePair[] = {{&rpctest::kPair, ParamDir::kIn}, {&rpctest::kData, ParamDir::kIn}};
inline constexpr RpcProcedure kFuzzProcedures[] = {
    {"Echo", rpctest::kEchoParams, &kNdrU32, rpctest::EchoManager},
    {"TakeStr", kTakeStr, &kNdrU32, Accept},
    {"TakeOuter", kTakeOuter, &kNdrU32, Accept},
    {"TakePair", kTakePair, &kNdrU32, Accept},
};

inline const RpcInterface& FuzzInterface() {
  static const RpcInterface kIf = [] {
    RpcInterface i = rpctest::TestInterface();
    i.procedures = kFuzzProcedures;
    return i;
  }();
  return kIf;
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_RPC_INTERFACE_H_
