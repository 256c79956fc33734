// The monitor's exports (dmi/monitor.h says what each does), for its
// ordinal table.
#ifndef EXTENSIONS_MONITOR_EXPORTS_H_
#define EXTENSIONS_MONITOR_EXPORTS_H_

#include <cstdint>

#include "dmi/monitor.h"

#define ORMSBY_EXPORT extern "C" __attribute__((visibility("default")))

ORMSBY_EXPORT uint32_t AudOrInd(AuditRecord* record);
ORMSBY_EXPORT uint32_t Init(uint32_t reserved1, uint32_t reserved2,
                            AuditDeliverIndicationFn deliver, AuditClientIdentityFn identity,
                            NameCacheLookupFn names, uint32_t* loggingGroupId);
ORMSBY_EXPORT void Terminate();
ORMSBY_EXPORT uint32_t UpdateCache(PolicyRowValue* pairs, uint32_t op);

#endif  // EXTENSIONS_MONITOR_EXPORTS_H_
