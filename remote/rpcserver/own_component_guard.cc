/*
 * Classifies a decoded remote call as a change the server must decide on itself and checks who may
 * make it. ChangesOwnComponent matches changes to component 1, and ChangesConditionGroup matches
 * changes to groups the service layer's probe reports. The probe is looked up once by symbol in
 * the running process; when none is found, no group counts. Each classifier fills a GuardedChange
 * for the audit entry only when it returns true.
 */
#include "remote/rpcserver/own_component_guard.h"

#include <dlfcn.h>
#include <unistd.h>

#include "clients/dmirpc/interfaces.h"
#include "dmi/audit_record.h"
#include "dmi/condition_group_probe.h"
#include "platform/os/account.h"
#include "remote/rpcserver/security_settings.h"

namespace ruddock {
namespace {

// The first row of `rows` that `touches` takes, or null.
template <typename Pred>
const DmiRowData* FirstRow(const DmiMultiRowData* rows, Pred touches) {
  // A null list or entries gives no row; otherwise the first match by index wins, so in
  // DmiSetMultiple only that row's group is audited.
  if (rows == nullptr || rows->list == nullptr) return nullptr;
  for (uint32_t i = 0; i < rows->size; ++i) {
    if (touches(rows->list[i])) return &rows->list[i];
  }
  return nullptr;
}

ConditionGroupProbeFn ConditionProbe() {
  // Resolved on first use by the static's initializer and cached for the process; a null result is
  // cached too.
  static const auto probe =
      reinterpret_cast<ConditionGroupProbeFn>(::dlsym(RTLD_DEFAULT, kConditionGroupProbeSymbol));
  return probe;
}

}  // namespace

bool ChangesOwnComponent(uint16_t opnum, const dmirpc::DmiRpcArgs& a, GuardedChange* out) {
  GuardedChange c;
  bool own = a.compId == kOwnComponentId;
  switch (opnum) {
    case dmirpc::kOpSetAttribute:
      c = {kAuditDmiSetAttribute, kOwnComponentId, a.groupId, a.attribId};
      break;
    case dmirpc::kOpAddLanguage:
      c = {kAuditDmiAddLanguage, kOwnComponentId, 0, 0};
      break;
    case dmirpc::kOpAddGroup:
      c = {kAuditDmiAddGroup, kOwnComponentId, 0, 0};
      break;
    case dmirpc::kOpDeleteComponent:
      c = {kAuditDmiDeleteComponent, kOwnComponentId, 0, 0};
      break;
    case dmirpc::kOpDeleteLanguage:
      c = {kAuditDmiDeleteLanguage, kOwnComponentId, 0, 0};
      break;
    case dmirpc::kOpDeleteGroup:
      c = {kAuditDmiDeleteGroup, kOwnComponentId, a.groupId, 0};
      break;
    case dmirpc::kOpAddRow:
    case dmirpc::kOpDeleteRow:
      c = {opnum == dmirpc::kOpAddRow ? kAuditDmiAddRow : kAuditDmiDeleteRow, kOwnComponentId,
           a.rowData != nullptr ? a.rowData->groupId : 0, 0};
      own = a.rowData != nullptr && a.rowData->compId == kOwnComponentId;
      break;
    case dmirpc::kOpSetMultiple: {
      const DmiRowData* row = FirstRow(a.rows, [](const DmiRowData& r) { return r.compId == kOwnComponentId; });
      c = {kAuditDmiSetMultiple, kOwnComponentId, row != nullptr ? row->groupId : 0, 0};
      own = row != nullptr;
      break;
    }
    default:
      return false;
  }
  // out is written only when the change touches component 1, so a caller must not read it after
  // false.
  if (own) *out = c;
  return own;
}

bool ChangesConditionGroup(uint16_t opnum, const dmirpc::DmiRpcArgs& a, GuardedChange* out) {
  const DmiRowData* row = nullptr;
  GuardedChange c;
  switch (opnum) {
    case dmirpc::kOpSetAttribute:
      // Each case asks the probe about the exact group named; a plain group returns false without
      // touching out.
      if (!IsConditionGroup(a.compId, a.groupId)) return false;
      c = {kAuditDmiSetAttribute, a.compId, a.groupId, a.attribId};
      break;
    case dmirpc::kOpAddRow:
    case dmirpc::kOpDeleteRow:
      row = a.rowData;
      if (row == nullptr || !IsConditionGroup(row->compId, row->groupId)) return false;
      c = {opnum == dmirpc::kOpAddRow ? kAuditDmiAddRow : kAuditDmiDeleteRow, row->compId, row->groupId, 0};
      break;
    case dmirpc::kOpSetMultiple:
      row = FirstRow(a.rows, [](const DmiRowData& r) { return IsConditionGroup(r.compId, r.groupId); });
      if (row == nullptr) return false;
      c = {kAuditDmiSetMultiple, row->compId, row->groupId, 0};
      break;
    default:
      return false;
  }
  *out = c;
  return true;
}

bool IsConditionGroup(uint32_t component, uint32_t group) {
  const ConditionGroupProbeFn probe = ConditionProbe();
  return probe != nullptr && probe(component, group) != 0;
}

bool CallerMayMakeGuardedChanges(const platform::rpc::RpcBinding* binding) {
  platform::rpc::CallerIdentity who;
  if (platform::rpc::RpcServerInqCallerIdentity(binding, &who) != platform::rpc::kRpcOk) return false;
  // Allowed when the caller runs as this process's effective uid or IsAdministrator accepts it
  // with the configured admin group; a caller the runtime cannot identify is refused.
  return who.uid == static_cast<uint32_t>(::geteuid()) ||
         platform::IsAdministrator(who.uid, Settings().adminGroup);
}

}  // namespace ruddock
