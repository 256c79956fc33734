// The audit record that the service layer and the secure provider hand to
// the monitor for each audited command, and the command codes that the
// monitor and the event-log audit writer name commands by. One definition
// for every producer and consumer.
//
// The record is built by its producer on its own stack and passed by
// pointer for the length of one call; every string and the SID belong to
// the producer and stay valid for that call only. Native in-process layout;
// never written byte for byte anywhere.
//
// Valid C11 as well as C++20.
#ifndef DMI_AUDIT_RECORD_H_
#define DMI_AUDIT_RECORD_H_

#include <stdint.h>

#include "dmi/dmi_types.h"

// 512 plus the number of a DMI 2.0 function. DO NOT CHANGE.
DMI_U32_ENUM(AuditCommandCode) {
  kAuditDmiRegister = 512,
  kAuditDmiUnregister = 513,
  kAuditDmiGetVersion = 514,
  kAuditDmiGetConfig = 515,
  kAuditDmiSetConfig = 516,
  kAuditDmiListComponents = 517,
  kAuditDmiListComponentsByClass = 518,
  kAuditDmiListLanguages = 519,
  kAuditDmiListClassNames = 520,
  kAuditDmiListGroups = 521,
  kAuditDmiListAttributes = 522,
  kAuditDmiAddRow = 523,
  kAuditDmiDeleteRow = 524,
  kAuditDmiGetMultiple = 525,
  kAuditDmiSetMultiple = 526,
  kAuditDmiAddComponent = 527,
  kAuditDmiAddLanguage = 528,
  kAuditDmiAddGroup = 529,
  kAuditDmiDeleteComponent = 530,
  kAuditDmiDeleteLanguage = 531,
  kAuditDmiDeleteGroup = 532,
  kAuditDmiGetAttribute = 533,
  kAuditDmiSetAttribute = 534,
  kAuditDmiRemoteRegister = 535,
  kAuditDmiRemoteUnregister = 536,
  // 537 to 543 name no function.
  kAuditDmiRegisterCi = 544,
  kAuditDmiUnregisterCi = 545,
  kAuditDmiOriginateEvent = 546,
};
typedef enum AuditCommandCode AuditCommandCode;
#ifdef __cplusplus
inline constexpr uint32_t kAuditFirstCommand = 512;
inline constexpr uint32_t kAuditLastCommand = 546;
#else
enum { kAuditFirstCommand = 512, kAuditLastCommand = 546 };
#endif

typedef struct AuditRecord {
  uint32_t command;      // AuditCommandCode
  uint32_t status;       // the command's result
  uint32_t matchedMask;  // written by the monitor: the status mask of the
                         // logging row that decided, 0 when none applied
  uint32_t compId;       // ids the command touched, 0 for none
  uint32_t groupId;
  uint32_t attrId;
  DmiString* componentName;  // names when the producer has them, else null
  DmiString* groupName;
  DmiString* attributeName;
  DmiString* className;  // class string of the group, or null
  DmiString* rpcName;    // remote identity (secure provider), else null
  DmiString* transport;
  DmiString* networkAddress;
  uint32_t managementHandle;  // DMI 1.x management handle of the command
  uint32_t clientProcessId;   // local DMI 1.x client; 0 from within the
                              // service layer's process
  DmiString* account;         // account name (secure provider), else null
  DmiOctetString* sid;        // the user's SID (secure provider), else null
  uint32_t lockHeld;          // 1 when the producer holds the service
                              // layer's global lock, else 0
} AuditRecord;

#endif  // DMI_AUDIT_RECORD_H_
