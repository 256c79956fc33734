/*
 * Loads one BIF file into the open database in two passes over its records, both driven by
 * BifLoadFile under the global lock. The first pass, BifLoadCountEnumUses, adds up the bytes that
 * the file's lists reference and refuses the file once that sum passes its size. It then builds
 * the sorted enumeration-use list in the shared load state. The second pass creates the component,
 * then each path and each group in turn; a group brings its keys, attributes, enumerations,
 * default values and table cells. A database refusal throws BifLoadDbError out to BifLoadFile,
 * while a read failure only marks the file, so every loop also tests bifLoadReading and stops.
 */
#include "servicelayer/mif/bif_loader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_lang_switch.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/group_def_check.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/bif_codec.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// Every scratch block of the load comes from this arena and goes back to it.
constexpr int kBifArena = 0;
constexpr uint16_t kMifErrGroupConflict = 3652;
// Values of a path's has-text field: 1 when the path entry names a file text, 2 when it has none.
constexpr uint16_t kDbPathWithText = 1;
constexpr uint16_t kDbPathDirect = 2;
// Room for the name's characters after its count header; the longest name built, "Enum(" with
// three 10-digit numbers, two ", " and ")", takes 40.
constexpr uint32_t kBifEnumName = 64;

// A failed database step; caught by BifLoadFile only. A failed read of the
// file throws nothing: the codec marks the file failed, the steps below stop
// where they test it, and BifLoadFile returns 2.
struct BifLoadDbError {};

// One distinct enumeration-entries offset of the file.
struct BifEnumUse {
  uint32_t offset;
  uint32_t ordinal;  // 1 for the first offset met, 2 for the next, ...
  // How many attributes of the file point to this offset; above 1 the entries become one shared
  // enumeration.
  uint32_t uses;
};

// An attribute of the group whose cells are loaded.
struct BifCellAttr {
  // Copied from the group's attribute record so that each cell's value is read with its
  // attribute's type and maximum size.
  uint32_t id;
  uint32_t type;
  uint32_t maxSize;
};

// State shared by every step of one load; BifLoadFile sets the file and empties the list and the
// group definitions before and after the load.
struct BifLoadState {
  BifFile* file = nullptr;
  BifEnumUse* uses = nullptr;  // sorted by offset
  uint32_t useCount = 0;
  DbGroupDefChecker groupDefs;  // of the groups loaded so far
};

// One instance for the process, reached through this function by every step.
BifLoadState& load() {
  static BifLoadState s;
  return s;
}

// False once a read of the file failed: the walk stops.
bool bifLoadReading() { return !BifFailed(load().file); }

// Unwinds to BifLoadFile, which makes it result 1; arena blocks held by BifArenaBlock are freed by
// their destructors on the way.
void bifLoadFail() { throw BifLoadDbError(); }

// Turns an unset reference from a database creation into a failed load; a set one passes through.
DbRef bifLoadNeed(DbRef ref) {
  if (!DbRefIsSet(ref)) bifLoadFail();
  return ref;
}

// A database step that returns 0 fails the load.
void bifLoadSet(int ok) {
  if (ok == 0) bifLoadFail();
}

// An arena block of count x size bytes; the sizes come from counts the
// codec checked against the file, so they stay below the file's size.
template <typename T>
T* bifLoadArray(uint64_t count) {
  // A zero count allocates nothing and yields nullptr.
  if (count == 0) return nullptr;
  uint64_t bytes = count * sizeof(T);
  // The arena takes a 32-bit size, so a larger block fails the load instead of being truncated.
  if (bytes > 0xFFFFFFFFu) bifLoadFail();
  auto* p = static_cast<T*>(MemArenaAlloc(static_cast<uint32_t>(bytes), kBifArena));
  if (p == nullptr) bifLoadFail();
  return p;
}

