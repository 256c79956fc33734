// Building the confirm of a DMI 1.x command in its confirm buffer: list-
// like answers are arrays of fixed-size entries at the front whose strings
// and values are placed from the end of the buffer downward, each entry
// holding the offsets (from the confirm buffer's start) of its parts. The
// confirm count (+40) counts the entries placed.
//
// A full buffer sets the status to 1 (SLERR_NO_ERROR_MORE_DATA) when some
// entries are already there, else 0x200 (SLERR_BUFFER_FULL), and places
// nothing. Everything placed is checked to lie inside the confirm area;
// offsets already stored in the confirm buffer (which an instrumentation
// may have written) are never trusted to lie inside it.
//
// Not thread-safe: a block belongs to one task, under the global lock.
#ifndef SERVICELAYER_RUNTIME_RESPONSE_RESPONSE_H_
#define SERVICELAYER_RUNTIME_RESPONSE_RESPONSE_H_

#include <cstdint>
#include <initializer_list>

#include "servicelayer/runtime/command/block_view.h"

// A counted string for a string slot: `size` bytes (length word included)
// copied from `data`; with null data the room is only reserved.
struct CmdString {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The entry layout of a code: entry size and its string slots.
struct ResponseLayout {
  uint32_t entrySize = 0;
  uint32_t slotCount = 0;
  uint32_t slots[6] = {};
};
// The layout of `code`, or null for a code without list entries.
[[nodiscard]] const ResponseLayout* CmdResponseLayout(uint32_t code);

// Places one entry for the block's code with one string per slot, in slot
// order. Returns the new entry (entrySize bytes, its string slots filled,
// the rest zero) for the caller to fill, or null when the buffer is full
// (status set, nothing counted) or the code has no layout.
uint8_t* CmdAppendEntry(BlockView& block, std::initializer_list<CmdString> strings);

// Row answers (0x304 to 0x306 and the instrumentation's row answers): a
// 16-byte head {u32, key count, key-entry offset, value count}, 16-byte
// value entries, and 12-byte key entries {attribute, type, value offset}.
// The data (a value of `size` bytes) goes at the new lowest offset; the
// entry is returned for the caller to fill, or null when it does not fit.
// Places the row head {group, 0 keys, key-entry offset, 0 values} with
// room for `keyCount` key entries at the end of the buffer; it does not
// count in the confirm count. Null (status 0x200) when it does not fit.
uint8_t* CmdPlaceRowHead(BlockView& block, uint32_t group, uint32_t keyCount);
uint8_t* CmdAppendRowValue(BlockView& block, uint32_t size, const uint8_t* data);
uint8_t* CmdAppendRowKey(BlockView& block, uint32_t size, const uint8_t* data);
uint8_t* CmdAppendRowItem(BlockView& block, bool key, uint32_t size, const uint8_t* data);

// One enumeration item {value, name offset} for the last attribute entry
// (28-byte entries of 0x208 to 0x20A; CmdAppendEnumEntryEx: 44-byte
// entries of 0x544, 0x545). `name` is a counted string of `size` bytes. When the name does not fit, the attribute entry is taken
// back (confirm count - 1), the status becomes 0x200 for the first entry,
// else 1, and null is returned.
uint8_t* CmdAppendEnumEntry(BlockView& block, const uint8_t* name, uint32_t size,
                            uint32_t value);
uint8_t* CmdAppendEnumEntryEx(BlockView& block, const uint8_t* name, uint32_t size,
                              uint32_t value);

// Prepares the block for an instrumentation: +48 the offset of the request
// it serves, +52 the free space, +56 where it writes (an offset from the
// confirm buffer), +60 the response function token. *free gets the free
// area (offset from the confirm buffer and size). False when a get or row
// command has less than 16 bytes left: the status is then 1 or 0x200.
struct CmdFreeArea {
  uint32_t offset = 0;
  uint32_t size = 0;
};
inline constexpr uint32_t kSlResponseFnToken = 1;  // +60: the service layer's reply
[[nodiscard]] bool CmdResponseFreeEnd(BlockView& block, CmdFreeArea* free);

// What the service layer had placed in the confirm when it called an
// instrumentation: the counts the merge starts from. The answer's own
// counts are outside input and never taken over.
struct CmdCiCallState {
  uint32_t confirmCount = 0;      // +40: the entries (get, set) or 1 (row) placed
  uint32_t rowKeyCount = 0;       // row answers: the head's key count,
  uint32_t rowKeyOffset = 0;      // its key-entry offset,
  uint32_t rowValueCount = 0;     // its value count
  uint32_t rowLastAttribute = 0;  // and the attribute of the last value placed
};
// Records the state of the block's confirm as the call goes out.
[[nodiscard]] CmdCiCallState CmdCiCallBegin(const BlockView& block);

// Takes over an instrumentation's answer with status `status`, already
// copied into the block's confirm area, for the call that left the block
// as `call` says: status mapping, counting and packing. The confirm count
// and the row head's counts come from `call`; the answer may add one entry
// (one row value) and no more. A full buffer (0x200, or a "more data"
// status 1 of the instrumentation) ends the command with 1 only when the
// service layer had placed something, else 0x200, so that a continuation
// always moves on; what is passed on is checked the same way. An answer
// whose offsets, lengths or counts do not fit the confirm buffer ends the
// command with 0x10004 (CPERR_GET_ERROR). Returns the block's status
// afterwards.
uint32_t CmdMergeCiReply(BlockView& block, uint32_t status, const CmdCiCallState& call);

void CmdSetStatus(BlockView& block, uint32_t status);

// A key or value of an add-row or delete-row request: keys at (+76 count,
// +80 offset), values at (+84, +88). With *index -1 the first entry for
// `attribute` is returned and *index set; else the entry must be at
// *index. False when there is none.
[[nodiscard]] bool CmdGetRowItem(const BlockView& block, uint32_t attribute, bool key,
                                 int32_t* index, BlockKey* out);

#endif  // SERVICELAYER_RUNTIME_RESPONSE_RESPONSE_H_
