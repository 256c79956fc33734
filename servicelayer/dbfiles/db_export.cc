/*
 * Writes one component variant of the database as a BIF file. DbExportComponent resets a single
 * process-wide ExportState, creates the file and lets exPutComponent walk the component: its
 * strings and paths, then its groups with their keys, attributes, enumerations and table cells.
 * exReserve hands out space from a running cursor, so a parent reserves its array of fixed-size
 * records first and its children add their strings and data after it. A record that cannot be
 * read, or a chain longer than the database's limit, throws ExportUnreadable. A failed write stops
 * the loops through exWriting, and any failure deletes the file.
 */
#include "servicelayer/dbfiles/db_export.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <map>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/mif/bif_codec.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// Passed three times to BifCreate, and also the room exPutBody reserves in front of each string
// body.
constexpr uint32_t kBifWidth = 4;

// A record of the variant that cannot be read; caught by DbExportComponent.
struct ExportUnreadable {};

using Bytes = std::vector<uint8_t>;

// A value record and its data, copied out of the page cache.
struct ValueCopy {
  uint32_t type = 0;
  uint32_t maxSize = 0;
  // The value's current length, including the string header; exPutValueData subtracts
  // kDbStringHeader from it.
  uint32_t length = 0;
  // At most kDbValueMaxData bytes, because exReadValue clamps the stored size.
  Bytes data;
};

struct ExportState {
  BifFile* file = nullptr;
  // The next free offset in the file; it restarts after the header for each component. It is
  // 64-bit so that exReserve can see sums that pass 32 bits.
  uint64_t cursor = 0;
  // Bounds every chain walk and the total cell count, so a chain that loops ends in
  // ExportUnreadable.
  uint32_t chainLimit = 0;
  // Enumerations already written: record -> {entries offset, count}.
  std::vector<std::pair<DbRef, std::pair<uint32_t, uint32_t>>> enums;
};

ExportState& ex() {
  static ExportState s;
  return s;
}

// False once a write of the file failed: the walk stops.
bool exWriting() { return !BifFailed(ex().file); }

Bytes exCopy(DbRef ref, uint32_t size) {
  const uint8_t* p = DbGetRecord(ref, size, kPfRead);
  if (p == nullptr) throw ExportUnreadable();
  return Bytes(p, p + size);
}

// The references of a chain from `first` through the field at +next.
std::vector<DbRef> exChain(DbRef first, uint32_t nextOffset) {
  std::vector<DbRef> refs;
  for (DbRef r = first; DbRefIsSet(r);) {
    // The check comes before the push: a chain of exactly chainLimit records passes, and one more
    // throws.
    if (refs.size() >= ex().chainLimit) throw ExportUnreadable();
    refs.push_back(r);
    if (!DbGetFieldRef(r, nextOffset, &r)) throw ExportUnreadable();
  }
  return refs;
}

uint32_t exReserve(uint64_t size) {
  uint64_t at = ex().cursor;
  // On overflow the file is marked failed, but the cursor still moves; exWriting then stops the
  // walk's loops.
  if (at + size > 0xFFFFFFFFu) BifFail(ex().file);
  ex().cursor = at + size;
  return static_cast<uint32_t>(at);
}

uint32_t exPutBody(const uint8_t* body, uint32_t length) {
  // A valid pointer for an empty body, since callers may pass null when there is no data.
  static const uint8_t kEmpty[1] = {0};
  // The reserved size is length + kBifWidth: a 5-byte body takes 9 bytes.
  uint32_t at = exReserve(uint64_t{length} + kBifWidth);
  BifWriteString(ex().file, at, length == 0 ? kEmpty : body, length);
  return at;
}

// The counted string at `ref` written as a BIF string; 0 for none.
uint32_t exPutString(DbRef ref) {
  if (!DbRefIsSet(ref)) return 0;
  const uint8_t* s = DbGetString(ref);
  if (s == nullptr) throw ExportUnreadable();
  // A counted string holds its length in the first four bytes and its body after kDbStringHeader.
  return exPutBody(s + kDbStringHeader, bytes::Get32(s));
}

ValueCopy exReadValue(DbRef ref) {
  ValueCopy v;
  if (!DbRefIsSet(ref)) return v;
  Bytes rec = exCopy(ref, kDbValueSize);
  v.type = bytes::Get32(rec.data() + kDbValueType);
  // The stored data size is clamped, so a bad size cannot copy past kDbValueMaxData.
  uint32_t dataSize = std::min(bytes::Get32(rec.data() + kDbValueDataSize), kDbValueMaxData);
  v.maxSize = bytes::Get32(rec.data() + kDbValueMaxSize);
  v.length = bytes::Get32(rec.data() + kDbValueLength);
  DbRef data = DbRefGet(rec.data() + kDbValueData);
  if (DbRefIsSet(data) && dataSize != 0) v.data = exCopy(data, dataSize);
  return v;
}

