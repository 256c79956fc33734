/*
 * Reads component 1's subscription and filter tables row by row through DMI 2.0 calls, and tests
 * events and dates against what was read. findGroups finds the two groups by class name,
 * learnLayout adds their forms so walkTable can read rows through GetRowsOfKnownGroups, and
 * readRows turns each walked row into a SubscriptionRow or FilterRow, skipping placeholders. The
 * layout-keeping ReadSubscriptionTables reuses a layout learnt from the same service layer
 * generation; if a read with a kept layout fails, it learns the layout again and reads once more.
 * DeleteSubscription reads the tables afresh and deletes every matching row, filter rows before
 * subscription rows.
 */
#include "clients/local/subscriptions.h"

#include <cctype>
#include <unordered_set>
#include <string>
#include <vector>

#include "clients/local/command_block.h"
#include "clients/local/forwarder.h"
#include "clients/local/known_group_rows.h"
#include "clients/local/listener.h"
#include "clients/local/management.h"
#include "clients/local/records.h"
#include "common/triple.h"
#include "datatypes/dmi_memory.h"
#include "platform/os/civil_date.h"
#include "platform/os/eventlog.h"

namespace lunmark {
namespace {

constexpr uint32_t kStatusRowNotFound = 266;
// A walk that does not end after this many rows is the service layer's
// fault; it stops there.
constexpr size_t kMaxTableRows = 65536;
// The fixed length of a DMI date; dateOf copies exactly this many bytes from the date pointer.
constexpr size_t kDateChars = 25;

std::shared_ptr<DmiRowData> ownRow(DmiRowData* row) {
  // The row is freed through DmiFreeRowData when its last holder lets go, so rows handed to `take`
  // outlive the walk; the free's status is dropped.
  return std::shared_ptr<DmiRowData>(row, [](DmiRowData* p) { (void)DmiFreeRowData(p, nullptr); });
}

const DmiDataUnion* valueOf(const DmiRowData& row, DmiId id) {
  // values are searched before keyList, so an id present in both lists yields the value from
  // values.
  for (const DmiAttributeValues* list : {row.values, row.keyList}) {
    for (uint32_t i = 0; list != nullptr && i < list->size; ++i)
      if (list->list[i].id == id) return &list->list[i].data;
  }
  return nullptr;
}

std::string textOf(const DmiRowData& row, DmiId id) {
  const DmiDataUnion* v = valueOf(row, id);
  // A missing value, or one of another type, gives empty text, which readRows treats as a
  // placeholder when it is the RPC Type.
  return v != nullptr && v->type == kDmiTypeDisplayString ? SentText(v->value.str) : std::string();
}

std::optional<int64_t> integerOf(const DmiRowData& row, DmiId id) {
  const DmiDataUnion* v = valueOf(row, id);
  if (v == nullptr) return std::nullopt;
  // Each integer-like type is widened to int64; any other type gives nullopt, which callers'
  // value_or(0) reads as 0.
  switch (v->type) {
    case kDmiTypeInteger: return v->value.integer;
    case kDmiTypeCounter:
    case kDmiTypeGauge: return v->value.counter;
    case kDmiTypeInteger64: return v->value.integer64;
    case kDmiTypeCounter64: return static_cast<int64_t>(v->value.counter64);
    default: return std::nullopt;
  }
}

std::string dateOf(const DmiRowData& row, DmiId id) {
  const DmiDataUnion* v = valueOf(row, id);
  if (v == nullptr || v->type != kDmiTypeDate || v->value.date == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(v->value.date), kDateChars);
}

SubscriberKey keyOf(const DmiRowData& row) {
  SubscriberKey k;
  k.rpc = textOf(row, kSubRpcType);
  k.transport = textOf(row, kSubTransport);
  k.address = textOf(row, kSubAddress);
  k.id = static_cast<int32_t>(integerOf(row, kSubId).value_or(0));
  return k;
}

// A row's keys as bytes: each key's attribute, type, size and value.
std::string keyBytes(const std::vector<WireKey>& keys) {
  std::string out;
  // Writes each u32 as four bytes, low byte first, so attribute 3 becomes 03 00 00 00; the size
  // written before each value makes the encoding unambiguous.
  auto put = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (const WireKey& k : keys) {
    put(k.attribute);
    put(k.value.type);
    put(static_cast<uint32_t>(k.value.bytes.size()));
    out.insert(out.end(), k.value.bytes.begin(), k.value.bytes.end());
  }
  return out;
}

void reportRepeatedRow(DmiId group, size_t rowsRead) {
  const std::string strings[] = {"the rows of group " + std::to_string(group) +
                                 " of component 1 answer a row again after " + std::to_string(rowsRead) +
                                 " rows: the forwarder reads no further"};
  (void)platform::EventLogReport(kLunmarkEventSource, platform::kEventWarning, 0, kLunmarkEventRowRepeated,
                                 "", strings);
}

// Calls `take` with each row of the table, first to last; a row answered
// again (rows that form a cycle) ends the walk with an event.
// `form`: the group's, when known (null: learnt at each row).
template <typename Take>
uint32_t walkTable(DmiHandle handle, DmiId group, const GroupForm* form, Take take) {
  DmiRowRequest req{kSubscriptionComponent, group, kDmiRequestFirst, nullptr, nullptr};
  DmiMultiRowRequest request{1, &req};
  // Keeps the row whose keyList req points at alive until the next request has been sent; it is
  // replaced only after that request returns.
  std::shared_ptr<DmiRowData> last;  // holds the keys the next request names
  // Holds each taken row's key bytes; a repeat means the service layer's next-row order loops.
  std::unordered_set<std::string> seen;
  for (size_t n = 0; n < kMaxTableRows; ++n) {
    DmiMultiRowData* rows = nullptr;
    uint32_t st = form != nullptr ? GetRowsOfKnownGroups(handle, &request, form, &rows)
                                  : DmiGetMultiple(handle, &request, &rows);
    // Row not found after the first request is the end of the table; on the first request (an
    // empty table) it is returned as the status.
    if (st == kStatusRowNotFound && req.requestMode == kDmiRequestNext) return 0;
    // A reply in the default language counts as success.
    if (st != 0 && st != DMIERR_DEFAULT_LANGUAGE_RETURNED) return st;
    DmiRowData* row = nullptr;
    // Exactly one row is expected; none or several are treated as row not found and returned as
    // the status.
    st = rows != nullptr && rows->size == 1 ? DmiDupRowData(&row, &rows->list[0], nullptr)
                                            : kStatusRowNotFound;
    (void)DmiFreeMultiRowData(rows, nullptr);
    if (st != 0) return st;
    last = ownRow(row);
    // A row without keys, or with keys that cannot be encoded, cannot name a next row, so the walk
    // ends with 0 without taking it.
    if (row->keyList == nullptr) return 0;
    std::vector<WireKey> wire;
    if (!KeysToWire(row->keyList, false, &wire)) return 0;
    if (!seen.insert(keyBytes(wire)).second) {
      // seen.size() here is the number of distinct rows already taken.
      reportRepeatedRow(group, seen.size());
      return 0;
    }
    take(last);
    // The next request names this row's keys, which `last` keeps alive.
    req.keyList = row->keyList;
    req.requestMode = kDmiRequestNext;
  }
  return 0;
}

// Whole-string comparison, ASCII case folded; a length mismatch fails at once.
bool sameClass(const DmiString* s, std::string_view klass) {
  const std::string t = SentText(s);
  if (t.size() != klass.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(t[i])) !=
        std::tolower(static_cast<unsigned char>(klass[i])))
      return false;
  return true;
}

// Reads `n` decimal digits starting at `at` (for example "0123" gives 123); the caller must make
// sure the string is long enough.
bool digits(std::string_view s, size_t at, size_t n, int64_t* out) {
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}


}  // namespace

