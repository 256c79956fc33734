/*
 * Implements BlockView's bounds-checked accessors. Each access first tests its range against
 * length_, or against confirmLength_ for the confirm area, using 64-bit arithmetic. The composite
 * readers (Key, Request, Language) are built on Element, Value and CountedString, so every offset
 * taken from the block is checked before it is dereferenced. A failed check returns 0 or false and
 * touches no memory.
 */
#include "servicelayer/runtime/command/block_view.h"

#include "base/bytes.h"
#include "servicelayer/db/object_store.h"

// A negative DbTypeSize means the type has no size, 0 means a counted string, and a positive value
// is the fixed size. For example, a counted string whose length word is 10 needs 14 bytes: with
// avail 20 it gives 14, with avail 12 it gives 0.
uint64_t CmdValueSize(uint32_t type, const uint8_t* p, uint64_t avail) {
  const int32_t fixed = DbTypeSize(type);
  if (fixed < 0) return 0;
  if (fixed > 0) return static_cast<uint64_t>(fixed) <= avail ? static_cast<uint64_t>(fixed) : 0;
  if (avail < 4) return 0;
  // The +4 is added in 64 bits, so a length word of 0xFFFFFFFF cannot wrap to a small size.
  const uint64_t size = uint64_t{bytes::Get32(p)} + 4;
  return size <= avail ? size : 0;
}

uint32_t BlockView::Get32(uint64_t off) const {
  uint32_t v = 0;
  // Cannot tell a stored 0 from an out-of-range field; use Read32 when that matters.
  return Read32(off, &v) ? v : 0;
}

bool BlockView::Read32(uint64_t off, uint32_t* out) const {
  if (p_ == nullptr || !Inside(off, 4)) return false;
  *out = bytes::Get32(p_ + off);
  return true;
}

bool BlockView::Put32(uint64_t off, uint32_t v) {
  if (p_ == nullptr || !Inside(off, 4)) return false;
  bytes::Put32(p_ + off, v);
  return true;
}

bool BlockView::ArrayInside(uint64_t off, uint64_t count, uint64_t stride) const {
  if (p_ == nullptr || off > length_) return false;
  // An empty array, or a zero stride, counts as inside as long as off itself is within the block.
  if (stride == 0 || count == 0) return true;
  // count * stride in 64 bits cannot overflow for 32-bit counts and strides.
  return count <= (length_ - off) / stride;
}

// Entries 0 through i must all fit. For example, with off 68, stride 16 and length 100, (100 - 68)
// / 16 = 2, so i = 0 and 1 succeed and i = 2 fails.
bool BlockView::Element(uint64_t off, uint64_t stride, uint64_t i, uint64_t* at) const {
  if (!ArrayInside(off, i + 1, stride)) return false;
  *at = off + i * stride;
  return true;
}

bool BlockView::CountedString(uint64_t off, BlockBytes* out) const {
  if (p_ == nullptr || !Inside(off, 4)) return false;
  // The whole string, length word included, must lie inside. The 64-bit sum keeps a huge length
  // word from wrapping.
  const uint64_t size = uint64_t{bytes::Get32(p_ + off)} + 4;
  if (!Inside(off, size)) return false;
  out->data = p_ + off;
  // size is at most length_ here, so it fits in 32 bits.
  out->size = static_cast<uint32_t>(size);
  return true;
}

bool BlockView::Value(uint64_t off, uint32_t type, BlockBytes* out) const {
  if (p_ == nullptr || off > length_) return false;
  const uint64_t size = CmdValueSize(type, p_ + off, length_ - off);
  if (size == 0) return false;
  out->data = p_ + off;
  out->size = static_cast<uint32_t>(size);
  return true;
}

bool BlockView::Key(uint64_t listOff, uint64_t count, uint64_t i, BlockKey* out) const {
  // i is checked against the stated count before any offset is computed.
  if (i >= count) return false;
  uint64_t at = 0;
  if (!Element(listOff, cmd::kKeyEntrySize, i, &at)) return false;
  BlockKey k;
  k.attribute = bytes::Get32(p_ + at);
  k.type = bytes::Get32(p_ + at + 4);
  k.valueOffset = bytes::Get32(p_ + at + 8);
  // The value offset comes from the client and is checked by Value. A key whose type has no size
  // fails the whole lookup.
  if (!Value(k.valueOffset, k.type, &k.value)) return false;
  *out = k;
  return true;
}

bool BlockView::Request(uint64_t i, bool set, BlockRequest* out) const {
  const uint64_t stride = set ? cmd::kSetRequestSize : cmd::kGetRequestSize;
  uint64_t at = 0;
  // i is not compared with requestCount here; callers bound it. The stride depends on whether the
  // command is a set.
  if (!Element(cmd::kOffRequestArray, stride, i, &at)) return false;
  BlockRequest r;
  r.group = bytes::Get32(p_ + at);
  r.keyCount = bytes::Get32(p_ + at + 4);
  r.keyOffset = bytes::Get32(p_ + at + 8);
  r.attribute = bytes::Get32(p_ + at + 12);
  // For gets, valueOffset keeps its default of 0.
  if (set) r.valueOffset = bytes::Get32(p_ + at + 16);
  *out = r;
  return true;
}

bool BlockView::Language(BlockBytes* out) const {
  const uint32_t off = Get32(cmd::kOffLanguage);
  // An offset of 0 means no language. A block too short to hold +20 also reads 0 here.
  if (off == 0) return false;
  return CountedString(off, out);
}

uint32_t BlockView::ConfirmGet32(uint64_t off) const {
  // Confirm offsets are relative to the start of the confirm area, which lies at p_ + length_,
  // right after the block.
  if (!hasConfirm() || !ConfirmInside(off, 4)) return 0;
  return bytes::Get32(p_ + length_ + off);
}

bool BlockView::ConfirmPut32(uint64_t off, uint32_t v) {
  if (!hasConfirm() || !ConfirmInside(off, 4)) return false;
  bytes::Put32(p_ + length_ + off, v);
  return true;
}
