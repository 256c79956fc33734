// The NDR 2.0 engine: marshalling of the constructs the system's interfaces
// use, little-endian data representation only, driven by type descriptors
// declared in C++ (no IDL compiler).
//
// Types. An NdrType is a constant descriptor, usually of static storage:
// scalars (u8, u16, enum16, u32, i32, hyper), fixed character records of a
// given size, structures, conformant arrays (the conformance before the
// elements; as the last field of a structure the conformance moves to the
// front of the structure), varying arrays of a fixed maximum (offset and
// actual count before the elements; a [string] character array in a
// structure), conformant varying arrays (maximum, offset and actual count;
// as a parameter only), unique and full pointers, and discriminated
// unions without a default arm. Varying arrays are written with offset 0;
// a decoded one with another offset, or with more elements than its
// maximum, is refused. Types are never recursive. A pointer field
// may name the sibling field that holds the element count of the
// conformant array it points to (`sizeIs`); decoding checks the two agree.
//
// Values. An NdrValue tree mirrors its type: scalars in `u`, character
// records and arrays of u8 in `bytes`/`count`, structure fields, array
// elements, a pointer's referent and a union's arm in `items`. A pointer is
// null when `items` is null; two full pointers with the same `items` alias
// (one referent on the wire). Decoded trees live in an NdrArena and may
// alias (repeated referent ids of full pointers), never cycle.
//
// Wire rules: alignment is relative to the start of the stub; embedded
// referents are deferred to the end of the outermost construct and written
// depth first, in field order; a top-level pointer (a parameter whose type
// is a pointer) has its referent right after its id; referent ids are
// 0x00020000, 0x00020004, ... per message. Hostile input: every count and
// size is checked against the bytes left before anything is allocated, and
// every failure is a status (kRpcBadStubData, kRpcInvalidTag,
// kRpcEnumValueOutOfRange, kRpcInvalidBound, kRpcOutOfMemory).
//
// Thread-safety: descriptors are immutable; an encoder, decoder or arena is
// used by one thread at a time.
#ifndef PLATFORM_RPC_NDR_H_
#define PLATFORM_RPC_NDR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/rpc/rpc_status.h"

namespace platform::rpc {

enum class NdrKind : uint8_t {
  kU8,
  kU16,
  kEnum16,
  kU32,
  kI32,
  kHyper,
  kChars,
  kStruct,
  kConformantArray,
  kVaryingArray,
  kConformantVaryingArray,
  kUniquePtr,
  kFullPtr,
  kUnion,
};

struct NdrType;

inline constexpr int kNoSizeIs = -1;

struct NdrField {
  const NdrType* type = nullptr;
  // Index of the u32 sibling giving the element count of the conformant
  // array that this field holds or points to; kNoSizeIs when unlinked.
  int sizeIs = kNoSizeIs;
};

struct NdrArm {
  uint32_t tag = 0;
  const NdrType* type = nullptr;  // null: the arm carries nothing
};

struct NdrType {
  NdrKind kind = NdrKind::kU8;
  uint32_t size = 0;                 // kChars: the record's bytes; kVaryingArray: its maximum
  const NdrType* elem = nullptr;     // arrays: element; pointers: referent
  std::span<const NdrField> fields;  // kStruct
  NdrKind tagKind = NdrKind::kU32;   // kUnion: kU16, kEnum16 or kU32
  std::span<const NdrArm> arms;      // kUnion
};

constexpr NdrType NdrScalar(NdrKind kind) {
  NdrType t;
  t.kind = kind;
  return t;
}
inline constexpr NdrType kNdrU8 = NdrScalar(NdrKind::kU8);
inline constexpr NdrType kNdrU16 = NdrScalar(NdrKind::kU16);
inline constexpr NdrType kNdrEnum16 = NdrScalar(NdrKind::kEnum16);
inline constexpr NdrType kNdrU32 = NdrScalar(NdrKind::kU32);
inline constexpr NdrType kNdrI32 = NdrScalar(NdrKind::kI32);
inline constexpr NdrType kNdrHyper = NdrScalar(NdrKind::kHyper);

constexpr NdrType NdrChars(uint32_t size) {
  NdrType t = NdrScalar(NdrKind::kChars);
  t.size = size;
  return t;
}
constexpr NdrType NdrStruct(std::span<const NdrField> fields) {
  NdrType t = NdrScalar(NdrKind::kStruct);
  t.fields = fields;
  return t;
}
constexpr NdrType NdrConformantArray(const NdrType* elem) {
  NdrType t = NdrScalar(NdrKind::kConformantArray);
  t.elem = elem;
  return t;
}
// `max` elements at most; the value holds the actual ones.
constexpr NdrType NdrVaryingArray(const NdrType* elem, uint32_t max) {
  NdrType t = NdrScalar(NdrKind::kVaryingArray);
  t.elem = elem;
  t.size = max;
  return t;
}
// The value's `u` is the maximum count (raised to `count` when smaller on
// encoding); `count` is the actual count.
constexpr NdrType NdrConformantVaryingArray(const NdrType* elem) {
  NdrType t = NdrScalar(NdrKind::kConformantVaryingArray);
  t.elem = elem;
  return t;
}
constexpr NdrType NdrUniquePtr(const NdrType* referent) {
  NdrType t = NdrScalar(NdrKind::kUniquePtr);
  t.elem = referent;
  return t;
}
constexpr NdrType NdrFullPtr(const NdrType* referent) {
  NdrType t = NdrScalar(NdrKind::kFullPtr);
  t.elem = referent;
  return t;
}
constexpr NdrType NdrUnion(NdrKind tagKind, std::span<const NdrArm> arms) {
  NdrType t = NdrScalar(NdrKind::kUnion);
  t.tagKind = tagKind;
  t.arms = arms;
  return t;
}

struct NdrValue {
  uint64_t u = 0;                  // scalar value (i32 sign-extended); union tag
  const uint8_t* bytes = nullptr;  // kChars, and conformant arrays of u8
  NdrValue* items = nullptr;       // fields, elements, referent, arm
  uint32_t count = 0;              // elements or bytes; union: 1 with an arm
};

// Memory of one message or call: blocks freed together with the arena.
// Each block counts against the cap with its size rounded up to the
// alignment and what keeping it costs besides (kBlockOverhead), so many
// small blocks cannot take more memory than the cap says; a block freed
// early gives its count back. Allocate fails (null) once kMaxArenaBytes
// would be passed.
class NdrArena {
 public:
  static constexpr size_t kMaxArenaBytes = size_t{64} << 20;