// An arena block that is freed however the scope is left.
class BifArenaBlock {
 public:
  // Only takes the block for freeing; it allocates nothing itself.
  explicit BifArenaBlock(void* p) : p_(p) {}
  BifArenaBlock(const BifArenaBlock&) = delete;
  BifArenaBlock& operator=(const BifArenaBlock&) = delete;
  ~BifArenaBlock() { MemArenaFree(p_, kBifArena); }

 private:
  void* p_;
};

// The counted string at `offset` as the database takes it: null for none;
// above 508 bytes the load fails.
const uint8_t* bifLoadString(uint32_t offset) {
  // Offset 0 stands for an absent string.
  if (offset == 0) return nullptr;
  // The length is checked against the database's string limit before the bytes are read.
  if (BifReadStringLength(load().file, offset) > kDbStringMaxSize) bifLoadFail();
  return BifReadString(load().file, offset, nullptr);
}

// An absent string gives kDbRefNone rather than a failure; a present one must be stored.
DbRef bifLoadStoreString(uint32_t offset) {
  const uint8_t* s = bifLoadString(offset);
  return s == nullptr ? kDbRefNone : bifLoadNeed(DbStoreString(s));
}

// ---- The enumeration-use list and the file's cost --------------------------------

const BifEnumUse* bifLoadFindUse(uint32_t offset) {
  // Binary search over the list sorted by offset; nullptr when the offset is not in it, as for an
  // attribute without entries.
  BifLoadState& s = load();
  const BifEnumUse* begin = s.uses;
  const BifEnumUse* end = begin + s.useCount;
  const BifEnumUse* it = std::lower_bound(
      begin, end, offset, [](const BifEnumUse& u, uint32_t o) { return u.offset < o; });
  return it != end && it->offset == offset ? it : nullptr;
}

// The bytes of the records a list of count records references.
void bifLoadCharge(uint64_t* cost, uint64_t count, uint32_t recordSize) {
  *cost += count * recordSize;
  // Going over the file's size marks the file failed like a bad read, so the walk stops and the
  // result is 2, not 1.
  if (*cost > BifFileSize(load().file)) BifFail(load().file);
}

