/*
 * Turns one indication block into records in two passes. readPlain checks the header (magic, a
 * known type, a length word between the header size and the bytes given) and hands the body to one
 * reader per layout, which copies ids, strings and data pieces into a Plain value through a View
 * that bounds every read by the length word. Only a block whose every check passed reaches
 * newRecords, which allocates the records through the descriptor. ReadIndication clears `out`
 * first and frees whatever was built if an allocation fails. No state is kept between calls.
 */
#include "clients/local/indication_reader.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "clients/local/command_block.h"
#include "clients/local/confirm_decoders.h"
#include "clients/local/records.h"
#include "common/indication_block.h"
#include "dmi/indication_block.h"

namespace lunmark {
namespace {

// Returned for a block of unknown type and for any failed check, before anything is allocated.
constexpr uint32_t kIllFormed = kIndStatusIllFormed;

// The list answer entries a block carries: a component list entry {id,
// default-language status, name, group count, group items, ...} and a
// group list entry {id, name, class, key count, key items}.
constexpr uint32_t kComponentEntrySize = 28;
constexpr uint32_t kComponentOffName = 8;
// A group list entry holds the id at 0, the name offset at 4, the class slot at 8, the key count
// at 12 and the key items offset at 16. Only the first word of each 12-byte key item, the key's
// id, is read.
constexpr uint32_t kGroupEntrySize = 20;
constexpr uint32_t kGroupOffName = 4;
constexpr uint32_t kGroupOffClass = 8;
constexpr uint32_t kGroupOffKeyCount = 12;
constexpr uint32_t kGroupOffKeyItems = 16;
constexpr uint32_t kGroupKeyItemSize = 12;

// Type 2: the description and pragma offsets.
constexpr uint32_t kComponentAddedOffDescription = 56;
// readComponent passes these as slots measured from the block's start, while the name slot is
// measured from the body.
constexpr uint32_t kComponentAddedOffPragma = 60;
// Type 17: the record at the body {list answer, component, description,
// pragma}; type 18: the record at the body {group offset, component}.
constexpr uint32_t kGroupRecordSize = 16;

// A datum as read: absent (offset 0 of a string or date) or its wire form.
struct Datum {
  // `type` is set even when `value` is absent, so the record keeps the type with its union left
  // unfilled.
  uint32_t id = 0;
  uint32_t type = 0;
  std::optional<WireValue> value;
};

// One event row, read from a row entry and the group head it points to; `className` is empty when
// its slot holds 0.
struct Row {
  uint32_t compId = 0;
  uint32_t groupId = 0;
  std::optional<std::string> className;
  std::vector<Datum> keys;
  std::vector<Datum> values;
};

// What a block reads as, before any record is made.
struct Plain {
  // Only the fields of its own type are filled; the rest keep their defaults.
  uint32_t type = 0;
  uint32_t compId = 0;
  uint32_t groupId = 0;
  std::optional<std::string> language;
  std::optional<std::string> date;
  std::vector<Row> rows;
  std::string name;
  std::optional<std::string> className, description, pragma;
  std::vector<uint32_t> keyIds;
};

// The checked view of one block: reads past its length word fail.
class View {
 public:
  // `size` is the block's length word, not the buffer's length, so bytes past that word are never
  // read.
  View(const uint8_t* block, uint32_t size) : r_(block, size), size_(size) {}
  bool U32(uint64_t off, uint32_t* v) const {
    std::optional<uint32_t> x = r_.U32(off);
    if (x) *v = *x;
    return x.has_value();
  }
  // A counted string at `off`; false for offset 0 or one outside.
  bool Counted(uint64_t off, std::string* out) const {
    std::optional<std::string> s = r_.Counted(off);
    if (s) *out = std::move(*s);
    return s.has_value();
  }
  // The counted string whose offset is stored at `slot`: absent for 0.
  bool OptionalCounted(uint64_t slot, std::optional<std::string>* out) const {
    uint32_t off = 0;
    if (!U32(slot, &off)) return false;
    out->reset();
    if (off == 0) return true;
    std::string s;
    if (!Counted(off, &s)) return false;
    *out = std::move(s);
    return true;
  }
  // [off, off + count * size) lies inside.
  bool Fits(uint64_t off, uint64_t count, uint64_t size) const {
    // Comparing `off` with `size_` first keeps `size_ - off` from wrapping. Example: off 100,
    // count 3, size 12 and size_ 130 gives 36 > 30, so it fails.
    return off <= size_ && count * size <= size_ - off;
  }
  // A datum's piece at `off`: a fixed type needs one, a string or date may
  // be absent.
  bool Piece(uint32_t type, uint32_t off, Datum* d) const {
    d->type = type;
    if (!KnownType(type)) return false;
    // With no piece, a fixed-size type other than a date fails; a string or a date is left absent.
    if (off == 0) return FixedSize(type) == 0 || type == kDmiTypeDate;
    d->value = r_.Value(type, off);
    return d->value.has_value();
  }
  // A piece the layout requires lies past the header.
  static bool Past(uint32_t off) { return off >= kIndicationHeaderSize; }

