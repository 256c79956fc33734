// Test-side reader of indication blocks: every offset and length is
// checked against the block before it is followed, so a test sees a
// readable failure rather than a wild read. Header-only; no state.
#ifndef TESTS_SUPPORT_INDICATION_DECODER_H_
#define TESTS_SUPPORT_INDICATION_DECODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dmi/indication_block.h"

namespace indtest {

// Filled by ReadHeader from the kIndOff offsets. date holds the kIndDateSize raw bytes, not text.
struct Header {
  uint32_t magic = 0, type = 0, total = 0, version = 0, zero44 = 0, body = 0, slot = 0;
  std::string date;  // 28 bytes
};

// A key datum never sets groupId, so it stays 0. bytes stays empty when offset is 0.
struct Datum {
  uint32_t groupId = 0, id = 0, type = 0, offset = 0;
  std::string bytes;  // the piece: 4 or 8 raw bytes, a counted string's text, a date
};

// One 16-byte entry of the body table, plus the group its groupEntry leads to and that group's key
// and value records.
struct Row {
  uint32_t compId = 0, classOffset = 0, one = 0, groupEntry = 0, groupOffset = 0;
  std::string className;
  uint32_t groupId = 0, keyOffset = 0;
  std::vector<Datum> keys, values;
};

struct Event {
  Header header;
  std::vector<Row> rows;
  uint32_t languageOffset = 0;
  std::string language;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // Checks off <= n_ first, so n_ - off cannot wrap and off + cb is never computed. For example,
  // with n_ 100, off 98 and cb 4: 4 > 2, so false. Has(n_, 0) is true.
  bool Has(uint64_t off, uint64_t cb) const { return off <= n_ && cb <= n_ - off; }
  // Leaves *v untouched when the four bytes do not fit.
  bool U32(uint32_t off, uint32_t* v) const {
    if (!Has(off, 4)) return false;
    *v = bytes::Get32(p_ + off);
    return true;
  }
  bool Bytes(uint32_t off, uint32_t cb, std::string* out) const {
    if (!Has(off, cb)) return false;
    // Copies the bytes as they are, embedded zeros included.
    out->assign(reinterpret_cast<const char*>(p_) + off, cb);
    return true;
  }
  // A counted string at `off`: its text.
  bool Counted(uint32_t off, std::string* out) const {
    uint32_t cb = 0;
    // A 4-byte length comes before the text. The length is checked against the block before the
    // copy, so a bogus length fails instead of reading past the end.
    return U32(off, &cb) && Bytes(off + 4, cb, out);
  }
  // Stops at the first field that does not fit. Fields read before it stay filled.
  bool ReadHeader(Header* h) const {
    return U32(kIndOffMagic, &h->magic) && U32(kIndOffType, &h->type) &&
           U32(kIndOffTotal, &h->total) && U32(kIndOffVersion, &h->version) &&
           Bytes(kIndOffDate, kIndDateSize, &h->date) && U32(kIndOffZero, &h->zero44) &&
           U32(kIndOffBody, &h->body) && U32(kIndOffLanguageSlot, &h->slot);
  }
  // The piece of a datum of `type` at `off` (0: absent).
  bool Piece(uint32_t type, uint32_t off, std::string* out) const {
    // An absent piece succeeds and leaves out empty.
    if (off == 0) return true;
    switch (type) {
      case 1: case 3: case 5: return Bytes(off, 4, out);
      case 2: case 6: return Bytes(off, 8, out);
      case 7: case 8: return Counted(off, out);
      case 11: return Bytes(off, kIndDateSize, out);
      // A type whose size is not known here fails the whole decode rather than being skipped.
      default: return false;
    }
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Decodes a type-1 block; false at the first field outside the block.
inline bool DecodeEvent(const std::vector<uint8_t>& block, Event* e) {
  Reader r(block.data(), block.size());
  // total must equal the block's size exactly, so both a truncated block and trailing bytes fail.
  if (!r.ReadHeader(&e->header) || e->header.total != block.size()) return false;
  uint32_t n = 0;
  // The body offset holds the row count n, followed by n 16-byte entries. The whole table is
  // checked before the loop, in 64 bits so a huge n cannot wrap. For example, n = 3 needs 48 bytes
  // after body + 4.
  if (!r.U32(e->header.body, &n) || !r.Has(e->header.body + 4, uint64_t{n} * 16)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    Row row;
    uint32_t entry = e->header.body + 4 + 16 * i;
    uint32_t nKeys = 0, nValues = 0;
    // Entry layout: compId, classOffset, one, groupEntry. groupEntry is itself the offset of the
    // word holding the group's offset, one extra indirection.
    if (!r.U32(entry, &row.compId) || !r.U32(entry + 4, &row.classOffset) ||
        !r.U32(entry + 8, &row.one) || !r.U32(entry + 12, &row.groupEntry) ||
        !r.U32(row.groupEntry, &row.groupOffset))
      return false;
    // A class offset of 0 means the row has no class name.
    if (row.classOffset != 0 && !r.Counted(row.classOffset, &row.className)) return false;
    uint32_t g = row.groupOffset;
    // Group layout: groupId, key count, key offset, value count, then the value records from g +
    // 16. The keys are 12-byte records at keyOffset, and both arrays are bounds-checked before
    // either loop.
    if (!r.U32(g, &row.groupId) || !r.U32(g + 4, &nKeys) || !r.U32(g + 8, &row.keyOffset) ||
        !r.U32(g + 12, &nValues) || !r.Has(g + 16, uint64_t{nValues} * 16) ||
        !r.Has(row.keyOffset, uint64_t{nKeys} * 12))
      return false;
    for (uint32_t k = 0; k < nKeys; ++k) {
      Datum d;
      // Key record: id, type, offset.
      uint32_t at = row.keyOffset + 12 * k;
      if (!r.U32(at, &d.id) || !r.U32(at + 4, &d.type) || !r.U32(at + 8, &d.offset) ||
          !r.Piece(d.type, d.offset, &d.bytes))
        return false;
      row.keys.push_back(d);
    }
    for (uint32_t v = 0; v < nValues; ++v) {
      Datum d;
      // A value record is a key record with the group id in front, so 16 bytes.
      uint32_t at = g + 16 + 16 * v;
      if (!r.U32(at, &d.groupId) || !r.U32(at + 4, &d.id) || !r.U32(at + 8, &d.type) ||
          !r.U32(at + 12, &d.offset) || !r.Piece(d.type, d.offset, &d.bytes))
        return false;
      row.values.push_back(d);
    }
    e->rows.push_back(row);
  }
  // The header's slot holds the language offset. An offset of 0 means no language and leaves
  // language empty.
  if (!r.U32(e->header.slot, &e->languageOffset)) return false;
  return e->languageOffset == 0 || r.Counted(e->languageOffset, &e->language);
}

}  // namespace indtest

#endif  // TESTS_SUPPORT_INDICATION_DECODER_H_
