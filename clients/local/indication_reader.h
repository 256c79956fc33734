// Reading the indication blocks the service layer sends (layouts in
// include/dmi/indication_block.h and docs/indications.md) into the DMI 2.0
// records an indication callback is given.
//
// A block comes from another process, and any member of the DMI users
// group can write into a client's area: it is outside input. Every
// offset, count and length is checked against the block's length word
// (itself no longer than the bytes at hand) before it is followed, with
// sums in 64 bits; one reader per layout. A block is first read whole into
// plain values, and only a block that passed every check is turned into
// records, so a failed read has allocated nothing through the descriptor.
//
// Thread-safety: no state.
#ifndef CLIENTS_LOCAL_INDICATION_READER_H_
#define CLIENTS_LOCAL_INDICATION_READER_H_

#include <cstddef>
#include <cstdint>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace lunmark {

// One indication as its callback gets it. Which fields a type fills:
//  1 (event):             compId (row 0's), language (null: none), time
//                         (null: the block carried no date), rows;
//  2 (component added):   compId, component;
//  3 (component deleted): compId;
//  4, 16 (language added, deleted): compId, language;
//  17 (group added):      compId, group;
//  18 (group deleted):    compId, groupId.
// Everything is allocated through the descriptor given to the read.
struct Indication {
  uint32_t type = 0;
  uint32_t compId = 0;
  uint32_t groupId = 0;
  DmiString* language = nullptr;
  DmiTimestamp* time = nullptr;
  DmiMultiRowData* rows = nullptr;
  DmiComponentInfo* component = nullptr;
  DmiGroupInfo* group = nullptr;
};

// Reads the block of `size` bytes at `block` into `out` (which holds
// nothing). Returns 0, or 513 for an unknown type or a failed check, or
// the descriptor's status when an allocation failed; on failure `out` is
// cleared and nothing stays allocated.
//  - event display strings get their terminator back (two zero bytes when
//    the language is UCS-2), as do every other text;
//  - a string or date value whose piece is absent reads as a null pointer;
//  - a component added reads with exactMatch 1.
[[nodiscard]] uint32_t ReadIndication(const uint8_t* block, size_t size, DmiMemDsc* dsc,
                                      Indication* out);

// Frees what a read put in `ind` through the same descriptor, and clears
// it.
void FreeIndication(Indication* ind, DmiMemDsc* dsc);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_INDICATION_READER_H_