  NdrArena() = default;
  NdrArena(const NdrArena&) = delete;
  NdrArena& operator=(const NdrArena&) = delete;

  // Zeroed, aligned to 16 bytes; null when `size` is 0 or over the cap.
  [[nodiscard]] void* Allocate(size_t size);
  // Frees one block early when it is the last one allocated; otherwise the
  // block stays until the arena goes.
  void Free(void* block);
  // `count` zeroed values; null on failure (and for 0).
  [[nodiscard]] NdrValue* NewValues(size_t count);
  // A copy of `size` bytes; null on failure (and for 0).
  [[nodiscard]] const uint8_t* CopyBytes(const void* data, size_t size);
  // What the blocks held now count against the cap.
  [[nodiscard]] size_t used() const { return used_; }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t charged = 0;  // what it counts in used_
  };

 public:
  // What a block costs besides its bytes: its slot in the block list and
  // the heap's own header for it.
  static constexpr size_t kBlockOverhead = sizeof(Block) + 2 * sizeof(size_t);

 private:
  std::vector<Block> blocks_;
  size_t used_ = 0;
};

// The wire alignment of `type`.
[[nodiscard]] uint32_t NdrAlignment(const NdrType& type);
// The fewest bytes a value of `type` can take on the wire, padding aside.
[[nodiscard]] size_t NdrMinWireSize(const NdrType& type);

// Writes one message: parameters in order, each with EncodeTop.
class NdrEncoder {
 public:
  explicit NdrEncoder(std::vector<uint8_t>* out) : out_(out) {}
  // One parameter of `type` (referents included). A failure leaves `*out`
  // partly written. kRpcInvalidBound: a count disagrees with its sizeIs
  // field or a character record has the wrong size; kRpcInvalidTag: no
  // arm for the tag; kRpcEnumValueOutOfRange; kRpcNullRefPointer.
  [[nodiscard]] RpcStatus EncodeTop(const NdrType& type, const NdrValue& value);

 private:
  struct Pending {
    const NdrType* type;
    const NdrValue* value;
  };
  void Align(uint32_t n);
  void PutN(uint64_t v, size_t n);
  RpcStatus Flat(const NdrType& type, const NdrValue& value, std::vector<Pending>* deferred);
  RpcStatus Elements(const NdrType& elem, const NdrValue& array, std::vector<Pending>* deferred);
  RpcStatus Pointer(const NdrType& type, const NdrValue& value, bool topLevel,
                    std::vector<Pending>* deferred);
  RpcStatus Deferred(std::vector<Pending>* list);
  RpcStatus CheckSizeIs(const NdrType& type, const NdrValue& value);

  std::vector<uint8_t>* out_;
  uint32_t nextId_ = 0x00020000;
  std::unordered_map<const NdrValue*, uint32_t> fullIds_;
};

// Reads one message of `stub` (the bytes stay the caller's) into `arena`.
class NdrDecoder {
 public:
  NdrDecoder(std::span<const uint8_t> stub, NdrArena* arena) : stub_(stub), arena_(arena) {}
  // One parameter into *out. On failure *out holds a partial tree (arena
  // memory) that must not be used.
  [[nodiscard]] RpcStatus DecodeTop(const NdrType& type, NdrValue* out);
  [[nodiscard]] size_t offset() const { return pos_; }

 private:
  struct Pending {
    const NdrType* type;
    NdrValue* value;
  };
  struct FullEntry {
    const NdrType* referentType;
    NdrValue* referent;
  };
  [[nodiscard]] bool Align(uint32_t n);
  [[nodiscard]] bool GetN(size_t n, uint64_t* v);
  RpcStatus Flat(const NdrType& type, NdrValue* value, std::vector<Pending>* deferred);
  RpcStatus Elements(const NdrType& elem, uint32_t count, NdrValue* array,
                     std::vector<Pending>* deferred);
  RpcStatus Conformance(const NdrType& elem, uint32_t* count);
  RpcStatus Pointer(const NdrType& type, NdrValue* value, bool topLevel,
                    std::vector<Pending>* deferred);
  RpcStatus Deferred(std::vector<Pending>* list);
  RpcStatus CheckSizeIs(const NdrType& type, const NdrValue& value);

  std::span<const uint8_t> stub_;
  NdrArena* arena_;
  size_t pos_ = 0;
  std::unordered_map<uint32_t, FullEntry> fullIds_;
  std::vector<Pending> checks_;  // structures whose linked counts wait for referents
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_NDR_H_