// Builds the enumeration-use list and checks that the records the file's
// lists reference fit in the file. Running out of memory fails the load.
void BifLoadCountEnumUses() {
  BifLoadState& s = load();
  BifFile* f = s.file;
  BifHeader h = BifReadHeader(f);
  uint64_t cost = 0;
  // The path and group lists are charged first, then each path's entries and each group's keys,
  // attributes and cells; 10 paths charge 10 times kBifPathSize bytes before any path is read.
  bifLoadCharge(&cost, h.pathCount, kBifPathSize);
  bifLoadCharge(&cost, h.groupCount, kBifGroupSize);
  for (uint32_t i = 0; i < h.pathCount && bifLoadReading(); ++i) {
    bifLoadCharge(&cost, BifReadPath(f, h.paths + i * kBifPathSize).entryCount, kBifPathEntrySize);
  }
  uint64_t attrs = 0;
  for (uint32_t g = 0; g < h.groupCount && bifLoadReading(); ++g) {
    BifGroupRecord r = BifReadGroup(f, h.groups + g * kBifGroupSize);
    bifLoadCharge(&cost, r.keyCount, kBifKeySize);
    bifLoadCharge(&cost, r.attrCount, kBifAttrSize);
    // A table marked empty has no cell records to charge.
    bifLoadCharge(&cost, r.cellCount == kBifEmptyTable ? 0 : r.cellCount, kBifValueSize);
    // The total of attributes bounds how many of them can have entries, which sizes the Met array.
    attrs += r.attrCount;
  }
  if (!bifLoadReading()) return;

  // Every attribute with entries, in the order met.
  struct Met {
    uint32_t offset;
    uint32_t index;
    uint32_t count;
  };
  auto* met = bifLoadArray<Met>(attrs);
  BifArenaBlock metBlock(met);
  uint32_t n = 0;
  for (uint32_t g = 0; g < h.groupCount && bifLoadReading(); ++g) {
    BifGroupRecord r = BifReadGroup(f, h.groups + g * kBifGroupSize);
    for (uint32_t a = 0; a < r.attrCount && bifLoadReading(); ++a) {
      BifAttributeRecord ar = BifReadAttribute(f, r.attrs + a * kBifAttrSize);
      if (ar.enumEntries != 0) {
        // index counts meetings among attributes with entries only, in file order.
        met[n] = Met{ar.enumEntries, n, ar.enumCount};
        ++n;
      }
    }
  }
  if (n == 0 || !bifLoadReading()) return;
  // Sorting by offset brings equal offsets together; ties keep meeting order, so each run's first
  // element is its first meeting.
  std::sort(met, met + n, [](const Met& x, const Met& y) {
    return x.offset != y.offset ? x.offset < y.offset : x.index < y.index;
  });
  uint32_t distinct = 0;
  // Counts changes of offset in the sorted array: offsets 100, 300, 300 give 2.
  for (uint32_t i = 0; i < n; ++i) distinct += i == 0 || met[i].offset != met[i - 1].offset;
  // This block outlives the function and is freed by BifLoadReset.
  s.uses = bifLoadArray<BifEnumUse>(distinct);
  auto* order = bifLoadArray<uint32_t>(distinct);
  BifArenaBlock orderBlock(order);
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; ++d) {
    uint32_t j = i;
    uint32_t most = 0;
    // j ends past the last Met of this offset; the largest entry count among its attributes is the
    // one charged.
    for (; j < n && met[j].offset == met[i].offset; ++j) most = std::max(most, met[j].count);
    // Shared entries are created once: they cost their bytes once.
    bifLoadCharge(&cost, most, kBifEnumEntrySize);
    // The ordinal is filled below; until then it holds the first meeting.
    s.uses[d] = BifEnumUse{met[i].offset, met[i].index, j - i};
    order[d] = d;
    i = j;
  }
  s.useCount = distinct;
  // Ranks the distinct offsets by first meeting. With meetings 300, 100, 300 the list is {100,
  // first 1} and {300, first 0}, order becomes 1, 0, so offset 300 gets ordinal 1 and offset 100
  // ordinal 2.
  std::sort(order, order + distinct,
            [&](uint32_t x, uint32_t y) { return s.uses[x].ordinal < s.uses[y].ordinal; });
  for (uint32_t k = 0; k < distinct; ++k) s.uses[order[k]].ordinal = k + 1;
}

// ---- Values -------------------------------------------------------------------------

DbRef BifLoadValue(uint32_t offset, uint32_t type, uint32_t maxSize) {
  BifFile* f = load().file;
  BifValueRecord v = BifReadValue(f, offset);
  // A value record whose data offset is 0 is treated as a failed read.
  if (v.data == 0) BifFail(f);
  if (!bifLoadReading()) return kDbRefNone;
  uint8_t data[kDbValueMaxData];
  // Path values and the two string types are stored as counted strings; every other type by its
  // fixed size.
  if (v.kind == kBifValuePath || type == kDbTypeOctetString || type == kDbTypeDisplayString) {
    const uint8_t* s = bifLoadString(v.data);
    if (s == nullptr) return kDbRefNone;
    // The string's size including its count header.
    uint32_t counted = bytes::Get32(s) + kBifCountedHeader;
    // A data record holds at most 512 bytes; the declared maximum stays.
    uint32_t reserved = std::min(std::max(maxSize, counted), kDbValueMaxData);
    if (v.kind == kBifValuePath) {
      return DbCreateValue(kDbTypeInstrumented, reserved, maxSize, counted, counted, s);
    }
    // Unlike a path value, the declared maximum grows to the string: maxSize 8 with a counted size
    // of 20 gives reserved 20 and maximum 20, while maxSize 600 gives reserved 512 and maximum
    // 600.
    return DbCreateValue(type, reserved, std::max(maxSize, counted), counted, counted, s);
  }
  if (type == kDbTypeCounter64 || type == kDbTypeInteger64) {
    // The two 64-bit types are read as one 64-bit number and kept in kBifInt64Size bytes.
    bytes::Put64(data, BifReadInt64(f, v.data));
    if (!bifLoadReading()) return kDbRefNone;
    return DbCreateValue(type, kBifInt64Size, kBifInt64Size, kBifInt64Size, kBifInt64Size, data);
  }
  if (type == kDbTypeDate) {
    std::memcpy(data, BifReadDate(f, v.data), kBifDateSize);
    if (!bifLoadReading()) return kDbRefNone;
    return DbCreateValue(type, kBifDateSize, kBifDateSize, kBifDateSize, kBifDateSize, data);
  }
  // Every remaining type is read as a 32-bit number.
  bytes::Put32(data, BifReadU32(f, v.data));
  if (!bifLoadReading()) return kDbRefNone;
  return DbCreateValue(type, kBifInt32Size, kBifInt32Size, kBifInt32Size, kBifInt32Size, data);
}

