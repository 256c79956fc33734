/*
 * Receives each shared-memory message from a client and sorts it by kind. For a command,
 * DispClientCommand finds the block inside the message and builds a CallerInfo that owns the
 * message bytes. For the own process it maps internal codes. It then takes the global lock, checks
 * the block and runs the security library. submit then checks the management handle and the
 * confirm buffer, and route sends the code to registration, cancel, version or the task manager.
 * Indications are checked and queued as their own task. Instrumentation replies are passed on only
 * when they come from the client serving the waiting call.
 */
#include "servicelayer/runtime/dispatch/dispatch.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/client_adapters.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/dispatch/senders.h"
#include "servicelayer/runtime/server/client_limits.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "servicelayer/runtime/trace/command_trace.h"

namespace {

// The security library has flags for the codes up to this one.
constexpr uint32_t kSecurityHookLastCode = 0x403;

// Matches the same record, or the same pid and uniquifier, so a client is recognised across record
// instances by its process identity. Null on either side never matches.
bool sameClient(const ShmClientRecord* a, const ShmClientRecord* b) {
  return a != nullptr && b != nullptr &&
         (a == b || (a->pid == b->pid && a->uniquifier == b->uniquifier));
}

CallerInfoPtr newCaller(ShmMessage message, const ShmClientRef& client, size_t blockOffset,
                        uint32_t blockLength, uint32_t confirmLength) {
  CallerInfoPtr c(new (std::nothrow) CallerInfo);
  if (c == nullptr) return nullptr;
  // The tag is read before the message is moved into the CallerInfo.
  c->tag = bytes::Get32(message.bytes.get() + shm::kHdrOffTag);
  // With a null client the identity fields keep their defaults and the weak client reference stays
  // empty.
  if (client != nullptr) {
    c->pid = client->pid;
    c->uniquifier = client->uniquifier;
    c->uid = client->uid;
    c->ownProcess = client->ownProcess;
    c->client = client;
  }
  c->blockOffset = blockOffset;
  // The view has to be built after the move, from c->message, because the parameter no longer owns
  // the bytes. The view therefore lives exactly as long as this CallerInfo.
  c->message = std::move(message);
  c->block = BlockView(c->message.bytes.get() + blockOffset, blockLength, confirmLength);
  return c;
}

// Checks of CmdSubmit's steps 2 to 5 (the fixed fields and the complete
// validation): 0 or the status.
uint32_t precheck(const BlockView& b, bool malformed) {
  // The order decides which status wins. High code bits come first, then the DMI level, then the
  // code family (only 0x1xx to 0x5xx pass), then a block already known to be malformed (513), and
  // only then the full block check.
  if ((b.rawCode() & cmd::kCodeHighBits) != 0) return SLERR_ILLEGAL_COMMAND;
  if (!shm::LevelCheckOk(b.level())) return SLERR_ILLEGAL_DMI_LEVEL;
  // For example, 0x50C masks to 0x500 and passes, while 0x60C masks to 0x600 and is refused.
  switch (b.code() & 0xFF00) {
    case 0x100: case 0x200: case 0x300: case 0x400: case 0x500:
      break;
    default:
      return SLERR_ILLEGAL_COMMAND;
  }
  if (malformed) return SLERR_ILL_FORMED_COMMAND;
  return CmdCheckBlock(b);
}

bool queueTask(uint32_t number, CallerInfoPtr* caller) {
  return TmAddTask(number, caller, TmData{});
}

uint32_t route(BlockView& b, const cmd::CmdCodeInfo* info, CallerInfoPtr* caller,
               const ShmClientRef& client) {
  const uint32_t code = b.code();
  // Status and confirm count are reset before routing. Zero from route means accepted, and submit
  // then takes whatever status a handler wrote into the block.
  b.setStatus(SLERR_NO_ERROR);
  b.setConfirmCount(0);
  if (info == nullptr) return SLERR_ILLEGAL_COMMAND;
  switch (info->route) {
    case cmd::CmdRoute::kRegisterMa:
      // The caller pointer is passed so that MaRegister can hand it to a task.
      return MaRegister(b, client, caller);
    case cmd::CmdRoute::kUnregisterMa: {
      MaRegistrationPtr reg = MaFind(b.mgmtHandle());
      // The copy is queued with the completion task before the registration is removed.
      // CmdCompleteHandler can then confirm to the application after MaUnregister. A failed copy
      // or a failed queueing returns out-of-memory, and the registration then stays.
      MaRegistrationPtr copy = reg != nullptr ? OsCopyMaRegistration(*reg) : nullptr;
      TmData data;
      data.ma = copy;
      if (copy == nullptr || !TmAddTask(kTmHandlerComplete, caller, std::move(data))) {
        return SLERR_OUT_OF_MEMORY;
      }
      // The audit runs here with the task's caller, because the completion step's unregister path
      // confirms without auditing.
      if (SlRuntime().pfnAuditCommand != nullptr) {
        CallerInfo* c = TmFindTask(b.data());
        SlRuntime().pfnAuditCommand(b, c);
      }
      MaUnregister(reg->handle);
      return SLERR_NO_ERROR;
    }
    case cmd::CmdRoute::kCancel:
      return CmdCancel(b);
    case cmd::CmdRoute::kUnregisterCi:
      // The sending client is passed as the owner. A zero result from CiUnregister becomes
      // unknown-registry.
      return CiUnregister(b.Get32(cmd::kOffCiUnregHandle), client.get()) != 0
                 ? SLERR_NO_ERROR
                 : SLERR_UNKNOWN_CI_REGISTRY;
    case cmd::CmdRoute::kGetVersion:
      // Without the statistics hook the version command is refused as illegal.
      if (SlRuntime().pfnGetVersion == nullptr) return SLERR_ILLEGAL_COMMAND;
      return SlRuntime().pfnGetVersion(b);
    case cmd::CmdRoute::kTask:
      // For get-attribute and the get-row range, the first 32-bit word of the confirm is zeroed
      // before the task is queued. A write that does not fit is ignored.
      if (code == cmd::kGetAttribute || (code >= cmd::kGetRow && code <= cmd::kGetNextRow)) {
        (void)b.ConfirmPut32(0, 0);
      }
      return queueTask(info->task, caller) ? SLERR_NO_ERROR : SLERR_OUT_OF_MEMORY;
    case cmd::CmdRoute::kNone:
      break;
  }
  return SLERR_ILLEGAL_COMMAND;
}

}  // namespace

