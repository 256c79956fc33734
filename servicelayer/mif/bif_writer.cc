/*
 * Writes the parsed component to a BIF file in one forward pass, with a single write cursor in the
 * shared generator state. Each step reserves its list of fixed-size records at the cursor, writes
 * each record's strings and children behind the list, then the record into its reserved slot, and
 * returns the list's offset to its parent. BifGenHeader starts the cursor past the header, writes
 * paths and groups, and writes the header last, once all its offsets are known. A failed write or
 * reservation marks the file; loops test bifGenWriting and stop, and BifGenFile turns the mark
 * into result 2.
 */
#include "servicelayer/mif/bif_writer.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/mif/bif_codec.h"
#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_table.h"
#include "servicelayer/mif/mif_token_table.h"

namespace {

// Width given to the codec for each field, and the number of bytes reserved for a string's count.
constexpr uint32_t kBifWidth = 4;

// Where an enumeration's entries went in the file being written: their
// offset and number, both 0 when entries are missing.
struct BifGenEntries {
  uint32_t offset = 0;
  uint32_t count = 0;
};

struct BifGenState {
  BifFile* file = nullptr;
  // Next free byte of the file; every offset handed out comes from it.
  uint64_t cursor = 0;
  // Every enumeration met so far, so that the other attributes of a shared
  // one point to the same entries.
  std::unordered_map<const MifEnum*, BifGenEntries> entries;
};

BifGenState& gen() {
  static BifGenState s;
  return s;
}

// False once a write of the file failed: the walk stops.
bool bifGenWriting() { return !BifFailed(gen().file); }

// Takes `size` bytes at the cursor; a file beyond 4 GiB cannot be addressed.
uint32_t bifGenReserve(uint64_t size) {
  uint64_t at = gen().cursor;
  // A reservation past 2^32-1 marks the file failed and returns offset 0; the callers' loops stop
  // at their next bifGenWriting test.
  if (at + size > 0xFFFFFFFFu) {
    BifFail(gen().file);
    return 0;
  }
  gen().cursor = at + size;
  return static_cast<uint32_t>(at);
}

// ---- Steps --------------------------------------------------------------------------

uint32_t BifGenString(const uint8_t* counted) {
  // No string: offset 0 and nothing reserved.
  if (counted == nullptr) return 0;
  uint32_t length = bytes::Get32(counted);
  // The count plus the bytes: a 10-byte string takes 14.
  uint32_t at = bifGenReserve(uint64_t{length} + kBifWidth);
  BifWriteString(gen().file, at, counted + kBifCountedHeader, length);
  return at;
}

uint32_t bifGenText(DbRef ref) { return BifGenString(TokGetString(ref)); }

// The value data of a default value or a table cell at the cursor: the
// counted string for the string types and path names, else the type's
// fixed size.
uint32_t bifGenValueData(uint32_t type, bool pathName, const uint8_t* value, uint32_t size) {
  if (pathName || type == kMifTypeOctetString || type == kMifTypeDisplayString) {
    // A value shorter than a count header is written as an empty string, and a count above the
    // value's size is cut to the bytes present.
    bool counted = value != nullptr && size >= kBifCountedHeader;
    uint32_t length = counted ? std::min(bytes::Get32(value), size - kBifCountedHeader) : 0;
    uint32_t at = bifGenReserve(uint64_t{length} + kBifWidth);
    BifWriteString(gen().file, at, counted ? value + kBifCountedHeader : nullptr, length);
    return at;
  }
  uint32_t fixed = kBifInt32Size;
  if (type == kMifTypeDate) fixed = kBifDateSize;
  if (type == kMifTypeCounter64 || type == kMifTypeInteger64) fixed = kBifInt64Size;
  // Missing bytes stay zero: a 2-byte value of a 32-bit type is padded to kBifInt32Size.
  uint8_t data[kBifDateSize] = {};
  if (value != nullptr) std::memcpy(data, value, size < fixed ? size : fixed);
  uint32_t at = bifGenReserve(fixed);
  if (fixed == kBifInt32Size) {
    BifWriteU32(gen().file, at, bytes::Get32(data));
  } else if (fixed == kBifInt64Size) {
    BifWriteInt64(gen().file, at, bytes::Get64(data));
  } else {
    BifWriteDate(gen().file, at, data);
  }
  return at;
}

uint32_t BifGenPaths() {
  uint32_t count = MifPathCount();
  // All path records are reserved together, so the list is contiguous; each path's name and
  // entries go behind it.
  uint32_t reserve = bifGenReserve(uint64_t{count} * kBifPathSize);
  for (uint32_t n = 1; n <= count && bifGenWriting(); ++n) {
    BifPathRecord record;
    record.name = BifGenString(MifPathGetName(n));
    record.entryCount = MifPathOsCount(n);
    // bifGenReserve(0) yields the cursor, which is where the entries are reserved next.
    record.entries = bifGenReserve(0);
    BifWritePath(gen().file, reserve + (n - 1) * kBifPathSize, record);
    uint32_t entries = bifGenReserve(uint64_t{record.entryCount} * kBifPathEntrySize);
    for (uint32_t m = 1; m <= record.entryCount && bifGenWriting(); ++m) {
      BifPathEntry entry{MifPathGetOs(n, m), BifGenString(MifPathGetFile(n, m))};
      BifWritePathEntry(gen().file, entries + (m - 1) * kBifPathEntrySize, entry);
    }
  }
  // No paths gives offset 0.
  return count == 0 ? 0 : reserve;
}

// The entries of the attribute's enumeration: their offset, with *count
// their number; both 0 when entries are missing.
uint32_t BifGenEnumerations(const MifEnum* e, uint32_t* count) {
  // The first attribute of an enumeration writes its entries; later ones get the stored offset and
  // count.
  auto [it, first] = gen().entries.try_emplace(e);
  BifGenEntries& written = it->second;
  if (first) {
    uint32_t n = MifEnumCount(e);
    int32_t value = 0;
    for (uint32_t i = 1; i <= n; ++i) {
      // One value that cannot be read drops all entries: count and offset stay 0, for later
      // attributes sharing it too.
      if (MifEnumGetValue(e, i, &value) == 0) n = 0;
    }
    if (n != 0) {
      uint32_t reserve = bifGenReserve(uint64_t{n} * kBifEnumEntrySize);
      for (uint32_t i = 1; i <= n && bifGenWriting(); ++i) {
        (void)MifEnumGetValue(e, i, &value);
        // Values are stored as their 32-bit pattern.
        BifEnumEntry entry{static_cast<uint32_t>(value), BifGenString(MifEnumGetName(e, i))};
        BifWriteEnumEntry(gen().file, reserve + (i - 1) * kBifEnumEntrySize, entry);
      }
      written = BifGenEntries{reserve, n};
    }
  }
  *count = written.count;
  return written.offset;
}

uint32_t BifGenAttributes(const MifGroup* group) {
  uint32_t count = MifGroupGetAttrCount(group);
  uint32_t reserve = bifGenReserve(uint64_t{count} * kBifAttrSize);
  uint32_t e = 0;
  // Ids in ascending order, at most count of them to fit the reserved list.
  for (uint32_t id = MifAttrNextId(group, 0); id != 0 && e < count && bifGenWriting();
       id = MifAttrNextId(group, id), ++e) {
    const MifAttr* a = MifAttrFind(group, id);
    BifAttributeRecord r;
    r.name = BifGenString(a->name);
    r.description = bifGenText(a->description);
    r.pragma = bifGenText(a->pragma);
    r.access = a->access;
    r.storage = static_cast<uint32_t>(a->storage);
    r.type = a->type;
    if (a->enumeration != nullptr) r.enumEntries = BifGenEnumerations(a->enumeration, &r.enumCount);
    r.maxSize = a->size;
    r.id = a->id;
    r.valueKind = a->pathValue != 0 ? kBifValuePath : kBifValueLiteral;
    // Unsupported attributes and those without a value get no value data.
    if (a->access != kMifAccessUnsupported && a->value != nullptr) {
      r.value = bifGenValueData(a->type, a->pathValue != 0, a->value, a->valueSize);
    }
    BifWriteAttribute(gen().file, reserve + e * kBifAttrSize, r);
  }
  return count == 0 ? 0 : reserve;
}

uint32_t BifGenTableRows(const MifGroup* group, uint32_t count) {
  uint32_t reserve = bifGenReserve(uint64_t{count} * kBifValueSize);
  const MifCell* cursor = nullptr;
  for (uint32_t i = 0; i < count && bifGenWriting(); ++i) {
    BifValueRecord r;
    const uint8_t* value = nullptr;
    // Takes the group's next cell; when there is none the loop ends.
    if (MifTableNextValue(group->id, 1, &cursor, &r.attrId, &r.kind, &value) == 0) break;
    r.data = bifGenValueData(MifAttrGetType(group, r.attrId), r.kind == kMifCellPath, value,
                             value == nullptr ? 0 : cursor->valueSize);
    BifWriteValue(gen().file, reserve + i * kBifValueSize, r);
  }
  return reserve;
}

uint32_t BifGenGroups(uint32_t count) {
  uint32_t reserve = bifGenReserve(uint64_t{count} * kBifGroupSize);
  uint32_t n = 0;
  // Groups in ascending id, at most count of them.
  for (uint32_t id = MifGroupNextId(nullptr); id != 0 && n < count && bifGenWriting(); ++n) {
    const MifGroup* g = MifGroupFind(id);
    BifGroupRecord r;
    r.id = id;
    r.name = BifGenString(g->name);
    r.klass = BifGenString(g->klass);
    r.description = BifGenString(MifGroupGetDescription(g));
    r.pragma = BifGenString(MifGroupGetPragma(g));
    r.keyCount = g->keyCount;
    if (r.keyCount != 0) {
      r.keys = bifGenReserve(uint64_t{r.keyCount} * kBifKeySize);
      uint32_t key = 0;
      for (uint32_t k = 0; k < r.keyCount && bifGenWriting(); ++k) {
        // Each key slot gets the group's next key in turn.
        key = MifGroupNextKey(g, key);
        BifWriteKey(gen().file, r.keys + k * kBifKeySize, key);
      }
    }
    r.attrCount = MifGroupGetAttrCount(g);
    r.attrs = BifGenAttributes(g);
    r.cellCount = MifTableCellCount(id);
    if (r.cellCount != 0) r.cells = BifGenTableRows(g, r.cellCount);
    BifWriteGroup(gen().file, reserve + n * kBifGroupSize, r);
    id = MifGroupNextId(g);
  }
  return count == 0 ? 0 : reserve;
}

void BifGenHeader() {
  // The header's bytes are skipped now and written last.
  gen().cursor = kBifHeaderSize;
  BifHeader h;
  h.language = BifGenString(MifComponentGetLanguage());
  h.name = BifGenString(MifComponentGetName());
  h.description = BifGenString(MifComponentGetDescription());
  h.pragma = BifGenString(MifComponentGetPragma());
  h.pathCount = MifPathCount();
  if (h.pathCount != 0) h.paths = BifGenPaths();
  h.groupCount = MifGroupCount();
  h.groups = BifGenGroups(h.groupCount);
  BifWriteHeader(gen().file, h);
}

}  // namespace

int BifGenFile(const char* path) {
  if (path == nullptr) return kBifGenFailed;
  (void)platform::Fs().remove(path);
  BifGenState& s = gen();
  s.file = BifCreate(path, kBifWidth, kBifWidth, kBifWidth);
  if (s.file == nullptr) return kBifGenFailed;
  int result = kBifGenOk;
  try {
    BifGenHeader();
  } catch (const MifFatalError&) {
    // A text of the token table could not be read (4900).
    result = kBifGenFailed;
  }
  // A failed write, not only a throw, gives 2.
  if (BifFailed(s.file)) result = kBifGenFailed;
  // A failed close also gives 2.
  if (BifClose(s.file) != 0) result = kBifGenFailed;
  // The state is cleared on every result.
  BifGenReset();
  return result;
}

// Replaces the state with a fresh one: no file, cursor 0, no enumerations met.
void BifGenReset() { gen() = BifGenState{}; }