// ---- Component, paths, groups, attributes ----------------------------------------

// The counted name of an enumeration, built from texts and decimal numbers
// (at most "Enum(" and three 10-digit numbers with their separators).
class BifEnumName {
 public:
  BifEnumName() = default;
  BifEnumName(const BifEnumName&) = delete;
  BifEnumName& operator=(const BifEnumName&) = delete;
  // Appends the text without a terminator; the count header records the length instead.
  BifEnumName& operator<<(const char* text) {
    size_t n = std::strlen(text);
    std::memcpy(at_, text, n);
    at_ += n;
    return *this;
  }
  BifEnumName& operator<<(uint32_t number) {
    // Appends decimal digits, bounded by the end of the buffer.
    at_ = std::to_chars(at_, end(), number).ptr;
    return *this;
  }
  const uint8_t* Counted() {
    // Writes the number of characters appended so far into the header; the returned bytes live as
    // long as the object.
    bytes::Put32(counted_, static_cast<uint32_t>(at_ - text()));
    return counted_;
  }

 private:
  char* text() { return reinterpret_cast<char*>(counted_ + kBifCountedHeader); }
  char* end() { return text() + kBifEnumName; }
  uint8_t counted_[kBifCountedHeader + kBifEnumName] = {};
  // Starts at the first character after the header.
  char* at_ = text();
};

DbRef BifLoadEnum(const BifAttributeRecord& a, uint32_t componentId, uint32_t groupId) {
  // An attribute without entries has no enumeration.
  if (a.enumCount == 0) return kDbRefNone;
  const BifEnumUse* use = bifLoadFindUse(a.enumEntries);
  BifEnumName name;
  uint32_t scope = 0;
  // Shared entries get a component-scoped name by ordinal, "Enum2(7)" for ordinal 2 of component
  // 7; any other gets "Enum(7, 3, 5)" for group 3, attribute 5, with scope 0.
  if (use != nullptr && use->uses > 1) {
    scope = componentId;
    name << "Enum" << use->ordinal << "(" << componentId << ")";
  } else {
    name << "Enum(" << componentId << ", " << groupId << ", " << a.id << ")";
  }
  const uint8_t* counted = name.Counted();
  // An enumeration of that scope and name is reused as it stands, so shared entries are added only
  // by the first attribute that meets them.
  DbRef found = DbFindEnum(scope, counted);
  if (DbRefIsSet(found)) return found;
  DbRef e = bifLoadNeed(DbCreateEnum(scope, counted));
  // Entry values are stored as integers.
  bifLoadSet(DbSetField32(e, kDbEnumType, kDbTypeInteger));
  for (uint32_t i = 0; i < a.enumCount && bifLoadReading(); ++i) {
    BifEnumEntry entry = BifReadEnumEntry(load().file, a.enumEntries + i * kBifEnumEntrySize);
    uint8_t value[kBifInt32Size];
    bytes::Put32(value, entry.value);
    const uint8_t* symbol = bifLoadString(entry.symbol);
    // A failed symbol read stops before an entry is added with it.
    if (!bifLoadReading()) break;
    bifLoadNeed(DbAddEnumEntry(e, symbol, value));
  }
  return e;
}

