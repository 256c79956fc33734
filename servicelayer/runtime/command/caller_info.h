// CallerInfo: who sent a command or an indication, and the message that
// carries it. One per client command or indication, owned by its task and
// freed with it (the message with it).
//
// The sender's identity is kept here, in the record, and not read back from
// the message: a confirm is built in place in the bytes in front of the
// block, which overwrites the message header. `uid` is the owner of the
// client's objects as the transport verified it (the kernel's answer, never
// a value the client stated); privilege decisions use it.
//
// Not thread-safe: a task's CallerInfo is touched under the global lock.
#ifndef SERVICELAYER_RUNTIME_COMMAND_CALLER_INFO_H_
#define SERVICELAYER_RUNTIME_COMMAND_CALLER_INFO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/server/shm_server.h"

struct CallerInfo {
  uint32_t tag = 0;         // header +36 of the client's message
  uint32_t pid = 0;         // the sender (pid, uniquifier), verified
  uint32_t uniquifier = 0;
  uint32_t uid = 0;         // owner uid of the client's objects, verified
  bool ownProcess = false;  // sent from the service layer's own process
  std::string clientName;   // the name that travelled with the command, or ""
  // The client record; expired once the client has gone.
  std::weak_ptr<ShmClientRecord> client;

  // The message (owned) and where the block lies in it: the block and its
  // confirm area are `block`, inside `message`.
  ShmMessage message;
  size_t blockOffset = 0;
  BlockView block;

  // Marks left by an internal code (0x546 to 0x554).
  bool internalGroupList = false;      // 0x548 to 0x551
  bool internalAttribute = false;      // 0x546, 0x547
  bool internalComponentList = false;  // 0x552
  bool internalNextComponent = false;  // 0x553, 0x554
};
using CallerInfoPtr = std::unique_ptr<CallerInfo>;

#endif  // SERVICELAYER_RUNTIME_COMMAND_CALLER_INFO_H_
