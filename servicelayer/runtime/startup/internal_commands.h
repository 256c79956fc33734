// The internal command blocks through which the core asks its own
// database what a client would: attribute gets of component 1 for the
// backup settings, and the list answers that the install indications
// carry. Every block has the level check 0x444D4931, management handle 0
// and no language.
//
// Thread-safety: under the global lock (the list answers on the task
// thread inside the install's step).
#ifndef SERVICELAYER_RUNTIME_STARTUP_INTERNAL_COMMANDS_H_
#define SERVICELAYER_RUNTIME_STARTUP_INTERNAL_COMMANDS_H_

#include <cstdint>
#include <vector>

// The confirm buffer of a list command starts at 512 bytes and doubles
// while the answer does not fit, up to this size.
inline constexpr uint32_t kSrvListConfirmFirst = 512;
inline constexpr uint32_t kSrvListConfirmMax = 64 * 1024;

// Runs DmiListComponentCmd (0x200) for `component` or DmiListGroupCmd
// (0x204) for its `group` through handler 0: the confirm area and its
// entry count. False when the command failed.
bool SrvInternalList(uint32_t code, uint32_t component, uint32_t group,
                     std::vector<uint8_t>* confirm, uint32_t* count);

// Fills the backup settings' reader of the database files with internal
// gets of component 1, and the install commands' list answers.
void SrvInstallInternalCommands();

#endif  // SERVICELAYER_RUNTIME_STARTUP_INTERNAL_COMMANDS_H_