void BifLoadAttributes(uint32_t offset, uint32_t componentId, uint32_t groupId) {
  // The attribute record is created first, then its strings, enumeration and value; its fields are
  // set last, once all of them exist.
  BifAttributeRecord a = BifReadAttribute(load().file, offset);
  const uint8_t* name = bifLoadString(a.name);
  if (!bifLoadReading()) return;
  DbRef attr = bifLoadNeed(DbCreateAttribute(componentId, groupId, a.id, name));
  DbRef description = bifLoadStoreString(a.description);
  DbRef pragma = bifLoadStoreString(a.pragma);
  DbRef enumeration = BifLoadEnum(a, componentId, groupId);
  if (!bifLoadReading()) return;
  // A stored default is read as a value record at kBifAttrValueView within the attribute record;
  // without one, an empty value still carries the attribute's maximum size.
  DbRef value = a.value != 0 ? BifLoadValue(offset + kBifAttrValueView, a.type, a.maxSize)
                             : DbCreateValue(a.type, 0, a.maxSize, 0, 0, nullptr);
  bifLoadNeed(value);
  // The storage flag is folded into the access field as one bit.
  uint32_t access = a.access | (a.storage != 0 ? kDbAccessStorageBit : 0);
  bifLoadSet(DbSetField32(attr, kDbAttrAccess, access));
  bifLoadSet(DbSetField32(attr, kDbAttrType, a.type));
  bifLoadSet(DbSetFieldRef(attr, kDbAttrEnum, enumeration));
  bifLoadSet(DbSetFieldRef(attr, kDbAttrValue, value));
  bifLoadSet(DbSetFieldRef(attr, kDbAttrDescription, description));
  bifLoadSet(DbSetFieldRef(attr, kDbAttrPragma, pragma));
}

void BifLoadTableRows(const BifGroupRecord& g, uint32_t componentId) {
  // No cells means no table record at all; the empty-table mark creates the table but adds no
  // cells.
  if (g.cellCount == 0) return;
  BifFile* f = load().file;
  const uint8_t* name = bifLoadString(g.name);
  if (!bifLoadReading()) return;
  DbRef table = bifLoadNeed(DbCreateTable(componentId, g.id, name));
  if (g.cellCount == kBifEmptyTable) return;
  auto* attrs = bifLoadArray<BifCellAttr>(g.attrCount);
  BifArenaBlock attrsBlock(attrs);
  for (uint32_t i = 0; i < g.attrCount && bifLoadReading(); ++i) {
    BifAttributeRecord a = BifReadAttribute(f, g.attrs + i * kBifAttrSize);
    attrs[i] = BifCellAttr{a.id, a.type, a.maxSize};
  }
  if (!bifLoadReading()) return;
  BifCellAttr* end = attrs + g.attrCount;
  // Sorted by id for the binary search of each cell's attribute.
  std::sort(attrs, end, [](const BifCellAttr& x, const BifCellAttr& y) { return x.id < y.id; });
  uint32_t row = 1;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < g.cellCount && bifLoadReading(); ++i) {
    uint32_t at = g.cells + i * kBifValueSize;
    BifValueRecord cell = BifReadValue(f, at);
    if (!bifLoadReading()) break;
    const BifCellAttr* a = std::lower_bound(
        attrs, end, cell.attrId, [](const BifCellAttr& x, uint32_t id) { return x.id < id; });
    // A cell naming an attribute outside the group fails the load.
    if (a == end || a->id != cell.attrId) bifLoadFail();
    DbRef value = bifLoadNeed(BifLoadValue(at, a->type, a->maxSize));
    // Cells come in row order with ascending attribute ids within a row, so an id not above the
    // previous one starts a new row: ids 1, 2, 3, 1, 2, 3 give rows 1, 1, 1, 2, 2, 2.
    if (i > 0 && cell.attrId <= previous) ++row;
    previous = cell.attrId;
    bifLoadNeed(DbAddTableCell(table, cell.attrId, row, value));
  }
  DbTableFreeTemp();
}

