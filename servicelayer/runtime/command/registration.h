// The records of the two registries: a management application's
// registration (DmiRegisterMgmtCmd) and a component instrumentation's
// (DmiRegisterCiCmd). The registries themselves are
// servicelayer/runtime/dispatch/registrations.h.
//
// Handles are nonzero ids from a counter, never addresses. The function
// fields are the client's 32-bit tokens, handed back in its messages and
// never called here. The per-application row iteration state and table
// cursors are kept by the statistics module, keyed by the handle (it hears
// of a handle's end through SlRuntimeHooks::pfnMaRegistrationGone).
//
// Not thread-safe: registrations are touched under the global lock.
#ifndef SERVICELAYER_RUNTIME_COMMAND_REGISTRATION_H_
#define SERVICELAYER_RUNTIME_COMMAND_REGISTRATION_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "servicelayer/runtime/server/shm_server.h"

struct MaRegistration {
  uint32_t handle = 0;       // the management handle
  ShmClientRef client;       // its process
  uint32_t responseFn = 0;   // register block +64: called with each confirm
  uint32_t indicationFn = 0; // register block +68: called with each indication
};
using MaRegistrationPtr = std::shared_ptr<MaRegistration>;

// A served item of an instrumentation: group 0 = the whole component,
// attribute 0 = the whole group.
struct CiItem {
  uint32_t group = 0;
  uint32_t attribute = 0;
};

inline constexpr uint32_t kCiKindDmi1 = 9;

struct CiRegistration {
  uint32_t handle = 0;       // returned to the instrumentation; 0x401 names it
  uint32_t component = 0;    // register block +64
  uint32_t accessFn = 0;     // +68
  uint32_t cancelFn = 0;     // +72
  std::vector<CiItem> items; // from +80, the count at +76
  std::vector<uint8_t> registerBlock;  // a copy of the whole register block
  uint32_t kind = kCiKindDmi1;
  ShmClientRef client;       // the client that registered
};
using CiRegistrationPtr = std::shared_ptr<const CiRegistration>;

#endif  // SERVICELAYER_RUNTIME_COMMAND_REGISTRATION_H_