namespace {

// The ids of the two tables' groups in `out`.
uint32_t findGroups(DmiHandle handle, SubscriptionTables* out) {
  DmiClassNameList* classes = nullptr;
  const uint32_t st = DmiListClassNames(handle, 0, kSubscriptionComponent, &classes);
  if (st != 0 && st != DMIERR_DEFAULT_LANGUAGE_RETURNED) return st;
  // A missing class leaves its id at the 0 the caller set; if a class appears twice, the later id
  // wins.
  for (uint32_t i = 0; classes != nullptr && i < classes->size; ++i) {
    const DmiClassNameInfo& c = classes->list[i];
    if (sameClass(c.className, kSubscriptionClass)) out->subscriptionGroup = c.id;
    if (sameClass(c.className, kFilterClass)) out->filterGroup = c.id;
  }
  (void)DmiFreeClassNameList(classes, nullptr);
  return 0;
}

uint32_t learnLayout(DmiHandle handle, uint64_t generation, SubscriptionLayout* layout) {
  *layout = SubscriptionLayout{};
  SubscriptionTables groups;
  uint32_t st = findGroups(handle, &groups);
  if (st == 0 && groups.subscriptionGroup != 0) {
    st = GroupFormOf(handle, kSubscriptionComponent, groups.subscriptionGroup, &layout->subscriptionForm);
  }
  // The filter form is learnt only when the subscription table exists, because readRows never
  // reads filters without it.
  if (st == 0 && groups.subscriptionGroup != 0 && groups.filterGroup != 0) {
    st = GroupFormOf(handle, kSubscriptionComponent, groups.filterGroup, &layout->filterForm);
  }
  if (st != 0) return st;
  layout->subscriptionGroup = groups.subscriptionGroup;
  layout->filterGroup = groups.filterGroup;
  layout->generation = generation;
  layout->known = true;
  return 0;
}

// Reads the rows of the groups `out` names; `layout` gives their forms
// (null: learnt at each row).
uint32_t readRows(DmiHandle handle, const SubscriptionLayout* layout, SubscriptionTables* out) {
  // With no subscription table, nothing is read and the result is 0.
  if (out->subscriptionGroup == 0) return 0;
  uint32_t st = walkTable(handle, out->subscriptionGroup, layout != nullptr ? &layout->subscriptionForm : nullptr,
                          [&](const std::shared_ptr<DmiRowData>& row) {
    SubscriptionRow s;
    s.key = keyOf(*row);
    if (s.key.rpc.empty()) return;
    s.warning = dateOf(*row, kSubWarningDate);
    s.expiration = dateOf(*row, kSubExpirationDate);
    s.threshold = static_cast<int32_t>(integerOf(*row, kSubFailureThreshold).value_or(0));
    s.row = row;
    out->subscriptions.push_back(std::move(s));
  });
  // Filter rows are read only after the subscription walk succeeded and a filter group exists.
  if (st != 0 || out->filterGroup == 0) return st;
  return walkTable(handle, out->filterGroup, layout != nullptr ? &layout->filterForm : nullptr,
                   [&](const std::shared_ptr<DmiRowData>& row) {
    FilterRow f;
    f.key = keyOf(*row);
    if (f.key.rpc.empty()) return;
    f.component = static_cast<uint32_t>(integerOf(*row, kFilterComponent).value_or(0));
    f.classPattern = textOf(*row, kFilterClassPattern);
    f.severityMask = static_cast<uint32_t>(integerOf(*row, kFilterSeverity).value_or(0));
    f.row = row;
    out->filters.push_back(std::move(f));
  });
}

}  // namespace

