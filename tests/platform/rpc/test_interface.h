// The NDR types and the interface that the RPC runtime's tests, fuzz
// targets and benchmarks share, and small helpers that build value trees.
#ifndef TESTS_PLATFORM_RPC_TEST_INTERFACE_H_
#define TESTS_PLATFORM_RPC_TEST_INTERFACE_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/rpc/interface.h"
#include "platform/rpc/ndr.h"
#include "platform/rpc/rpc.h"

namespace rpctest {

using namespace platform::rpc;

// Str: {u32 size; [size_is(size)] full pointer to bytes} (a counted string)
inline constexpr NdrType kBytes = NdrConformantArray(&kNdrU8);
inline constexpr NdrType kBytesPtr = NdrFullPtr(&kBytes);
inline constexpr NdrField kStrFields[] = {{&kNdrU32}, {&kBytesPtr, 0}};
inline constexpr NdrType kStr = NdrStruct(kStrFields);
inline constexpr NdrType kStrPtr = NdrFullPtr(&kStr);

// Aligned: {u8 a; u32 b; u8 c; hyper d}
inline constexpr NdrField kAlignedFields[] = {{&kNdrU8}, {&kNdrU32}, {&kNdrU8}, {&kNdrHyper}};
inline constexpr NdrType kAligned = NdrStruct(kAlignedFields);

// Counted: {u32 count; [size_is(count)] u32 values[]}, passed as a unique
// top-level pointer.
inline constexpr NdrType kU32Array = NdrConformantArray(&kNdrU32);
inline constexpr NdrField kCountedFields[] = {{&kNdrU32}, {&kU32Array, 0}};
inline constexpr NdrType kCounted = NdrStruct(kCountedFields);
inline constexpr NdrType kCountedPtr = NdrUniquePtr(&kCounted);

// Outer: {u32 id; Str name; Inner {Str a; u32 x} inner; Str b}
inline constexpr NdrField kInnerFields[] = {{&kStr}, {&kNdrU32}};
inline constexpr NdrType kInner = NdrStruct(kInnerFields);
inline constexpr NdrField kOuterFields[] = {{&kNdrU32}, {&kStr}, {&kInner}, {&kStr}};
inline constexpr NdrType kOuter = NdrStruct(kOuterFields);

// Pair: {full Str* p1; full Str* p2}
inline constexpr NdrField kPairFields[] = {{&kStrPtr}, {&kStrPtr}};
inline constexpr NdrType kPair = NdrStruct(kPairFields);

// Data: {u32 id; union switch(enum16) {1: u32; 2: hyper; 8: full Str*}}
inline constexpr NdrArm kDataArms[] = {{1, &kNdrU32}, {2, &kNdrHyper}, {8, &kStrPtr}};
inline constexpr NdrType kDataUnion = NdrUnion(NdrKind::kEnum16, kDataArms);
inline constexpr NdrField kDataFields[] = {{&kNdrU32}, {&kDataUnion}};
inline constexpr NdrType kData = NdrStruct(kDataFields);

// Points the local RPC folder (DMI_RPC_DIR) at "rpc" in the test's scratch
// folder; returns its path.
inline std::string UseScratchRpcFolder() {
  char* cwd = ::getcwd(nullptr, 0);
  std::string dir = std::string(cwd) + "/rpc";
  std::free(cwd);
  ::setenv("DMI_RPC_DIR", dir.c_str(), 1);
  return dir;
}

// Value builders; every tree lives in the given arena.
class Build {
 public:
  explicit Build(NdrArena& arena) : a_(arena) {}
  NdrValue U(uint64_t v) {
    NdrValue x;
    x.u = v;
    return x;
  }
  NdrValue Struct(std::initializer_list<NdrValue> fields) {
    NdrValue x;
    x.items = a_.NewValues(fields.size());
    x.count = static_cast<uint32_t>(fields.size());
    size_t i = 0;
    for (const NdrValue& f : fields) x.items[i++] = f;
    return x;
  }
  NdrValue Ptr(const NdrValue& referent) {
    NdrValue x;
    x.items = a_.NewValues(1);
    *x.items = referent;
    return x;
  }
  NdrValue Alias(const NdrValue& ptr) {
    NdrValue x;
    x.items = ptr.items;
    return x;
  }
  NdrValue Bytes(std::string_view s) {
    NdrValue x;
    x.count = static_cast<uint32_t>(s.size());
    x.bytes = s.empty() ? nullptr : a_.CopyBytes(s.data(), s.size());
    return x;
  }
  // A Str of `s` (give the terminating NUL in `s` when it counts).
  NdrValue Str(std::string_view s) { return Struct({U(s.size()), Ptr(Bytes(s))}); }
  NdrValue Array(std::initializer_list<NdrValue> elems) {
    NdrValue x = Struct(elems);
    return x;
  }
  NdrValue Union(uint64_t tag, const NdrValue& arm) {
    NdrValue x;
    x.u = tag;
    x.items = a_.NewValues(1);
    *x.items = arm;
    x.count = 1;
    return x;
  }