 private:
  ConfirmReader r_;
  uint64_t size_;
};

// Type 1: the row list, each row's group piece, keys and values, and the
// language slot.
bool readEvent(const View& v, uint32_t body, uint32_t slot, Plain* p) {
  uint32_t n = 0;
  // A zero row count is refused, which is what lets row 0 supply the event's component further
  // down.
  if (!v.U32(body, &n) || n == 0 || !v.Fits(uint64_t{body} + 4, n, kIndRowEntrySize)) return false;
  p->rows.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t entry = uint64_t{body} + 4 + uint64_t{kIndRowEntrySize} * i;
    Row row;
    uint32_t groupEntry = 0, group = 0, nKeys = 0, keyAt = 0, nValues = 0;
    // The row entry holds compId at +0, the class slot at +4 and the group entry at +12. The group
    // entry's first word is the group head, which holds id, key count, key offset and value count,
    // with the value entries right after it. Key offsets are checked only when there are keys, so
    // 0 stands for none.
    if (!v.U32(entry, &row.compId) || !v.OptionalCounted(entry + 4, &row.className) ||
        !v.U32(entry + 12, &groupEntry) || !View::Past(groupEntry) || !v.U32(groupEntry, &group) ||
        !View::Past(group) || !v.Fits(group, 1, kIndGroupHeadSize) || !v.U32(group, &row.groupId) ||
        !v.U32(uint64_t{group} + 4, &nKeys) || !v.U32(uint64_t{group} + 8, &keyAt) ||
        !v.U32(uint64_t{group} + 12, &nValues) ||
        !v.Fits(uint64_t{group} + kIndGroupHeadSize, nValues, kIndValueEntrySize) ||
        (nKeys != 0 && (!View::Past(keyAt) || !v.Fits(keyAt, nKeys, kIndKeyEntrySize)))) {
      return false;
    }
    row.keys.resize(nKeys);
    for (uint32_t k = 0; k < nKeys; ++k) {
      const uint64_t at = uint64_t{keyAt} + uint64_t{kIndKeyEntrySize} * k;
      uint32_t type = 0, data = 0;
      if (!v.U32(at, &row.keys[k].id) || !v.U32(at + 4, &type) || !v.U32(at + 8, &data) ||
          !v.Piece(type, data, &row.keys[k])) {
        return false;
      }
    }
    row.values.resize(nValues);
    for (uint32_t k = 0; k < nValues; ++k) {
      // In a value entry the first word is skipped: id is at +4, type at +8 and the piece offset
      // at +12.
      const uint64_t at = uint64_t{group} + kIndGroupHeadSize + uint64_t{kIndValueEntrySize} * k;
      uint32_t type = 0, data = 0;
      if (!v.U32(at + 4, &row.values[k].id) || !v.U32(at + 8, &type) ||
          !v.U32(at + 12, &data) || !v.Piece(type, data, &row.values[k])) {
        return false;
      }
    }
    p->rows.push_back(std::move(row));
  }
  p->compId = p->rows[0].compId;
  // The language is read after every row has passed; a 0 slot leaves it absent.
  return v.OptionalCounted(slot, &p->language);
}

// Types 2 and 3: the component list entry at the body; type 2 adds its
// name, description and pragma.
bool readComponent(const View& v, uint32_t body, bool added, Plain* p) {
  // A deleted component reads only its id.
  if (!v.Fits(body, 1, kComponentEntrySize) || !v.U32(body, &p->compId)) return false;
  if (!added) return true;
  uint32_t name = 0;
  return v.U32(uint64_t{body} + kComponentOffName, &name) && v.Counted(name, &p->name) &&
         v.OptionalCounted(kComponentAddedOffDescription, &p->description) &&
         v.OptionalCounted(kComponentAddedOffPragma, &p->pragma);
}

// Types 4 and 16: the component at the body, the language through the
// slot.
bool readLanguage(const View& v, uint32_t body, uint32_t slot, Plain* p) {
  uint32_t at = 0;
  std::string language;
  // Both language types require the string, so a 0 slot fails the block.
  if (!v.U32(body, &p->compId) || !v.U32(slot, &at) || !v.Counted(at, &language)) return false;
  p->language = std::move(language);
  return true;
}

// Type 17: {list answer, component, description, pragma} at the body; the
// group list entry with its key items.
bool readGroupAdded(const View& v, uint32_t body, Plain* p) {
  uint32_t entry = 0, nKeys = 0, keyAt = 0, name = 0;
  if (!v.Fits(body, 1, kGroupRecordSize) || !v.U32(body, &entry) ||
      !v.U32(uint64_t{body} + 4, &p->compId) ||
      !v.OptionalCounted(uint64_t{body} + 8, &p->description) ||
      !v.OptionalCounted(uint64_t{body} + 12, &p->pragma) || !View::Past(entry) ||
      !v.Fits(entry, 1, kGroupEntrySize) || !v.U32(entry, &p->groupId) ||
      !v.U32(uint64_t{entry} + kGroupOffName, &name) || !v.Counted(name, &p->name) ||
      !v.OptionalCounted(uint64_t{entry} + kGroupOffClass, &p->className) ||
      !v.U32(uint64_t{entry} + kGroupOffKeyCount, &nKeys) ||
      !v.U32(uint64_t{entry} + kGroupOffKeyItems, &keyAt) ||
      (nKeys != 0 && (!View::Past(keyAt) || !v.Fits(keyAt, nKeys, kGroupKeyItemSize)))) {
    return false;
  }
  p->keyIds.resize(nKeys);
  for (uint32_t k = 0; k < nKeys; ++k) {
    // The key count was already bounded by Fits, so this loop stays inside the block.
    if (!v.U32(uint64_t{keyAt} + uint64_t{kGroupKeyItemSize} * k, &p->keyIds[k])) return false;
  }
  return true;
}

// Type 18: {group offset, component} at the body.
bool readGroupDeleted(const View& v, uint32_t body, Plain* p) {
  uint32_t group = 0;
  // The group id is read through the offset at the body, which must lie past the header.
  return v.U32(body, &group) && v.U32(uint64_t{body} + 4, &p->compId) && View::Past(group) &&
         v.U32(group, &p->groupId);
}

// The whole block into plain values; false at the first failed check.
bool readPlain(const uint8_t* block, size_t size, Plain* p) {
  // The header words are read against the full size; any that lie outside come back empty and fail
  // the check below.
  ConfirmReader whole(block, size);
  std::optional<uint32_t> magic = whole.U32(kIndOffMagic);
  std::optional<uint32_t> type = whole.U32(kIndOffType);
  std::optional<uint32_t> total = whole.U32(kIndOffTotal);
  if (size < kIndicationHeaderSize || !magic || *magic != kIndicationMagic || !type || !total ||
      *total < kIndicationHeaderSize || *total > size) {
    return false;
  }
  View v(block, *total);
  p->type = *type;
  uint32_t body = 0, slot = 0;
  if (!v.U32(kIndOffBody, &body) || !v.U32(kIndOffLanguageSlot, &slot) || !View::Past(body)) {
    return false;
  }
  switch (p->type) {
    case kIndEvent: {
      // An all-zero date field means the block carries no date; any other bytes are kept as they
      // are, unchecked.
      static const uint8_t kNoDate[kIndDateSize] = {};
      if (std::memcmp(block + kIndOffDate, kNoDate, kIndDateSize) != 0) {
        p->date.emplace(reinterpret_cast<const char*>(block) + kIndOffDate, kIndDateSize);
      }
      // An event needs a language slot that points past the header, even though the string behind
      // it may be absent.
      return View::Past(slot) && readEvent(v, body, slot, p);
    }
    case kIndComponentAdded:
    case kIndComponentDeleted:
      return readComponent(v, body, p->type == kIndComponentAdded, p);
    case kIndLanguageAdded:
    case kIndLanguageDeleted:
      return readLanguage(v, body, slot, p);
    case kIndGroupAdded:
      return readGroupAdded(v, body, p);
    case kIndGroupDeleted:
      return readGroupDeleted(v, body, p);
    default:
      return false;
  }
}

// Records ---------------------------------------------------------------

DmiAttributeValues* newData(const std::vector<Datum>& data, bool wide, DmiMemDsc* dsc,
                            uint32_t* status) {
  // On a failed fill this frees its own list, so the caller only sees null and the status.
  DmiAttributeValues* list = DmiNewAttributeValues(static_cast<uint32_t>(data.size()), dsc, status);
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < data.size(); ++i) {
    DmiAttributeData& a = list->list[i];
    a.id = data[i].id;
    a.data.type = data[i].type;
    if (data[i].value && !FillDataUnion(*data[i].value, wide, dsc, &a.data, status)) {
      (void)DmiFreeAttributeValues(list, dsc);
      return nullptr;
    }
  }
  return list;
}