// The value's data as the loader reads it for an attribute of `type`:
// the counted string (of at most the current length) for the strings and
// for a path name, which also sets *kind; else the fixed-size bytes.
uint32_t exPutValueData(uint32_t type, const ValueCopy& v, uint32_t* kind) {
  *kind = v.type == kDbTypeInstrumented ? kBifValuePath : kBifValueLiteral;
  const Bytes& d = v.data;
  if (*kind == kBifValuePath || type == kDbTypeOctetString || type == kDbTypeDisplayString) {
    uint32_t length = d.size() < kDbStringHeader ? 0 : bytes::Get32(d.data());
    uint32_t room = static_cast<uint32_t>(d.size() < kDbStringHeader ? 0 : d.size() - kDbStringHeader);
    uint32_t counted = v.length < kDbStringHeader ? 0 : v.length - kDbStringHeader;
    // The length is the smallest of the stored count, the bytes copied after the header, and the
    // current length minus the header: a count of 10, 8 bytes of room and a counted 6 give 6
    // bytes.
    length = std::min({length, room, counted});
    return exPutBody(d.size() < kDbStringHeader ? nullptr : d.data() + kDbStringHeader, length);
  }
  // Zero-filled, so data shorter than the fixed size reads as zero in its missing bytes.
  uint8_t fixed[kBifDateSize] = {};
  // Any other type, including 0 for a cell whose column has no attribute, is written as four
  // bytes.
  uint32_t size = kBifInt32Size;
  if (type == kDbTypeDate) size = kBifDateSize;
  if (type == kDbTypeCounter64 || type == kDbTypeInteger64) size = kBifInt64Size;
  if (!d.empty()) std::memcpy(fixed, d.data(), std::min<size_t>(size, d.size()));
  uint32_t at = exReserve(size);
  if (size == kBifInt32Size) BifWriteU32(ex().file, at, bytes::Get32(fixed));
  else if (size == kBifInt64Size) BifWriteInt64(ex().file, at, bytes::Get64(fixed));
  else BifWriteDate(ex().file, at, fixed);
  return at;
}

// The entries of the enumeration, once per file: their offset, *count
// their number (both 0 without entries).
uint32_t exPutEnum(DbRef enumRef, uint32_t* count) {
  // A linear search over the enumerations already written; an enumeration that several attributes
  // share is written once and its offset reused.
  for (const auto& e : ex().enums) {
    if (e.first == enumRef) {
      *count = e.second.second;
      return e.second.first;
    }
  }
  Bytes rec = exCopy(enumRef, kDbEnumSize);
  uint32_t declared = bytes::Get32(rec.data() + kDbEnumCount);
  std::vector<DbRef> entries = exChain(DbRefGet(rec.data() + kDbEnumFirst), kDbEntryNext);
  // Entries past the declared count are dropped; fewer entries are kept as found.
  if (entries.size() > declared) entries.resize(declared);
  *count = static_cast<uint32_t>(entries.size());
  // Every entry slot is reserved before any name string, so the entries stay contiguous.
  uint32_t at = entries.empty() ? 0 : exReserve(uint64_t{*count} * kBifEnumEntrySize);
  for (uint32_t i = 0; i < *count && exWriting(); ++i) {
    Bytes entry = exCopy(entries[i], kDbEntrySize);
    ValueCopy v = exReadValue(DbRefGet(entry.data() + kDbEntryValue));
    uint8_t value[kBifInt32Size] = {};
    // Only the first four bytes of the entry's value are used, zero-padded when shorter.
    if (!v.data.empty()) std::memcpy(value, v.data.data(), std::min<size_t>(sizeof value, v.data.size()));
    BifEnumEntry e{bytes::Get32(value), exPutString(DbRefGet(entry.data() + kDbEntryName))};
    BifWriteEnumEntry(ex().file, at + i * kBifEnumEntrySize, e);
  }
  ex().enums.push_back({enumRef, {at, *count}});
  return at;
}