namespace {

// Runs a block whose checks gave `checked` (0, or the refusal).
uint32_t submit(CallerInfoPtr* caller, const ShmClientRef& client, uint32_t checked) {
  BlockView b = (*caller)->block;  // the view stays valid: the task owns the bytes
  TraceFile* trace = CmdTrace();
  if (trace != nullptr) TraceRequestCall(trace, b);
  // Each check runs only when the earlier ones passed. The first nonzero status wins and is
  // written into the block.
  uint32_t rc = checked;
  const cmd::CmdCodeInfo* info = cmd::CmdLookupCode(b.code());
  // For codes that carry a management handle, the handle must be registered by this same client,
  // and that registration needs a response function to confirm to.
  if (rc == SLERR_NO_ERROR && info != nullptr && info->handle) {
    MaRegistrationPtr reg = MaFind(b.mgmtHandle());
    if (reg == nullptr || !sameClient(reg->client.get(), client.get())) {
      rc = SLERR_ILLEGAL_HANDLE;
    } else if (reg->responseFn == 0) {
      rc = SLERR_NULL_COMPLETION_FUNCTION;
    }
  }
  // Codes that need a confirm buffer need one of at least kMinConfirmBuffer bytes.
  if (rc == SLERR_NO_ERROR && info != nullptr && info->buffer &&
      (!b.hasConfirm() || b.confirmLength() < cmd::kMinConfirmBuffer)) {
    rc = SLERR_NULL_RESPONSE_BUFFER;
  }
  if (rc == SLERR_NO_ERROR) {
    rc = route(b, info, caller, client);
    if (rc == SLERR_NO_ERROR) rc = b.status();
  }
  b.setStatus(rc);
  // The return trace row is written for refusals as well.
  if (trace != nullptr) TraceRequestReturn(trace, b, rc);
  return rc;
}

}  // namespace

