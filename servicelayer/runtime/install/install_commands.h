// Task handlers 8 (CmdInstallHandler: 0x402 DmiCiInstallCmd, 0x502
// DmiAddLanguageCmd, 0x504 DmiAddGroupCmd, 0x50A DmiAddComponentCmd) and 9
// (CmdUninstallHandler: 0x403, 0x503, 0x505, 0x50B).
//
// Every change runs under a snapshot of the database: a failure, or a
// commit that fails, restores it. What others are told (the name cache,
// the component count, the security provider's class table, the
// management applications' indications) is told only after the commit
// succeeded, so a failed command leaves them as they were.
//
// Files of an install: types 2 and 6 name a file the service opens, which
// it does only when the requesting client's verified account could read it
// itself (513 otherwise); types 3 and 7 carry the MIF text, written to an
// exclusive scratch file (mode 0600) in "mifdb" that is removed on every
// path. The compiler's messages reach the ".err" file in "mifdb" and, for
// 0x502, 0x504 and 0x50A, the confirm.
//
// Thread-safety: on the task thread under the global lock.
#ifndef SERVICELAYER_RUNTIME_INSTALL_INSTALL_COMMANDS_H_
#define SERVICELAYER_RUNTIME_INSTALL_INSTALL_COMMANDS_H_

#include <cstdint>
#include <vector>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/tasks/task_manager.h"

// What the handlers ask of the modules around them. Each member may be
// null: no list answers (the component indications are then not sent), the
// default delivery (stamped, to every management application, not
// audited), no class table, nothing counted.
struct InstHooks {
  // Runs an internal list command (0x200 for `component`, 0x204 for its
  // `group`) with a confirm area of 512 bytes, doubled until the answer
  // fits: its confirm area and entry count. False when it failed.
  bool (*listAnswer)(uint32_t code, uint32_t component, uint32_t group,
                     std::vector<uint8_t>* confirm, uint32_t* count) = nullptr;
  // Delivers one of the service layer's own announcements to every
  // management application (stamped with the date, not audited).
  void (*deliver)(std::vector<uint8_t>* block) = nullptr;
  // The security provider's UpdateClassTableAfterCommand: kind 0 a
  // component installed, 1 one removed, 2 a group or a language changed.
  void (*updateClassTable)(uint32_t component, uint32_t kind) = nullptr;
  // The count of installed components changed by `delta`.
  void (*countComponents)(int32_t delta) = nullptr;
};
// Copies the table; null empties it. InstGetHooks returns a copy (fill a
// copy and set it back, so members of other modules stay).
void InstSetHooks(const InstHooks* hooks);
[[nodiscard]] InstHooks InstGetHooks();

// The bodies of the handlers without the task around them: the status of
// the command, the confirm area filled; the caller's verified uid decides
// which named files may be opened.
uint32_t InstInstall(BlockView& block, uint32_t callerUid);
uint32_t InstUninstall(BlockView& block);

// Task handlers 8 and 9: run the body, set the status, audit and confirm
// to the client that sent the command. Both finish the task.
uint32_t CmdInstallHandler(BlockView& block, TmData& data);
uint32_t CmdUninstallHandler(BlockView& block, TmData& data);

// Installs handlers 8 and 9 in the task manager.
void InstInstallHandlers();

#endif  // SERVICELAYER_RUNTIME_INSTALL_INSTALL_COMMANDS_H_
