// The DMI 1.x client library: attach and detach, DmiInvoke, DmiIndicate,
// the dispatcher thread and the instrumentation forwarder. Naming, the
// receiver, the pending calls and the fail-over when the service layer ends
// are the client core's (client_core.h), over the transport of
// shm_transport.h; what a program sees is include/dmi/brevik.h.
//
// Threads. Program threads call DmiInvoke and DmiIndicate; the core's
// receiver takes the service layer's messages and queues them (a confirm
// that calls nothing, found with the dispatcher idle, it completes itself);
// the dispatcher runs every callback, one at a time, which is why DmiInvoke
// refuses to be called from a callback. Lock order: queueLock, then
// recordLock, then the core's lock; no lock is held while a callback runs or
// a message is sent.
//
// Messages are read only within their own length: every copy out of one is
// bounded by what it holds, and every callback is reached through a token
// this library made (brevik_tokens.cc).
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "clients/dmi1/brevik_internal.h"
#include "clients/dmi1/client_core.h"
#include "dmi/brevik.h"
#include "platform/os/module.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"

namespace brevik {
namespace {

// A thread that does not stop within this time after being asked is left
// running (never killed), and what it uses is not freed.
constexpr uint32_t kThreadStopMs = 1000;

using dmi1client::PendingCommand;
using dmi1client::PendingIndication;

struct CiCall {
  uint32_t component = 0;
  uint32_t tag = 0;                 // the service layer's
  uint32_t code = 0;
  uint32_t savedConfirm = 0;        // block +32, +56, +60 as they arrived
  uint32_t savedWritePosition = 0;
  uint32_t savedResponse = 0;
  uint32_t confirmToken = 0;        // the message's confirm area
  uint32_t confirmLength = 0;
  bool answered = false;
  bool abandoned = false;
  uint64_t serviceEnds = 0;         // the core's count when the call came
  std::vector<uint8_t> message;     // holds the block the program was given
};

struct Library {
  dmi1client::ClientCore core;
  std::atomic<bool> terminating{false};
  std::atomic<std::thread::id> dispatcherId{};

  std::mutex queueLock;
  std::condition_variable queueCv;
  std::deque<std::vector<uint8_t>> queue;  // guarded by queueLock
  bool dispatching = false;                // a message is in hand; queueLock

  std::mutex recordLock;
  std::vector<std::unique_ptr<CiCall>> ciCalls;  // guarded by recordLock
  std::map<uint32_t, uint32_t> mgmtHandles;      // handle -> response token; recordLock

