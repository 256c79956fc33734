// CAuditMonitor: the monitor behind the exports. For each AuditRecord it
// decides from the logging rows (CCharacteristicsCache) whether to write
// an event-log entry through "Fennick.dll", to raise a security indication
// (CSecurityIndication), both, or nothing.
//
// The caller's identity in an entry comes from where the record was made:
// lock held with a client pid: a local DMI 1.x client, named by the
// identity call-back (transport "dmi", protocol "local"); lock held
// without a pid: a command the local DMI 2.0 API issued for a remote
// caller, named by the secure provider's GetRpcInfo; lock not held: the
// secure provider, whose record carries the identity.
//
// Thread-safety: AuditOrIndicate may run on several threads at once; it
// holds no lock while it calls out (call-backs, GetRpcInfo, Fennick).
#ifndef EXTENSIONS_MONITOR_AUDIT_MONITOR_H_
#define EXTENSIONS_MONITOR_AUDIT_MONITOR_H_

#include <cstdint>

#include "dmi/audit_log_record.h"
#include "dmi/audit_record.h"
#include "dmi/monitor.h"
#include "dmi/secure_provider.h"
#include "extensions/monitor/characteristics_cache.h"
#include "extensions/monitor/log_record.h"

namespace ormsby {

struct MonitorCallbacks {
  AuditDeliverIndicationFn deliver = nullptr;
  AuditClientIdentityFn identity = nullptr;
  NameCacheLookupFn names = nullptr;
  GetRpcInfoFn getRpcInfo = nullptr;     // null: no secure provider
  DmiGenerateLogFn generateLog = nullptr;  // null: nothing is written
};

class CAuditMonitor {
 public:
  explicit CAuditMonitor(const MonitorCallbacks& callbacks) : cb_(callbacks) {}

  CCharacteristicsCache& cache() { return cache_; }

  // Decide, then log and/or indicate. Changes nothing the caller sees but
  // record->matchedMask.
  void AuditOrIndicate(AuditRecord* record);

  // Fills `log` for `record` (exposed for tests).
  void FillLogRecord(const AuditRecord& record, CLogRecord* log);

 private:
  void fillIdentity(const AuditRecord& record, CLogRecord* log);
  void fillNames(const AuditRecord& record, CLogRecord* log);

  const MonitorCallbacks cb_;
  CCharacteristicsCache cache_;
};

}  // namespace ormsby

#endif  // EXTENSIONS_MONITOR_AUDIT_MONITOR_H_
