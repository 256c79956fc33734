/*
 * Builds and sends the service layer's messages to clients. Confirms and indications are assembled
 * as byte vectors and posted to the client's outbox with a failure callback that drops the
 * client's registrations. Calls into instrumentation go straight through gSend and wait for a
 * fixed-size reply, whose value word is returned. Confirms and access calls write the transport
 * header into the bytes in front of the block in the caller's message; an access call without that
 * room uses a fresh copy. gSend serves both direct sends and the outbox, and DispSetSendHook
 * updates both together.
 */
#include "servicelayer/runtime/dispatch/senders.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/dispatch/outbox.h"
#include "servicelayer/runtime/server/client_limits.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

// Shared by sendMessage and, through OutboxSetSender, by the outbox.
DispSendFn gSend = &ShmSend;

int sendMessage(const ShmClientRef& client, uint8_t* message, uint32_t length, uint8_t* reply,
         uint32_t replyLength) {
  return gSend(client, message, length, reply, replyLength);
}

// A confirm of these command codes carries function 0 even when a registration is given.
bool confirmedWithoutFunction(uint32_t code) {
  return code == 0x102 || (code >= 0x400 && code <= 0x403) || (code >= 0x502 && code <= 0x505) ||
         code == 0x50A || code == 0x50B;
}

// The header in front of the caller's block, or null when the block does
// not lie in a client message with room for one.
uint8_t* headerInFront(CallerInfo& caller) {
  // Needs the message and at least a header's worth of bytes before the block. The header area is
  // zeroed so that unset fields go out as 0.
  if (caller.message.bytes == nullptr || caller.blockOffset < shm::kShmHeaderSize) return nullptr;
  uint8_t* h = caller.message.bytes.get() + caller.blockOffset - shm::kShmHeaderSize;
  std::memset(h, 0, shm::kShmHeaderSize);
  return h;
}

// Used as the outbox failure callback for confirms and indications to management applications:
// reports the event, then drops that client's registrations.
void unresponsiveMa(const ShmClientRef& client) {
  ShmClientEvent(client->uid, client->pid, client->ownProcess, kEventUnresponsiveMa,
                 "Unregistering unreponsive MA", &SlEvent);
  DispDropMaRegistrations(*client);
}

// Failure callback for instrumentation: drops its registrations and reports no event.
void unreachableCi(const ShmClientRef& client) { DispDropCiRegistrations(*client); }

}  // namespace

void DispSetSendHook(DispSendFn fn) {
  gSend = fn != nullptr ? fn : &ShmSend;
  // The outbox is told whether a hook replaced ShmSend.
  OutboxSetSender(gSend, fn != nullptr);
}

int DispSendResponse(CallerInfo& caller, const MaRegistration* registration,
                     const ShmClientRef& client) {
  BlockView& b = caller.block;
  if (client == nullptr || !b.valid()) return 0;
  // Summed in 64 bits and rejected above UINT32_MAX, so a huge block cannot wrap the length.
  const uint64_t total = shm::kShmHeaderSize + b.totalSize();
  uint8_t* h = headerInFront(caller);
  if (h == nullptr || total > UINT32_MAX) return 0;
  const uint32_t fn = registration == nullptr || confirmedWithoutFunction(b.code())
                          ? 0
                          : registration->responseFn;
  bytes::Put32(h + shm::kHdrOffKind, shm::SHMMSG_CONFIRM);
  bytes::Put32(h + shm::kHdrOffTag, caller.tag);
  bytes::Put32(h + shm::kHdrOff40, fn);
  std::vector<uint8_t> m;
  // An allocation failure is handled like an unresponsive client: its management registrations are
  // dropped.
  try {
    m.assign(h, h + total);
  } catch (const std::bad_alloc&) {
    unresponsiveMa(client);
    return 0;
  }
  return OutboxPost(client, std::move(m), &unresponsiveMa) ? 1 : 0;
}

int DispSendIndicationToMa(BlockView& block, const MaRegistration& registration) {
  if (registration.client == nullptr || !block.valid()) return 0;
  // Zero-filled by the vector, so the tag and other unset header words are 0.
  std::vector<uint8_t> m(shm::kEventOffBlock + uint64_t{block.length()});
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_EVENT);
  bytes::Put32(m.data() + shm::kHdrOff40, registration.indicationFn);
  bytes::Put32(m.data() + shm::kHdrOff44, block.length());
  std::memcpy(m.data() + shm::kEventOffBlock, block.data(), block.length());
  return OutboxPost(registration.client, std::move(m), &unresponsiveMa) ? 1 : 0;
}

int DispSendIndicationDone(CallerInfo& caller) {
  ShmClientRef client = caller.client.lock();
  BlockView& b = caller.block;
  if (client == nullptr || !b.valid()) return 0;
  // Here the block length goes at offset 40 rather than at 44 as in an event.
  std::vector<uint8_t> m(shm::kIndConfirmOffBlock + uint64_t{b.length()});
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_INDICATE_CONFIRM);
  bytes::Put32(m.data() + shm::kHdrOffTag, caller.tag);
  bytes::Put32(m.data() + shm::kHdrOff40, b.length());
  std::memcpy(m.data() + shm::kIndConfirmOffBlock, b.data(), b.length());
  return OutboxPost(client, std::move(m), &unreachableCi) ? 1 : 0;
}

uint32_t DispCallCi(uint32_t taskId, const CiRegistration& registration, BlockView& block,
                    bool cancel) {
  // The local copy keeps the client alive through DispDropCiRegistrations below.
  ShmClientRef client = registration.client;
  if (client == nullptr) return SLERR_COULDNT_PIPE_COMMAND_TO_COMPONENT;
  uint8_t reply[shm::kShmReplySize] = {};
  int sent = 0;
  if (cancel) {
    uint8_t m[shm::kShmHeaderSize] = {};
    bytes::Put32(m + shm::kHdrOffKind, shm::SHMMSG_CI_CANCEL);
    bytes::Put32(m + shm::kHdrOffTag, taskId);
    bytes::Put32(m + shm::kHdrOff40, registration.cancelFn);
    sent = sendMessage(client, m, sizeof(m), reply, sizeof(reply));
  } else {
    const uint64_t total = shm::kShmHeaderSize + block.totalSize();
    // The header is written in place when the block's task is found and has room in front;
    // otherwise a copy with header room is built.
    CallerInfo* caller = TmFindTask(block.data());
    uint8_t* h = caller != nullptr ? headerInFront(*caller) : nullptr;
    std::vector<uint8_t> copy;
    if (h == nullptr) {
      copy.resize(total);
      std::memcpy(copy.data() + shm::kShmHeaderSize, block.data(), block.totalSize());
      h = copy.data();
    }
    // An oversized message is not sent, so sent stays 0 and the client's instrumentation
    // registrations are dropped.
    if (total <= UINT32_MAX) {
      bytes::Put32(h + shm::kHdrOffKind, shm::SHMMSG_CI_ACCESS);
      bytes::Put32(h + shm::kHdrOffTag, taskId);
      bytes::Put32(h + shm::kHdrOff40, registration.accessFn);
      bytes::Put32(h + shm::kHdrOff44, block.length());
      bytes::Put32(h + shm::kHdrOff48, block.confirmLength());
      sent = sendMessage(client, h, static_cast<uint32_t>(total), reply, sizeof(reply));
    }
  }
  if (sent == 0) {
    DispDropCiRegistrations(*client);
    return SLERR_COULDNT_PIPE_COMMAND_TO_COMPONENT;
  }
  // reply starts zeroed, so a send that writes no reply yields 0.
  return bytes::Get32(reply + shm::kReplyOffValue);
}
