/*
 * Serializes a multi-row event into a type-1 indication block. indBuild lays the row list and the
 * group-offset array, then for each row indPutRow lays its class string, its zero-filled group
 * piece and its key array. indPutData appends one data piece per key and per value, and each
 * returned offset is patched into an entry already laid down. BuildIndicationBlock takes a size
 * mark first and truncates to it on any failure. FlattenIndication runs the build on a fresh
 * writer, takes the block and copies it into memory obtained from the caller's descriptor.
 */
#include "common/indication_event.h"

#include <cstring>

#include "base/bytes.h"

namespace {

// A text longer than any block holds; refused before its last bytes are
// looked at for the zeros to drop.
bool indTooLong(const DmiString* s) { return s->body != nullptr && s->size > kIndMaxBlockSize; }

// Lays down the data piece of one value; *offset 0 for a null pointer.
uint32_t indPutData(IndicationWriter* w, const DmiDataUnion& d, bool ucs2, uint32_t* offset) {
  *offset = 0;
  // Counter, gauge and integer are all written from the union's counter member as four bytes.
  switch (d.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      *offset = w->Append32(d.value.counter);
      return 0;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64: {
      uint8_t b[8];
      bytes::Put64(b, d.value.counter64);
      *offset = w->Append(b, 8);
      return 0;
    }
    case kDmiTypeOctetString: {
      const DmiOctetString* s = d.value.octetstring;
      // A null string lays nothing and succeeds, leaving the entry's data offset at 0.
      if (s == nullptr) return 0;
      *offset = w->AppendCounted(s->body, s->body ? s->size : 0);
      return w->Failed() ? kIndStatusNoMemory : 0;
    }
    case kDmiTypeDisplayString: {
      const DmiString* s = d.value.str;
      if (s == nullptr) return 0;
      // This test comes before IndicationTextLength, which reads the body's last bytes.
      if (indTooLong(s)) return kIndStatusNoMemory;
      *offset = w->AppendCounted(s->body, IndicationTextLength(s->body, s->size, ucs2));
      return w->Failed() ? kIndStatusNoMemory : 0;
    }
    case kDmiTypeDate:
      if (d.value.date != nullptr) *offset = w->Append(d.value.date, kIndDateSize);
      return 0;
    default:
      // An unlisted type lays no piece and fails the whole build.
      return kIndStatusValueUnknown;
  }
}

// A null list counts as zero entries even when its size field is set.
uint32_t indCount(const DmiAttributeValues* v) { return v != nullptr && v->list ? v->size : 0; }

// The rows of step 3 for row `i`, patching its row-list and group-offset
// entries.
uint32_t indPutRow(IndicationWriter* w, const DmiRowData& row, uint32_t rowEntry,
                   uint32_t groupEntry, bool ucs2) {
  if (row.className != nullptr) {
    const DmiString* c = row.className;
    if (indTooLong(c)) return kIndStatusNoMemory;
    // A class string drops only one trailing zero, even when the language is UCS-2.
    uint32_t off = w->AppendCounted(c->body, IndicationTextLength(c->body, c->size, false));
    w->Put32At(rowEntry + 4, off);
  }
  uint32_t nKeys = indCount(row.keyList);
  uint32_t nValues = indCount(row.values);
  // Sizes in 64 bits: the writer refuses a piece past its limit, and once
  // both arrays are laid every entry offset below lies inside the block.
  uint32_t group = w->AppendZeros(kIndGroupHeadSize + uint64_t{nValues} * kIndValueEntrySize);
  if (w->Failed()) return kIndStatusNoMemory;
  // The group piece's offset goes into this row's slot of the group-offset array.
  w->Put32At(groupEntry, group);
  w->Put32At(group, row.groupId);
  w->Put32At(group + 4, nKeys);
  w->Put32At(group + 12, nValues);
  uint32_t keys = 0;
  // With no keys, the key array offset stays 0, which tells readers there are no keys.
  if (nKeys != 0) {
    keys = w->AppendZeros(uint64_t{nKeys} * kIndKeyEntrySize);
    if (w->Failed()) return kIndStatusNoMemory;
    w->Put32At(group + 8, keys);
  }
  for (uint32_t k = 0; k < nKeys; ++k) {
    const DmiAttributeData& a = row.keyList->list[k];
    // The entry offsets are computed in 32 bits; this is sound because the whole array has already
    // been laid inside the block.
    uint32_t entry = keys + k * kIndKeyEntrySize;
    uint32_t data = 0;
    // The data piece is appended first, since its offset is known only afterwards; then the entry
    // is filled in.
    uint32_t rc = indPutData(w, a.data, ucs2, &data);
    if (rc != 0) return rc;
    w->Put32At(entry, a.id);
    w->Put32At(entry + 4, a.data.type);
    w->Put32At(entry + 8, data);
  }
  for (uint32_t v = 0; v < nValues; ++v) {
    const DmiAttributeData& a = row.values->list[v];
    uint32_t entry = group + kIndGroupHeadSize + v * kIndValueEntrySize;
    uint32_t data = 0;
    uint32_t rc = indPutData(w, a.data, ucs2, &data);
    if (rc != 0) return rc;
    w->Put32At(entry, row.groupId);
    w->Put32At(entry + 4, a.id);
    w->Put32At(entry + 8, a.data.type);
    w->Put32At(entry + 12, data);
  }
  return 0;
}

uint32_t indBuild(uint32_t version, const DmiString* language, const DmiTimestamp* time,
                  const DmiMultiRowData* rows, IndicationWriter* w) {
  // Ill-formed input is refused before anything is laid, so the truncate in the caller has nothing
  // to undo.
  if (rows == nullptr || rows->size == 0 || rows->list == nullptr) return kIndStatusIllFormed;
  bool ucs2 = language != nullptr && IndicationLanguageIsUcs2(language->body, language->size);
  // Overwrites the version the writer's constructor put in the header.
  w->Put32At(kIndOffVersion, version);
  if (time != nullptr) w->PutAt(kIndOffDate, time, kIndDateSize);
  uint32_t n = rows->size;
  // The row list is a count word followed by one entry per row, with the size taken in 64 bits so
  // a huge count is refused by the writer.
  uint32_t list = w->AppendZeros(4 + uint64_t{n} * kIndRowEntrySize);
  // The group-offset array follows the list directly, so row i's slot is always at groups + 4 * i.
  uint32_t groups = w->AppendZeros(uint64_t{4} * n);
  if (w->Failed()) return kIndStatusNoMemory;
  w->Put32At(kIndOffBody, list);
  w->Put32At(list, n);
  // The loop ends early once the writer fails; the final Failed test then reports it.
  for (uint32_t i = 0; i < n && !w->Failed(); ++i) {
    uint32_t rowEntry = list + 4 + i * kIndRowEntrySize;
    w->Put32At(rowEntry, rows->list[i].compId);
    // Every row entry's third field is the constant 1.
    w->Put32At(rowEntry + 8, 1);
    w->Put32At(rowEntry + 12, groups + 4 * i);
    uint32_t rc = indPutRow(w, rows->list[i], rowEntry, groups + 4 * i, ucs2);
    if (rc != 0) return rc;
  }
  // The slot is laid even without a language and then stays 0.
  uint32_t slot = w->AppendZeros(4);
  w->Put32At(kIndOffLanguageSlot, slot);
  if (language != nullptr) {
    if (indTooLong(language)) return kIndStatusNoMemory;
    uint32_t cb = IndicationTextLength(language->body, language->size, false);
    // A failed append returns 0, which is stored here; the Failed test below still reports the
    // failure.
    w->Put32At(slot, w->AppendCounted(language->body, cb));
  }
  return w->Failed() ? kIndStatusNoMemory : 0;
}

}  // namespace

