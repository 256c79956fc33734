// Task handler 0: the DMI 1.x commands answered from the database (lists,
// descriptions and pragmas, languages, attribute gets and sets, rows), one
// step per call: one request of a get or set, one entry of a list, one key
// or value of a row. An attribute served by a registered instrumentation
// goes to it (handlers 3 and 4) and the task comes back here for the next
// request. CmdRunInternal runs the same gets and sets synchronously for
// the service layer's own configuration.
//
// Around every step the command's language (+20) is made current and the
// language-matching switch and default-language status are saved and put
// back; a step that leaves status 0 gets the default-language status (2
// when a text came from the default language).
//
// Thread-safety: steps run on the task thread under the global lock;
// CmdRunInternal likewise under the global lock.
#ifndef SERVICELAYER_RUNTIME_HANDLERS_CMD_DB_HANDLER_H_
#define SERVICELAYER_RUNTIME_HANDLERS_CMD_DB_HANDLER_H_

#include <cstdint>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/tasks/task_manager.h"

// One step of a command of handler 0; a TmResult value. A code without a
// handler (0x517, 0x518 and any other) gets 514 and the completion step.
uint32_t CmdDbHandler(BlockView &block, TmData &data);

// One request of an internal get (0x300) or set (0x301) block: the
// request at the confirm count is carried out and counted. Differences
// from a client's: no reservation and no instrumentation; a stored value
// without data gives 269 for get and set alike; a string to be set must
// match the component's encoding (0x6101). Returns the block's status; the
// caller repeats while requests remain and the status is 0.
uint32_t CmdRunInternal(BlockView &block);

// Installs CmdDbHandler as task handler 0. Before the task thread starts.
void CmdInstallDbHandler();

#endif  // SERVICELAYER_RUNTIME_HANDLERS_CMD_DB_HANDLER_H_
