// Slots 28 and 29 of the "local" transport: component instrumentation
// registered through this library (DmiRegisterCi, DmiUnregisterCi), and
// the calls of the service layer served by its callbacks.
//
// A registration is a DMI 1.x one (0x400) naming this library's own access
// and cancel tokens, never a program address; its handle is a nonzero id
// of this process standing for {the DMI 1.x registration handle, a copy of
// the DmiRegisterInfo, the service layer it was made with}.
//
// Calls. The receiver only checks a SHMMSG_CI_ACCESS (clients/local/
// ci_access.h; its token must be a live registration's, its component and
// items that registration's, else 0x10002 and no callback runs), replies 0
// at once and hands it to a pool of kLunmarkCiWorkers threads. A callback
// never runs on the DMI 1.x client's threads: it may call DMI functions
// itself, whose confirms only the receiver delivers, and the service layer
// waits for the reply under its global lock. One call per component runs
// at a time (a second gets 0x10002); with every worker busy a call gets
// 0x6081 at once. The answer goes back as SHMMSG_CI_RESPONSE with the
// callback's status.
//
// A callback that has not returned after kLunmarkCiCallbackMs has its call
// answered with 0x6081; the worker stays with it (no thread is killed), its
// component stays busy until it returns, and its late result is freed,
// never sent. A cancel (SHMMSG_CI_CANCEL, answered 0), an unregistration
// or a restart of the service layer during a call drop its answer too.
//
// Restarts: registrations outlive the service layer. While one exists, a
// new service layer is looked for every kLunmarkReconnectMs and each is
// made again there in the order they were made, under the same handle; one
// that is refused is dropped (its DmiUnregisterCi then gives 0).
//
// Drops: the service layer drops the registrations of a process that did
// not take a call in time (stopped, or not run). When the library sees
// that it did not run for kLunmarkCiStallMs past a look, it makes each
// registration again (tried again at every look until each got its
// confirm, each waiting kLunmarkLookWaitMs) and takes the old one back once
// the calls that came through it were answered, so calls keep coming and
// none in flight is ended; an old one the service layer no longer had is
// counted as lost.
//
// Thread-safety: both functions may be called from any thread, a
// callback's included.
#ifndef CLIENTS_LOCAL_INSTRUMENTATION_H_
#define CLIENTS_LOCAL_INSTRUMENTATION_H_

#include <cstdint>
#include <vector>

#include "dmi/dmi_api.h"

namespace lunmark {

// The threads that run the callbacks.
inline constexpr uint32_t kLunmarkCiWorkers = 4;
// How long a callback may run before its call is answered with 0x6081.
inline constexpr uint32_t kLunmarkCiCallbackMs = 30000;
// How late a look may come before the registrations are made again. One
// made again needlessly costs a registration and its unregistration and
// ends no call: the old one is taken back once its calls were answered.
inline constexpr uint32_t kLunmarkCiStallMs = 1000;

// Slot 28: registers `info` (a null or empty access list serves the whole
// component). 513 for a null argument, else the service layer's status
// (258, 256, 523 when overrides are refused, 529 when none runs); on
// success *handle and *dmiSpecLevel (through the slot-0 descriptor).
uint32_t RegisterCi(DmiRegisterInfo* info, DmiHandle* handle, DmiString** dmiSpecLevel);

// Slot 29: 0, 515 for an id that is not live (0 for one dropped after a
// restart), or the service layer's status.
uint32_t UnregisterCi(DmiHandle handle);

// Test hooks: the callback time-out; the calls refused by the checks since
// the process started.
void SetCiCallbackTimeoutForTest(uint32_t ms);
[[nodiscard]] uint64_t RefusedCiCalls();
// Registrations the service layer had dropped, found after a stall and
// made again, since the process started.
[[nodiscard]] uint64_t LostCiRegistrations();
// The supervisor's looks (one every kLunmarkReconnectMs) since it started,
// and how many had ended when the last look that made a registration again
// at a new service layer began.
[[nodiscard]] uint64_t CiSupervisorLooksForTest();
[[nodiscard]] uint64_t CiRemadeAtLookForTest();
// Test hook: the next look makes the registrations again, as after a stall.
void RecheckCiRegistrationsForTest();
// What the receiver does with a SHMMSG_CI_ACCESS or SHMMSG_CI_CANCEL it
// took: the reply value.
[[nodiscard]] uint32_t OnCiAccessForTest(std::vector<uint8_t>&& message);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_INSTRUMENTATION_H_
