#include "remote/rpcserver/own_component_guard.h"

#include <unistd.h>

#include "clients/dmirpc/interfaces.h"
#include "dmi/audit_record.h"
#include "platform/os/account.h"
#include "remote/rpcserver/security_settings.h"

namespace ruddock {
namespace {

bool RowsTouchOwnComponent(const DmiMultiRowData* rows, OwnComponentChange* out) {
  if (rows == nullptr || rows->list == nullptr) return false;
  for (uint32_t i = 0; i < rows->size; ++i) {
    if (rows->list[i].compId == kOwnComponentId) {
      out->groupId = rows->list[i].groupId;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ChangesOwnComponent(uint16_t opnum, const dmirpc::DmiRpcArgs& a, OwnComponentChange* out) {
  OwnComponentChange c;
  bool own = a.compId == kOwnComponentId;
  switch (opnum) {
    case dmirpc::kOpSetAttribute:
      c = {kAuditDmiSetAttribute, a.groupId, a.attribId};
      break;
    case dmirpc::kOpAddLanguage:
      c = {kAuditDmiAddLanguage, 0, 0};
      break;
    case dmirpc::kOpAddGroup:
      c = {kAuditDmiAddGroup, 0, 0};
      break;
    case dmirpc::kOpDeleteComponent:
      c = {kAuditDmiDeleteComponent, 0, 0};
      break;
    case dmirpc::kOpDeleteLanguage:
      c = {kAuditDmiDeleteLanguage, 0, 0};
      break;
    case dmirpc::kOpDeleteGroup:
      c = {kAuditDmiDeleteGroup, a.groupId, 0};
      break;
    case dmirpc::kOpAddRow:
    case dmirpc::kOpDeleteRow:
      c = {opnum == dmirpc::kOpAddRow ? kAuditDmiAddRow : kAuditDmiDeleteRow,
           a.rowData != nullptr ? a.rowData->groupId : 0, 0};
      own = a.rowData != nullptr && a.rowData->compId == kOwnComponentId;
      break;
    case dmirpc::kOpSetMultiple:
      c = {kAuditDmiSetMultiple, 0, 0};
      own = RowsTouchOwnComponent(a.rows, &c);
      break;
    default:
      return false;
  }
  if (own) *out = c;
  return own;
}

bool CallerMayChangeOwnComponent(const platform::rpc::RpcBinding* binding) {
  platform::rpc::CallerIdentity who;
  if (platform::rpc::RpcServerInqCallerIdentity(binding, &who) != platform::rpc::kRpcOk) return false;
  return who.uid == static_cast<uint32_t>(::geteuid()) ||
         platform::IsAdministrator(who.uid, Settings().adminGroup);
}

}  // namespace ruddock
