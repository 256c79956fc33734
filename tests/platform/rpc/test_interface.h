// The NDR types and the interface that the RPC runtime's tests, fuzz
// targets and benchmarks share, and small helpers that build value trees.
#ifndef TESTS_PLATFORM_RPC_TEST_INTERFACE_H_
#define TESTS_PLATFORM_RPC_TEST_INTERFACE_H_

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/rpc/interface.h"
#include "platform/rpc/ndr.h"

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

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_TEST_INTERFACE_H_