uint32_t ReadSubscriptionTables(DmiHandle handle, SubscriptionTables* out) {
  *out = SubscriptionTables{};
  const uint32_t st = findGroups(handle, out);
  // With no layout, each row's form is learnt as it is read through DmiGetMultiple.
  return st != 0 ? st : readRows(handle, nullptr, out);
}

uint32_t ReadSubscriptionTables(DmiHandle handle, SubscriptionTables* out, SubscriptionLayout* layout) {
  *out = SubscriptionTables{};
  uint64_t generation = 0;
  // The generation of the service layer `handle` is registered with now; a layout from any other
  // one is not kept.
  uint32_t st = HandleGeneration(handle, &generation);
  if (st != 0) return st;
  const bool kept = layout->known && layout->generation == generation;
  if (!kept && (st = learnLayout(handle, generation, layout)) != 0) return st;
  out->subscriptionGroup = layout->subscriptionGroup;
  out->filterGroup = layout->filterGroup;
  st = readRows(handle, layout, out);
  // A failure right after learning the layout is returned as is; only a kept layout earns a second
  // try.
  if (st == 0 || !kept) return st;
  // A group changed since the layout was learnt: learnt again, read again.
  *out = SubscriptionTables{};
  if ((st = learnLayout(handle, generation, layout)) != 0) return st;
  out->subscriptionGroup = layout->subscriptionGroup;
  out->filterGroup = layout->filterGroup;
  return readRows(handle, layout, out);
}

