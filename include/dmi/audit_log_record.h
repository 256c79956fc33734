// The record the monitor hands to the event-log audit writer "Fennick.dll"
// for one audit entry, and the writer's one export. The monitor fills it
// on its own stack and passes it by pointer for the length of the call;
// every string and the SID belong to the monitor and stay valid for that
// call only. Native in-process layout (fields in this order, natural
// alignment); never written byte for byte anywhere.
#ifndef DMI_AUDIT_LOG_RECORD_H_
#define DMI_AUDIT_LOG_RECORD_H_

#include <cstdint>

#include "dmi/dmi_types.h"

struct AuditLogRecord {
  uint32_t command;  // AuditCommandCode (audit_record.h)
  uint32_t status;   // the command's result
  DmiString* componentName;  // or null
  uint32_t compId;           // 0 for none
  DmiString* groupName;      // or null
  uint32_t groupId;          // 0 for none
  DmiString* attributeName;  // or null
  uint32_t attrId;           // 0 for none
  uint32_t messageIndex;     // the status mask of the deciding logging row,
                             // 0 to 7 (8 or more counts as 0)
  DmiString* transport;       // "dmi" for a local client, else the remote
                              // caller's rpc name; or null
  DmiString* protocol;        // "local" for a local client, else the remote
                              // caller's protocol sequence; or null
  DmiString* networkAddress;  // or null
  DmiString* account;         // or null
  DmiOctetString* sid;        // the user's binary SID, or null
};

// "Fennick.dll", ordinal 1: writes one entry of the source "KestrinAudit";
// true when the event log took it.
inline constexpr const char kAuditLogLibrary[] = "Fennick.dll";
inline constexpr const char kGenerateLogSymbol[] = "DmiGenerateLog";
inline constexpr uint32_t kGenerateLogOrdinal = 1;
using DmiGenerateLogFn = bool (*)(AuditLogRecord*);
// Ordinal 2, called by the library's user before it lets the library go:
// tells "errors.log" and the System log the lost entries not told yet.
inline constexpr const char kFlushLogSymbol[] = "DmiFlushLog";
inline constexpr uint32_t kFlushLogOrdinal = 2;
using DmiFlushLogFn = void (*)();

#endif  // DMI_AUDIT_LOG_RECORD_H_
