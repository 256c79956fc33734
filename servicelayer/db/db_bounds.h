// Bounds for walks over on-disk links of the open database, so that a
// damaged file (a link out of the file, or a cycle) reads as damaged
// instead of faulting or hanging the caller.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_DB_BOUNDS_H_
#define SERVICELAYER_DB_DB_BOUNDS_H_

#include <cstdint>

#include "servicelayer/db/database.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/paged_file.h"

// The most records a chain of the file can have: no chain is longer than
// the allocated bytes divided by the smallest record (4 bytes). 0 when the
// allocation pointer cannot be read.
[[nodiscard]] uint32_t DbChainLimit(OsFile handle);

// DbRefInFile (object_store.h) tells whether a single record lies inside
// the allocated pages.

// Calls visit(ref, rec) for each record of the chain that starts at
// `first` (records of recSize bytes, linked through the DbRef at
// +nextOffset) until visit returns false; rec is the record's bytes as
// DbGetRecord(ref, recSize, kPfRead) gives them, valid until the next
// record fetch. The next link is read before visit runs, so visit may
// change the record. False when a link cannot be read, leaves the file, or
// the chain is longer than the file can hold; true otherwise. A cycle is
// caught within about twice its length plus its lead-in (Brent's method: a
// marker moves to the current record at every power of two), so a looping
// chain costs little more than its distinct records.
template <typename Visit>
bool DbWalkChainRecords(DbRef first, uint32_t recSize, uint32_t nextOffset, Visit visit) {
  OsFile h = DbHandle();
  uint32_t limit = DbChainLimit(h);
  // One fetch covers the record and its link.
  uint32_t fetch = nextOffset + kDbRefSize > recSize ? nextOffset + kDbRefSize : recSize;
  DbRef cur = first;
  DbRef marker = kDbRefNone;
  uint64_t nextMarkAt = 1;
  for (uint32_t n = 0; DbRefIsSet(cur); ++n) {
    if (n > limit) return false;
    const uint8_t* rec = DbGetRecord(cur, fetch, kPfRead);
    if (rec == nullptr) return false;
    DbRef next = DbRefGet(rec + nextOffset);
    if (!visit(cur, static_cast<const uint8_t*>(rec))) return true;
    if (DbRefIsSet(next) && next == marker) return false;
    if (n + 1 == nextMarkAt) {
      marker = cur;
      nextMarkAt *= 2;
    }
    cur = next;
  }
  return true;
}

// DbWalkChainRecords for a visit(ref) that does not need the bytes.
template <typename Visit>
bool DbWalkChain(DbRef first, uint32_t recSize, uint32_t nextOffset, Visit visit) {
  return DbWalkChainRecords(first, recSize, nextOffset,
                            [&](DbRef r, const uint8_t*) { return visit(r); });
}

#endif  // SERVICELAYER_DB_DB_BOUNDS_H_