uint32_t BuildIndicationBlock(uint32_t version, const DmiString* language,
                              const DmiTimestamp* time, const DmiMultiRowData* rows,
                              IndicationWriter* writer) {
  // The mark lets a failed build drop only what this call added, whatever the writer held before.
  uint32_t mark = writer->Size();
  uint32_t rc = indBuild(version, language, time, rows, writer);
  // Truncate never cuts below the header, so a failed build leaves the header in place.
  if (rc != 0) writer->Truncate(mark);
  return rc;
}

void* FlattenIndication(DmiMemDsc* dsc, uint32_t version, const DmiString* language,
                        const DmiTimestamp* time, const DmiMultiRowData* rows, uint32_t* status) {
  uint32_t rc = kIndStatusNoMemory;
  void* out = nullptr;
  if (dsc != nullptr && dsc->alloc != nullptr) {
    // The header date starts as zeros; indBuild copies `time` into it when one is given.
    IndicationWriter w(kIndEvent, nullptr);
    rc = BuildIndicationBlock(version, language, time, rows, &w);
    if (rc == 0) {
      std::vector<uint8_t> block = w.Take();
      // Guards against Take handing back an empty buffer even though the build reported success.
      if (block.empty()) {
        rc = kIndStatusNoMemory;
      } else {
        uint32_t st = 0;
        out = dsc->alloc(static_cast<uint32_t>(block.size()), dsc->userData, &st);
        if (out == nullptr) {
          // The descriptor's own status is preferred; a zero status is reported as
          // kIndStatusNoMemory.
          rc = st != 0 ? st : kIndStatusNoMemory;
          if (dsc->onError != nullptr) dsc->onError(rc);
        } else {
          std::memcpy(out, block.data(), block.size());
        }
      }
    }
  }
  // *status is 0 only when a buffer is returned; the block vector is freed either way on return.
  if (status != nullptr) *status = out != nullptr ? 0 : rc;
  return out;
}
