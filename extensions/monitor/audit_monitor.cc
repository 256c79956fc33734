/*
 * Turns an audit record into an event-log entry, a security indication, or both. AuditOrIndicate
 * first asks the cache for the action, which also sets record->matchedMask, and only then does
 * FillLogRecord copy the fields, so messageIndex carries the mask of the applying row. The
 * identity comes from one of three sources chosen by lockHeld and clientProcessId; the names come
 * from the record or from the names call-back.
 */
#include "extensions/monitor/audit_monitor.h"

#include <cstdlib>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/monitor/security_indication.h"

namespace ormsby {
namespace {

constexpr const char kLocalTransport[] = "dmi";
constexpr const char kLocalProtocol[] = "local";

}  // namespace

void CAuditMonitor::fillIdentity(const AuditRecord& record, CLogRecord* log) {
  AuditLogRecord& r = log->record();
  // Whatever the identity call-back returns is freed here with std::free, the SID body and its
  // holder separately. The account is empty when the call-back is missing, fails or gives no name,
  // while a SID it returns is set even then.
  if (record.lockHeld != 0 && record.clientProcessId != 0) {
    char* account = nullptr;
    DmiOctetString* sid = nullptr;
    if (cb_.identity != nullptr &&
        cb_.identity(record.clientProcessId, &account, 1, &sid) != 0 && account != nullptr) {
      log->SetText(&r.account, account);
    } else {
      log->SetText(&r.account, "");
    }
    if (sid != nullptr) log->SetSid(sid->body, sid->size);
    std::free(account);
    if (sid != nullptr) {
      std::free(sid->body);
      std::free(sid);
    }
    log->SetText(&r.transport, kLocalTransport);
    log->SetText(&r.protocol, kLocalProtocol);
    log->SetText(&r.networkAddress, "");
    return;
  }
  if (record.lockHeld != 0) {
    DmiString *rpc = nullptr, *transport = nullptr, *address = nullptr, *account = nullptr;
    uint32_t sidLength = 0;
    void* sidBytes = nullptr;
    // The result of GetRpcInfo is not looked at, so outputs it left null stay null. The provider's
    // RPC name goes to the entry's transport and its transport to the protocol, the same placement
    // as record.rpcName and record.transport below. The strings and the SID bytes are freed with
    // the system memory descriptor.
    if (cb_.getRpcInfo != nullptr) {
      (void)cb_.getRpcInfo(record.managementHandle, &rpc, &transport, &address, &account, 1,
                           &sidLength, &sidBytes);
    }
    log->SetText(&r.transport, TextOf(rpc));
    log->SetText(&r.protocol, TextOf(transport));
    log->SetText(&r.networkAddress, TextOf(address));
    log->SetText(&r.account, TextOf(account));
    log->SetSid(sidBytes, sidLength);
    uint32_t status = 0;
    DmiMemDsc* sys = DmiGetSysMemDsc(&status);
    for (DmiString* s : {rpc, transport, address, account}) DmiFreeString(s, sys);
    if (sidBytes != nullptr) (void)DmiFree(sidBytes, sys);
    return;
  }
  log->SetCopy(&r.transport, record.rpcName);
  log->SetCopy(&r.protocol, record.transport);
  log->SetCopy(&r.networkAddress, record.networkAddress);
  log->SetCopy(&r.account, record.account);
  if (record.sid != nullptr) log->SetSid(record.sid->body, record.sid->size);
}

void CAuditMonitor::fillNames(const AuditRecord& record, CLogRecord* log) {
  AuditLogRecord& r = log->record();
  if (record.componentName != nullptr) {
    log->SetCopy(&r.componentName, record.componentName);
    log->SetCopy(&r.groupName, record.groupName);
    log->SetCopy(&r.attributeName, record.attributeName);
    return;
  }
  if (cb_.names == nullptr) return;
  char *component = nullptr, *group = nullptr, *attribute = nullptr;
  // Only the names the call-back returned non-null replace the entry's fields; all three are freed
  // whatever it returned.
  if (cb_.names(record.lockHeld, record.compId, record.groupId, record.attrId, &component,
                &group, &attribute) != 0) {
    if (component != nullptr) log->SetText(&r.componentName, component);
    if (group != nullptr) log->SetText(&r.groupName, group);
    if (attribute != nullptr) log->SetText(&r.attributeName, attribute);
  }
  std::free(component);
  std::free(group);
  std::free(attribute);
}

void CAuditMonitor::FillLogRecord(const AuditRecord& record, CLogRecord* log) {
  AuditLogRecord& r = log->record();
  r.command = record.command;
  r.status = record.status;
  r.compId = record.compId;
  r.groupId = record.groupId;
  r.attrId = record.attrId;
  r.messageIndex = record.matchedMask;
  fillIdentity(record, log);
  fillNames(record, log);
}

void CAuditMonitor::AuditOrIndicate(AuditRecord* record) {
  const uint32_t action = cache_.Decide(record);
  if (action == kActionNothing) return;
  CLogRecord log;
  FillLogRecord(*record, &log);
  if ((action & kActionLog) != 0 && cb_.generateLog != nullptr) {
    (void)cb_.generateLog(&log.record());
  }
  if ((action & kActionIndicate) != 0) {
    CSecurityIndication indication(log.record(), *record, cb_.deliver, cache_.eventGroupId());
    (void)indication.Send();
  }
}

}  // namespace ormsby