// Writes the attribute at `at`; returns {id, type}.
std::pair<uint32_t, uint32_t> exPutAttribute(DbRef ref, uint32_t at) {
  Bytes rec = exCopy(ref, kDbAttrSize);
  const uint8_t* a = rec.data();
  BifAttributeRecord r;
  r.name = exPutString(DbRefGet(a + kDbRecName));
  r.description = exPutString(DbRefGet(a + kDbAttrDescription));
  r.pragma = exPutString(DbRefGet(a + kDbAttrPragma));
  uint32_t access = bytes::Get32(a + kDbAttrAccess);
  // The storage bit is moved out of access into its own field.
  r.access = access & ~kDbAccessStorageBit;
  r.storage = (access & kDbAccessStorageBit) != 0 ? 1 : 0;
  r.type = bytes::Get32(a + kDbAttrType);
  r.id = bytes::Get32(a + kDbRecId);
  DbRef enumRef = DbRefGet(a + kDbAttrEnum);
  if (DbRefIsSet(enumRef)) r.enumEntries = exPutEnum(enumRef, &r.enumCount);
  ValueCopy v = exReadValue(DbRefGet(a + kDbAttrValue));
  r.maxSize = v.maxSize;
  r.valueKind = v.type == kDbTypeInstrumented ? kBifValuePath : kBifValueLiteral;
  // A value is written only for a supported attribute with data and a nonzero length; otherwise
  // r.value keeps its default.
  if (r.access != kDbAccessUnsupported && !v.data.empty() && v.length != 0)
    r.value = exPutValueData(r.type, v, &r.valueKind);
  BifWriteAttribute(ex().file, at, r);
  return {r.id, r.type};
}

// Every cell of the table, row by row and along each row, as value records.
uint32_t exPutCells(DbRef tableRef, const std::map<uint32_t, uint32_t>& types,
                    uint32_t* count) {
  Bytes table = exCopy(tableRef, kDbTableSize);
  std::vector<DbRef> cells;
  for (DbRef row : exChain(DbRefGet(table.data() + kDbTableFirstRow), kDbRowNext)) {
    DbRef first;
    if (!DbGetFieldRef(row, kDbRowFirstCell, &first)) throw ExportUnreadable();
    for (DbRef c : exChain(first, kDbCellNextInRow)) {
      // The limit applies to the cells of all rows together, not to each row.
      if (cells.size() >= ex().chainLimit) throw ExportUnreadable();
      cells.push_back(c);
    }
  }
  *count = static_cast<uint32_t>(cells.size());
  if (cells.empty()) return 0;
  uint32_t at = exReserve(uint64_t{*count} * kBifValueSize);
  for (uint32_t i = 0; i < *count && exWriting(); ++i) {
    Bytes cell = exCopy(cells[i], kDbCellSize);
    BifValueRecord r;
    r.attrId = bytes::Get32(cell.data() + kDbCellColumn);
    auto t = types.find(r.attrId);
    // A cell whose column has no matching attribute gets type 0, which exPutValueData writes as
    // four bytes.
    uint32_t type = t == types.end() ? 0 : t->second;
    ValueCopy v = exReadValue(DbRefGet(cell.data() + kDbCellValue));
    r.data = exPutValueData(type, v, &r.kind);
    BifWriteValue(ex().file, at + i * kBifValueSize, r);
  }
  return at;
}

void exPutGroup(DbRef ref, uint32_t at) {
  Bytes rec = exCopy(ref, kDbGroupSize);
  const uint8_t* g = rec.data();
  BifGroupRecord r;
  r.id = bytes::Get32(g + kDbRecId);
  r.name = exPutString(DbRefGet(g + kDbRecName));
  r.klass = exPutString(DbRefGet(g + kDbGroupClass));
  r.description = exPutString(DbRefGet(g + kDbGroupDescription));
  r.pragma = exPutString(DbRefGet(g + kDbGroupPragma));
  DbRef keys = DbRefGet(g + kDbGroupKeys);
  if (DbRefIsSet(keys)) {
    uint32_t n = 0;
    // The key count is read and bounded by kDbMaxKeys before the 4 + 4·n bytes of the list are
    // copied.
    if (!DbGetField32(keys, 0, &n) || n > kDbMaxKeys) throw ExportUnreadable();
    Bytes list = exCopy(keys, 4 + 4 * n);
    r.keyCount = n;
    r.keys = n == 0 ? 0 : exReserve(uint64_t{n} * kBifKeySize);
    for (uint32_t k = 0; k < n && exWriting(); ++k)
      BifWriteKey(ex().file, r.keys + k * kBifKeySize, bytes::Get32(list.data() + 4 + 4 * k));
  }
  std::vector<DbRef> attrs = exChain(DbRefGet(g + kDbGroupFirstAttr), kDbAttrNext);
  r.attrCount = static_cast<uint32_t>(attrs.size());
  // The attribute array is reserved before any attribute writes its strings, so its slots are
  // contiguous.
  r.attrs = attrs.empty() ? 0 : exReserve(uint64_t{r.attrCount} * kBifAttrSize);
  std::map<uint32_t, uint32_t> types;  // attribute id -> data type
  for (uint32_t i = 0; i < r.attrCount && exWriting(); ++i)
    types.insert(exPutAttribute(attrs[i], r.attrs + i * kBifAttrSize));
  DbRef table = DbRefGet(g + kDbGroupTable);
  if (DbRefIsSet(table)) r.cells = exPutCells(table, types, &r.cellCount);
  BifWriteGroup(ex().file, at, r);
}