  uint32_t forwarderToken = 0;
  platform::Thread dispatcher;
};

Library* g_library = nullptr;
uint32_t g_attachStatus = shm::kStatusServiceGone;

void onConfirm(Library& l, std::vector<uint8_t>& m);

// A confirm that calls no function (+40 names none) and finds the
// dispatcher idle is completed on the receiving thread: nothing of the
// program runs there, and nothing sent before it is still to be handed
// over, so the order is the same. It saves the hand-off to the dispatcher
// and back. Everything else goes to the dispatcher in the order it came.
void enqueue(Library& l, std::vector<uint8_t> m) {
  const bool plainConfirm = m.size() >= shm::kShmHeaderSize &&
                            bytes::Get32(m.data() + shm::kHdrOffKind) == shm::SHMMSG_CONFIRM &&
                            bytes::Get32(m.data() + shm::kHdrOff40) == 0;
  {
    std::lock_guard<std::mutex> g(l.queueLock);
    if (!plainConfirm || l.dispatching || !l.queue.empty()) {
      l.queue.push_back(std::move(m));
      l.queueCv.notify_one();
      return;
    }
  }
  // The receiving thread is the only one that queues, so the dispatcher
  // stays idle meanwhile.
  onConfirm(l, m);
}

// --- dispatcher ------------------------------------------------------------

void onConfirm(Library& l, std::vector<uint8_t>& m) {
  const uint32_t tag = bytes::Get32(m.data() + shm::kHdrOffTag);
  std::shared_ptr<PendingCommand> rec = l.core.FindCommand(tag);
  if (rec == nullptr) return;
  uint8_t* caller = rec->block;
  if (m.size() >= shm::kMsgOffBlock + shm::kMinBlockLength) {
    const uint8_t* blk = m.data() + shm::kMsgOffBlock;
    const size_t avail = m.size() - shm::kMsgOffBlock;
    size_t blkLen = bytes::Get32(blk + shm::kBlkOffLength);
    if (blkLen > avail) blkLen = avail;
    const uint32_t callerLen = bytes::Get32(caller + shm::kBlkOffLength);
    const uint32_t keepConfirm = bytes::Get32(caller + shm::kBlkOffConfirmBuffer);
    std::memcpy(caller, blk, blkLen < callerLen ? blkLen : callerLen);
    bytes::Put32(caller + shm::kBlkOffConfirmBuffer, keepConfirm);
    const uint8_t* data = blk + blkLen;
    size_t dataLen = 0;
    if (!shm::CodeHasNoConfirmData(rec->code)) {
      uint32_t size = 0;
      uint8_t* buf = static_cast<uint8_t*>(TokenBuffer(keepConfirm, &size));
      dataLen = bytes::Get32(caller + shm::kBlkOffConfirmLength);
      if (dataLen > avail - blkLen) dataLen = avail - blkLen;
      if (dataLen > size) dataLen = size;
      if (buf != nullptr && dataLen != 0) std::memcpy(buf, data, dataLen);
      if (buf == nullptr) dataLen = 0;
    }
    const uint32_t status = bytes::Get32(caller + shm::kBlkOffStatus);
    std::lock_guard<std::mutex> g(l.recordLock);
    if (status == 0 && rec->code == shm::kCodeRegisterMgmt && dataLen >= 12 &&
        callerLen >= shm::kBlkOffRequests + 4) {
      l.mgmtHandles[bytes::Get32(data + 8)] = bytes::Get32(caller + shm::kBlkOffRequests);
    }
    if (status == 0 && rec->code == shm::kCodeUnregisterMgmt) {
      l.mgmtHandles.erase(bytes::Get32(caller + shm::kBlkOffMgmtHandle));
    }
  }
  (void)TokenCall(bytes::Get32(m.data() + shm::kHdrOff40), caller);
  l.core.CompleteCommand(tag, *rec);
}

void onIndicateConfirm(Library& l, std::vector<uint8_t>& m) {
  const uint32_t tag = bytes::Get32(m.data() + shm::kHdrOffTag);
  PendingIndication rec;
  if (!l.core.TakeIndication(tag, &rec)) return;
  if (m.size() > shm::kIndConfirmOffBlock) {
    size_t n = bytes::Get32(m.data() + shm::kHdrOff40);
    const size_t avail = m.size() - shm::kIndConfirmOffBlock;
    const uint32_t callerLen = bytes::Get32(rec.block + shm::kIndBlkOffLength);
    if (n > avail) n = avail;
    if (n > callerLen) n = callerLen;
    const uint32_t keep = bytes::Get32(rec.block + shm::kIndBlkOffCompletion);
    std::memcpy(rec.block, m.data() + shm::kIndConfirmOffBlock, n);
    bytes::Put32(rec.block + shm::kIndBlkOffCompletion, keep);
  }
  (void)TokenCall(rec.completionToken, rec.block);
}

void onEvent(Library& l, std::vector<uint8_t>& m) {
  if (m.size() < shm::kEventOffBlock) return;
  uint8_t* blk = m.data() + shm::kEventOffBlock;
  const size_t blkLen = m.size() - shm::kEventOffBlock;
  // The program reads the block by its own length word (+8): one that
  // claims more than arrived, or a block too short for its header, is
  // dropped.
  if (blkLen < shm::kMinIndicationLength || bytes::Get32(blk + shm::kIndBlkOffLength) > blkLen) return;
  // The completion function named there belongs to another process.
  bytes::Put32(blk + shm::kIndBlkOffCompletion, 0);
  (void)TokenCall(bytes::Get32(m.data() + shm::kHdrOff40), blk);
}

void onCiAccess(Library& l, std::vector<uint8_t>& m) {
  uint32_t value = 0;
  const size_t avail = m.size() - shm::kMsgOffBlock;
  uint32_t blkLen = bytes::Get32(m.data() + shm::kHdrOff44);
  uint32_t confirmLen = bytes::Get32(m.data() + shm::kHdrOff48);
  if (m.size() < shm::kMsgOffBlock + shm::kBlkOffRequests + 4 || blkLen > avail ||
      blkLen < shm::kBlkOffRequests + 4) {
    l.core.transport().PutReply(shm::kStatusRefused);
    return;
  }
  if (confirmLen > avail - blkLen) confirmLen = static_cast<uint32_t>(avail - blkLen);
  uint8_t* blk = m.data() + shm::kMsgOffBlock;
  const uint32_t component = bytes::Get32(blk + shm::kBlkOffRequests);
  const uint32_t accessFn = bytes::Get32(m.data() + shm::kHdrOff40);
  CiCall* call = nullptr;
  {
    std::lock_guard<std::mutex> g(l.recordLock);
    // A call of a service layer that ended since is no one's any more: it
    // does not keep the component busy for the next one.
    const uint64_t ends = l.core.serviceEnds();
    for (const auto& c : l.ciCalls) {
      if (c->component == component && !c->abandoned && c->serviceEnds == ends) {
        value = shm::kStatusCiBusy;
        break;
      }
    }
    if (value == 0) {
      auto c = std::make_unique<CiCall>();
      c->component = component;
      c->serviceEnds = ends;
      c->tag = bytes::Get32(m.data() + shm::kHdrOffTag);
      c->code = bytes::Get32(blk + shm::kBlkOffCode) & shm::kCodeMask;
      c->savedConfirm = bytes::Get32(blk + shm::kBlkOffConfirmBuffer);
      c->savedWritePosition = bytes::Get32(blk + shm::kBlkOffWritePosition);
      c->savedResponse = bytes::Get32(blk + shm::kBlkOffResponseFn);
      c->confirmLength = confirmLen;
      c->message = std::move(m);
      blk = c->message.data() + shm::kMsgOffBlock;
      c->confirmToken = TokenCreate(kDmiTokenConfirmBuffer, blk + blkLen, confirmLen);
      // Write positions are offsets from the confirm buffer, so they stay.
      bytes::Put32(blk + shm::kBlkOffConfirmBuffer, c->confirmToken);
      bytes::Put32(blk + shm::kBlkOffResponseFn, l.forwarderToken);
      call = c.get();
      l.ciCalls.push_back(std::move(c));
    }
  }
  if (call != nullptr) {
    value = TokenCall(accessFn, blk);
    std::lock_guard<std::mutex> g(l.recordLock);
    for (const auto& c : l.ciCalls) {
      if (c.get() == call && value != 0 && !c->answered) c->abandoned = true;
    }
  }
  l.core.transport().PutReply(value);
}

void dispatcherBody(Library& l) {
  l.dispatcherId = std::this_thread::get_id();
  for (;;) {
    std::vector<uint8_t> m;
    {
      std::unique_lock<std::mutex> g(l.queueLock);
      l.dispatching = false;
      l.queueCv.wait(g, [&] { return l.terminating || !l.queue.empty(); });
      if (l.queue.empty()) return;
      m = std::move(l.queue.front());
      l.queue.pop_front();
      l.dispatching = true;
    }
    if (m.size() < shm::kShmHeaderSize - 8) continue;
    switch (bytes::Get32(m.data() + shm::kHdrOffKind)) {
      case shm::SHMMSG_CONFIRM:
        if (m.size() >= shm::kShmHeaderSize) onConfirm(l, m);
        break;
      case shm::SHMMSG_INDICATE_CONFIRM:
        onIndicateConfirm(l, m);
        break;
      case shm::SHMMSG_EVENT:
        onEvent(l, m);
        break;
      case shm::SHMMSG_CI_ACCESS:
        if (m.size() >= shm::kShmHeaderSize) {
          onCiAccess(l, m);
        } else {
          l.core.transport().PutReply(shm::kStatusRefused);
        }
        break;
      case shm::SHMMSG_CI_CANCEL:
        l.core.transport().PutReply(TokenCall(bytes::Get32(m.data() + shm::kHdrOff40), nullptr));
        break;
      default:  // SHMMSG_NOOP and anything unknown
        break;
    }
  }
}

// --- the forwarder -------------------------------------------------------------

// The response function an instrumentation calls with its DmiCiResponse.
uint32_t forwarder(void* argument) {
  Library* l = g_library;
  const DmiCiResponse* resp = static_cast<const DmiCiResponse*>(argument);
  if (l == nullptr || resp == nullptr || resp->block == nullptr) return shm::kStatusRefused;
  std::unique_ptr<CiCall> call;
  {
    std::lock_guard<std::mutex> g(l->recordLock);
    for (auto it = l->ciCalls.begin(); it != l->ciCalls.end(); ++it) {
      if ((*it)->message.data() + shm::kMsgOffBlock == resp->block) {
        call = std::move(*it);
        l->ciCalls.erase(it);
        break;
      }
    }
  }
  if (call == nullptr) return shm::kStatusRefused;
  TokenRelease(call->confirmToken);
  if (call->abandoned) return 0;
  std::vector<uint8_t>& m = call->message;
  uint8_t* blk = m.data() + shm::kMsgOffBlock;
  bytes::Put32(blk + shm::kBlkOffConfirmBuffer, call->savedConfirm);
  bytes::Put32(blk + shm::kBlkOffWritePosition, call->savedWritePosition);
  bytes::Put32(blk + shm::kBlkOffResponseFn, call->savedResponse);
  size_t blkLen = bytes::Get32(blk + shm::kBlkOffLength);
  if (blkLen > m.size() - shm::kMsgOffBlock) blkLen = m.size() - shm::kMsgOffBlock;
  size_t total = shm::kMsgOffBlock + blkLen;
  if (!shm::CodeHasNoConfirmData(call->code)) total += call->confirmLength;
  if (total > m.size()) total = m.size();
  std::memset(m.data(), 0, shm::kShmHeaderSize);
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_CI_RESPONSE);
  bytes::Put32(m.data() + shm::kHdrOffTag, call->tag);
  bytes::Put32(m.data() + shm::kHdrOff40, resp->levelCheck);
  bytes::Put32(m.data() + shm::kHdrOff44, 0);  // no address crosses processes
  bytes::Put32(m.data() + shm::kHdrOff48, resp->status);
  return l->core.transport().Send(m.data(), static_cast<uint32_t>(total), nullptr);
}

// --- attach -----------------------------------------------------------------------

__attribute__((constructor)) void brevikAttach() {
  auto l = std::make_unique<Library>();
  l->forwarderToken = TokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&forwarder), 0);
  Library* raw = l.get();
  if (l->forwarderToken == 0 || !l->dispatcher.Start([raw] { dispatcherBody(*raw); })) return;
  if (!l->core.Start(dmi1client::DmiPath(),
                     [raw](std::vector<uint8_t>&& m) { enqueue(*raw, std::move(m)); })) {
    l->terminating = true;
    l->queueCv.notify_all();
    (void)l->dispatcher.Join(kThreadStopMs);
    return;
  }
  g_library = l.release();
  g_attachStatus = 0;
}

