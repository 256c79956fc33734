// The DMI 1.x command block (DmiCommandBlock): its field offsets and the
// command codes (laid out once in dmi/command_block_layout.h), the codes'
// properties (which task serves a code, whether it needs a registered
// handle and a confirm buffer, whether it has confirm data), and the
// internal codes that stand for a public one. The block is
// read and written only through BlockView (block_view.h).
//
// All fields are u32, little-endian, offsets from the block start. Header-
// only: constants and a constexpr table; safe on any thread.
#ifndef SERVICELAYER_RUNTIME_COMMAND_COMMAND_BLOCK_H_
#define SERVICELAYER_RUNTIME_COMMAND_COMMAND_BLOCK_H_

#include <cstddef>
#include <cstdint>

#include "dmi/command_block_layout.h"

namespace cmd {

// The fields and codes (dmi/command_block_layout.h), as cmd:: names.
using namespace dmiblock;

// The indication block of an instrumentation.
inline constexpr uint32_t kIndOffKind = 4;        // must be 1
inline constexpr uint32_t kIndOffDate = 16;       // 28-byte DMI date
inline constexpr uint32_t kIndDateSize = 28;
inline constexpr uint32_t kIndOffCompletion = 44;
inline constexpr uint32_t kIndOffMinLength = 48;  // the length must not be below it
inline constexpr uint32_t kIndMinLength = 52;     // more than 51

inline constexpr uint32_t kCodeMask = 0x3FFFFFFF;
inline constexpr uint32_t kCodeHighBits = 0xC0000000;

// The smallest confirm buffer of the codes that need one.
inline constexpr uint32_t kMinConfirmBuffer = 512;

// How a code is served.
enum class CmdRoute : uint8_t {
  kNone,         // not a command: 514
  kTask,         // queued as task `task`
  kRegisterMa,   // 0x100: registered at once, confirmed by task 5
  kUnregisterMa, // 0x101: task 5 on a copy of the registration
  kCancel,       // 0x102: answered at once, no confirm message
  kUnregisterCi, // 0x401: answered and confirmed at once
  kGetVersion,   // 0x50C: answered and confirmed at once
};

struct CmdCodeInfo {
  uint32_t code;
  CmdRoute route;
  uint8_t task;       // for kTask (and 10 for 0x400)
  bool handle;        // the management handle must be the client's
  bool buffer;        // a confirm buffer of at least 512 bytes
  bool data;          // has confirm data (else its confirm length counts as 0)
  uint32_t minLength; // the block must reach at least this far
};

// Task-handler numbers (task_manager.h holds the table).
inline constexpr uint8_t kTaskDb = 0;
inline constexpr uint8_t kTaskInstall = 8;
inline constexpr uint8_t kTaskUninstall = 9;
inline constexpr uint8_t kTaskCiRegister = 10;

// The properties of a public code (bits 30 and 31 removed), or null.
[[nodiscard]] const CmdCodeInfo* CmdLookupCode(uint32_t code);

// True for the codes whose confirm length counts as 0 everywhere.
[[nodiscard]] bool CmdHasNoConfirmData(uint32_t code);

// The internal codes 0x546 to 0x554 that stand for a public code, with the
// mark they leave on the CallerInfo.
enum class CmdInternalMark : uint8_t {
  kNone,
  kGroupOrLanguageList,
  kAttributeGetSet,
  kComponentList,
  kNextComponentList,
};
struct CmdInternalCode {
  uint32_t internal;
  uint32_t code;
  CmdInternalMark mark;
};
// The mapping of an internal code, or null (0x54A to 0x54F have none).
[[nodiscard]] const CmdInternalCode* CmdLookupInternal(uint32_t code);
// True for 0x546 to 0x554, the internal range.
[[nodiscard]] constexpr bool CmdIsInternalRange(uint32_t code) {
  return code >= 0x546 && code <= 0x554;
}

// The codes whose steps change the database (write-back on, then commit).
[[nodiscard]] bool CmdChangesDatabase(uint32_t code);

}  // namespace cmd

#endif  // SERVICELAYER_RUNTIME_COMMAND_COMMAND_BLOCK_H_