// Entry point for a block already inside a CallerInfo. The block counts as well formed. Unlike
// DispClientCommand, this path neither takes the global lock nor runs the security library.
uint32_t CmdSubmit(CallerInfoPtr* caller, const ShmClientRef& client) {
  return submit(caller, client, precheck((*caller)->block, false));
}

uint32_t DispClientCommand(ShmMessage message, const ShmClientRef& client) {
  const uint8_t* m = message.bytes.get();
  // A buffer size below the message length is refused as ill-formed.
  if (m == nullptr || message.length < shm::kShmHeaderSize || message.size < message.length) {
    return SLERR_ILL_FORMED_COMMAND;
  }
  // Locate the block: after the name, or at 53. A block that does not fit
  // the message, a name without its NUL or a confirm length above what the
  // listener allocated (header +16) make the command malformed (513); the
  // view then covers only what lies inside the message.
  const uint32_t nameLength = bytes::Get32(m + shm::kHdrOff40);
  // Computed in 64 bits, so a huge name length cannot wrap past the bound check. For example, a
  // name length of 10 puts the block at kCmdOffName + 10.
  const uint64_t at = nameLength != 0 ? uint64_t{shm::kCmdOffName} + nameLength
                                      : uint64_t{shm::kCmdOffBlockNoName};
  // The block must reach at least up to its length field, or nothing in it can be read and the
  // command is refused outright.
  if (at + cmd::kOffLength + 4 > message.length) return SLERR_ILL_FORMED_COMMAND;
  const size_t blockOffset = static_cast<size_t>(at);
  // The name's last byte must be its NUL.
  bool malformed = nameLength != 0 && m[shm::kCmdOffName + nameLength - 1] != 0;
  uint32_t blockLength = bytes::Get32(m + blockOffset + cmd::kOffLength);
  // A declared length past the end of the message is clipped to what remains. For example, with
  // length 200, a block at 60 and a declared 300, the view covers 140 bytes.
  if (at + blockLength > message.length) {
    malformed = true;
    blockLength = static_cast<uint32_t>(message.length - at);
  }
  // Only the masked code is used here; the high bits stay in rawCode for precheck.
  const uint32_t code = bytes::Get32(m + blockOffset + cmd::kOffCode) & cmd::kCodeMask;
  const uint32_t allocated = bytes::Get32(m + shm::kHdrOffConfirmLength);
  // Codes without confirm data, and blocks too short to hold the confirm-length field, get no
  // confirm area.
  uint32_t confirmLength = cmd::CmdHasNoConfirmData(code) || blockLength < cmd::kOffConfirmLength + 4
                               ? 0
                               : bytes::Get32(m + blockOffset + cmd::kOffConfirmLength);
  // The confirm area must fit both the listener's allocation and the message's buffer size, which
  // may exceed its length.
  if (confirmLength > allocated || at + blockLength + confirmLength > message.size) {
    malformed = true;
    confirmLength = 0;
  }
  std::string name;
  // The name is copied without its NUL, and only when the message is well formed.
  if (nameLength != 0 && !malformed) {
    name.assign(reinterpret_cast<const char*>(m) + shm::kCmdOffName, nameLength - 1);
  }
  CallerInfoPtr caller =
      newCaller(std::move(message), client, blockOffset, blockLength, confirmLength);
  if (caller == nullptr) return SLERR_OUT_OF_MEMORY;
  caller->clientName = std::move(name);
  BlockView b = caller->block;

  // Internal codes stand for a public one only in the service layer's own
  // process; from anyone else they stay as they are and are refused (514).
  if (cmd::CmdIsInternalRange(code) && client != nullptr && client->ownProcess) {
    if (const cmd::CmdInternalCode* ic = cmd::CmdLookupInternal(code)) {
      // The raw code's high bits are kept and only the code part is replaced. At most one mark
      // flag ends up set.
      b.setCode((b.rawCode() & cmd::kCodeHighBits) | ic->code);
      caller->internalAttribute = ic->mark == cmd::CmdInternalMark::kAttributeGetSet;
      caller->internalGroupList = ic->mark == cmd::CmdInternalMark::kGroupOrLanguageList;
      caller->internalComponentList = ic->mark == cmd::CmdInternalMark::kComponentList;
      caller->internalNextComponent = ic->mark == cmd::CmdInternalMark::kNextComponentList;
    }
  }

  // Parsing needed no lock; everything from here touches the registries and the task manager.
  OsGlobalLockGuard lock;
  // The block is checked once. Nothing runs for a block that fails its
  // checks, not even the security library: submit refuses it after its
  // trace row.
  const uint32_t checked = precheck(b, malformed);
  if (checked == SLERR_NO_ERROR) {
    const SlRuntimeHooks& h = SlRuntime();
    // Only blocks that passed, with a code up to 0x403, reach the library. A refusal returns
    // before submit, so no trace row is written and nothing is counted.
    if (h.pfnCommandSecurity != nullptr && b.code() <= kSecurityHookLastCode &&
        h.pfnCommandSecurity(b.code(), b) == 0) {
      return SLERR_COMMAND_FAILED_SECURITY;
    }
  }
  const uint32_t finalCode = b.code();
  const uint32_t handle = b.mgmtHandle();
  const uint32_t rc = submit(&caller, client, checked);
  if (rc != SLERR_NO_ERROR) {
    SlCount(SlCounter::kRefused, 1);
    return rc;
  }
  SlCount(SlCounter::kAccepted, 1);
  // These two codes finish inside route without a queued task, so their response is sent from
  // here. Get-version sends it with the registration of the handle, and unregister sends it with
  // none.
  if (caller != nullptr && (finalCode == cmd::kUnregisterCi || finalCode == cmd::kGetVersion)) {
    MaRegistrationPtr reg = finalCode == cmd::kGetVersion ? MaFind(handle) : nullptr;
    (void)DispSendResponse(*caller, reg.get(), client);
  }
  return SLERR_NO_ERROR;
}

