// Adding a row to a table (0x500) and deleting one (0x501).
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/privilege.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/handlers/cmd_values.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

// Operations told to the policy and monitor caches.
constexpr int kRowDeleted = 0;
constexpr int kRowAdded = 1;

// Both hooks are optional, and the result of the policy-cache hook is ignored.
void cmdNotifyRowChange(BlockView &block, int operation) {
  const SlRuntimeHooks &hooks = SlRuntime();
  if (hooks.pfnNotifyPolicyCache != nullptr) (void)hooks.pfnNotifyPolicyCache(block, operation);
  if (hooks.pfnNotifyMonitorCache != nullptr) hooks.pfnNotifyMonitorCache(block, operation);
}

// The table of the group: 0 with *table, or the status (`missing` when
// the component or group does not exist).
uint32_t cmdRowTable(uint32_t component, uint32_t group, uint32_t missing, DbRef *table) {
  *table = kDbRefNone;
  // The missing test only decides whether to fail; the caller's add or delete status is returned
  // instead of the one cmdMissingStatus gives.
  if (cmdMissingStatus(component, group, 0) != 0) return missing;
  DbRef groupRef = DbFindGroupRef(component, group);
  if (!DbRefIsSet(groupRef) || !DbGetFieldRef(groupRef, kDbGroupTable, table))
    return DBERR_DATABASE_CORRUPT;
  // A group whose table link is empty has no rows to change and is reported as not found.
  if (!DbRefIsSet(*table)) return DBERR_GROUP_NOT_FOUND;
  uint32_t kind = 0;
  uint32_t dummy = 0;
  // Both fields are read only to show that the table record is readable; their values are
  // discarded here.
  if (!DbGetField32(*table, kDbTableRowCount, &dummy) || !DbGetField32(*table, kDbRecKind, &kind))
    return DBERR_DATABASE_CORRUPT;
  return SLERR_NO_ERROR;
}

// The group's attributes in order; false when one cannot be read.
bool cmdGroupAttributes(uint32_t component, uint32_t group, std::vector<CmdAttrInfo> *out) {
  out->clear();
  DbRef a = DbFirstAttributeRef(component, group);
  while (DbRefIsSet(a)) {
    const uint8_t *rec = DbGetRecord(a, kDbAttrSize, kPfRead);
    // The attribute count is bounded like the other chain walks, so a looping chain fails after
    // 65536 records.
    if (rec == nullptr || out->size() > 0xFFFF) return false;
    uint32_t id = bytes::Get32(rec + kDbRecId);
    DbRef next = DbRefGet(rec + kDbAttrNext);
    CmdAttrInfo info;
    if (!cmdGetAttrInfo(component, group, id, &info)) return false;
    out->push_back(info);
    a = next;
  }
  return true;
}

// The registration serving every attribute of the group (ids in *ids),
// or null; *partial when one serves only some.
CiRegistrationPtr cmdRowCi(uint32_t component, uint32_t group,
                           const std::vector<CmdAttrInfo> &attrs, std::vector<uint32_t> *ids,
                           bool *partial) {
  ids->clear();
  for (const CmdAttrInfo &a : attrs) ids->push_back(a.id);
  *partial = false;
  // The ids follow the group's attribute order. partial is cleared first, so it reports only what
  // this lookup finds.
  return CiFindRegistration(component, group, ids->data(), static_cast<uint32_t>(ids->size()), 0,
                            partial);
}

// Returns the first item for the attribute; later items with the same attribute are never seen.
const CmdKey *cmdFindItem(const std::vector<CmdKey> &items, uint32_t attribute) {
  for (const CmdKey &k : items)
    if (k.attribute == attribute) return &k;
  return nullptr;
}

// Writes one cell of the new row (CmdAddRowCell): 0 or the status.
uint32_t cmdAddRowCell(DbRef table, uint32_t row, const CmdAttrInfo &info, uint32_t type,
                       const uint8_t *value, uint32_t size) {
  // For string types the limit excludes the string header, so the maximum size is compared with
  // the character count. The instrumented type skips those limits, but its size is still capped by
  // kDbValueMaxData.
  if (!CmdCheckValue(type, value, size)) return SLERR_ILL_FORMED_COMMAND;
  if (!DbRefIsSet(info.own) || DbGetRecord(info.own, kDbValueSize, kPfRead) == nullptr)
    return SLERR_FILE_ERROR;
  uint32_t limit = CmdIsStringType(type) ? size - kDbStringHeader : size;
  uint32_t max = CmdValueRoom(type, info.maxSize);
  if (type != kDbTypeInstrumented && (limit > max || limit > kCmdMaxValueSize))
    return DBERR_VALUE_EXCEEDS_MAXSIZE;
  if (size > kDbValueMaxData) return DBERR_VALUE_EXCEEDS_MAXSIZE;
  // The new value record is made large enough for the greater of the attribute's maximum size and
  // this value.
  uint32_t recordMax = info.maxSize > size ? info.maxSize : size;
  DbRef v = DbCreateValue(type, size, recordMax, size, size, value);
  if (!DbRefIsSet(v)) return SLERR_OUT_OF_MEMORY;
  if (!DbRefIsSet(DbAddTableCell(table, info.id, row, v))) return SLERR_UNABLE_TO_ADD_ROW;
  return SLERR_NO_ERROR;
}

