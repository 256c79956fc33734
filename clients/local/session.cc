#include "clients/local/session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/process_id.h"

namespace lunmark {
namespace {

// The registration's confirm: two texts, then the management handle.
constexpr uint32_t kRegisterConfirm = 512;
constexpr uint32_t kRegisterHandleAt = 8;
// The response "function" a registration names: the confirms reach this
// library's receiver whatever it says, but the service layer wants one.
constexpr uint32_t kResponseToken = 1;
constexpr uint32_t kOffResponseFn = 64;
// The indication "function" of the listener's registration: the service
// layer sends events only to registrations that name one, and they reach
// this library's receiver whatever it says.
constexpr uint32_t kIndicationToken = 1;
constexpr uint32_t kOffIndicationFn = 68;
constexpr uint32_t kOffCommandHandle = 16;
// The instrumentation registration (0x400) and its unregistration (0x401),
// whose handle is at +64; a stray one is taken back with it.
constexpr uint32_t kRegisterCi = 0x400;
constexpr uint32_t kUnregisterCi = 0x401;
constexpr uint32_t kOffCiUnregHandle = 64;
// The service layer's process id in its SlInstanceId.
constexpr size_t kInstancePid = 2;
// How often a call waiting in the service layer's own process looks whether
// that service layer still serves: its process never ends while we wait,
// so nothing else tells.
constexpr uint32_t kOwnServiceCheckMs = 50;

}  // namespace

Session* Session::Get() {
  // Made once it starts, never destroyed: the receiver may still run at
  // exit. A start that failed (no service layer has laid out its folders
  // yet) is not kept: the next call tries again.
  static constinit std::atomic<Session*> session{nullptr};
  static constinit std::mutex startLock;
  if (Session* s = session.load(std::memory_order_acquire)) return s;
  std::lock_guard<std::mutex> g(startLock);
  if (Session* s = session.load(std::memory_order_acquire)) return s;
  auto* s = new (std::nothrow) Session;
  if (s == nullptr) return nullptr;
  if (!s->Start()) {
    delete s;
    return nullptr;
  }
  session.store(s, std::memory_order_release);
  return s;
}

uint32_t Session::NoSessionStatus() {
  return platform::IpcObjectDirectoryRefused() ? kStatusAccessRefused : kStatusServiceGone;
}

bool Session::Start() {
  return core_.Start(dmi1client::DmiPath(),
                     [this](std::vector<uint8_t>&& m) { OnMessage(std::move(m)); });
}

void Session::OnMessage(std::vector<uint8_t>&& m) {
  if (m.size() < 4) return;
  const uint32_t kind = bytes::Get32(m.data() + shm::kHdrOffKind);
  if (kind == shm::SHMMSG_CI_ACCESS || kind == shm::SHMMSG_CI_CANCEL) {
    // Its sender waits for the reply whatever the message holds.
    CiSink sink = ciSink_;
    core_.transport().PutReply(sink != nullptr ? sink(std::move(m)) : shm::kStatusRefused);
    return;
  }
  if (m.size() < shm::kShmHeaderSize) return;
  if (kind == shm::SHMMSG_EVENT) {
    EventSink sink = eventSink_;
    if (sink != nullptr) sink(std::move(m));
    return;
  }
  if (kind != shm::SHMMSG_CONFIRM) return;
  const uint32_t tag = bytes::Get32(m.data() + shm::kHdrOffTag);
  std::shared_ptr<dmi1client::PendingCommand> rec = core_.FindCommand(tag);
  {
    std::lock_guard<std::mutex> g(waitLock_);
    if (rec != nullptr && tag == delayTag_) {
      delayed_ = std::move(m);
      return;
    }
    auto it = waiting_.find(tag);
    if (rec == nullptr || it == waiting_.end()) {
      TakeStrayLocked(tag, m);  // a late confirm of a call that gave up
      return;
    }
    Reply& r = *it->second.reply;
    const uint8_t* blk = m.data() + shm::kMsgOffBlock;
    const size_t avail = m.size() - shm::kMsgOffBlock;
    size_t blkLen = avail >= shm::kMinBlockLength ? bytes::Get32(blk + shm::kBlkOffLength) : 0;
    if (blkLen < shm::kMinBlockLength || blkLen > avail) {
      r.status = kStatusBadArgument;  // not a block: the call fails, nothing is read
    } else {
      r.block.assign(blk, blk + blkLen);
      r.status = bytes::Get32(blk + kOffStatus);
      r.count = bytes::Get32(blk + kOffCount);
      size_t dataLen = bytes::Get32(blk + shm::kBlkOffConfirmLength);
      if (shm::CodeHasNoConfirmData(rec->code)) dataLen = 0;
      if (dataLen > avail - blkLen) dataLen = avail - blkLen;
      if (dataLen > it->second.confirmLength) dataLen = it->second.confirmLength;
      if (dataLen != 0) std::memcpy(r.confirm.data(), blk + blkLen, dataLen);
    }
  }
  core_.CompleteCommand(tag, *rec);
}

void Session::TakeStrayLocked(uint32_t tag, const std::vector<uint8_t>& m) {
  auto it = givenUp_.find(tag);
  if (it == givenUp_.end()) return;
  Stray stray = it->second;
  givenUp_.erase(it);
  const uint8_t* blk = m.data() + shm::kMsgOffBlock;
  const size_t avail = m.size() - shm::kMsgOffBlock;
  const size_t blkLen = avail >= shm::kMinBlockLength ? bytes::Get32(blk + shm::kBlkOffLength) : 0;
  // Refused, or not a block: nothing was made.
  if (blkLen < shm::kMinBlockLength || blkLen > avail || bytes::Get32(blk + kOffStatus) != 0 ||
      avail - blkLen < kRegisterHandleAt + 4) {
    return;
  }
  stray.handle = bytes::Get32(blk + blkLen + kRegisterHandleAt);
  if (stray.handle != 0 && strays_.size() < kLunmarkStraysMax) strays_.push_back(stray);
}

void Session::DropStrays() {
  std::vector<Stray> strays;
  const uint64_t epoch = Epoch();
  {
    std::lock_guard<std::mutex> g(waitLock_);
    strays.swap(strays_);
    // No confirm comes from a service layer that ended.
    std::erase_if(givenUp_, [&](const auto& entry) { return entry.second.generation != epoch; });
  }
  for (const Stray& st : strays) {
    // One of a service layer that ended is gone with it.
    if (st.generation != Epoch()) continue;
    if (st.code == kRegister) {
      (void)UnregisterMgmt(st.handle, st.generation);
      continue;
    }
    CommandBlock b(kUnregisterCi, 0, "");
    b.Put(kOffCiUnregHandle, st.handle).For(st.generation);
    Reply r;
    (void)Send(b, 0, &r);
  }
}

uint32_t Session::Send(const CommandBlock& block, uint32_t confirmLength, Reply* out,
                       uint32_t waitMs) {
  std::vector<uint8_t> b = block.Bytes(confirmLength);
  *out = Reply{};
  if (b.size() > shm::kShmMaxMessageLength) return kStatusNoMemory;
  out->confirm.assign(confirmLength, 0);
  auto rec = std::make_shared<dmi1client::PendingCommand>();
  rec->block = b.data();
  rec->code = bytes::Get32(b.data() + kOffCode) & shm::kCodeMask;
  rec->responseToken = kResponseToken;
  const uint32_t tag = core_.AddCommand(rec);
  // The tag is the command's own handle: a cancel names it.
  bytes::Put32(b.data() + kOffCommandHandle, tag);
  // The test hook's delay goes to this call when it is armed for its code.
  uint32_t armed = rec->code;
  const bool delayed = delayConfirmOf_.compare_exchange_strong(armed, 0);
  {
    std::lock_guard<std::mutex> g(waitLock_);
    waiting_[tag] = Waiting{out, confirmLength, bytes::Get32(b.data() + shm::kBlkOffMgmtHandle)};
    if (delayed) delayTag_ = tag;
  }
  uint32_t value = 0;
  const uint32_t rc = core_.SendCommand(b.data(), static_cast<uint32_t>(b.size()), tag, &value,
                                        block.generation());
  out->generation = rec->generation.load();
  uint32_t waited = 0;
  if (rc == 0 && value == 0) {
    waited = AwaitConfirm(*rec, out->generation, waitMs != 0 ? waitMs : confirmWaitMs_.load());
  }
  bool timedOut = waited == kStatusTimedOut;
  std::vector<uint8_t> late;  // the confirm the test hook held back
  {
    std::lock_guard<std::mutex> g(waitLock_);
    waiting_.erase(tag);
    if (delayed) {
      delayTag_ = 0;
      late.swap(delayed_);
      // No confirm comes for a call that was not taken: the next one gets
      // the delay.
      if (rc != 0 || value != 0) delayConfirmOf_ = rec->code;
    }
    // Its confirm came just after the wait ended: the call has it.
    if (timedOut && !out->block.empty()) {
      timedOut = false;
      waited = 0;
    }
    // A registration the service layer makes all the same is taken back
    // once its confirm comes.
    if (timedOut && (rec->code == kRegister || rec->code == kRegisterCi) &&
        givenUp_.size() < kLunmarkStraysMax) {
      givenUp_[tag] = Stray{rec->code, out->generation, 0};
    }
  }
  core_.ForgetCommand(tag);
  // Comes now, after its call gave up, the way a late confirm comes.
  if (!late.empty()) OnMessage(std::move(late));
  if (timedOut) {
    Cancel(bytes::Get32(b.data() + shm::kBlkOffMgmtHandle), tag, out->generation);
    return kStatusTimedOut;
  }
  if (rc != 0) return rc;
  if (value != 0) return value;
  if (waited != 0) return waited;
  return out->status;
}

uint32_t Session::AwaitConfirm(dmi1client::PendingCommand& rec, uint64_t generation,
                               uint32_t limit) {
  if (!InServiceProcess()) {
    return rec.done.Wait(limit) == platform::kWaitObject0 ? 0 : kStatusTimedOut;
  }
  for (uint32_t waited = 0; waited < limit; waited += kOwnServiceCheckMs) {
    if (rec.done.Wait(std::min(kOwnServiceCheckMs, limit - waited)) == platform::kWaitObject0) return 0;
    if (LiveEpoch() == generation) continue;
    // A confirm that came with the stop still counts.
    return rec.done.Wait(0) == platform::kWaitObject0 ? 0 : kStatusServiceGone;
  }
  return kStatusTimedOut;
}

uint32_t Session::SendCiResponse(uint8_t* message, uint32_t length, uint64_t generation) {
  ShmSendGeneration to;
  to.only = generation;
  return core_.transport().Send(message, length, nullptr, to);
}

void Session::Cancel(uint32_t mgmtHandle, uint32_t commandHandle, uint64_t generation) {
  std::vector<uint8_t> b = CommandBlock(kCancel, mgmtHandle, "").Bytes(0);
  bytes::Put32(b.data() + kOffCommandHandle, commandHandle);
  // Answered at once, with no confirm: the message's tag is not waited for.
  auto rec = std::make_shared<dmi1client::PendingCommand>();
  rec->block = b.data();
  rec->code = kCancel;
  const uint32_t tag = core_.AddCommand(rec);
  uint32_t value = 0;
  (void)core_.SendCommand(b.data(), static_cast<uint32_t>(b.size()), tag, &value, generation);
  core_.ForgetCommand(tag);
}

void Session::EndWaitingCalls(uint32_t mgmtHandle) {
  std::vector<uint32_t> tags;
  {
    std::lock_guard<std::mutex> g(waitLock_);
    for (auto& [tag, w] : waiting_) {
      if (w.mgmtHandle != mgmtHandle) continue;
      w.reply->status = kStatusCallEnded;
      tags.push_back(tag);
    }
  }
  for (uint32_t tag : tags) {
    std::shared_ptr<dmi1client::PendingCommand> rec = core_.FindCommand(tag);
    if (rec != nullptr) core_.CompleteCommand(tag, *rec);
  }
}

bool Session::InServiceProcess() {
  uint32_t instance[3] = {0, 0, 0};
  core_.transport().instance(instance);
  return instance[kInstancePid] == platform::CurrentProcessId();
}

uint32_t Session::RegisterMgmt(const std::string& language, uint32_t* out,
                               uint64_t* generation, uint32_t indicationToken, uint32_t waitMs) {
  *out = 0;
  *generation = 0;
  CommandBlock b(kRegister, 0, language);
  b.Put(kOffResponseFn, kResponseToken);
  if (indicationToken != 0) b.Put(kOffIndicationFn, indicationToken);
  Reply r;
  const uint32_t status = Send(b, kRegisterConfirm, &r, waitMs);
  if (status != 0) return status;
  *out = bytes::Get32(r.confirm.data() + kRegisterHandleAt);
  *generation = r.generation;
  return *out != 0 ? 0 : kStatusServiceGone;
}

uint32_t Session::UnregisterMgmt(uint32_t mgmtHandle, uint64_t generation) {
  // A registration of a service layer that ended is gone with it.
  if (generation != Epoch()) return 0;
  Reply r;
  const uint32_t status =
      Send(CommandBlock(kUnregister, mgmtHandle, "").For(generation), 0, &r);
  if (status == 0) EndWaitingCalls(mgmtHandle);
  return status == kStatusServiceGone ? 0 : status;
}

uint32_t Session::Register(DmiHandle* handle) {
  if (handle == nullptr) return kStatusBadArgument;
  *handle = 0;
  uint32_t mgmt = 0;
  uint64_t generation = 0;
  const uint32_t status = RegisterMgmt("", &mgmt, &generation);
  if (status != 0) return status;
  std::lock_guard<std::mutex> g(handleLock_);
  do {
    ++nextHandle_;
  } while (nextHandle_ == 0 || handles_.count(nextHandle_) != 0);
  handles_[nextHandle_] = Handle{mgmt, "", generation};
  *handle = nextHandle_;
  return 0;
}

uint32_t Session::Unregister(DmiHandle handle) {
  Handle h;
  {
    std::lock_guard<std::mutex> g(handleLock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return kStatusIllegalHandle;
    h = it->second;
    handles_.erase(it);
  }
  return UnregisterMgmt(h.mgmtHandle, h.generation);
}

uint32_t Session::RegisterListener(uint32_t* mgmtHandle, uint64_t* made, uint32_t waitMs) {
  return RegisterMgmt("", mgmtHandle, made, kIndicationToken, waitMs);
}

uint32_t Session::UnregisterListener(uint32_t mgmtHandle, uint64_t made) {
  return UnregisterMgmt(mgmtHandle, made);
}

uint32_t Session::Begin(DmiHandle handle, Registration* out) {
  Handle h;
  {
    std::lock_guard<std::mutex> g(handleLock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return kStatusIllegalHandle;
    h = it->second;
  }
  const uint64_t live = LiveEpoch();
  if (live != 0 && h.generation == live) {
    *out = Registration{h.mgmtHandle, h.language, h.generation};
    return 0;
  }
  uint32_t mgmt = 0;
  uint64_t generation = 0;
  const uint32_t status = RegisterMgmt(h.language, &mgmt, &generation);
  if (status != 0) return status;
  bool spare = false;
  uint32_t st = 0;
  {
    std::lock_guard<std::mutex> g(handleLock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
      spare = true;
      st = kStatusIllegalHandle;
    } else if (it->second.generation >= generation) {
      // Another call registered it again first: that one is kept.
      spare = true;
      *out = Registration{it->second.mgmtHandle, it->second.language, generation};
    } else {
      it->second.mgmtHandle = mgmt;
      it->second.generation = generation;
      *out = Registration{mgmt, it->second.language, generation};
    }
  }
  // A registration nobody uses is not left behind.
  if (spare) (void)UnregisterMgmt(mgmt, generation);
  return st;
}

uint32_t Session::SetLanguage(DmiHandle handle, const std::string& language) {
  std::lock_guard<std::mutex> g(handleLock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return kStatusIllegalHandle;
  it->second.language = language;
  return 0;
}

uint32_t Session::MgmtHandle(DmiHandle handle, uint32_t* mgmtHandle) {
  std::lock_guard<std::mutex> g(handleLock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    *mgmtHandle = 0;
    return kStatusIllegalHandle;
  }
  *mgmtHandle = it->second.mgmtHandle;
  return 0;
}

}  // namespace lunmark
