// CSecurityIndication: the security indication the monitor raises for one
// audited command: a type-1 indication block (common/indication_event.h)
// of four rows built through the system descriptor, delivered through the
// service layer's call-back and freed.
//
// Rows: 0 the event-generation row (component 1, the event-generation
// group, its key and seven values, value 1 the SecurityIndicationCode);
// 1 and 2 empty; 3 the caller and the item (component 1, group 0, the
// same nine values as keys and values: transport, protocol, network
// address, account, compId, groupId, attrId, matched mask, status).
//
// Allocation failures throw CMemoryException inside the build and are
// caught here: everything built is freed and nothing is sent.
#ifndef EXTENSIONS_MONITOR_SECURITY_INDICATION_H_
#define EXTENSIONS_MONITOR_SECURITY_INDICATION_H_

#include <cstdint>
#include <exception>

#include "datatypes/dmi_types.h"
#include "dmi/audit_log_record.h"
#include "dmi/audit_record.h"
#include "dmi/monitor.h"

namespace ormsby {

class CException : public std::exception {};
class CMemoryException : public CException {
 public:
  const char* what() const noexcept override { return "out of memory"; }
};

// Value 1 of row 0 for an AuditCommandCode, 0 for any other code.
[[nodiscard]] uint32_t SecurityIndicationCode(uint32_t command);

class CSecurityIndication {
 public:
  // `dsc` is the descriptor everything is built through; null is the
  // system descriptor (tests pass one that fails).
  CSecurityIndication(const AuditLogRecord& log, const AuditRecord& record,
                      AuditDeliverIndicationFn deliver, uint32_t eventGroupId,
                      DmiMemDsc* dsc = nullptr)
      : log_(log), record_(record), deliver_(deliver), eventGroupId_(eventGroupId), dsc_(dsc) {}
  // Builds and delivers: the call-back's result, 0 when nothing was sent.
  uint32_t Send();

 private:
  const AuditLogRecord& log_;
  const AuditRecord& record_;
  AuditDeliverIndicationFn deliver_;
  uint32_t eventGroupId_;
  DmiMemDsc* dsc_;
};

}  // namespace ormsby

#endif  // EXTENSIONS_MONITOR_SECURITY_INDICATION_H_
