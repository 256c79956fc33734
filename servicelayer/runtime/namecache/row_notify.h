// The notifications by which a row added to or deleted from the policy
// group or the logging group of component 1 reaches the secure provider's
// policy cache and the monitor's cache (include/dmi/policy_row_values.h).
// The DMI 2.0 glue sets the targets once the libraries are loaded; with
// none set nothing is told.
//
// Thread-safety: targets are set before the task thread runs; the
// notifications run on the task thread under the global lock.
#ifndef SERVICELAYER_RUNTIME_NAMECACHE_ROW_NOTIFY_H_
#define SERVICELAYER_RUNTIME_NAMECACHE_ROW_NOTIFY_H_

#include <cstdint>

#include "dmi/policy_row_values.h"

struct SlRowNotifyTargets {
  PolicyRowUpdateFn policyUpdate = nullptr;  // null: no secure provider
  uint32_t policyGroup = 0;                  // the id the provider reported
  PolicyRowUpdateFn monitorUpdate = nullptr; // null: no monitor
  uint32_t loggingGroup = 0;                 // the id the monitor reported
};

// Copies the targets; null clears them.
void SlSetRowNotifyTargets(const SlRowNotifyTargets* targets);

// Fills out[0..count) with the keys of attribute ids 1..count from the key
// list of an add-row or delete-row block (`cb` bytes: +76 key count, +80
// key-list offset, 12-byte entries {attribute id, type, value offset}).
// Every entry and value is checked to lie inside the block. 1, or 0 when a
// key is missing or lies outside (out is then partly filled).
int SlCollectRowKeys(const uint8_t* block, uint32_t cb, uint32_t count, PolicyRowValue* out);

// After a successful add-row (operation 1) or delete-row (0): when the
// provider is loaded and the block's component is 1 and its group the
// policy group, the provider's answer; 1 when nothing was to be told; 0
// when a key is missing (nothing told).
uint32_t NotifyPolicyCache(const uint8_t* block, uint32_t cb, uint32_t operation);
// The same for the monitor and the logging group (4 keys).
void NotifyMonitorCache(const uint8_t* block, uint32_t cb, uint32_t operation);

#endif  // SERVICELAYER_RUNTIME_NAMECACHE_ROW_NOTIFY_H_
