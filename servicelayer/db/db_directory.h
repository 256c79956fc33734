// The component directory of the open database: a chain of 512-byte pages
// of 84 DbRef slots that maps a component id to its first component record
// (language variant). Id n lives on the ((n + 83) div 84)-th page of the
// chain at byte (n mod 84) x 6; slot 0 of the k-th page holds id 84 x k.
// Ids are never reused. Layout: docs/formats.md.
//
// Known directory pages (places 1 to 255 of the chain) and the last slot
// lookup are remembered, so a page found once is not walked to again.
// Walks read the pages through the page cache (so they see links not yet
// written) and are bounded, so a damaged chain yields none, never a hang.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_DB_DIRECTORY_H_
#define SERVICELAYER_DB_DB_DIRECTORY_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"

inline constexpr uint32_t kDbDirSlots = 84;
inline constexpr uint32_t kDbDirNext = 504;  // DbRef of the next directory page
inline constexpr uint32_t kDbDirKnownPlaces = 255;

// The directory page holding id.
[[nodiscard]] inline uint32_t DbDirPlace(uint32_t id) { return (id + kDbDirSlots - 1) / kDbDirSlots; }

// Builds the directory of a new database: (slots + 83) div 84 whole pages,
// linked, and sets the header's first page, page count, reserved field and
// highest id 0. 0 or 2.
uint32_t DbDirInit(uint16_t slots);
// Gives out the next id (raising the header's highest id) and adds a
// directory page when the id opens one. 0 on failure.
[[nodiscard]] uint32_t DbDirAllocId();
// The slot of id; none for id 0, an id above the highest given out, or a
// chain that cannot be walked.
[[nodiscard]] DbRef DbDirSlot(uint32_t id);
// The reference stored in id's slot; none for an empty or unknown slot.
[[nodiscard]] DbRef DbGetComponentRef(uint32_t id);
// Stores `ref` in id's slot (none empties it). 1 or 0.
[[nodiscard]] int DbDirSetSlot(uint32_t id, DbRef ref);
// Forgets the slot memo and the known pages from place 5 on.
void DbDirCacheClear();
// Forgets every known page, then notes `firstPage` at place 1.
void DbDirReset(uint32_t firstPage);

// While on, a new component record takes id 1 instead of a new id.
void DbSetOwnComponentMode(bool on);
[[nodiscard]] bool DbOwnComponentMode();

#endif  // SERVICELAYER_DB_DB_DIRECTORY_H_
