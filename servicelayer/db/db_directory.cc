#include "servicelayer/db/db_directory.h"

#include <array>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/object_store.h"

namespace {

// Places 1 to 4 are the pages a new file is made with; clearing the caches
// keeps them.
constexpr uint32_t kDirKeptPlaces = 4;

struct DirectoryState {
  std::array<uint32_t, kDbDirKnownPlaces + 1> pages{};  // by place, 0 unknown
  uint32_t memoId = 0;
  uint32_t memoPage = 0;
  uint32_t memoGeneration = 0;
  bool ownComponent = false;
};

DirectoryState& dir() {
  static DirectoryState state;
  return state;
}

void dirNote(uint32_t place, uint32_t page) {
  if (place >= 1 && place <= kDbDirKnownPlaces) dir().pages[place] = page;
}

// The next-page link of directory page `page`; none when the page cannot be
// read or the link points outside the file.
bool dirNext(OsFile h, uint32_t page, DbRef* next) {
  const uint8_t* p = PfGetRecord(h, DbRef{page, 0}, kPfPageSize, kPfRead);
  if (p == nullptr) return false;
  *next = DbRefGet(p + kDbDirNext);
  return !DbRefIsSet(*next) || (next->offset == 0 && DbRefInFile(h, *next, kPfPageSize));
}

// The file page of the directory page at `place`, walking from the nearest
// known page before it; 0 when the chain is shorter or damaged.
uint32_t dirPageAt(OsFile h, uint32_t place) {
  uint32_t from = place < kDbDirKnownPlaces ? place : kDbDirKnownPlaces;
  while (from > 1 && dir().pages[from] == 0) --from;
  uint32_t page = dir().pages[from];
  if (page == 0) {
    from = 1;
    page = DbHdrGetFirstDirPage(h);
    if (page == 0) return 0;
    dirNote(1, page);
  }
  for (uint32_t at = from; at < place; ++at) {
    DbRef next;
    if (!dirNext(h, page, &next) || !DbRefIsSet(next)) return 0;
    page = next.page;
    dirNote(at + 1, page);
  }
  return page;
}

}  // namespace

uint32_t DbDirInit(uint16_t slots) {
  OsFile h = DbHandle();
  uint32_t count = (static_cast<uint32_t>(slots) + kDbDirSlots - 1) / kDbDirSlots;
  DbRef first;
  DbRef prev;
  for (uint32_t i = 0; i < count; ++i) {
    DbRef page = PfAlloc(h, kPfPageSize);
    if (!DbRefIsSet(page)) return kPfIoError;
    if (DbRefIsSet(prev)) {
      uint8_t* p = PfGetRecord(h, prev, kPfPageSize, kPfDirty);
      if (p == nullptr) return kPfIoError;
      DbRefPut(p + kDbDirNext, page);
    } else {
      first = page;
    }
    dirNote(i + 1, page.page);
    prev = page;
  }
  uint32_t rc = DbHdrSetFirstDirPage(h, static_cast<uint16_t>(first.page));
  if (rc == kPfOk) rc = DbHdrSetDirPageCount(h, static_cast<uint16_t>(count));
  if (rc == kPfOk) rc = DbHdrSetReserved(h, 0);
  if (rc == kPfOk) rc = DbHdrSetHighestId(h, 0);
  return rc;
}

uint32_t DbDirAllocId() {
  OsFile h = DbHandle();
  if (h == kOsInvalidFile) return 0;
  uint32_t id = DbHdrGetHighestId(h) + 1;
  if (id == 0 || DbHdrSetHighestId(h, id) != kPfOk) return 0;
  uint32_t place = DbDirPlace(id);
  if (id % kDbDirSlots != 1 || place <= DbHdrGetDirPageCount(h)) return id;

  uint32_t last = dirPageAt(h, place - 1);
  if (last == 0) return 0;
  DbRef next;
  if (!dirNext(h, last, &next)) return 0;
  if (DbRefIsSet(next)) {
    // The page already exists (ids are never given out twice, so only a
    // rebuilt header can lead here); use it as it is.
    dirNote(place, next.page);
    return id;
  }
  DbRef page = PfAlloc(h, kPfPageSize);
  if (!DbRefIsSet(page)) return 0;
  uint8_t* p = PfGetRecord(h, DbRef{last, 0}, kPfPageSize, kPfDirty);
  if (p == nullptr) return 0;
  DbRefPut(p + kDbDirNext, page);
  dirNote(place, page.page);
  if (PfFlush(h, 0) != kPfOk) return 0;
  return id;
}

DbRef DbDirSlot(uint32_t id) {
  OsFile h = DbHandle();
  if (id == 0 || h == kOsInvalidFile || id > DbHdrGetHighestId(h)) return kDbRefNone;
  DirectoryState& s = dir();
  uint32_t page;
  if (s.memoId == id && s.memoGeneration == DbFileGeneration() && s.memoPage != 0) {
    page = s.memoPage;
  } else {
    page = dirPageAt(h, DbDirPlace(id));
    if (page == 0) return kDbRefNone;
    s.memoId = id;
    s.memoPage = page;
    s.memoGeneration = DbFileGeneration();
  }
  return DbRef{page, static_cast<uint16_t>((id % kDbDirSlots) * kDbRefSize)};
}

DbRef DbGetComponentRef(uint32_t id) {
  DbRef slot = DbDirSlot(id);
  if (!DbRefIsSet(slot)) return kDbRefNone;
  const uint8_t* p = PfGetRecord(DbHandle(), slot, kDbRefSize, kPfRead);
  if (p == nullptr) return kDbRefNone;
  DbRef ref = DbRefGet(p);
  if (!DbRefIsSet(ref)) return kDbRefNone;
  // The slot must lead to a component record of this id; the damage is
  // named at the slot's page.
  const char* wrong = nullptr;
  if (!DbRefInFile(DbHandle(), ref, kDbCompSize)) {
    wrong = "a directory entry leading out of the file";
  } else {
    const uint8_t* rec = DbGetRecord(ref, kDbCompSize, kPfRead);
    if (rec == nullptr) return kDbRefNone;
    if (bytes::Get16(rec + kDbRecKind) != kDbKindComponent)
      wrong = "a directory entry leading to a record of another kind";
    else if (bytes::Get32(rec + kDbRecId) != id)
      wrong = "a directory entry leading to another component";
  }
  if (wrong == nullptr) return ref;
  DbNoteDamage(slot.page, wrong);
  return kDbRefNone;
}

int DbDirSetSlot(uint32_t id, DbRef ref) {
  DbRef slot = DbDirSlot(id);
  if (!DbRefIsSet(slot)) return 0;
  uint8_t* p = PfGetRecord(DbHandle(), slot, kDbRefSize, kPfDirty);
  if (p == nullptr) return 0;
  DbRefPut(p, ref);
  return 1;
}

void DbDirCacheClear() {
  DirectoryState& s = dir();
  for (uint32_t place = kDirKeptPlaces + 1; place <= kDbDirKnownPlaces; ++place) s.pages[place] = 0;
  s.memoId = 0;
  s.memoPage = 0;
}

void DbDirReset(uint32_t firstPage) {
  DirectoryState& s = dir();
  s.pages.fill(0);
  s.memoId = 0;
  s.memoPage = 0;
  dirNote(1, firstPage);
}

void DbSetOwnComponentMode(bool on) { dir().ownComponent = on; }
bool DbOwnComponentMode() { return dir().ownComponent; }