 private:
  NdrArena& a_;
};

// The test interface: 0 Echo(in Str, out Str*) -> u32 size; 1 Blob(in u32 n,
// out Str*) -> n; 2 Hold(in u32 v) -> v, once the test releases it;
// 3 WhoAmI(out status, uid, gid, level, Str* principal, Counted* groups).
struct TestState {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  int mostHeld = 0;  // the most calls held at once
  bool release = false;
  std::atomic<int> finished{0};
  std::atomic<int> echoes{0};  // Echo calls run
};

// A held call gives up after this long, so that a failing test ends.
inline constexpr auto kHoldTimeout = std::chrono::seconds(60);

inline RpcStatus EchoManager(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  if (call.managerData() != nullptr) ++static_cast<TestState*>(call.managerData())->echoes;
  Build b(call.arena());
  const NdrValue& in = args[0];
  const NdrValue* body = in.items[1].items;
  std::string_view text;
  if (body != nullptr && body->count != 0) text = {reinterpret_cast<const char*>(body->bytes), body->count};
  args[1] = b.Ptr(b.Str(text));
  result->u = text.size();
  return kRpcOk;
}

inline RpcStatus BlobManager(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  Build b(call.arena());
  std::string blob(args[0].u, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i % 251);
  args[1] = b.Ptr(b.Str(blob));
  result->u = blob.size();
  return kRpcOk;
}

inline RpcStatus HoldManager(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  auto* state = static_cast<TestState*>(call.managerData());
  {
    std::unique_lock<std::mutex> lock(state->mu);
    ++state->held;
    state->mostHeld = std::max(state->mostHeld, state->held);
    state->cv.notify_all();
    state->cv.wait_for(lock, kHoldTimeout, [&] { return state->release; });
    --state->held;
    state->cv.notify_all();
  }
  ++state->finished;
  result->u = args[0].u;
  return kRpcOk;
}

inline RpcStatus WhoAmIManager(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  Build b(call.arena());
  std::string principal;
  uint32_t level = 0;
  RpcStatus rc = RpcBindingInqAuthClientA(nullptr, &principal, &level, nullptr);
  args[0].u = rc;
  args[3].u = level;
  args[4] = b.Ptr(b.Str(principal));
  CallerIdentity id;
  if (RpcServerInqCallerIdentity(nullptr, &id) == kRpcOk) {
    args[1].u = id.uid;
    args[2].u = id.gid;
    NdrValue groups;
    groups.count = static_cast<uint32_t>(id.groups.size());
    if (groups.count != 0) groups.items = call.arena().NewValues(groups.count);
    for (uint32_t i = 0; i < groups.count; ++i) groups.items[i].u = id.groups[i];
    args[5] = b.Ptr(b.Struct({b.U(groups.count), groups}));
  }
  return kRpcOk;
}

inline constexpr RpcParam kEchoParams[] = {{&kStr, ParamDir::kIn}, {&kStrPtr, ParamDir::kOut}};
inline constexpr RpcParam kBlobParams[] = {{&kNdrU32, ParamDir::kIn}, {&kStrPtr, ParamDir::kOut}};
inline constexpr RpcParam kHoldParams[] = {{&kNdrU32, ParamDir::kIn}};
inline constexpr RpcParam kWhoAmIParams[] = {
    {&kNdrU32, ParamDir::kOut}, {&kNdrU32, ParamDir::kOut}, {&kNdrU32, ParamDir::kOut},
    {&kNdrU32, ParamDir::kOut}, {&kStrPtr, ParamDir::kOut}, {&kCountedPtr, ParamDir::kOut}};
inline constexpr RpcProcedure kTestProcedures[] = {
    {"Echo", kEchoParams, &kNdrU32, EchoManager},
    {"Blob", kBlobParams, &kNdrU32, BlobManager},
    {"Hold", kHoldParams, &kNdrU32, HoldManager},
    {"WhoAmI", kWhoAmIParams, nullptr, WhoAmIManager},
};
inline constexpr char kTestIfUuid[] = "3f1c6a52-8b0e-4d2a-9c71-5e2f4b8d1a07";

inline const RpcInterface& TestInterface() {
  static const RpcInterface kIf = [] {
    RpcInterface i;
    (void)UuidFromString(kTestIfUuid, &i.id.uuid);
    i.id.versMajor = 1;
    i.procedures = kTestProcedures;
    return i;
  }();
  return kIf;
}

// The endpoint of this process's server over ncacn_ip_tcp ("" when none).
inline std::string ServerTcpPort() {
  std::string port;
  RpcBindingVector* v = nullptr;
  if (RpcServerInqBindings(&v) != kRpcOk) return port;
  for (RpcBinding* b : v->binding) {
    if (b != nullptr && b->protseq == kProtseqTcp) port = b->endpoint;
  }
  (void)RpcBindingVectorFree(&v);
  return port;
}

// Client calls of Echo and Hold; both raise RpcException on failure.
inline uint64_t CallEcho(RpcBinding* b, std::string_view text) {
  NdrArena arena;
  Build build(arena);
  NdrValue args[2] = {build.Str(text), NdrValue()};
  NdrValue result;
  ClientCall(b, TestInterface(), 0, args, &result, &arena);
  return result.u;
}

inline uint64_t CallHold(RpcBinding* b, uint32_t v) {
  NdrArena arena;
  NdrValue args[1];
  args[0].u = v;
  NdrValue result;
  ClientCall(b, TestInterface(), 2, args, &result, &arena);
  return result.u;
}

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_TEST_INTERFACE_H_
