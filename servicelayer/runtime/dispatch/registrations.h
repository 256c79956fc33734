// The registries of management applications (DmiRegisterMgmtCmd) and of
// component instrumentation (DmiRegisterCiCmd). Management applications
// are kept in registration order; instrumentation registrations newest
// first, so a lookup finds the newest that serves an item.
//
// Thread-safety: under the global lock.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_REGISTRATIONS_H_
#define SERVICELAYER_RUNTIME_DISPATCH_REGISTRATIONS_H_

#include <cstdint>
#include <vector>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/command/registration.h"
#include "servicelayer/runtime/tasks/task_manager.h"

// DmiRegisterMgmtCmd: registers, places the confirm entry and queues its
// completion (task 5, which takes the CallerInfo). Returns the block's
// status: 517 with neither function (nothing registered), 516.
uint32_t MaRegister(BlockView& block, const ShmClientRef& client, CallerInfoPtr* caller);
[[nodiscard]] MaRegistrationPtr MaFind(uint32_t handle);
// Unlinks the registration, cancels its calls and tasks (code 0x150) and
// releases every reservation it owns.
void MaUnregister(uint32_t handle);
// The registrations in order (a copy of the list).
[[nodiscard]] std::vector<MaRegistrationPtr> MaList();
[[nodiscard]] uint32_t MaCount();

// Task handler 10 (DmiRegisterCiCmd).
uint32_t CiRegisterHandler(BlockView& block, TmData& data);
// DmiUnregisterCiCmd from `client`: 1 when the registration existed and
// belonged to that client (else the caller answers 521).
int CiUnregister(uint32_t handle, const ShmClientRecord* client);
// The registration (newest first; kind 0 = any) for `component` whose
// items cover `group` and every one of `attributes`; with no attributes
// the first registration for the component. *partial is set when some but
// not all are covered (and null is returned).
[[nodiscard]] CiRegistrationPtr CiFindRegistration(uint32_t component, uint32_t group,
                                                   const uint32_t* attributes, uint32_t count,
                                                   uint32_t kind, bool* partial);
[[nodiscard]] CiRegistrationPtr CiFindByHandle(uint32_t handle);
// True when an existing registration already serves an item of `reg`.
[[nodiscard]] bool CiIsOverride(const CiRegistration& reg);
[[nodiscard]] std::vector<CiRegistrationPtr> CiList();
[[nodiscard]] uint32_t CiCount();
// At most this many override lines are printed per run.
inline constexpr uint32_t kCiOverrideLinesMax = 50;

void RegistrationsReset();

#endif  // SERVICELAYER_RUNTIME_DISPATCH_REGISTRATIONS_H_
