/*
 * Runs the NDR engine declared alongside: a capped arena that owns decoded values, type-wide
 * helpers for alignment and minimum wire size, and a matching encoder and decoder. Both walk the
 * type descriptor recursively with Flat, queue the referents of embedded pointers on a Pending
 * list and handle them depth first once the outermost construct is done, with Pointer handling ids
 * and Deferred draining queues. Referent ids and full-pointer maps live in the encoder or decoder
 * object and carry over between parameters, so one object serves one message with its parameters
 * handled in order. The decoder checks every count against the bytes left before it asks the arena
 * for memory.
 */
#include "platform/rpc/ndr.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace platform::rpc {
namespace {

// Every block size is rounded up to a multiple of this: 1 byte is charged as 16, 17 as 32, plus
// kBlockOverhead.
constexpr size_t kArenaBlockAlign = 16;

// Wire size of a scalar or of a pointer's referent id; 0 for every constructed kind.
uint32_t ScalarSize(NdrKind kind) {
  switch (kind) {
    case NdrKind::kU8:
      return 1;
    case NdrKind::kU16:
    case NdrKind::kEnum16:
      return 2;
    case NdrKind::kU32:
    case NdrKind::kI32:
    case NdrKind::kUniquePtr:
    case NdrKind::kFullPtr:
      return 4;
    case NdrKind::kHyper:
      return 8;
    default:
      return 0;
  }
}

// Relies on the enum order: the six scalar kinds kU8 through kHyper come first, so inserting a
// kind before kHyper would change this test.
bool IsScalar(NdrKind kind) { return kind <= NdrKind::kHyper; }
bool IsPointer(NdrKind kind) { return kind == NdrKind::kUniquePtr || kind == NdrKind::kFullPtr; }

// A structure whose last field is a conformant array; its element count goes before the structure
// on the wire.
bool IsConformantStruct(const NdrType& type) {
  return type.kind == NdrKind::kStruct && !type.fields.empty() &&
         type.fields.back().type->kind == NdrKind::kConformantArray;
}

// Largest alignment among arms that carry a type; 1 when no arm does.
uint32_t ArmsAlignment(const NdrType& type) {
  uint32_t a = 1;
  for (const NdrArm& arm : type.arms) {
    if (arm.type != nullptr) a = std::max(a, NdrAlignment(*arm.type));
  }
  return a;
}

// Linear search; with duplicate tags the first arm listed wins.
const NdrArm* FindArm(const NdrType& type, uint64_t tag) {
  for (const NdrArm& arm : type.arms) {
    if (arm.tag == tag) return &arm;
  }
  return nullptr;
}

}  // namespace

void* NdrArena::Allocate(size_t size) {
  // Testing the raw size against the room left first keeps size below the cap, so the rounding
  // below cannot overflow.
  if (size == 0 || size > kMaxArenaBytes - used_) return nullptr;
  size_t rounded = (size + kArenaBlockAlign - 1) & ~(kArenaBlockAlign - 1);
  // A 20-byte request is rounded to 32 and counts 32 + kBlockOverhead against the cap.
  size_t charged = rounded + kBlockOverhead;
  if (charged > kMaxArenaBytes - used_) return nullptr;
  Block block{std::make_unique<uint8_t[]>(rounded), charged};  // value-initialised: zeroed
  void* p = block.bytes.get();
  blocks_.push_back(std::move(block));
  used_ += charged;
  return p;
}

void NdrArena::Free(void* block) {
  // Only the most recent block can be returned; any other pointer is ignored and stays until the
  // arena is destroyed.
  if (block != nullptr && !blocks_.empty() && blocks_.back().bytes.get() == block) {
    used_ -= blocks_.back().charged;
    blocks_.pop_back();
  }
}

NdrValue* NdrArena::NewValues(size_t count) {
  // The bound keeps count * sizeof(NdrValue) from overflowing before Allocate sees it.
  if (count == 0 || count > kMaxArenaBytes / sizeof(NdrValue)) return nullptr;
  void* p = Allocate(count * sizeof(NdrValue));
  if (p == nullptr) return nullptr;
  auto* v = static_cast<NdrValue*>(p);
  // Allocate's memory is already zeroed; placement new starts each value's lifetime with default
  // members.
  for (size_t i = 0; i < count; ++i) new (v + i) NdrValue();
  return v;
}

