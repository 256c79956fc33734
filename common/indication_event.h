// The event indication (type 1): a DMI 2.0 event, its language and its
// time serialized into one indication block.
//
// Type 1 body, in build order after the header:
//  1. row list: u32 row count, then per row {compId, offset of the row's
//     class string, 1, offset of the row's entry in the group-offset array};
//  2. group-offset array: per row the offset of its group piece;
//  3. per row: its class string (counted, one trailing zero dropped), its
//     group piece {groupId, key count, key array offset (0: no keys),
//     value count, per value {groupId, attribute id, type, data offset}},
//     its key array (per key {attribute id, type, data offset}), the data
//     pieces of its keys, then those of its values;
//  4. the language slot (u32 offset of the language string, which follows
//     it; one trailing zero dropped). +48 holds the row list's offset, +52
//     the slot's.
// Data pieces: counter, gauge, integer u32; counter64, integer64 8 bytes
// low word first; octet string counted; display string counted with one
// trailing zero dropped (two when the language is UCS-2); date its 28
// characters. A null string or date gives offset 0.
//
// Records passed in belong to the caller for the length of the call. No
// state; safe on any thread.
#ifndef COMMON_INDICATION_EVENT_H_
#define COMMON_INDICATION_EVENT_H_

#include <cstdint>

#include "common/indication_block.h"
#include "dmi/dmi_api.h"

// Builds the whole block into `writer` (a fresh writer of type 1), storing
// `version` at +12. Returns 0, or kIndStatusIllFormed (no rows, a row
// count of 0, a null row array), kIndStatusValueUnknown (a key or value
// type outside the data-piece list) or kIndStatusNoMemory (no memory, or
// a block that would pass kIndMaxBlockSize: counts and lengths are sized
// in 64 bits before anything is laid for them); on failure every piece
// laid since the call began is dropped again.
[[nodiscard]] uint32_t BuildIndicationBlock(uint32_t version, const DmiString* language,
                                            const DmiTimestamp* time, const DmiMultiRowData* rows,
                                            IndicationWriter* writer);

// A new buffer holding the whole type-1 block, allocated through `dsc`
// (freed by the caller through the same descriptor), or null with
// *status (when given) set to the build's status, or to the descriptor's
// status when its allocation failed (its onError called once). A null
// `dsc` is refused with kIndStatusNoMemory. Nothing stays allocated on
// failure.
void* FlattenIndication(DmiMemDsc* dsc, uint32_t version, const DmiString* language,
                        const DmiTimestamp* time, const DmiMultiRowData* rows, uint32_t* status);

#endif  // COMMON_INDICATION_EVENT_H_
