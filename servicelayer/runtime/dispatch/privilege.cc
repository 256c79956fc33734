#include "servicelayer/runtime/dispatch/privilege.h"

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "platform/os/account.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"

namespace {

constexpr char kPolicyClass[] = "DMTF|POLICY_DB|001";
constexpr uint32_t kConditionClassAttribute = 6;
// Bounds of the walks over a damaged file: groups of component 1, rows of
// a policy table.
constexpr uint32_t kMaxGroupWalk = 0x10000;
constexpr uint32_t kMaxPolicyRows = 0x100000;

// The text of a counted string, its terminators dropped; empty when null.
std::string_view countedText(const uint8_t* counted, uint32_t limit) {
  if (counted == nullptr) return {};
  uint32_t n = bytes::Get32(counted);
  if (n > limit) return {};
  const char* text = reinterpret_cast<const char*>(counted + kDbStringHeader);
  while (n > 0 && text[n - 1] == '\0') --n;
  return {text, n};
}

// The display string of the policy row's condition class, or empty.
std::string_view conditionClassOf(DbRef table, uint32_t row) {
  DbRef cell = DbFindRowCell(table, kConditionClassAttribute, row, nullptr, kDbRefNone);
  DbRef value;
  if (!DbRefIsSet(cell) || !DbGetFieldRef(cell, kDbCellValue, &value)) return {};
  const uint8_t* v = DbGetRecord(value, kDbValueSize, kPfRead);
  if (v == nullptr) return {};
  const uint32_t type = bytes::Get32(v + kDbValueType);
  if (type != kDbTypeDisplayString) return {};
  // A string's data is counted: u32 length, then the text.
  const uint32_t dataSize = bytes::Get32(v + kDbValueDataSize);
  if (dataSize < kDbStringHeader) return {};
  const uint8_t* d = DbGetValueData(v, kPfRead);
  if (d == nullptr || bytes::Get32(d) > dataSize - kDbStringHeader) return {};
  return countedText(d, dataSize - kDbStringHeader);
}

// True when a row of the policy table of group `group` of component 1
// names `klass` as its condition class.
bool policyTableNames(uint32_t group, std::string_view klass) {
  DbRef g = DbFindGroupRef(kSlOwnComponentId, group);
  DbRef table;
  uint32_t rows = 0;
  if (!DbRefIsSet(g) || !DbGetFieldRef(g, kDbGroupTable, &table) || !DbRefIsSet(table) ||
      !DbGetField32(table, kDbTableRowCount, &rows))
    return false;
  for (uint32_t r = 1; r <= rows && r <= kMaxPolicyRows; ++r) {
    // The view is valid until the next database access: compare at once.
    if (conditionClassOf(table, r) == klass) return true;
  }
  return false;
}

std::string& adminGroup() {
  static std::string name = "Administrators";
  return name;
}

}  // namespace

void SlSetAdminGroupName(const std::string& name) { adminGroup() = name; }
const std::string& SlAdminGroupName() { return adminGroup(); }

bool SlCallerPrivileged(const CallerInfo* caller) {
  if (caller == nullptr || caller->ownProcess) return true;
  return platform::IsAdministrator(caller->uid, adminGroup());
}

uint32_t SlCheckComponentChange(const CallerInfo* caller, uint32_t component) {
  if (component != kSlOwnComponentId || SlCallerPrivileged(caller)) return SLERR_NO_ERROR;
  return SLERR_INSUFFICIENT_PRIVILEGES;
}

uint32_t SlCheckConditionGroupChange(const CallerInfo* caller, uint32_t component, uint32_t group) {
  if (SlCallerPrivileged(caller) || !SlGroupIsConditionClass(component, group)) return SLERR_NO_ERROR;
  return SLERR_INSUFFICIENT_PRIVILEGES;
}

bool SlGroupIsConditionClass(uint32_t component, uint32_t group) {
  // A copy: the walk over the policy moves the pages under the record.
  const std::string klass(countedText(DbGetGroupClass(component, group), kDbStringMaxSize));
  if (klass.empty()) return false;
  uint32_t g = 0;
  for (uint32_t n = 0; n < kMaxGroupWalk; ++n) {
    const uint8_t* rec = DbNextGroup(kSlOwnComponentId, g);
    if (rec == nullptr) break;
    g = bytes::Get32(rec + kDbRecId);
    if (countedText(DbGetGroupClass(kSlOwnComponentId, g), kDbStringMaxSize) != kPolicyClass) continue;
    if (policyTableNames(g, klass)) return true;
  }
  return false;
}

extern "C" __attribute__((visibility("default"))) int DmiConditionGroupProbe(uint32_t component, uint32_t group) {
  OsGlobalLockGuard lock;
  return SlGroupIsConditionClass(component, group) ? 1 : 0;
}
