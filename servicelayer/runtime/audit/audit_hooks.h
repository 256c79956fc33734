// The audit of the service layer: each DMI 1.x command it completes, each
// indication it delivers and each instrumentation registration becomes
// one AuditRecord (dmi/audit_record.h) per audited item, handed to the
// monitor's AudOrInd; and the call-backs the monitor gets at its Init.
//
// The audit of a command runs at its completion step, before the confirm
// leaves, so the monitor's entry is written (and synced) before the
// client sees its answer. What the monitor does changes no command's
// result. Without a monitor nothing is built or allocated.
//
// Rules on whose commands count: the service layer's own commands are
// audited only when they are internal attribute sets; its internal group
// and language lists never are.
//
// Thread-safety: AuditSetMonitor, AuditSend and AuditCommand run under the
// global lock. The call-backs may come from any thread: each takes the
// global lock unless its caller says it holds it.
#ifndef SERVICELAYER_RUNTIME_AUDIT_AUDIT_HOOKS_H_
#define SERVICELAYER_RUNTIME_AUDIT_AUDIT_HOOKS_H_

#include <cstdint>

#include "datatypes/dmi_types.h"
#include "dmi/monitor.h"
#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"

// The monitor's entry (null: no monitor, nothing audited). REQUIRES: the
// global lock.
void AuditSetMonitor(MonitorAudOrIndFn audOrInd);
[[nodiscard]] MonitorAudOrIndFn AuditMonitor();

// One record for `block` with the item's status and ids; the given names
// (malloc'ed, or null) are taken over and freed on every path. An
// indication is audited as 546 with management handle 0.
void AuditSend(const BlockView& block, const CallerInfo* caller, uint32_t status,
               uint32_t compId, uint32_t groupId, uint32_t attrId, char* componentName,
               char* groupName, char* attributeName, bool isIndication);

// Audits a completed command by its family: one record per listed or
// answered item, the command's status on the last (every other item gets
// 0, or 2 when the command's status is 2).
void AuditCommand(BlockView& block, const CallerInfo* caller);

// Runs `uninstall` on `block` and sets its status, then audits it as
// AuditCommand does, the record carrying the component's name as it was
// before the uninstall. Without a monitor only the uninstall runs.
void AuditUninstall(BlockView& block, const CallerInfo* caller,
                    uint32_t (*uninstall)(BlockView& block));

// The monitor's call-backs (dmi/monitor.h).
uint32_t AuditDeliverIndicationCallback(uint32_t lockHeld, void* block);
uint32_t AuditClientIdentityCallback(uint32_t pid, char** account, uint32_t wantSid,
                                     DmiOctetString** sid);

// Fills pfnAuditCommand, pfnAuditIndication, pfnAuditCiItem and
// pfnAuditUninstall of the runtime hooks. At start, before the task
// thread runs.
void AuditInstallHooks();

#endif  // SERVICELAYER_RUNTIME_AUDIT_AUDIT_HOOKS_H_
