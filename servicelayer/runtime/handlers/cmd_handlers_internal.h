// Pieces the command families of handler 0 share: reading a request's keys
// through the block view, the component reservation step, the hand-over
// to an instrumentation (CmdForwardToCi), the caller's privilege, and the
// attribute facts a family needs. Internal to servicelayer/runtime/handlers.
#ifndef SERVICELAYER_RUNTIME_HANDLERS_CMD_HANDLERS_INTERNAL_H_
#define SERVICELAYER_RUNTIME_HANDLERS_CMD_HANDLERS_INTERNAL_H_

#include <cstdint>
#include <vector>

#include "servicelayer/db/db_table.h"
#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/handlers/cmd_find.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/task_manager.h"

// Access modes of an attribute record.
inline constexpr uint32_t kCmdAccessReadOnly = 1;
inline constexpr uint32_t kCmdAccessReadWrite = 2;
inline constexpr uint32_t kCmdAccessWriteOnly = 3;
inline constexpr uint32_t kCmdAccessUnsupported = 4;

// The status of an internal set whose string does not match the
// component's encoding.
inline constexpr uint32_t kCmdErrWrongEncoding = 0x6101;

// The Ex list commands (0x540 to 0x545): +84 bit 0 asks for descriptions,
// bit 1 for pragmas.
inline constexpr uint32_t kCmdOffExFlags = 84;
inline constexpr uint32_t kCmdExWantsDescription = 1;
inline constexpr uint32_t kCmdExWantsPragma = 2;

// A string slot of a confirm entry holding a copy (none when empty).
inline CmdString cmdSlot(const std::vector<uint8_t> &s) {
  return CmdString{s.empty() ? nullptr : s.data(), static_cast<uint32_t>(s.size())};
}

// Facts of one attribute, copied out of the database.
struct CmdAttrInfo {
  uint32_t id = 0;
  uint32_t access = 0;  // storage bit cleared
  uint32_t type = 0;
  uint32_t maxSize = 0;  // of its own value record (strings: with the length word)
  DbRef own;             // its own value record
};
// 1 with *out, or 0 when the attribute cannot be found or read.
[[nodiscard]] int cmdGetAttrInfo(uint32_t component, uint32_t group, uint32_t attribute,
                                 CmdAttrInfo *out);
// The status of a missing component (0x102), group (0x104) or attribute
// (0x100) for the ids; 0 when all exist. With attribute 0 only the group.
[[nodiscard]] uint32_t cmdMissingStatus(uint32_t component, uint32_t group, uint32_t attribute);

// The `count` keys of the list at `listOff`, each checked by the view.
// False when one lies outside the block.
[[nodiscard]] bool cmdReadKeys(const BlockView &block, uint64_t listOff, uint32_t count,
                               std::vector<CmdKey> *out);
// The group's key attribute ids; false when the key list cannot be read
// (an empty list for a group without keys gives true).
[[nodiscard]] bool cmdGroupKeyIds(uint32_t component, uint32_t group, std::vector<uint32_t> *out);

// The reservation step of a get, set or row command. True when the command
// may go on; else *result is the step's result (a wait on the component,
// or 516 and the completion step). A step that touches no attribute an
// instrumentation serves (`touchesCi` false) goes on without the
// reservation while its owner waits for an instrumentation of the
// component.
[[nodiscard]] bool cmdReserve(BlockView &block, uint32_t *result, bool touchesCi = true);

// Ends the step with `status` and the completion step.
uint32_t cmdCompleteWith(BlockView &block, uint32_t status);

// True when an instrumentation serves the attribute (or, with count 0, any
// item of the group in the component).
[[nodiscard]] bool cmdCiServes(uint32_t component, uint32_t group, uint32_t attribute);

// Hands the command to the instrumentation serving `attributes` of `group`
// (CmdForwardToCi): prepares the confirm's free area and, except for sets
// and add or delete row, writes {group, first attribute, type} at its
// start; the next handler is then 3 with the registration. Returns the
// step's result.
uint32_t CmdForwardToCi(BlockView &block, uint32_t component, uint32_t group, uint32_t count,
                        const uint32_t *attributes, uint32_t type);

// True for a command that runs for the service layer itself (no running
// task, or a task of its own process) or whose caller's verified uid is an
// administrator's.
[[nodiscard]] bool cmdCallerPrivileged();

// True for a group of the security provider's policy or of the monitor's
// logging settings (by class): only an administrator adds or deletes their
// rows, and their values are never set (the providers' caches learn only
// of added and deleted rows).
[[nodiscard]] bool cmdGroupIsProtected(uint32_t component, uint32_t group);

// True for a protected group and for the indication subscriptions and
// their filters (a subscription receives every indication of the machine
// at an address of its maker's choosing): only an administrator adds,
// deletes or sets their rows.
[[nodiscard]] bool cmdGroupNeedsPrivilege(uint32_t component, uint32_t group);

// The iteration of the list commands. On a command's first step its code
// is saved in the task's cursor A and a first-object code becomes the
// next-object code with start id 0 (written at `startOffset`). True when
// the code (after that) lists one exact object.
bool cmdListBegin(BlockView &block, uint32_t firstCode, uint32_t nextCode, uint32_t startOffset,
                  uint32_t exactCode, uint32_t exactExCode);
// Puts the saved code back; the result of a step that ends the list.
uint32_t cmdListEnd(BlockView &block);
// The result of a step that ends the list with `status`.
uint32_t cmdListEndWith(BlockView &block, uint32_t status);

// A copy of a counted string of the database (empty for none).
[[nodiscard]] std::vector<uint8_t> cmdCopy(const uint8_t *counted);

// The calling application's table cursors (null: the global ones).
[[nodiscard]] DbTableOwner *cmdOwner(const BlockView &block);

// Families of handler 0 (one file each).
uint32_t CmdListComponent(BlockView &block);
uint32_t CmdListGroup(BlockView &block);
uint32_t CmdListAttribute(BlockView &block);
uint32_t CmdListDescription(BlockView &block);
uint32_t CmdListLanguages(BlockView &block);
uint32_t CmdAttribute(BlockView &block);
uint32_t CmdGetRow(BlockView &block);
uint32_t CmdAddRow(BlockView &block);
uint32_t CmdDeleteRow(BlockView &block);

#endif  // SERVICELAYER_RUNTIME_HANDLERS_CMD_HANDLERS_INTERNAL_H_