__attribute__((destructor)) void brevikDetach() {
  Library* l = g_library;
  if (l == nullptr) return;
  l->terminating = true;
  bool stopped = l->core.Stop(kThreadStopMs);
  {
    std::lock_guard<std::mutex> g(l->queueLock);
    l->queueCv.notify_all();
  }
  stopped = l->dispatcher.Join(kThreadStopMs) && stopped;
  g_attachStatus = shm::kStatusServiceGone;
  // A thread that did not stop keeps using the library's state: leave it.
  if (stopped) {
    g_library = nullptr;
    delete l;
  }
}

}  // namespace

}  // namespace brevik

using brevik::g_library;

DMI_EXPORT uint32_t DmiInvoke(void* block) {
  uint8_t* b = static_cast<uint8_t*>(block);
  if (b == nullptr) return shm::kStatusBadBlockLength;
  const uint32_t len = bytes::Get32(b + shm::kBlkOffLength);
  if (len < shm::kMinBlockLength) {
    bytes::Put32(b + shm::kBlkOffStatus, shm::kStatusBadBlockLength);
    return shm::kStatusBadBlockLength;
  }
  if (!shm::LevelCheckOk(bytes::Get32(b + shm::kBlkOffLevel))) {
    bytes::Put32(b + shm::kBlkOffStatus, shm::kStatusBadLevelCheck);
    return shm::kStatusBadLevelCheck;
  }
  brevik::Library* l = g_library;
  if (l != nullptr && l->dispatcherId.load() == std::this_thread::get_id()) {
    return shm::kStatusFromCallback;
  }
  if (l == nullptr) return shm::kStatusServiceGone;
  if (len > shm::kShmMaxMessageLength) return shm::kStatusNoMemory;
  const uint32_t code = bytes::Get32(b + shm::kBlkOffCode) & shm::kCodeMask;
  auto rec = std::make_shared<dmi1client::PendingCommand>();
  rec->block = b;
  rec->code = code;
  {
    std::lock_guard<std::mutex> g(l->recordLock);
    auto h = l->mgmtHandles.find(bytes::Get32(b + shm::kBlkOffMgmtHandle));
    rec->responseToken = code == shm::kCodeRegisterMgmt ? bytes::Get32(b + shm::kBlkOffRequests)
                         : h != l->mgmtHandles.end()    ? h->second
                                                        : 0;
  }
  const uint32_t tag = l->core.AddCommand(rec);
  uint32_t value = 0;
  const uint32_t rc = l->core.SendCommand(b, len, tag, &value);
  auto forget = [&] { l->core.ForgetCommand(tag); };
  if (rc != 0) {
    forget();
    return rc;
  }
  if (value != 0) {
    forget();
    bytes::Put32(b + shm::kBlkOffStatus, value);
    return value;
  }
  if (!shm::CodeWaits(code)) return 0;
  l->core.AwaitConfirm(*rec);
  forget();
  return bytes::Get32(b + shm::kBlkOffStatus);
}

