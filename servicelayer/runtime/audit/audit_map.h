// Which DMI 1.x command is audited as which AuditCommandCode
// (dmi/audit_record.h). Pure; safe on any thread.
#ifndef SERVICELAYER_RUNTIME_AUDIT_AUDIT_MAP_H_
#define SERVICELAYER_RUNTIME_AUDIT_AUDIT_MAP_H_

#include <cstdint>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"

// The codes that stand for the internal marks of a command.
inline constexpr uint32_t kAuditInternalGet = 0x546;
inline constexpr uint32_t kAuditInternalSet = 0x547;
inline constexpr uint32_t kAuditInternalComponentList = 0x552;

// `code` with the caller's internal marks applied: an internal attribute
// get counts as 0x546, an internal set as 0x547, an internal component
// list as 0x552. Without a caller the code stands.
[[nodiscard]] uint32_t AuditMarkedCode(uint32_t code, const CallerInfo* caller);

// The AuditCommandCode of marked `code`, or 0 when it is not audited. The
// component lists read the block's class filter (+68): 518 with one, 517
// without.
[[nodiscard]] uint32_t AuditMapCommand(uint32_t code, const BlockView& block);

#endif  // SERVICELAYER_RUNTIME_AUDIT_AUDIT_MAP_H_
