// BlockView: the one checked view over a DMI 1.x command block and the
// confirm area that follows it in the service layer's copy. Every field,
// array, key, value and counted string of a client's block is read through
// it; nothing computes an address from a client offset by hand.
//
// Bounds are computed in 64 bits. A fixed field that does not lie inside
// the block reads as 0 and is not written (Put32 returns false); the
// validation of the command entry (CmdCheckBlock) has already refused a
// block shorter than what its code's handlers read, so handlers may use
// Get32 on the fields of their code without checking.
//
// The confirm area is never found through +32 (which holds the client's
// token): it is the `confirmLength` bytes right after the block, as the
// command entry allocated them. The view does not own the bytes; it stays
// valid as long as the message it was made over. Not thread-safe: a block
// belongs to one task, touched under the global lock.
#ifndef SERVICELAYER_RUNTIME_COMMAND_BLOCK_VIEW_H_
#define SERVICELAYER_RUNTIME_COMMAND_BLOCK_VIEW_H_

#include <cstddef>
#include <cstdint>

#include "servicelayer/runtime/command/command_block.h"

// A piece of the block: `size` bytes at `data` (inside the block).
struct BlockBytes {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// A key-list entry {attribute id, DmiDataType, value offset}, with the
// value checked to end inside the block (`value` covers the fixed-size
// value, or the counted string with its length word).
struct BlockKey {
  uint32_t attribute = 0;
  uint32_t type = 0;
  uint32_t valueOffset = 0;
  BlockBytes value;
};

// A request of 0x300 (16 bytes) or 0x301 to 0x303 (20 bytes).
struct BlockRequest {
  uint32_t group = 0;
  uint32_t keyCount = 0;
  uint32_t keyOffset = 0;
  uint32_t attribute = 0;
  uint32_t valueOffset = 0;  // sets only
};

class BlockView {
 public:
  BlockView() = default;
  // `block` holds `length` bytes of block followed by `confirmLength` bytes
  // of confirm area (0: the command has no confirm buffer).
  BlockView(uint8_t* block, uint32_t length, uint32_t confirmLength)
      : p_(block), length_(length), confirmLength_(confirmLength) {}

  [[nodiscard]] bool valid() const { return p_ != nullptr; }
  [[nodiscard]] uint32_t length() const { return length_; }
  [[nodiscard]] uint8_t* data() { return p_; }
  [[nodiscard]] const uint8_t* data() const { return p_; }
  // Block and confirm area together (what a confirm message carries).
  [[nodiscard]] uint64_t totalSize() const { return uint64_t{length_} + confirmLength_; }

  // True when [off, off + size) lies inside the block.
  [[nodiscard]] bool Inside(uint64_t off, uint64_t size) const {
    return off <= length_ && size <= length_ - off;
  }
  // A u32 of the block, 0 outside.
  [[nodiscard]] uint32_t Get32(uint64_t off) const;
  [[nodiscard]] bool Read32(uint64_t off, uint32_t* out) const;
  // False (nothing written) outside the block.
  bool Put32(uint64_t off, uint32_t v);

  // The fields of every block.
  [[nodiscard]] uint32_t level() const { return Get32(cmd::kOffLevel); }
  [[nodiscard]] uint32_t rawCode() const { return Get32(cmd::kOffCode); }
  [[nodiscard]] uint32_t code() const { return rawCode() & cmd::kCodeMask; }
  void setCode(uint32_t code) { Put32(cmd::kOffCode, code); }
  [[nodiscard]] uint32_t mgmtHandle() const { return Get32(cmd::kOffMgmtHandle); }
  [[nodiscard]] uint32_t cmdHandle() const { return Get32(cmd::kOffCmdHandle); }
  [[nodiscard]] uint32_t requestCount() const { return Get32(cmd::kOffRequestCount); }
  [[nodiscard]] uint32_t confirmCount() const { return Get32(cmd::kOffConfirmCount); }
  void setConfirmCount(uint32_t n) { Put32(cmd::kOffConfirmCount, n); }
  [[nodiscard]] uint32_t status() const { return Get32(cmd::kOffStatus); }
  void setStatus(uint32_t s) { Put32(cmd::kOffStatus, s); }
  [[nodiscard]] uint32_t component() const { return Get32(cmd::kOffComponent); }

  // An array of `count` entries of `stride` bytes at `off`, inside the block.
  [[nodiscard]] bool ArrayInside(uint64_t off, uint64_t count, uint64_t stride) const;
  // The offset of entry `i` of such an array; false when it is not inside.
  [[nodiscard]] bool Element(uint64_t off, uint64_t stride, uint64_t i, uint64_t* at) const;

  // The counted string at `off` ({u32 length, bytes}), inside the block.
  // *out covers the whole string with its length word. False outside.
  [[nodiscard]] bool CountedString(uint64_t off, BlockBytes* out) const;
  // The value at `off` of DmiDataType `type`: fixed-size by its type, or a
  // counted string. False when it does not end inside the block, or for a
  // type without a size.
  [[nodiscard]] bool Value(uint64_t off, uint32_t type, BlockBytes* out) const;
  // Entry `i` of the key list at `listOff` with `count` entries, its value
  // checked. False when the entry or its value is outside.
  [[nodiscard]] bool Key(uint64_t listOff, uint64_t count, uint64_t i, BlockKey* out) const;
  // Request `i` of 0x300 (16 bytes) or, with `set`, of 0x301 to 0x303 (20
  // bytes), from +68. False when it is outside.
  [[nodiscard]] bool Request(uint64_t i, bool set, BlockRequest* out) const;
  // The command's language (+20): false when none or outside.
  [[nodiscard]] bool Language(BlockBytes* out) const;

  // The confirm area: present when the length is not 0.
  [[nodiscard]] bool hasConfirm() const { return confirmLength_ != 0 && p_ != nullptr; }
  [[nodiscard]] uint32_t confirmLength() const { return confirmLength_; }
  [[nodiscard]] uint8_t* confirm() { return hasConfirm() ? p_ + length_ : nullptr; }
  [[nodiscard]] const uint8_t* confirm() const { return hasConfirm() ? p_ + length_ : nullptr; }
  [[nodiscard]] bool ConfirmInside(uint64_t off, uint64_t size) const {
    return off <= confirmLength_ && size <= confirmLength_ - off;
  }
  [[nodiscard]] uint32_t ConfirmGet32(uint64_t off) const;
  bool ConfirmPut32(uint64_t off, uint32_t v);

 private:
  uint8_t* p_ = nullptr;
  uint32_t length_ = 0;
  uint32_t confirmLength_ = 0;
};

// The size of a value of DmiDataType `type` whose first bytes are at `p`
// with `avail` bytes readable: the fixed size, or the counted string's
// length + 4. 0 when the type has no size or the value does not fit.
[[nodiscard]] uint64_t CmdValueSize(uint32_t type, const uint8_t* p, uint64_t avail);

#endif  // SERVICELAYER_RUNTIME_COMMAND_BLOCK_VIEW_H_