// Returns on the first failure, leaving partial rows in `out` for ReadIndication to free.
uint32_t newRows(const Plain& p, bool wide, DmiMemDsc* dsc, Indication* out) {
  uint32_t st = 0;
  out->rows = DmiNewMultiRowData(static_cast<uint32_t>(p.rows.size()), dsc, &st);
  if (out->rows == nullptr) return st;
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const Row& r = p.rows[i];
    DmiRowData& d = out->rows->list[i];
    d.compId = r.compId;
    d.groupId = r.groupId;
    // Class names are never built wide; `wide` applies only to attribute values.
    if (!NewOptionalText(r.className, false, dsc, &d.className, &st)) return st;
    if (!r.keys.empty() && (d.keyList = newData(r.keys, wide, dsc, &st)) == nullptr) return st;
    if ((d.values = newData(r.values, wide, dsc, &st)) == nullptr) return st;
  }
  return 0;
}

uint32_t newRecords(const Plain& p, DmiMemDsc* dsc, Indication* out) {
  uint32_t st = 0;
  out->type = p.type;
  out->compId = p.compId;
  out->groupId = p.groupId;
  if (!NewOptionalText(p.language, false, dsc, &out->language, &st)) return st;
  switch (p.type) {
    case kIndEvent:
      if (p.date) {
        out->time = DmiNewTimestamp(dsc, &st);
        if (out->time == nullptr) return st;
        std::memcpy(out->time, p.date->data(), kIndDateSize);
      }
      // Values are built wide only when a language is present and IsUnicodeLanguage accepts it.
      return newRows(p, p.language && IsUnicodeLanguage(*p.language), dsc, out);
    case kIndComponentAdded: {
      out->component = DmiNewComponentInfo(dsc, &st);
      if (out->component == nullptr) return st;
      DmiComponentInfo& c = *out->component;
      c.id = p.compId;
      // Always 1 for a component read from an added-component block.
      c.exactMatch = 1;
      if ((c.name = NewText(p.name, false, dsc, &st)) == nullptr ||
          !NewOptionalText(p.pragma, false, dsc, &c.pragma, &st) ||
          !NewOptionalText(p.description, false, dsc, &c.description, &st)) {
        return st;
      }
      return 0;
    }
    case kIndGroupAdded: {
      out->group = DmiNewGroupInfo(dsc, &st);
      if (out->group == nullptr) return st;
      DmiGroupInfo& g = *out->group;
      g.id = p.groupId;
      if ((g.name = NewText(p.name, false, dsc, &st)) == nullptr ||
          !NewOptionalText(p.className, false, dsc, &g.className, &st) ||
          !NewOptionalText(p.pragma, false, dsc, &g.pragma, &st) ||
          !NewOptionalText(p.description, false, dsc, &g.description, &st)) {
        return st;
      }
      // A group with no keys gets no key list at all.
      if (p.keyIds.empty()) return 0;
      g.keyList = DmiNewAttributeIds(static_cast<uint32_t>(p.keyIds.size()), dsc, &st);
      if (g.keyList == nullptr) return st;
      std::memcpy(g.keyList->list, p.keyIds.data(), p.keyIds.size() * sizeof(uint32_t));
      return 0;
    }
    // Types 3, 4, 16 and 18 need nothing beyond the ids and the language already set.
    default:
      return 0;
  }
}

}  // namespace

uint32_t ReadIndication(const uint8_t* block, size_t size, DmiMemDsc* dsc, Indication* out) {
  *out = Indication{};
  Plain p;
  // `out` was cleared just above, so a refused block leaves it empty.
  if (block == nullptr || !readPlain(block, size, &p)) return kIllFormed;
  uint32_t st = newRecords(p, dsc, out);
  // A failed allocation can leave some fields filled; freeing them here means nothing allocated
  // outlives a failed read.
  if (st != 0) FreeIndication(out, dsc);
  return st;
}

// Frees each pointer field through the same descriptor used for the read, then resets every field
// so no freed pointer stays behind.
void FreeIndication(Indication* ind, DmiMemDsc* dsc) {
  (void)DmiFreeString(ind->language, dsc);
  (void)DmiFreeTimestamp(ind->time, dsc);
  (void)DmiFreeMultiRowData(ind->rows, dsc);
  (void)DmiFreeComponentInfo(ind->component, dsc);
  (void)DmiFreeGroupInfo(ind->group, dsc);
  *ind = Indication{};
}

}  // namespace lunmark