DMI_EXPORT uint32_t DmiIndicate(void* block) {
  uint8_t* b = static_cast<uint8_t*>(block);
  brevik::Library* l = g_library;
  if (l != nullptr && l->dispatcherId.load() == std::this_thread::get_id()) {
    return shm::kStatusFromCallback;
  }
  if (b == nullptr) return shm::kStatusBadBlockLength;
  const uint32_t len = bytes::Get32(b + shm::kIndBlkOffLength);
  // The fields this library reads must lie inside the block.
  if (len < shm::kMinIndicationLength) return shm::kStatusBadBlockLength;
  if (l == nullptr) return shm::kStatusServiceGone;
  if (len > shm::kShmMaxMessageLength) return shm::kStatusNoMemory;
  const std::string& name = l->core.transport().name();
  const uint32_t nameLen = static_cast<uint32_t>(name.size() + 1);
  const size_t blockOff = shm::kIndOffBlockBase + nameLen;
  std::vector<uint8_t> m;
  try {
    m.assign(blockOff + len, 0);
  } catch (const std::bad_alloc&) {
    return shm::kStatusNoMemory;
  }
  const uint32_t tag =
      l->core.AddIndication({b, bytes::Get32(b + shm::kIndBlkOffCompletion), false});
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_CI_INDICATE);
  bytes::Put32(m.data() + shm::kHdrOffTag, tag);
  bytes::Put32(m.data() + shm::kHdrOff40, 0);
  bytes::Put32(m.data() + shm::kHdrOff44, nameLen);
  std::memcpy(m.data() + shm::kIndOffName, name.c_str(), nameLen);
  std::memcpy(m.data() + blockOff, b, len);
  uint8_t reply[shm::kShmReplySize] = {};
  const uint32_t rc =
      l->core.SendIndication(tag, m.data(), static_cast<uint32_t>(m.size()), reply);
  if (rc != 0) {
    l->core.ForgetIndication(tag);
    return rc;
  }
  return bytes::Get32(reply + shm::kReplyOffValue);
}

DMI_EXPORT uint32_t DmiAttachStatus() { return brevik::g_attachStatus; }
