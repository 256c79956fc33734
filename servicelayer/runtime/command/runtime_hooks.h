// The seams through which the command entry, the task manager and the
// handlers reach modules that are built beside them: the per-command
// security library and the service-provider characteristics (core
// start-up), the statistics counters and the version strings (statistics),
// the audit hooks, and the policy and monitor notifications after a row
// change (the name cache's module). Each module fills its members once at start
// (SlSetRuntimeHooks copies the table; fill a copy of SlRuntime() and set it
// back, so members of other modules stay). A member left null means "not
// there": no security library, no override refusal, nothing counted, no
// audit, nothing to notify. (The object store reaches the name cache
// through its own hooks.)
//
// Thread-safety: set before the task thread and the listener start; read
// under the global lock.
#ifndef SERVICELAYER_RUNTIME_COMMAND_RUNTIME_HOOKS_H_
#define SERVICELAYER_RUNTIME_COMMAND_RUNTIME_HOOKS_H_

#include <cstdint>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"

// Counters of the statistics (accepted and refused commands, delivered
// indications, registered management applications and instrumentations).
enum class SlCounter : uint32_t {
  kAccepted,
  kRefused,
  kIndications,
  kMaCount,
  kCiCount,
};

inline constexpr uint32_t kSlRuntimeHooksVersion = 1;
struct SlRuntimeHooks {
  uint32_t version = kSlRuntimeHooksVersion;  // append members only

  // The per-command security library: called for a code whose flag is set
  // (codes up to 0x403) before any other check, with the block. 1 allows,
  // 0 refuses (0x6004). Null: no library configured, every code allowed.
  int (*pfnCommandSecurity)(uint32_t code, BlockView& block) = nullptr;
  // The SP characteristic that refuses override registrations of
  // instrumentation: nonzero refuses.
  int (*pfnRefuseCiOverride)() = nullptr;

  // Statistics: `delta` added to a counter.
  void (*pfnCount)(SlCounter counter, int32_t delta) = nullptr;
  // The two counted strings of a registration confirm ("DMI 1.0" and the
  // provider description), valid until the next call. Null, or false: the
  // built-in "DMI 1.0" and an empty description.
  bool (*pfnVersionStrings)(const uint8_t** version, const uint8_t** description) = nullptr;
  // DmiGetVersionCmd (0x50C): fills the confirm; returns the status.
  uint32_t (*pfnGetVersion)(BlockView& block) = nullptr;
  // A management handle ended (its cursors and caches can go).
  void (*pfnMaRegistrationGone)(uint32_t handle) = nullptr;

  // Audit of a completed command (at its completion step, before the
  // confirm) and of a delivered indication. `caller` may be null.
  void (*pfnAuditCommand)(BlockView& block, const CallerInfo* caller) = nullptr;
  void (*pfnAuditIndication)(BlockView& block, const CallerInfo* caller) = nullptr;
  // One audit record for an instrumentation registration's served item.
  void (*pfnAuditCiItem)(BlockView& block, const CallerInfo* caller, uint32_t status,
                         uint32_t group, uint32_t attribute) = nullptr;

  // After a successful add-row (operation 1) or delete-row (operation 0):
  // the security provider's policy cache and the monitor's cache.
  uint32_t (*pfnNotifyPolicyCache)(BlockView& block, int operation) = nullptr;
  void (*pfnNotifyMonitorCache)(BlockView& block, int operation) = nullptr;

  // Reports an event of the service layer (its index, an insertion text
  // or null): unknown message kinds (28), unresponsive clients (38).
  void (*pfnReportEvent)(uint32_t index, const char* text) = nullptr;

  // Runs `uninstall` on `block`, sets its status and audits it with the
  // component's name read before it (it is gone after). `caller` may be
  // null.
  void (*pfnAuditUninstall)(BlockView& block, const CallerInfo* caller,
                            uint32_t (*uninstall)(BlockView& block)) = nullptr;
};

// Copies the table; a table of another version is refused (false). Null
// puts back the empty table.
bool SlSetRuntimeHooks(const SlRuntimeHooks* hooks);
[[nodiscard]] const SlRuntimeHooks& SlRuntime();

// Shorthands that check for a missing member.
void SlCount(SlCounter counter, int32_t delta);
void SlEvent(uint32_t index, const char* text);

#endif  // SERVICELAYER_RUNTIME_COMMAND_RUNTIME_HOOKS_H_
