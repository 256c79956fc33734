// CallLoggingAndIndication: one command outcome as an audit record for the
// monitor. The caller's identity is copied out of its MA-table entry under
// the table's lock; the monitor runs with no lock of this library held, as
// it may take the service layer's global lock and come back through
// GetRpcInfo.
#include <string>

#include "dmi/audit_record.h"
#include "extensions/security/class_table.h"
#include "extensions/security/exports.h"
#include "extensions/security/ma_table.h"
#include "extensions/security/provider_state.h"

namespace {

// A string record over `text`, which must outlive it.
DmiString View(std::string& text) {
  return DmiString{static_cast<uint32_t>(text.size() + 1), text.data()};
}

}  // namespace

VARNEL_EXPORT uint32_t CallLoggingAndIndication(DmiHandle handle, uint32_t command,
                                                uint32_t status, uint32_t compId,
                                                uint32_t groupId, uint32_t attrId,
                                                DmiString* compName, DmiString* groupName) {
  const varnel::ProviderState& s = varnel::State();
  if (!s.securityOn || s.audit == nullptr) return 0;
  AuditRecord record{};
  record.command = command;
  record.status = status;
  record.compId = compId;
  record.groupId = groupId;
  record.attrId = attrId;
  record.componentName = compName;
  record.groupName = groupName;
  std::string className;
  DmiString classView{};
  if (varnel::GetGroupClassName(compId, groupId, &className) == 0) {
    classView = View(className);
    record.className = &classView;
  }
  varnel::CallerIdentity id = varnel::CopyCallerIdentity(handle);
  DmiString rpc = View(id.rpc), transport = View(id.transport), address = View(id.address),
            account = View(id.account);
  DmiOctetString sid{static_cast<uint32_t>(id.sid.size()),
                     reinterpret_cast<char*>(id.sid.data())};
  if (id.hasRpc) record.rpcName = &rpc;
  if (id.hasTransport) record.transport = &transport;
  if (id.hasAddress) record.networkAddress = &address;
  if (id.hasAccount) record.account = &account;
  if (id.hasSid) record.sid = &sid;
  record.managementHandle = id.mgmtHandle;
  s.audit(&record);
  return 0;
}
