/*
 * Holds the logging rows of the service layer's own component and matches audit records against
 * them. Load walks the logging group row by row through the local API into a local list, then
 * swaps it into rows_ under mu_. Update adds or removes one row as policy changes arrive, and
 * Decide scans rows_ under the same mutex. The free functions turn a command into its row index, a
 * status into its mask bit and a row's attribute values into a CCharacteristic, the terms Decide
 * compares.
 */
#include "extensions/monitor/characteristics_cache.h"

#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/monitor/local_api.h"
#include "extensions/security/compare_triple.h"
#include "platform/os/eventlog.h"

namespace ormsby {
namespace {

constexpr const char kLanguage[] = "en|US|iso8859-1";
constexpr uint32_t kStatusInsufficientPrivileges = 523;

bool succeeded(uint32_t status) {
  return status == 0 || status == DMIERR_DEFAULT_LANGUAGE_RETURNED;
}

// Replies of the local API are freed with this descriptor; what the cache allocates itself uses
// the system descriptor.
DmiMemDsc* resultDsc() { return DmiGetMemDsc(0, nullptr); }

// Every attribute of a logging row is a key: a row read again means the
// table's rows form a cycle, and the walk would never end.
using RowKey = std::tuple<uint32_t, uint32_t, uint32_t, std::string>;

void reportRepeatedRow(uint32_t group, size_t rowsRead) {
  const std::string strings[] = {"the rows of group " + std::to_string(group) +
                                 " of component 1 (\"" + kLoggingClass +
                                 "\") answer a row again after " + std::to_string(rowsRead) +
                                 " rows: the monitor reads no further"};
  (void)platform::EventLogReport(kMonitorEventSource, platform::kEventWarning, 0,
                                 kMonitorEventRowRepeated, "", strings);
}

// Drops trailing NULs from the counted body: size 5 holding "abc" and two NULs gives "abc". A null
// string, a null body or size 0 gives empty.
std::string_view textOf(const DmiString* s) {
  if (s == nullptr || s->body == nullptr || s->size == 0) return {};
  size_t n = s->size;
  while (n != 0 && s->body[n - 1] == '\0') --n;
  return {s->body, n};
}

// Other types, such as a display string where a number belongs, read as 0.
uint32_t numberOf(const DmiDataUnion& d) {
  switch (d.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      return d.value.counter;
    default:
      return 0;
  }
}

// A null class meets every row; a three-part pattern matches by parts
// (empty parts match anything, case folded); any other pattern only the
// equal text.
bool classMatches(const DmiString* className, const std::string& pattern) {
  if (className == nullptr) return true;
  const std::string_view value = textOf(className);
  switch (varnel::CompareTriple(value, pattern, true)) {
    case varnel::kTripleMatch:
      return true;
    case varnel::kTripleNotThreePart:
      return value == pattern;
    default:
      return false;
  }
}

}  // namespace

// Every list command shares index 16, and no command gives 17; a command with index 0 makes Decide
// return kActionNothing at once.
uint32_t CommandIndex(uint32_t command) {
  switch (command) {
    case kAuditDmiRegister: return 1;
    case kAuditDmiUnregister: return 2;
    case kAuditDmiGetAttribute: return 3;
    case kAuditDmiSetAttribute: return 4;
    case kAuditDmiGetMultiple: return 5;
    case kAuditDmiSetMultiple: return 6;
    case kAuditDmiAddRow: return 7;
    case kAuditDmiDeleteRow: return 8;
    case kAuditDmiAddComponent: return 9;
    case kAuditDmiAddLanguage: return 10;
    case kAuditDmiAddGroup: return 11;
    case kAuditDmiDeleteComponent: return 12;
    case kAuditDmiDeleteLanguage: return 13;
    case kAuditDmiDeleteGroup: return 14;
    case kAuditDmiRegisterCi: return 15;
    case kAuditDmiListComponents:
    case kAuditDmiListComponentsByClass:
    case kAuditDmiListLanguages:
    case kAuditDmiListClassNames:
    case kAuditDmiListGroups:
    case kAuditDmiListAttributes:
      return 16;
    case kAuditDmiOriginateEvent: return 18;
    default: return 0;
  }
}

// Every status up to the default-language answer counts as success, not only 0 and that answer;
// 523 is bit 2, and any other status is bit 4.
uint32_t StatusBit(uint32_t status) {
  if (status <= DMIERR_DEFAULT_LANGUAGE_RETURNED) return kMaskSuccess;
  if (status == kStatusInsufficientPrivileges) return kMaskPrivileges;
  return kMaskOther;
}

// Attributes are taken by id in any order, and a later one with the same id overwrites an earlier
// one. Missing ids keep their zero or empty default, and a class pattern that is not a display
// string stays empty.
CCharacteristic CharacteristicFrom(const DmiAttributeValues& values) {
  CCharacteristic c;
  for (uint32_t i = 0; values.list != nullptr && i < values.size; ++i) {
    const DmiDataUnion& d = values.list[i].data;
    switch (values.list[i].id) {
      case 1: c.commandIndex = numberOf(d); break;
      case 2: c.statusMask = numberOf(d); break;
      case 3: c.action = numberOf(d); break;
      case 4:
        if (d.type == kDmiTypeDisplayString) c.classPattern = std::string(textOf(d.value.str));
        break;
      default: break;
    }
  }
  return c;
}

CCharacteristicsCache::~CCharacteristicsCache() { Clear(); }

void CCharacteristicsCache::Load(uint32_t* loggingGroupId) {
  *loggingGroupId = 0;
  DmiHandle handle = 0;
  // handle_ is kept from here on even when Load stops early below, so Unregister still releases
  // it.
  if (LocalCall<kOrdinalDmiRegister, DmiRegisterFn>(&handle) != 0 || handle == 0) return;
  handle_ = handle;
  uint32_t status = 0;
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  DmiString* language = DmiNewString(kLanguage, sys, &status);
  (void)LocalCall<204, DmiSetConfigFn>(handle_, language);
  DmiFreeString(language, sys);

  DmiClassNameList* classes = nullptr;
  status = LocalCall<208, DmiListClassNamesFn>(handle_, 0u, kOwnComponent, &classes);
  uint32_t logging = 0, count = 0, events = 0;
  if (succeeded(status) && classes != nullptr && classes->list != nullptr) {
    for (uint32_t i = 0; i < classes->size; ++i) {
      const std::string_view name = textOf(classes->list[i].className);
      if (name == kLoggingClass) {
        ++count;
        logging = classes->list[i].id;
      }
      if (events == 0 && name == kEventGenerationClass) events = classes->list[i].id;
    }
  }
  DmiFreeClassNameList(classes, resultDsc());
  // No logging group, or more than one, leaves the row list as it was and *loggingGroupId 0. The
  // event group is the first one listed with its class.
  if (count != 1) return;
  loggingGroupId_ = logging;
  eventGroupId_ = events;
  *loggingGroupId = logging;

  std::vector<CCharacteristic> rows;
  std::set<RowKey> seen;
  DmiAttributeValues* keys = nullptr;
  // Each turn asks for one row: the first, then the one after the keys of the last row read, taken
  // from the reply's key list or else its values. Those keys are duplicated into a list that the
  // next request owns and frees. The walk ends on any failure, an empty reply, a repeated row or a
  // failed allocation; a duplicated list left unsent is freed after the loop.
  for (;;) {
    DmiMultiRowRequest* request = DmiNewMultiRowRequest(1, sys, &status);
    if (request == nullptr) break;
    DmiRowRequest& row = request->list[0];
    row.compId = kOwnComponent;
    row.groupId = logging;
    row.requestMode = keys == nullptr ? kDmiRequestFirst : kDmiRequestNext;
    row.keyList = keys;  // the request owns it now
    keys = nullptr;
    DmiMultiRowData* reply = nullptr;
    status = LocalCall<220, DmiGetMultipleFn>(handle_, request, &reply);
    DmiFreeMultiRowRequest(request, sys);
    bool more = status == 0 && reply != nullptr && reply->size != 0 && reply->list != nullptr &&
                reply->list[0].values != nullptr;
    if (more) {
      try {
        CCharacteristic c = CharacteristicFrom(*reply->list[0].values);
        if (!seen.emplace(c.commandIndex, c.statusMask, c.action, c.classPattern).second) {
          reportRepeatedRow(logging, rows.size());
          more = false;
        } else {
          rows.push_back(std::move(c));
        }
      } catch (const std::bad_alloc&) {
        more = false;
      }
      const DmiAttributeValues* next =
          reply->list[0].keyList != nullptr ? reply->list[0].keyList : reply->list[0].values;
      more = more && DmiDupAttributeValues(&keys, next, sys) == 0;
    }
    DmiFreeMultiRowData(reply, resultDsc());
    if (!more) break;
  }
  DmiFreeAttributeValues(keys, sys);
  // The rows are replaced only here, so Decide sees either the old list or the whole new one.
  std::lock_guard<std::mutex> hold(mu_);
  rows_ = std::move(rows);
}

void CCharacteristicsCache::Unregister() {
  if (handle_ != 0) (void)LocalCall<201, DmiUnregisterFn>(handle_);
  handle_ = 0;
}

// matchedMask is cleared first, so a record that no row applies to carries 0. Example: rows {4,
// mask 3, log} and {4, mask 4, indicate}, and a set attribute refused with 523 (bit 2): only the
// first row applies, giving kActionLog and mask 3.
uint32_t CCharacteristicsCache::Decide(AuditRecord* record) {
  const uint32_t index = CommandIndex(record->command);
  record->matchedMask = 0;
  if (index == 0) return kActionNothing;
  const uint32_t bit = StatusBit(record->status);
  uint32_t result = 0;
  std::lock_guard<std::mutex> hold(mu_);
  for (const CCharacteristic& row : rows_) {
    if (row.commandIndex != index || (row.statusMask & bit) == 0 ||
        !classMatches(record->className, row.classPattern)) {
      continue;
    }
    record->matchedMask = row.statusMask;
    // Action bits other than the two are dropped, and the scan stops once both are set.
    result |= row.action & kActionBoth;
    if (result == kActionBoth) break;
  }
  return result;
}

// Each of the four pairs starts with a 32-bit word. For the three numbers it is the value; for the
// class pattern it is the byte count of the text that follows, with trailing NULs dropped. Pairs
// of other types leave their value 0 or empty.
uint32_t CCharacteristicsCache::Update(const PolicyRowValue* pairs, uint32_t op) {
  CCharacteristic row;
  uint32_t* numbers[3] = {&row.commandIndex, &row.statusMask, &row.action};
  for (uint32_t i = 0; i < kLoggingRowKeyCount; ++i) {
    const PolicyRowValue& p = pairs[i];
    if (p.value == nullptr) return DMIERR_OUT_OF_MEMORY;
    const auto* bytes = static_cast<const uint8_t*>(p.value);
    uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    if (i < 3) {
      *numbers[i] = p.type == kDmiTypeInteger || p.type == kDmiTypeCounter ? word : 0;
    } else if (p.type == kDmiTypeDisplayString) {
      size_t n = word;
      while (n != 0 && bytes[4 + n - 1] == '\0') --n;
      try {
        row.classPattern.assign(reinterpret_cast<const char*>(bytes + 4), n);
      } catch (const std::bad_alloc&) {
        return DMIERR_OUT_OF_MEMORY;
      }
    }
  }
  std::lock_guard<std::mutex> hold(mu_);
  if (op == kPolicyRowAdded) {
    try {
      rows_.push_back(std::move(row));
    } catch (const std::bad_alloc&) {
    }
    return 1;
  }
  // Any other op deletes only the first row equal in all four values; with no equal row nothing
  // changes, and 1 is still returned.
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->commandIndex == row.commandIndex && it->statusMask == row.statusMask &&
        it->action == row.action && it->classPattern == row.classPattern) {
      rows_.erase(it);
      break;
    }
  }
  return 1;
}

void CCharacteristicsCache::Clear() {
  std::lock_guard<std::mutex> hold(mu_);
  rows_.clear();
}

size_t CCharacteristicsCache::RowCount() {
  std::lock_guard<std::mutex> hold(mu_);
  return rows_.size();
}

}  // namespace ormsby