// One path record per run of records carrying the same name.
uint32_t exPutPaths(DbRef first, uint32_t* count) {
  struct PathCopy {
    Bytes name;
    uint16_t os;
    DbRef text;  // none for a direct interface
  };
  std::vector<PathCopy> paths;
  for (DbRef p : exChain(first, kDbPathNext)) {
    Bytes rec = exCopy(p, kDbPathSize);
    const uint8_t* name = DbGetString(DbRefGet(rec.data() + kDbRecName));
    if (name == nullptr) throw ExportUnreadable();
    PathCopy c{Bytes(name, name + kDbStringHeader + bytes::Get32(name)),
               bytes::Get16(rec.data() + kDbPathOs), DbRefGet(rec.data() + kDbPathText)};
    // The text is kept only when the flag is exactly 1.
    if (bytes::Get16(rec.data() + kDbPathHasText) != 1) c.text = kDbRefNone;
    paths.push_back(std::move(c));
  }
  std::vector<std::pair<size_t, size_t>> runs;  // {first, end}
  for (size_t i = 0; i < paths.size();) {
    size_t j = i + 1;
    while (j < paths.size() && paths[j].name == paths[i].name) ++j;
    runs.push_back({i, j});
    i = j;
  }
  *count = static_cast<uint32_t>(runs.size());
  if (runs.empty()) return 0;
  uint32_t at = exReserve(uint64_t{*count} * kBifPathSize);
  for (uint32_t n = 0; n < *count && exWriting(); ++n) {
    const PathCopy& head = paths[runs[n].first];
    BifPathRecord r;
    // Each path record takes its name from the first record of its run.
    r.name = exPutBody(head.name.data() + kDbStringHeader, bytes::Get32(head.name.data()));
    r.entryCount = static_cast<uint32_t>(runs[n].second - runs[n].first);
    r.entries = exReserve(uint64_t{r.entryCount} * kBifPathEntrySize);
    for (uint32_t m = 0; m < r.entryCount && exWriting(); ++m) {
      const PathCopy& e = paths[runs[n].first + m];
      BifWritePathEntry(ex().file, r.entries + m * kBifPathEntrySize,
                        BifPathEntry{e.os, exPutString(e.text)});
    }
    BifWritePath(ex().file, at + n * kBifPathSize, r);
  }
  return at;
}

void exPutComponent(DbRef variant) {
  Bytes rec = exCopy(variant, kDbCompSize);
  const uint8_t* c = rec.data();
  // Offsets start right after the header, which is written last, once all the offsets are known.
  ex().cursor = kBifHeaderSize;
  BifHeader h;
  h.language = exPutString(DbRefGet(c + kDbCompLanguage));
  h.name = exPutString(DbRefGet(c + kDbRecName));
  h.description = exPutString(DbRefGet(c + kDbCompDescription));
  h.pragma = exPutString(DbRefGet(c + kDbCompPragma));
  h.paths = exPutPaths(DbRefGet(c + kDbCompFirstPath), &h.pathCount);
  std::vector<DbRef> groups = exChain(DbRefGet(c + kDbCompFirstGroup), kDbGroupNext);
  h.groupCount = static_cast<uint32_t>(groups.size());
  h.groups = groups.empty() ? 0 : exReserve(uint64_t{h.groupCount} * kBifGroupSize);
  for (uint32_t i = 0; i < h.groupCount && exWriting(); ++i) {
    exPutGroup(groups[i], h.groups + i * kBifGroupSize);
  }
  BifWriteHeader(ex().file, h);
}

}  // namespace

int DbExportComponent(DbRef variant, const char* path) {
  OsAssertGlobalLockHeld();
  ExportState& s = ex();
  // The state is cleared before and after the export, so no enumeration offsets or cursor carry
  // over to another file.
  s = ExportState{};
  s.chainLimit = DbChainLimit(DbHandle());
  s.file = BifCreate(path, kBifWidth, kBifWidth, kBifWidth);
  if (s.file == nullptr) return kDbExportCannotCreate;
  int result = kDbExportOk;
  try {
    exPutComponent(variant);
  } catch (const ExportUnreadable&) {
    result = kDbExportUnreadable;
  }
  // A write that failed before ends the export as a failed write, whatever
  // the walk met after it.
  if (BifFailed(s.file)) result = kDbExportWriteFailed;
  // A failed close is reported only when nothing else failed before it.
  if (BifClose(s.file) != 0 && result == kDbExportOk) result = kDbExportCannotClose;
  s = ExportState{};
  // Any failure deletes the partly written file.
  if (result != kDbExportOk) OsDeleteFile(path);
  return result;
}