uint32_t DispIndication(ShmMessage message, const ShmClientRef& client) {
  const uint8_t* m = message.bytes.get();
  // Indication refusals use illegal-command, not ill-formed.
  if (m == nullptr || message.length < shm::kShmHeaderSize) return SLERR_ILLEGAL_COMMAND;
  const uint32_t nameLength = bytes::Get32(m + shm::kHdrOff44);
  // The block sits at the base plus the name length, with no separate no-name offset.
  const uint64_t off = uint64_t{shm::kIndOffBlockBase} + nameLength;
  if (off + cmd::kOffLength + 4 > message.length) return SLERR_ILLEGAL_COMMAND;
  if (nameLength != 0 && m[shm::kIndOffName + nameLength - 1] != 0) return SLERR_ILLEGAL_COMMAND;
  const uint32_t length = bytes::Get32(m + off + cmd::kOffLength);
  if (off + length > message.length) return SLERR_ILLEGAL_COMMAND;
  // A temporary view over the bytes checks the indication before any CallerInfo is allocated.
  BlockView probe(const_cast<uint8_t*>(m) + off, length, 0);
  const uint32_t rc = CmdCheckIndication(probe);
  if (rc != SLERR_NO_ERROR) return rc;
  CallerInfoPtr caller = newCaller(std::move(message), client, static_cast<size_t>(off), length, 0);
  if (caller == nullptr) return SLERR_OUT_OF_MEMORY;
  if (nameLength != 0) {
    caller->clientName.assign(
        reinterpret_cast<const char*>(caller->message.bytes.get()) + shm::kIndOffName,
        nameLength - 1);
  }
  // Queued for CmdIndicationHandler; the caller gets only the queueing status.
  if (!TmAddTask(kTmHandlerIndication, &caller, TmData{})) return SLERR_OUT_OF_MEMORY;
  return SLERR_NO_ERROR;
}