uint32_t cmdCommonChecks(BlockView &block, bool add, DbRef *table, std::vector<CmdKey> *keys,
                         std::vector<CmdAttrInfo> *attrs, uint32_t *result) {
  uint32_t component = block.component();
  uint32_t group = block.Get32(cmd::kOffGroup);
  // The status for a missing component or group depends on the operation, so add and delete each
  // report their own unable-to status.
  uint32_t st = cmdRowTable(component, group,
                            add ? SLERR_UNABLE_TO_ADD_ROW : SLERR_UNABLE_TO_DELETE_ROW, table);
  if (st != SLERR_NO_ERROR) return st;
  // Callers without privilege may not change rows of the service layer's own component or of
  // groups that need privilege.
  if (!cmdCallerPrivileged() &&
      (component == kSlOwnComponentId || cmdGroupNeedsPrivilege(component, group)))
    return SLERR_INSUFFICIENT_PRIVILEGES;
  st = SlCheckConditionGroupChange(TmGetCallerInfo(), component, group);
  if (st != SLERR_NO_ERROR) return st;
  uint32_t nKeys = block.Get32(cmd::kOffRowKeyCount);
  if (!cmdReadKeys(block, block.Get32(cmd::kOffRowKeyList), nKeys, keys))
    return SLERR_ILL_FORMED_COMMAND;
  // The keys given must match the group's key set, or the row change is refused before any
  // attribute is read.
  if (!CmdCheckKeys(component, group, keys->data(), nKeys, nullptr)) return DBERR_ILLEGAL_KEYS;
  if (!cmdGroupAttributes(component, group, attrs)) return DBERR_DATABASE_CORRUPT;
  (void)result;
  return SLERR_NO_ERROR;
}

}  // namespace

// Adds one row, either locally into the group's table or by forwarding to the registration that
// serves every attribute. When the confirm count has already reached the request count, the
// command is complete and nothing more is written.
uint32_t CmdAddRow(BlockView &block) {
  uint32_t result = kTmContinue;
  if (!cmdReserve(block, &result)) return result;
  if (block.confirmCount() >= block.requestCount()) return kTmComplete;
  uint32_t component = block.component();
  uint32_t group = block.Get32(cmd::kOffGroup);
  DbRef table;
  std::vector<CmdKey> keys;
  std::vector<CmdAttrInfo> attrs;
  uint32_t st = cmdCommonChecks(block, true, &table, &keys, &attrs, &result);
  if (st != SLERR_NO_ERROR) return cmdCompleteWith(block, st);

  std::vector<CmdKey> values;
  uint32_t nValues = block.Get32(cmd::kOffRowValueCount);
  // More values than the group has attributes cannot all name distinct attributes, so the add is
  // refused at once.
  if (nValues > attrs.size()) return cmdCompleteWith(block, SLERR_UNABLE_TO_ADD_ROW);
  if (!cmdReadKeys(block, block.Get32(cmd::kOffRowValueList), nValues, &values))
    return cmdCompleteWith(block, SLERR_ILL_FORMED_COMMAND);
  for (const CmdKey &v : values) {
    bool named = false;
    // Each value must name an attribute of the group with that attribute's own type.
    for (const CmdAttrInfo &a : attrs) named = named || (a.id == v.attribute && a.type == v.type);
    if (!named) return cmdCompleteWith(block, SLERR_UNABLE_TO_ADD_ROW);
  }
  // A key attribute that is also given among the values must match the key in type, size and
  // bytes.
  for (const CmdKey &k : keys) {
    const CmdKey *v = cmdFindItem(values, k.attribute);
    if (v != nullptr &&
        (v->type != k.type || v->size != k.size || std::memcmp(v->value, k.value, k.size) != 0))
      return cmdCompleteWith(block, SLERR_ILL_FORMED_COMMAND);
  }

  std::vector<uint32_t> ids;
  bool partial = false;
  CiRegistrationPtr ci = cmdRowCi(component, group, attrs, &ids, &partial);
  // A registration that serves only some attributes cannot take the row. Without any registration,
  // a local row with the same keys makes the add a duplicate.
  if (partial) return cmdCompleteWith(block, SLERR_UNABLE_TO_ADD_ROW);
  if (ci == nullptr && CmdFindRow(cmdOwner(block), component, group, keys.data(),
                                  static_cast<uint32_t>(keys.size())) != 0)
    return cmdCompleteWith(block, DBERR_ILLEGAL_KEYS);

  uint32_t rowCount = 0;
  if (ci == nullptr) {
    DbTableCacheClear();
    if (!DbGetField32(table, kDbTableRowCount, &rowCount))
      return cmdCompleteWith(block, DBERR_DATABASE_CORRUPT);
  }
  // Only local rows need the row count; with 5 rows the new row is number 6. When forwarding, the
  // row number stays 1 and is never written.
  uint32_t row = rowCount + 1;
  bool written = false;
  // Each attribute takes its key first, then a given value, then its own stored value as a
  // default. An attribute whose stored value has no data cannot be defaulted, and the add fails.
  for (const CmdAttrInfo &a : attrs) {
    const CmdKey *given = cmdFindItem(keys, a.id);
    if (given == nullptr) given = cmdFindItem(values, a.id);
    std::vector<uint8_t> own;
    uint32_t type = a.type;
    const uint8_t *value;
    uint32_t size;
    if (given != nullptr) {
      value = given->value;
      size = given->size;
    } else {
      const uint8_t *v = DbRefIsSet(a.own) ? DbGetRecord(a.own, kDbValueSize, kPfRead) : nullptr;
      if (v == nullptr)
        st = DBERR_DATABASE_CORRUPT;
      else if (bytes::Get32(v + kDbValueDataSize) == 0)
        st = SLERR_UNABLE_TO_ADD_ROW;
      // The default is copied into own so that value stays valid after the record pointer is given
      // up. Its length must lie between 1 and the record's data size.
      if (st == SLERR_NO_ERROR) {
        type = bytes::Get32(v + kDbValueType);
        uint32_t length = bytes::Get32(v + kDbValueLength);
        const uint8_t *d = DbGetValueData(v, kPfRead);
        if (d == nullptr || length == 0 || length > bytes::Get32(v + kDbValueDataSize))
          st = DBERR_DATABASE_CORRUPT;
        else
          own.assign(d, d + length);
      }
      value = own.data();
      size = static_cast<uint32_t>(own.size());
    }
    // When a registration serves the row no cell is written; the loop then only checks that every
    // attribute has a value.
    if (st == SLERR_NO_ERROR && ci == nullptr) {
      st = cmdAddRowCell(table, row, a, type, value, size);
      written = written || st == SLERR_NO_ERROR;
    }
    if (st != SLERR_NO_ERROR) break;
  }
  if (st != SLERR_NO_ERROR) {
    // After a failure, cells already written are removed through DbTruncateTable with the new
    // row's number. If that fails too, the status becomes a file error.
    if (written && !DbTruncateTable(table, rowCount + 1)) st = SLERR_FILE_ERROR;
    DbTableCacheClear();
    return cmdCompleteWith(block, st);
  }
  if (ci != nullptr)
    return CmdForwardToCi(block, component, group, static_cast<uint32_t>(ids.size()), ids.data(),
                          0);
  DbTableCacheClear();
  block.setConfirmCount(1);
  // Only rows of the service layer's own component are reported to the policy and monitor caches.
  if (component == kSlOwnComponentId) cmdNotifyRowChange(block, kRowAdded);
  return kTmComplete;
}