// Creates the group in every language variant other than `selected`, each
// while its language is current; the command language comes back after.
void bifLoadGroupInVariants(uint32_t componentId, uint32_t groupId, const uint8_t* name,
                            DbRef selected) {
  DbLanguageScope language;
  uint8_t groupName[kBifCountedHeader + kDbStringMaxSize];
  // The name fits the buffer: bifLoadString refused anything above kDbStringMaxSize bytes.
  std::memcpy(groupName, name, kBifCountedHeader + bytes::Get32(name));
  // The walk stops after the database's chain limit even if the next-variant links never end.
  uint32_t limit = DbChainLimit(DbHandle());
  DbRef v = DbGetComponentRef(componentId);
  for (uint32_t steps = 0; DbRefIsSet(v) && steps < limit; ++steps) {
    DbRef languageRef;
    DbRef next;
    bifLoadSet(DbGetFieldRef(v, kDbCompLanguage, &languageRef));
    bifLoadSet(DbGetFieldRef(v, kDbCompNextVariant, &next));
    // The variant's language is made current before its group is created.
    language.SetCurrentCounted(DbGetString(languageRef));
    // The selected variant already has the group from BifLoadGroups.
    if (v != selected) bifLoadNeed(DbCreateGroup(componentId, groupId, groupName));
    v = next;
  }
}

void BifLoadGroups(uint32_t offset, uint32_t componentId) {
  BifFile* f = load().file;
  BifGroupRecord g = BifReadGroup(f, offset);
  const uint8_t* name = bifLoadString(g.name);
  if (!bifLoadReading()) return;
  // The group is created first in the selected variant, then in the others.
  DbRef selected = DbSelectComponentRef(componentId);
  DbRef group = bifLoadNeed(DbCreateGroup(componentId, g.id, name));
  const uint8_t* again = bifLoadString(g.name);
  if (!bifLoadReading()) return;
  bifLoadGroupInVariants(componentId, g.id, again, selected);

  DbRef klass = bifLoadStoreString(g.klass);
  DbRef description = bifLoadStoreString(g.description);
  DbRef pragma = bifLoadStoreString(g.pragma);
  if (g.keyCount != 0) {
    // More keys than the database allows fail the load.
    if (g.keyCount > kDbMaxKeys) bifLoadFail();
    auto* keys = bifLoadArray<uint32_t>(uint64_t{g.keyCount} + 1);
    BifArenaBlock keysBlock(keys);
    // The key list starts with its count: keys 4 and 9 are passed as 2, 4, 9.
    keys[0] = g.keyCount;
    for (uint32_t k = 0; k < g.keyCount && bifLoadReading(); ++k) {
      keys[k + 1] = BifReadKey(f, g.keys + k * kBifKeySize);
    }
    if (!bifLoadReading()) return;
    bifLoadNeed(DbSetGroupKeys(componentId, g.id, keys));
  }
  for (uint32_t a = 0; a < g.attrCount && bifLoadReading(); ++a) {
    BifLoadAttributes(g.attrs + a * kBifAttrSize, componentId, g.id);
  }
  // Runs between the attributes and the table cells, as BifLoadFile also runs it before the
  // component.
  DbAttrIndexFree();
  BifLoadTableRows(g, componentId);
  if (!bifLoadReading()) return;
  bifLoadSet(DbSetFieldRef(group, kDbGroupClass, klass));
  bifLoadSet(DbSetFieldRef(group, kDbGroupDescription, description));
  bifLoadSet(DbSetFieldRef(group, kDbGroupPragma, pragma));
  // A class that an earlier group of the component has with another definition fails the load with
  // error 3652.
  if (load().groupDefs.Conflicts(componentId, group)) {
    MifErrReport(kMifNoPos, kMifNoPos, kMifErrGroupConflict);
    bifLoadFail();
  }
}

