// An AuditLogRecord (dmi/audit_log_record.h) that owns its strings and
// SID: each is a copy allocated through the system descriptor, freed when
// the holder ends. A copy that cannot be made is left null.
//
// Not thread-safe: one holder per audited record, on its caller's stack.
#ifndef EXTENSIONS_MONITOR_LOG_RECORD_H_
#define EXTENSIONS_MONITOR_LOG_RECORD_H_

#include <cstdint>
#include <string_view>

#include "datatypes/dmi_types.h"
#include "dmi/audit_log_record.h"

namespace ormsby {

class CLogRecord {
 public:
  CLogRecord();
  ~CLogRecord();
  CLogRecord(const CLogRecord&) = delete;
  CLogRecord& operator=(const CLogRecord&) = delete;

  AuditLogRecord& record() { return r_; }

  // Sets `*slot` (a string member of record()) to a copy of `text`.
  void SetText(DmiString** slot, std::string_view text);
  // A copy of `s` (null: the slot stays null).
  void SetCopy(DmiString** slot, const DmiString* s);
  void SetSid(const void* bytes, uint32_t length);

 private:
  AuditLogRecord r_{};
  DmiMemDsc* sys_ = nullptr;
};

// The text of a string record, without its terminator(s).
[[nodiscard]] std::string_view TextOf(const DmiString* s);

}  // namespace ormsby

#endif  // EXTENSIONS_MONITOR_LOG_RECORD_H_
