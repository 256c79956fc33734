// The monitor "Ormsby.dll": its four exports and the three call-backs the
// service layer hands to its Init. One definition for the service layer,
// the secure provider and the monitor.
//
// Call-backs may be called from any thread. Each takes the service layer's
// global lock unless `lockHeld` says its caller holds it already. Texts and
// SID bytes they return are allocated on the standard heap (malloc) and
// freed by the caller with free.
#ifndef DMI_MONITOR_H_
#define DMI_MONITOR_H_

#include <cstdint>

#include "dmi/audit_record.h"
#include "dmi/policy_row_values.h"

inline constexpr const char kMonitorLibraryName[] = "Ormsby.dll";

// Delivers a security indication (a type-1 indication block,
// dmi/indication_block.h, its total length at +8) to every listening
// management application; the monitor keeps the block. Returns 1.
using AuditDeliverIndicationFn = uint32_t (*)(uint32_t lockHeld, void* block);
// The account ("DOMAIN\user") of local client `pid`, and with `wantSid`
// its SID {length, bytes}. 1 when the client is known (*account set), 0
// with every output null.
using AuditClientIdentityFn = uint32_t (*)(uint32_t pid, char** account, uint32_t wantSid,
                                           DmiOctetString** sid);
// The names of a component, a group and an attribute (an id of 0 asks for
// none). 1 on success; 0 with every output null.
using NameCacheLookupFn = uint32_t (*)(uint32_t lockHeld, uint32_t compId, uint32_t groupId,
                                       uint32_t attrId, char** componentName, char** groupName,
                                       char** attributeName);

// Ordinals and names of the exports.
inline constexpr uint32_t kMonitorAudOrIndOrdinal = 1;
inline constexpr uint32_t kMonitorInitOrdinal = 2;
inline constexpr uint32_t kMonitorTerminateOrdinal = 3;
inline constexpr uint32_t kMonitorUpdateCacheOrdinal = 4;
inline constexpr const char kMonitorAudOrIndSymbol[] = "AudOrInd";
inline constexpr const char kMonitorInitSymbol[] = "Init";
inline constexpr const char kMonitorTerminateSymbol[] = "Terminate";
inline constexpr const char kMonitorUpdateCacheSymbol[] = "UpdateCache";

// AudOrInd: decides on the record and logs or indicates; writes the
// record's matchedMask. Returns 1.
using MonitorAudOrIndFn = uint32_t (*)(AuditRecord* record);
// Init: the two reserved arguments are not read (the service layer passes
// 1 and 0). *loggingGroupId gets the id of the logging group, 0 when there
// is none. 1, or 0 when the monitor could not be made.
using MonitorInitFn = uint32_t (*)(uint32_t reserved1, uint32_t reserved2,
                                   AuditDeliverIndicationFn deliver,
                                   AuditClientIdentityFn identity, NameCacheLookupFn names,
                                   uint32_t* loggingGroupId);
using MonitorTerminateFn = void (*)();
// UpdateCache: PolicyRowUpdateFn (dmi/policy_row_values.h), 4 pairs.
using MonitorUpdateCacheFn = PolicyRowUpdateFn;

#endif  // DMI_MONITOR_H_