void BifLoadPaths(uint32_t offset, uint32_t componentId) {
  BifFile* f = load().file;
  BifPathRecord p = BifReadPath(f, offset);
  // Each environment entry becomes its own path record under the same path name.
  for (uint32_t i = 0; i < p.entryCount && bifLoadReading(); ++i) {
    BifPathEntry e = BifReadPathEntry(f, p.entries + i * kBifPathEntrySize);
    // The name is read again for every entry.
    const uint8_t* name = bifLoadString(p.name);
    if (!bifLoadReading()) return;
    DbRef path = bifLoadNeed(DbCreatePath(componentId, name));
    DbRef text = bifLoadStoreString(e.file);
    if (!bifLoadReading()) return;
    // The environment is kept in a 16-bit field.
    bifLoadSet(DbSetField16(path, kDbPathOs, static_cast<uint16_t>(e.env)));
    bifLoadSet(
        DbSetField16(path, kDbPathHasText, DbRefIsSet(text) ? kDbPathWithText : kDbPathDirect));
    bifLoadSet(DbSetFieldRef(path, kDbPathText, text));
  }
}

void BifLoadComponent() {
  BifFile* f = load().file;
  BifHeader h = BifReadHeader(f);
  const uint8_t* name = bifLoadString(h.name);
  if (!bifLoadReading()) return;
  // The new component's record id is the id that every path, group and attribute is created under.
  DbRef component = bifLoadNeed(DbCreateComponent(name));
  uint32_t componentId = 0;
  bifLoadSet(DbGetField32(component, kDbRecId, &componentId));
  bifLoadSet(DbSetFieldRef(component, kDbCompDescription, bifLoadStoreString(h.description)));
  bifLoadSet(DbSetFieldRef(component, kDbCompPragma, bifLoadStoreString(h.pragma)));
  bifLoadSet(DbSetFieldRef(component, kDbCompLanguage, bifLoadStoreString(h.language)));
  // Paths go before groups, each in file order.
  for (uint32_t i = 0; i < h.pathCount && bifLoadReading(); ++i) {
    BifLoadPaths(h.paths + i * kBifPathSize, componentId);
  }
  for (uint32_t i = 0; i < h.groupCount && bifLoadReading(); ++i) {
    BifLoadGroups(h.groups + i * kBifGroupSize, componentId);
  }
}

}  // namespace

// Frees the enumeration-use list; called before and after each load.
void BifLoadReset() {
  BifLoadState& s = load();
  MemArenaFree(s.uses, kBifArena);
  s.uses = nullptr;
  s.useCount = 0;
}

int BifLoadFile(const char* path) {
  // The load keeps its state in one static instance, so it runs only under the global lock.
  OsAssertGlobalLockHeld();
  BifLoadState& s = load();
  BifLoadReset();
  s.file = BifOpen(path);
  // Nothing needs cleaning up when the file cannot be opened.
  if (s.file == nullptr) return kBifLoadFailed;
  int result = kBifLoadOk;
  // Groups of an earlier load must not count as conflicts.
  s.groupDefs.Clear();
  // The load fills thousands of new pages in order: their write-backs go
  // to the file in runs.
  PfWriteRunScope run;
  try {
    BifLoadCountEnumUses();
    // Frees the attribute index before the component is created.
    DbAttrIndexFree();
    if (bifLoadReading()) BifLoadComponent();
  } catch (const BifLoadDbError&) {
    result = kBifLoadFailed;
  }
  // Ending the write run can fail on its own; that turns a successful load into 1 but keeps an
  // earlier failure as it is.
  if (run.End() != kPfOk && result == kBifLoadOk) result = kBifLoadFailed;
  // A read that failed first ends the load as unreadable, whatever the
  // steps after it made of the zeros it returned.
  if (!bifLoadReading()) result = kBifLoadUnreadable;
  // The cleanup runs on every result, thrown failures included.
  s.groupDefs.Clear();
  DbAttrIndexFree();
  DbTableFreeTemp();
  BifLoadReset();
  (void)BifClose(s.file);
  s.file = nullptr;
  return result;
}