uint32_t DeleteSubscription(DmiHandle handle, const SubscriberKey& key) {
  SubscriptionTables t;
  // The deletions still run over whatever was read; only the first failure, from the read or a
  // deletion, is kept.
  uint32_t result = ReadSubscriptionTables(handle, &t);
  auto remove = [&](const std::shared_ptr<DmiRowData>& row) {
    // A deletion names the row by component, group and keys only.
    DmiRowData keys{row->compId, row->groupId, nullptr, row->keyList, nullptr};
    const uint32_t st = DmiDeleteRow(handle, &keys);
    // Row not found means the row is already gone and counts as success.
    if (st != 0 && st != kStatusRowNotFound && result == 0) result = st;
  };
  for (const FilterRow& f : t.filters)
    if (f.key == key) remove(f.row);
  for (const SubscriptionRow& s : t.subscriptions)
    if (s.key == key) remove(s.row);
  return result;
}

bool ClassMatches(std::string_view value, std::string_view pattern) {
  TriplePart v[3], p[3];
  // A value or pattern that does not split into three parts never matches.
  if (SplitTriple(value.data(), static_cast<uint32_t>(value.size()), v) != 0 ||
      SplitTriple(pattern.data(), static_cast<uint32_t>(pattern.size()), p) != 0) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    // An empty pattern part matches any value part; other parts must have the same length and the
    // same case-folded characters.
    if (p[i].length == 0) continue;
    if (v[i].length != p[i].length) return false;
    for (uint32_t k = 0; k < p[i].length; ++k)
      if (std::tolower(static_cast<unsigned char>(v[i].text[k])) !=
          std::tolower(static_cast<unsigned char>(p[i].text[k])))
        return false;
  }
  return true;
}

bool FilterPasses(const FilterRow& f, const DmiRowData& row0) {
  if (f.component != 0 && f.component != row0.compId) return false;
  if (!ClassMatches(SentText(row0.className), f.classPattern)) return false;
  // A mask of 0 passes the event whatever its severity.
  if (f.severityMask == 0) return true;
  const std::optional<int64_t> severity = integerOf(row0, kEventSeverityAttribute);
  // The severity is tested as bits: severity 4 passes mask 6, which shares bit 4, but fails mask
  // 3.
  return severity && (static_cast<uint64_t>(*severity) & f.severityMask) != 0;
}

bool DatePassed(std::string_view date, int64_t nowUtc) {
  // Reads yyyymmddhhmmss from characters 0 to 13, the sign at 21 and the offset in minutes at 22
  // to 24; characters 14 to 20 are not checked.
  if (date.size() < kDateChars) return false;
  int64_t y, mo, d, h, mi, s, off;
  if (!digits(date, 0, 4, &y) || !digits(date, 4, 2, &mo) || !digits(date, 6, 2, &d) ||
      !digits(date, 8, 2, &h) || !digits(date, 10, 2, &mi) || !digits(date, 12, 2, &s) ||
      !digits(date, 22, 3, &off) || (date[21] != '+' && date[21] != '-')) {
    return false;  // "*" fields, or not a date
  }
  // An all-zero date and time means no date set, so it never passes.
  if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && s == 0) return false;
  // Seconds may reach 60; the day is checked only against 31, not against the month's length.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  // The offset is subtracted: 12:00 with +060 is 11:00 UTC.
  const int64_t offsetMinutes = date[21] == '-' ? -off : off;
  const int64_t utc =
      platform::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offsetMinutes * 60;
  // A date equal to `nowUtc` counts as passed.
  return utc <= nowUtc;
}

}  // namespace lunmark