// Deletes one row found by its keys. When a registration serves the group, the command is
// forwarded to it instead, and a partial registration stops the delete. The cursors are reset on
// every path after the common checks have run.
uint32_t CmdDeleteRow(BlockView &block) {
  uint32_t result = kTmContinue;
  if (!cmdReserve(block, &result)) return result;
  if (block.confirmCount() >= block.requestCount()) return kTmComplete;
  uint32_t component = block.component();
  uint32_t group = block.Get32(cmd::kOffGroup);
  DbRef table;
  std::vector<CmdKey> keys;
  std::vector<CmdAttrInfo> attrs;
  uint32_t st = cmdCommonChecks(block, false, &table, &keys, &attrs, &result);
  if (st == SLERR_NO_ERROR) {
    std::vector<uint32_t> ids;
    bool partial = false;
    CiRegistrationPtr ci = cmdRowCi(component, group, attrs, &ids, &partial);
    if (ci != nullptr) {
      MaResetCursors();
      return CmdForwardToCi(block, component, group, static_cast<uint32_t>(ids.size()), ids.data(),
                            0);
    }
    if (partial) st = SLERR_UNABLE_TO_DELETE_ROW;
    uint32_t row = st == SLERR_NO_ERROR ? CmdFindRow(cmdOwner(block), component, group, keys.data(),
                                                     static_cast<uint32_t>(keys.size()))
                                        : 0;
    if (st == SLERR_NO_ERROR && row == 0) st = DBERR_ROW_NOT_FOUND;
    if (st == SLERR_NO_ERROR) {
      DbTableCacheClear();
      // The table cache is cleared before and after the delete, and the update count is bumped
      // only when the row was deleted.
      if (!DbDeleteTableRow(table, row))
        st = SLERR_UNABLE_TO_DELETE_ROW;
      else if (DbHdrBumpUpdateCount(DbHandle()) != kDbOk)
        st = SLERR_FILE_ERROR;
      DbTableCacheClear();
    }
    if (st == SLERR_NO_ERROR) {
      block.setConfirmCount(1);
      if (component == kSlOwnComponentId) cmdNotifyRowChange(block, kRowDeleted);
    }
  }
  MaResetCursors();
  // The status is set only on failure; the command is complete on every path that gets this far.
  if (st != SLERR_NO_ERROR) block.setStatus(st);
  return kTmComplete;
}
