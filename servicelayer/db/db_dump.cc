/*
 * Renders the open database as indented text lines. DbDump writes a format line and, optionally,
 * the header, then walks component ids 1 to the highest and hands each one's first record to
 * Dumper. Dumper descends through variants, paths, enumerations, groups, attributes and tables by
 * bounded chain walks. Every line goes through Dumper::line, which stops adding text once the
 * output passes a budget derived from the file size, so looping or shared chains in a damaged file
 * end in "truncated" rather than unbounded output. Fields that cannot be read print as "-", 0 or
 * "damaged".
 */
#include "servicelayer/db/db_dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_store.h"

namespace {

constexpr char kDumpFormatLine[] = "sldb-dump 1";
// The budget never falls below 1 MiB, plus 64 output bytes for each byte of the file.
constexpr uint64_t kDumpMinBudget = 1 << 20;
constexpr uint64_t kDumpBytesPerFileByte = 64;

// Trailing NUL bytes are dropped before quoting, so a zero-padded field prints as its text alone.
// A quote or backslash is escaped with a backslash, and bytes below 0x20 or from 0x7F up print as
// \xHH, so a newline prints as \x0A.
std::string quote(const uint8_t* p, uint32_t n) {
  while (n > 0 && p[n - 1] == '\0') --n;
  std::string s = "\"";
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

std::string num(uint64_t v) { return std::to_string(v); }

class Dumper {
 public:
  // budget_ is an absolute size limit: the string's length at construction plus the budget, so
  // text already in *out is not charged against it.
  Dumper(std::string* out, uint64_t budget) : out_(out), budget_(out->size() + budget) {}

  // True once the output reached its budget; nothing more is added then.
  [[nodiscard]] bool exhausted() const { return exhausted_; }

  void line(int indent, const std::string& text) {
    if (exhausted_) return;
    // The check comes before the append, so the line that crosses the limit is still written whole
    // and the output can pass the budget by one line.
    if (out_->size() >= budget_) {
      exhausted_ = true;
      return;
    }
    out_->append(static_cast<size_t>(indent) * 2, ' ');
    *out_ += text;
    *out_ += '\n';
  }

  // Visits the records of a chain; a damaged link prints "damaged".
  template <typename Visit>
  void chain(int indent, DbRef first, uint32_t size, uint32_t nextOffset, Visit visit) {
    // Once the budget is spent the visitor returns false, which the walk treats as a normal stop,
    // so exhaustion prints no "damaged" line; only a failed walk does.
    if (!DbWalkChain(first, size, nextOffset, [&](DbRef r) {
          if (exhausted_) return false;
          visit(r);
          return true;
        }))
      line(indent, "damaged");
  }

  std::string string(DbRef ref) {
    if (!DbRefIsSet(ref)) return "-";
    const uint8_t* s = DbGetString(ref);
    // A string record starts with its 32-bit length, and the text follows the header.
    return s == nullptr ? "damaged" : quote(s + kDbStringHeader, bytes::Get32(s));
  }

  std::string name(DbRef record) { return string(ref(record, kDbRecName)); }

  DbRef ref(DbRef record, uint32_t offset) {
    DbRef r;
    // A field that cannot be read reads as none, so it prints as "-"; u32 and u16 likewise fall
    // back to 0.
    return DbGetFieldRef(record, offset, &r) ? r : kDbRefNone;
  }

  uint32_t u32(DbRef record, uint32_t offset) {
    uint32_t v = 0;
    return DbGetField32(record, offset, &v) ? v : 0;
  }

  uint16_t u16(DbRef record, uint32_t offset) {
    uint16_t v = 0;
    return DbGetField16(record, offset, &v) ? v : 0;
  }

  // A value record as text: "-" without one, "none" without data.
  std::string value(DbRef valueRef) {
    if (!DbRefIsSet(valueRef)) return "-";
    const uint8_t* v = DbGetRecord(valueRef, kDbValueSize, kPfRead);
    if (v == nullptr) return "damaged";
    uint32_t type = bytes::Get32(v + kDbValueType);
    uint32_t dataSize = bytes::Get32(v + kDbValueDataSize);
    DbRef dataRef = DbRefGet(v + kDbValueData);
    // No data, or a null data link, prints "none", or "instrumented" for an instrumented value.
    if (dataSize == 0 || !DbRefIsSet(dataRef)) return type == kDbTypeInstrumented ? "instrumented" : "none";
    // The size is capped before it is used as a fetch length.
    if (dataSize > kDbValueMaxData) return "damaged";
    const uint8_t* d = DbGetRecord(dataRef, dataSize, kPfRead);
    if (d == nullptr) return "damaged";
    std::vector<uint8_t> data(d, d + dataSize);
    auto counted = [&](bool asHex) -> std::string {
      // Counted data is a 32-bit length followed by the bytes, and the length must fit in what
      // follows the header: with dataSize 10, a length over 10 minus kDbStringHeader prints
      // "damaged".
      if (dataSize < kDbStringHeader) return "damaged";
      uint32_t n = bytes::Get32(data.data());
      if (n > dataSize - kDbStringHeader) return "damaged";
      if (!asHex) return quote(data.data() + kDbStringHeader, n);
      std::string s = "0x";
      char b[3];
      for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", data[kDbStringHeader + i]);
        s += b;
      }
      return s;
    };
    switch (type) {
      case kDbTypeInstrumented:
        return "instrumented " + counted(false);
      case kDbTypeCounter:
      case kDbTypeGauge:
        // Counters and gauges print as unsigned 32-bit numbers and integers as signed ones; the
        // 64-bit kinds need 8 bytes.
        return dataSize < 4 ? "damaged" : num(bytes::Get32(data.data()));
      case kDbTypeInteger:
        return dataSize < 4 ? "damaged"
                            : std::to_string(static_cast<int32_t>(bytes::Get32(data.data())));
      case kDbTypeCounter64:
        return dataSize < 8 ? "damaged" : num(bytes::Get64(data.data()));
      case kDbTypeInteger64:
        return dataSize < 8 ? "damaged"
                            : std::to_string(static_cast<int64_t>(bytes::Get64(data.data())));
      case kDbTypeDate:
        // A date prints as quoted text of at most its first 28 bytes.
        return quote(data.data(), dataSize < 28 ? dataSize : 28);
      case kDbTypeOctetString:
        return counted(true);
      // Any other type, including a type none of the cases name, is shown as counted text.
      default:
        return counted(false);
    }
  }

  void header() {
    OsFile h = DbHandle();
    const char* text = PfGetHeaderText(h);
    std::string t = "damaged";
    if (text != nullptr) {
      // The header text may fill its field with no terminator; then all kPfHdrTextSize bytes are
      // quoted.
      const void* end = std::memchr(text, 0, kPfHdrTextSize);
      uint32_t n = end == nullptr ? kPfHdrTextSize : static_cast<uint32_t>(static_cast<const char*>(end) - text);
      t = quote(reinterpret_cast<const uint8_t*>(text), n);
    }
    // The creation time has no getter of its own: it is read as stored.
    uint8_t page0[kPfPageSize] = {};
    // An unreadable page 0 prints created=0, just as an unread balance prints 0.
    uint32_t created = PfReadPage(h, 0, page0, kPfPageSize) == kPfOk
                           ? bytes::Get32(page0 + kPfHdrCreated)
                           : 0;
    DbRef alloc = PfGetAllocPointer(h);
    uint32_t balance = 0;
    (void)PfHeaderGet32(h, kDbHdrBalance, &balance);
    char b[160];
    std::snprintf(b, sizeof b, "header version=0x%04X text=", PfGetVersion(h));
    std::string first = b + t;
    std::snprintf(b, sizeof b, " created=%" PRIu32 " alloc=%" PRIu32 ".%u", created, alloc.page,
                  alloc.offset);
    line(0, first + b);
    std::snprintf(b, sizeof b,
                  "header first-directory-page=%u directory-pages=%u highest-id=%" PRIu32
                  " balance=0x%08" PRIX32 " removals=%" PRIu32,
                  DbHdrGetFirstDirPage(h), DbHdrGetDirPageCount(h), DbHdrGetHighestId(h), balance,
                  DbHdrGetUpdateCount(h));
    line(0, b);
    line(0, DbVerifyChecksum(h) ? "checksum ok" : "checksum bad");
  }

  void component(uint32_t id, DbRef first) {
    line(0, "component " + num(id));
    uint32_t k = 0;
    // Variants are numbered from 1 in chain order.
    chain(1, first, kDbCompSize, kDbCompNextVariant, [&](DbRef v) { variant(++k, v); });
  }

  void variant(uint32_t k, DbRef v) {
    line(1, "variant " + num(k) + " name=" + name(v) + " language=" +
                string(ref(v, kDbCompLanguage)) + " description=" +
                string(ref(v, kDbCompDescription)) + " pragma=" + string(ref(v, kDbCompPragma)));
    chain(2, ref(v, kDbCompFirstPath), kDbPathSize, kDbPathNext, [&](DbRef p) {
      line(2, "path name=" + name(p) + " os=" + num(u16(p, kDbPathOs)) +
                  " text=" + string(ref(p, kDbPathText)));
    });
    chain(2, ref(v, kDbCompFirstEnum), kDbEnumSize, kDbEnumNext, [&](DbRef e) { enumeration(e); });
    chain(2, ref(v, kDbCompFirstGroup), kDbGroupSize, kDbGroupNext, [&](DbRef g) { group(g); });
    chain(2, ref(v, kDbCompFirstTable), kDbTableSize, kDbTableNext, [&](DbRef t) { table(t); });
  }

  void enumeration(DbRef e) {
    line(2, "enum name=" + name(e) + " type=" + num(u32(e, kDbEnumType)) +
                " entries=" + num(u32(e, kDbEnumCount)));
    chain(3, ref(e, kDbEnumFirst), kDbEntrySize, kDbEntryNext, [&](DbRef entry) {
      line(3, "entry name=" + string(ref(entry, kDbEntryName)) +
                  " value=" + value(ref(entry, kDbEntryValue)));
    });
  }

  std::string keyList(DbRef keys) {
    if (!DbRefIsSet(keys)) return "-";
    uint32_t count = u32(keys, 0);
    // The count is checked against kDbMaxKeys before it sizes the fetch: a count of 3 fetches 4 +
    // 3 x 4 = 16 bytes, printed as three comma-separated ids.
    const uint8_t* p = count <= kDbMaxKeys ? DbGetRecord(keys, 4 + count * 4, kPfRead) : nullptr;
    if (p == nullptr) return "damaged";
    std::string s;
    for (uint32_t i = 0; i < count; ++i) s += (i ? "," : "") + num(bytes::Get32(p + 4 + i * 4));
    return s.empty() ? "-" : s;
  }

  void group(DbRef g) {
    line(2, "group " + num(u32(g, kDbRecId)) + " name=" + name(g) +
                " class=" + string(ref(g, kDbGroupClass)) + " keys=" + keyList(ref(g, kDbGroupKeys)) +
                " description=" + string(ref(g, kDbGroupDescription)) +
                " pragma=" + string(ref(g, kDbGroupPragma)));
    chain(3, ref(g, kDbGroupFirstAttr), kDbAttrSize, kDbAttrNext, [&](DbRef a) { attribute(a); });
  }

  void attribute(DbRef a) {
    // The storage bit is split off the access word and printed as its own 0 or 1.
    uint32_t access = u32(a, kDbAttrAccess);
    DbRef valueRef = ref(a, kDbAttrValue);
    // The maximum size comes from the value record, and is 0 when there is none.
    uint32_t max = DbRefIsSet(valueRef) ? u32(valueRef, kDbValueMaxSize) : 0;
    DbRef e = ref(a, kDbAttrEnum);
    line(3, "attribute " + num(u32(a, kDbRecId)) + " name=" + name(a) +
                " type=" + num(u32(a, kDbAttrType)) +
                " access=" + num(access & ~kDbAccessStorageBit) +
                " storage=" + ((access & kDbAccessStorageBit) ? "1" : "0") + " max=" + num(max) +
                " value=" + value(valueRef) + " enum=" + (DbRefIsSet(e) ? name(e) : "-") +
                " description=" + string(ref(a, kDbAttrDescription)) +
                " pragma=" + string(ref(a, kDbAttrPragma)));
  }

  void table(DbRef t) {
    std::string columns;
    // Key columns are gathered before the table line is written, so a damaged column chain's
    // "damaged" line comes out above the table it belongs to; each row's cells are gathered the
    // same way.
    chain(3, ref(t, kDbTableFirstColumn), kDbColumnSize, kDbColumnNext, [&](DbRef c) {
      columns += (columns.empty() ? "" : ",") + num(u32(c, kDbColumnAttr));
    });
    line(2, "table name=" + name(t) + " group=" + num(u32(t, kDbTableGroupId)) +
                " key-columns=" + (columns.empty() ? "-" : columns) +
                " rows=" + num(u32(t, kDbTableRowCount)));
    chain(3, ref(t, kDbTableFirstRow), kDbRowSize, kDbRowNext, [&](DbRef r) {
      std::string cells;
      chain(4, ref(r, kDbRowFirstCell), kDbCellSize, kDbCellNextInRow, [&](DbRef c) {
        cells += " " + num(u32(c, kDbCellColumn)) + "=" + value(ref(c, kDbCellValue));
      });
      line(3, "row " + num(u32(r, kDbRowNumber)) + cells);
    });
  }

 private:
  std::string* out_;
  uint64_t budget_;
  bool exhausted_ = false;
};

// What a sound database's dump can take: every record is printed about
// once, in a line of a few hundred bytes at most. A damaged file whose
// chains share records can ask for far more; the dump stops there.
uint64_t outputBudget() {
  PfSize size;
  // An unreadable size leaves only the minimum budget; otherwise a 5120-byte file gets 1,048,576 +
  // 5120 x 64 = 1,376,256 bytes.
  if (PfGetSize(DbHandle(), &size) != kPfOk) return kDumpMinBudget;
  uint64_t bytes = uint64_t{size.pages} * kPfPageSize + size.rest;
  return kDumpMinBudget + bytes * kDumpBytesPerFileByte;
}

}  // namespace

bool DbDump(const DbDumpOptions& options, std::string* out) {
  // With no open database nothing is appended.
  if (DbHandle() == kOsInvalidFile) return false;
  Dumper d(out, outputBudget());
  d.line(0, kDumpFormatLine);
  if (!options.contentOnly) d.header();
  uint32_t highest = DbHdrGetHighestId(DbHandle());
  // The id != 0 test ends the loop if ++id wraps, which happens when the highest id is the largest
  // uint32_t.
  for (uint32_t id = 1; id != 0 && id <= highest; ++id) {
    DbRef first = DbGetComponentRef(id);
    // Ids whose slot is empty, or whose slot does not lead to a valid component record, are
    // skipped.
    if (DbRefIsSet(first)) d.component(id, first);
    if (d.exhausted()) break;
  }
  if (d.exhausted()) {
    // "truncated" is appended directly because line() adds nothing once the budget is spent.
    out->append("truncated\n");
    return false;
  }
  // The closing "end" line marks a dump that ran to completion.
  d.line(0, "end");
  return true;
}