const uint8_t* NdrArena::CopyBytes(const void* data, size_t size) {
  void* p = Allocate(size);
  if (p != nullptr) std::memcpy(p, data, size);
  return static_cast<const uint8_t*>(p);
}

uint32_t NdrAlignment(const NdrType& type) {
  if (IsScalar(type.kind)) return ScalarSize(type.kind);
  switch (type.kind) {
    case NdrKind::kChars:
      return 1;
    case NdrKind::kUniquePtr:
    case NdrKind::kFullPtr:
      return 4;
    // Arrays carry a 4-byte count, offset or maximum, so they align to at least 4 even for u8
    // elements.
    case NdrKind::kConformantArray:
    case NdrKind::kVaryingArray:
    case NdrKind::kConformantVaryingArray:
      return std::max<uint32_t>(4, NdrAlignment(*type.elem));
    case NdrKind::kStruct: {
      uint32_t a = 1;
      for (const NdrField& f : type.fields) a = std::max(a, NdrAlignment(*f.type));
      return a;
    }
    case NdrKind::kUnion:
      // A union aligns to its tag and to its widest arm, since the encoder aligns both.
      return std::max(ScalarSize(type.tagKind), ArmsAlignment(type));
    default:
      return 1;
  }
}

// Used by Conformance to bound a wire count: each element takes at least this many bytes.
size_t NdrMinWireSize(const NdrType& type) {
  if (IsScalar(type.kind) || IsPointer(type.kind)) return ScalarSize(type.kind);
  switch (type.kind) {
    case NdrKind::kChars:
      return type.size;
    case NdrKind::kConformantArray:
      return 4;
    case NdrKind::kVaryingArray:
      return 8;
    case NdrKind::kConformantVaryingArray:
      return 12;
    case NdrKind::kStruct: {
      size_t n = 0;
      for (const NdrField& f : type.fields) n += NdrMinWireSize(*f.type);
      return n;
    }
    case NdrKind::kUnion: {
      // The smallest arm sets the minimum; a union without arms costs only its tag.
      size_t arm = SIZE_MAX;
      for (const NdrArm& a : type.arms) {
        arm = std::min(arm, a.type == nullptr ? size_t{0} : NdrMinWireSize(*a.type));
      }
      return ScalarSize(type.tagKind) + (arm == SIZE_MAX ? 0 : arm);
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- encoder

void NdrEncoder::Align(uint32_t n) {
  while (out_->size() % n != 0) out_->push_back(0);
}

// Little-endian, low byte first: 0x00020000 with n of 4 writes 00 00 02 00.
void NdrEncoder::PutN(uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A parameter that is itself a pointer has its referent written right after its id; for any other
// type the flat part goes first and queued referents follow.
RpcStatus NdrEncoder::EncodeTop(const NdrType& type, const NdrValue& value) {
  std::vector<Pending> deferred;
  RpcStatus rc = IsPointer(type.kind) ? Pointer(type, value, true, &deferred)
                                      : Flat(type, value, &deferred);
  if (rc == kRpcOk) rc = Deferred(&deferred);
  return rc;
}

// Each referent's own embedded referents are written before the next entry of the list, giving
// depth-first order.
RpcStatus NdrEncoder::Deferred(std::vector<Pending>* list) {
  for (const Pending& p : *list) {
    std::vector<Pending> inner;
    RpcStatus rc = Flat(*p.type, *p.value, &inner);
    if (rc == kRpcOk) rc = Deferred(&inner);
    if (rc != kRpcOk) return rc;
  }
  return kRpcOk;
}

RpcStatus NdrEncoder::Pointer(const NdrType& type, const NdrValue& value, bool topLevel,
                              std::vector<Pending>* deferred) {
  Align(4);
  const NdrValue* referent = value.items;
  if (referent == nullptr) {
    PutN(0, 4);
    return kRpcOk;
  }
  // A full pointer already sent repeats its id and its referent is not written again; aliasing is
  // decided by the address in items.
  if (type.kind == NdrKind::kFullPtr) {
    auto it = fullIds_.find(referent);
    if (it != fullIds_.end()) {
      PutN(it->second, 4);
      return kRpcOk;
    }
    fullIds_.emplace(referent, nextId_);
  }
  PutN(nextId_, 4);
  // Ids step by 4 from 0x00020000 and keep counting across EncodeTop calls of the same encoder.
  nextId_ += 4;
  // Embedded referents wait in the caller's queue until the outermost construct is written.
  if (!topLevel) {
    deferred->push_back({type.elem, referent});
    return kRpcOk;
  }
  std::vector<Pending> inner;
  RpcStatus rc = Flat(*type.elem, *referent, &inner);
  if (rc == kRpcOk) rc = Deferred(&inner);
  return rc;
}

RpcStatus NdrEncoder::Elements(const NdrType& elem, const NdrValue& array,
                               std::vector<Pending>* deferred) {
  Align(NdrAlignment(elem));
  // Arrays of u8 are written as raw bytes from bytes; any other element type comes from items, one
  // Flat call each, its embedded referents joining the caller's queue.
  if (elem.kind == NdrKind::kU8) {
    if (array.count != 0 && array.bytes == nullptr) return kRpcNullRefPointer;
    out_->insert(out_->end(), array.bytes, array.bytes + array.count);
    return kRpcOk;
  }
  if (array.count != 0 && array.items == nullptr) return kRpcNullRefPointer;
  for (uint32_t i = 0; i < array.count; ++i) {
    RpcStatus rc = Flat(elem, array.items[i], deferred);
    if (rc != kRpcOk) return rc;
  }
  return kRpcOk;
}

// Relies on Flat having checked that value holds every field. For a pointer field the referent's
// count is compared and a null pointer is skipped. Example: in the if_id vector field 1 links to
// field 0, so an array of count 3 needs items[0].u equal to 3.
RpcStatus NdrEncoder::CheckSizeIs(const NdrType& type, const NdrValue& value) {
  for (size_t i = 0; i < type.fields.size(); ++i) {
    const NdrField& f = type.fields[i];
    if (f.sizeIs == kNoSizeIs) continue;
    const NdrValue& field = value.items[i];
    const NdrValue* array = IsPointer(f.type->kind) ? field.items : &field;
    if (array != nullptr && array->count != value.items[f.sizeIs].u) return kRpcInvalidBound;
  }
  return kRpcOk;
}

RpcStatus NdrEncoder::Flat(const NdrType& type, const NdrValue& value,
                           std::vector<Pending>* deferred) {
  if (IsScalar(type.kind)) {
    // Enum16 is limited to 0 through 0x7FFF on both encode and decode.
    if (type.kind == NdrKind::kEnum16 && value.u > 0x7FFF) return kRpcEnumValueOutOfRange;
    uint32_t n = ScalarSize(type.kind);
    Align(n);
    PutN(value.u, n);
    return kRpcOk;
  }
  switch (type.kind) {
    case NdrKind::kChars:
      if (value.count != type.size || (type.size != 0 && value.bytes == nullptr)) {
        return kRpcInvalidBound;
      }
      out_->insert(out_->end(), value.bytes, value.bytes + type.size);
      return kRpcOk;
    case NdrKind::kConformantArray:
      Align(4);
      PutN(value.count, 4);
      return Elements(*type.elem, value, deferred);
    case NdrKind::kVaryingArray:
      if (value.count > type.size) return kRpcInvalidBound;
      Align(4);
      PutN(0, 4);
      PutN(value.count, 4);
      return Elements(*type.elem, value, deferred);
    case NdrKind::kConformantVaryingArray:
      Align(4);
      // The maximum is the larger of u and count, so a u left at 0 still gives a valid maximum.
      PutN(std::max<uint64_t>(value.u, value.count), 4);
      PutN(0, 4);
      PutN(value.count, 4);
      return Elements(*type.elem, value, deferred);
    case NdrKind::kUniquePtr:
    case NdrKind::kFullPtr:
      return Pointer(type, value, false, deferred);
    case NdrKind::kStruct: {
      if (value.items == nullptr || value.count < type.fields.size()) return kRpcNullRefPointer;
      RpcStatus rc = CheckSizeIs(type, value);
      if (rc != kRpcOk) return rc;
      bool conformant = IsConformantStruct(type);
      size_t flatFields = type.fields.size() - (conformant ? 1 : 0);
      // The count goes before the structure's own alignment and fields, matching the decoder's
      // order.
      if (conformant) {
        Align(4);
        PutN(value.items[flatFields].count, 4);
      }
      Align(NdrAlignment(type));
      for (size_t i = 0; i < flatFields && rc == kRpcOk; ++i) {
        rc = Flat(*type.fields[i].type, value.items[i], deferred);
      }
      if (rc == kRpcOk && conformant) {
        rc = Elements(*type.fields.back().type->elem, value.items[flatFields], deferred);
      }
      return rc;
    }
    case NdrKind::kUnion: {
      const NdrArm* arm = FindArm(type, value.u);
      if (arm == nullptr) return kRpcInvalidTag;
      if (type.tagKind == NdrKind::kEnum16 && value.u > 0x7FFF) return kRpcEnumValueOutOfRange;
      // The tag at its own alignment, the arms at the largest of theirs; a
      // containing structure aligns to both (NdrAlignment).
      Align(ScalarSize(type.tagKind));
      PutN(value.u, ScalarSize(type.tagKind));
      // An arm with no type writes only the tag; otherwise the arm's value is items[0].
      if (arm->type == nullptr) return kRpcOk;
      if (value.items == nullptr) return kRpcNullRefPointer;
      Align(ArmsAlignment(type));
      return Flat(*arm->type, value.items[0], deferred);
    }
    default:
      return kRpcInternalError;
  }
}

// ---------------------------------------------------------------- decoder

bool NdrDecoder::Align(uint32_t n) {
  // pos_ never passes stub_.size(), so the subtraction below cannot wrap. Example: pos_ 5 and n 4
  // give a pad of 3.
  size_t pad = (n - pos_ % n) % n;
  if (pad > stub_.size() - pos_) return false;
  pos_ += pad;
  return true;
}

bool NdrDecoder::GetN(size_t n, uint64_t* v) {
  if (n > stub_.size() - pos_) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= static_cast<uint64_t>(stub_[pos_ + i]) << (8 * i);
  pos_ += n;
  *v = x;
  return true;
}

RpcStatus NdrDecoder::DecodeTop(const NdrType& type, NdrValue* out) {
  std::vector<Pending> deferred;
  // checks_ is per parameter, while pos_ and fullIds_ carry over between DecodeTop calls.
  checks_.clear();
  RpcStatus rc = IsPointer(type.kind) ? Pointer(type, out, true, &deferred)
                                      : Flat(type, out, &deferred);
  if (rc == kRpcOk) rc = Deferred(&deferred);
  // Structure counts linked to pointers are compared only now, when every deferred referent has
  // been read.
  for (size_t i = 0; rc == kRpcOk && i < checks_.size(); ++i) {
    rc = CheckSizeIs(*checks_[i].type, *checks_[i].value);
  }
  return rc;
}

RpcStatus NdrDecoder::Deferred(std::vector<Pending>* list) {
  for (const Pending& p : *list) {
    std::vector<Pending> inner;
    RpcStatus rc = Flat(*p.type, p.value, &inner);
    if (rc == kRpcOk) rc = Deferred(&inner);
    if (rc != kRpcOk) return rc;
  }
  return kRpcOk;
}

RpcStatus NdrDecoder::Pointer(const NdrType& type, NdrValue* value, bool topLevel,
                              std::vector<Pending>* deferred) {
  uint64_t id = 0;
  if (!Align(4) || !GetN(4, &id)) return kRpcBadStubData;
  value->items = nullptr;
  if (id == 0) return kRpcOk;
  if (type.kind == NdrKind::kFullPtr) {
    auto it = fullIds_.find(static_cast<uint32_t>(id));
    if (it != fullIds_.end()) {
      // A repeated id aliases the referent already read or queued; at
      // another type it would make the tree lie (or loop), so it is refused.
      if (it->second.referentType != type.elem) return kRpcBadStubData;
      value->items = it->second.referent;
      return kRpcOk;
    }
  }
  NdrValue* referent = arena_->NewValues(1);
  if (referent == nullptr) return kRpcOutOfMemory;
  value->items = referent;
  // Registering the id before its referent is read lets a later repeat alias it even while it is
  // still queued.
  if (type.kind == NdrKind::kFullPtr) {
    fullIds_.emplace(static_cast<uint32_t>(id), FullEntry{type.elem, referent});
  }
  if (!topLevel) {
    deferred->push_back({type.elem, referent});
    return kRpcOk;
  }
  std::vector<Pending> inner;
  RpcStatus rc = Flat(*type.elem, referent, &inner);
  if (rc == kRpcOk) rc = Deferred(&inner);
  return rc;
}

RpcStatus NdrDecoder::Conformance(const NdrType& elem, uint32_t* count) {
  uint64_t n = 0;
  if (!Align(4) || !GetN(4, &n)) return kRpcBadStubData;
  // Checked against what is left before anything is allocated; an element
  // takes at least one byte.
  size_t min = std::max<size_t>(1, NdrMinWireSize(elem));
  // Example: 10 bytes left and u16 elements (2 bytes at least) allow a count of up to 5; a larger
  // count is refused before any allocation. Dividing avoids overflowing n * min.
  if (n > (stub_.size() - pos_) / min) return kRpcBadStubData;
  *count = static_cast<uint32_t>(n);
  return kRpcOk;
}

RpcStatus NdrDecoder::Elements(const NdrType& elem, uint32_t count, NdrValue* array,
                               std::vector<Pending>* deferred) {
  // The count is stored before alignment and the zero check, so an empty array has count 0 and
  // null items.
  array->count = count;
  if (!Align(NdrAlignment(elem))) return kRpcBadStubData;
  if (count == 0) return kRpcOk;
  if (elem.kind == NdrKind::kU8) {
    if (count > stub_.size() - pos_) return kRpcBadStubData;
    array->bytes = arena_->CopyBytes(stub_.data() + pos_, count);
    if (array->bytes == nullptr) return kRpcOutOfMemory;
    pos_ += count;
    return kRpcOk;
  }
  array->items = arena_->NewValues(count);
  if (array->items == nullptr) return kRpcOutOfMemory;
  for (uint32_t i = 0; i < count; ++i) {
    RpcStatus rc = Flat(elem, &array->items[i], deferred);
    if (rc != kRpcOk) return rc;
  }
  return kRpcOk;
}

RpcStatus NdrDecoder::CheckSizeIs(const NdrType& type, const NdrValue& value) {
  for (size_t i = 0; i < type.fields.size(); ++i) {
    const NdrField& f = type.fields[i];
    if (f.sizeIs == kNoSizeIs) continue;
    const NdrValue& field = value.items[i];
    const NdrValue* array = IsPointer(f.type->kind) ? field.items : &field;
    if (array != nullptr && array->count != value.items[f.sizeIs].u) return kRpcBadStubData;
  }
  return kRpcOk;
}

RpcStatus NdrDecoder::Flat(const NdrType& type, NdrValue* value, std::vector<Pending>* deferred) {
  if (IsScalar(type.kind)) {
    uint32_t n = ScalarSize(type.kind);
    uint64_t v = 0;
    if (!Align(n) || !GetN(n, &v)) return kRpcBadStubData;
    if (type.kind == NdrKind::kEnum16 && v > 0x7FFF) return kRpcEnumValueOutOfRange;
    // i32 is sign-extended: wire 0xFFFFFFFF becomes the 64-bit all-ones pattern, that is -1.
    if (type.kind == NdrKind::kI32) v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    value->u = v;
    return kRpcOk;
  }
  switch (type.kind) {
    case NdrKind::kChars:
      if (type.size > stub_.size() - pos_) return kRpcBadStubData;
      value->count = type.size;
      if (type.size != 0) {
        value->bytes = arena_->CopyBytes(stub_.data() + pos_, type.size);
        if (value->bytes == nullptr) return kRpcOutOfMemory;
      }
      pos_ += type.size;
      return kRpcOk;
    case NdrKind::kConformantArray: {
      uint32_t count = 0;
      RpcStatus rc = Conformance(*type.elem, &count);
      if (rc == kRpcOk) rc = Elements(*type.elem, count, value, deferred);
      return rc;
    }
    case NdrKind::kVaryingArray:
    case NdrKind::kConformantVaryingArray: {
      // A varying array's maximum is fixed by its type; a conformant varying one reads it from the
      // wire first.
      uint64_t max = type.size;
      if (type.kind == NdrKind::kConformantVaryingArray && (!Align(4) || !GetN(4, &max))) {
        return kRpcBadStubData;
      }
      uint64_t offset = 0;
      // Only offset 0 is accepted, matching what the encoder writes.
      if (!Align(4) || !GetN(4, &offset) || offset != 0) return kRpcBadStubData;
      uint32_t count = 0;
      RpcStatus rc = Conformance(*type.elem, &count);
      if (rc == kRpcOk && count > max) rc = kRpcBadStubData;
      value->u = max;
      if (rc == kRpcOk) rc = Elements(*type.elem, count, value, deferred);
      return rc;
    }
    case NdrKind::kUniquePtr:
    case NdrKind::kFullPtr:
      return Pointer(type, value, false, deferred);
    case NdrKind::kStruct: {
      bool conformant = IsConformantStruct(type);
      size_t flatFields = type.fields.size() - (conformant ? 1 : 0);
      uint32_t count = 0;
      RpcStatus rc = kRpcOk;
      // A conformant structure's count is read before the structure's alignment, where the encoder
      // put it.
      if (conformant) rc = Conformance(*type.fields.back().type->elem, &count);
      if (rc != kRpcOk) return rc;
      if (!Align(NdrAlignment(type))) return kRpcBadStubData;
      // All fields are allocated, the trailing array included, so items[flatFields] is the array's
      // value.
      value->items = arena_->NewValues(type.fields.size());
      if (value->items == nullptr) return kRpcOutOfMemory;
      value->count = static_cast<uint32_t>(type.fields.size());
      for (size_t i = 0; i < flatFields && rc == kRpcOk; ++i) {
        rc = Flat(*type.fields[i].type, &value->items[i], deferred);
      }
      if (rc == kRpcOk && conformant) {
        rc = Elements(*type.fields.back().type->elem, count, &value->items[flatFields], deferred);
      }
      if (rc != kRpcOk) return rc;
      // The counts of referents not read yet are checked once the whole
      // parameter has been read.
      bool linkedPointer = false;
      for (const NdrField& f : type.fields) {
        linkedPointer |= f.sizeIs != kNoSizeIs && IsPointer(f.type->kind);
      }
      // Without pointer-linked counts every array is already read, so the check runs now;
      // otherwise the structure waits in checks_, its pointer staying valid because values live in
      // the arena.
      if (!linkedPointer) return CheckSizeIs(type, *value);
      checks_.push_back({&type, value});
      return kRpcOk;
    }
    case NdrKind::kUnion: {
      uint64_t tag = 0;
      uint32_t n = ScalarSize(type.tagKind);
      if (!Align(n) || !GetN(n, &tag)) return kRpcBadStubData;
      if (type.tagKind == NdrKind::kEnum16 && tag > 0x7FFF) return kRpcEnumValueOutOfRange;
      const NdrArm* arm = FindArm(type, tag);
      if (arm == nullptr) return kRpcInvalidTag;
      value->u = tag;
      if (arm->type == nullptr) return kRpcOk;
      if (!Align(ArmsAlignment(type))) return kRpcBadStubData;
      // The arm's value is a single item, with count 1 marking that an arm is present.
      value->items = arena_->NewValues(1);
      if (value->items == nullptr) return kRpcOutOfMemory;
      value->count = 1;
      return Flat(*arm->type, value->items, deferred);
    }
    default:
      return kRpcInternalError;
  }
}

}  // namespace platform::rpc