uint32_t DispCiReply(ShmMessage message, const ShmClientRef& client) {
  const uint8_t* m = message.bytes.get();
  // Every path returns success. A reply that is short, unmatched, from another client or malformed
  // is simply dropped.
  if (m == nullptr || message.length < shm::kShmHeaderSize) return SLERR_NO_ERROR;
  const uint32_t taskId = bytes::Get32(m + shm::kHdrOffTag);
  OsGlobalLockGuard lock;
  BlockView* w = TmCiIsWaiting(taskId);
  if (w == nullptr) return SLERR_NO_ERROR;
  // Only the client of the registration serving the call may answer it.
  ShmClientRef serving = TmCiCallClient(taskId);
  if (!sameClient(serving.get(), client.get())) return SLERR_NO_ERROR;
  // A waiting block whose level fails the check aborts the call instead of leaving it waiting.
  if (!shm::LevelCheckOk(w->level())) {
    TmCiAbort(taskId);
    return SLERR_NO_ERROR;
  }
  // The reply must carry the whole block and confirm area.
  if (uint64_t{shm::kMsgOffBlock} + w->totalSize() > message.length) {
    TmCiAbort(taskId);
    return SLERR_NO_ERROR;
  }
  // Only the status and the confirm area come from the reply, and only once
  // the task has decided that it still wants it: the rest of the block
  // stays the service layer's.
  TmCiReply reply;
  reply.level = bytes::Get32(m + shm::kHdrOff40);
  reply.taskId = taskId;
  reply.status = bytes::Get32(m + shm::kHdrOff48);
  reply.answer = m + shm::kMsgOffBlock;
  // The length covers everything from the block offset to the end of the message, which the check
  // above makes at least totalSize.
  reply.answerLength = message.length - shm::kMsgOffBlock;
  (void)TmCiReplyArrived(reply);
  return SLERR_NO_ERROR;
}

uint32_t DispMessage(ShmMessage message, const ShmClientRef& client) {
  // An empty message, or one shorter than 4 bytes, is ignored.
  if (message.bytes == nullptr || message.length < 4) return SLERR_NO_ERROR;
  const uint32_t kind = bytes::Get32(message.bytes.get() + shm::kHdrOffKind);
  switch (kind) {
    case shm::SHMMSG_COMMAND:
      return DispClientCommand(std::move(message), client);
    case shm::SHMMSG_CI_INDICATE:
      return DispIndication(std::move(message), client);
    case shm::SHMMSG_CI_RESPONSE:
      return DispCiReply(std::move(message), client);
    case shm::SHMMSG_DISCARD:
      // A discard message is accepted and nothing more is done.
      return SLERR_NO_ERROR;
    default: {
      char text[16];
      // The kind is printed in hex as the event text. The 16 bytes hold "0x", up to 8 digits and
      // the NUL.
      std::snprintf(text, sizeof(text), "0x%" PRIX32, kind);
      // With a known client the event carries its uid, pid and own-process flag.
      if (client != nullptr) {
        ShmClientEvent(client->uid, client->pid, client->ownProcess, kEventUnknownMessage, text,
                       &SlEvent);
      } else {
        SlEvent(kEventUnknownMessage, text);
      }
      return SLERR_NO_ERROR;
    }
  }
}
