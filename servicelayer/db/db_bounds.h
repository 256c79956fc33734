// Bounds for walks over on-disk links of the open database, so that a
// damaged file (a link out of the file, or a cycle) reads as damaged
// instead of faulting or hanging the caller.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_DB_BOUNDS_H_
#define SERVICELAYER_DB_DB_BOUNDS_H_

#include <cstdint>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/db_records.h"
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
    if (n > limit) {
      DbNoteDamage(cur.page, "a chain longer than the file can hold");
      return false;
    }
    const uint8_t* rec = DbGetRecord(cur, fetch, kPfRead);
    if (rec == nullptr) return false;
    DbRef next = DbRefGet(rec + nextOffset);
    if (!visit(cur, static_cast<const uint8_t*>(rec))) return true;
    // Damage is named at the record holding the bad link.
    if (DbRefIsSet(next) && !DbRefInFile(h, next, fetch)) {
      DbNoteDamage(cur.page, "a link out of the file");
      return false;
    }
    if (DbRefIsSet(next) && next == marker) {
      DbNoteDamage(cur.page, "a chain that comes back to a record it passed");
      return false;
    }
    if (n + 1 == nextMarkAt) {
      marker = cur;
      nextMarkAt *= 2;
    }
    cur = next;
  }
  return true;
}

// DbWalkChainRecords over named records of one kind whose ids, when
// `ascending`, rise strictly along the chain (groups and attributes): a
// record of another kind or an id out of order is noted as damage and
// ends the walk with false. `sound`, when given, checks the record's other
// fields and names what is wrong (null: nothing).
template <typename Visit, typename Sound>
bool DbWalkNamedChain(DbRef first, uint32_t recSize, uint32_t nextOffset, uint16_t kind,
                      bool ascending, Sound sound, Visit visit) {
  bool intact = true;
  DbRef previous;
  uint32_t last = 0;
  bool walked = DbWalkChainRecords(first, recSize, nextOffset, [&](DbRef r, const uint8_t* rec) {
    uint32_t id = bytes::Get32(rec + kDbRecId);
    const char* wrong = nullptr;
    uint32_t page = r.page;
    if (bytes::Get16(rec + kDbRecKind) != kind) {
      wrong = "a record of another kind on a chain";
    } else if (!DbRefIsSet(DbRefGet(rec + kDbRecName))) {
      wrong = "a named record without a name";
    } else if (ascending && id == 0) {
      wrong = "a record of id 0 on a chain";
    } else if (ascending && DbRefIsSet(previous) && id <= last) {
      // Named at the record before, whose id is the larger: a damaged id
      // is far more often too large than too small.
      wrong = "an id above the one after it on its chain";
      page = previous.page;
    } else {
      wrong = sound(rec);
    }
    if (wrong != nullptr) {
      DbNoteDamage(page, wrong);
      return intact = false;
    }
    previous = r;
    last = id;
    return visit(r);
  });
  return walked && intact;
}

// DbWalkChainRecords for a visit(ref) that does not need the bytes.
template <typename Visit>
bool DbWalkChain(DbRef first, uint32_t recSize, uint32_t nextOffset, Visit visit) {
  return DbWalkChainRecords(first, recSize, nextOffset,
                            [&](DbRef r, const uint8_t*) { return visit(r); });
}

#endif  // SERVICELAYER_DB_DB_BOUNDS_H_
