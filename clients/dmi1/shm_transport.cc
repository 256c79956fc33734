#include "clients/dmi1/shm_transport.h"

#include <chrono>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "common/object_access.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/account.h"
#include "platform/os/thread.h"

using platform::IpcDisposition;
using platform::IpcOpenOptions;
using platform::IpcWaitable;

namespace {

// How often a waiting receiver looks for a service process it learnt of
// after the wait began.
constexpr uint32_t kReceiveSliceMs = 250;

// How long a sender looks for its reply before it sleeps: a listener that
// answers at once answers within it, and the sender then neither sleeps
// nor needs waking (two system calls and a wake-up's latency, which cost
// more than the look).
constexpr auto kReplySpin = std::chrono::microseconds(20);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool ShmClientTransport::Create(uint32_t pid, uint32_t uniquifier,
                                std::vector<uint32_t> serviceUids) {
  pid_ = pid;
  uniquifier_ = uniquifier;
  name_ = shm::ShmClientName(pid, uniquifier);
  serviceUids_ = std::move(serviceUids);
  std::lock_guard<std::mutex> g(sendLock_);
  if (CreateObjectsLocked()) return true;
  // No object folder yet (no service layer started since the machine
  // did): the first send that finds one makes the objects. A folder this
  // account may not enter: each send says so (523).
  const uint32_t rc = platform::LastError();
  return rc == platform::kErrorFileNotFound || rc == platform::kErrorPathNotFound ||
         (rc == platform::kErrorAccessDenied && platform::IpcObjectDirectoryRefused());
}

bool ShmClientTransport::CreateObjectsLocked() {
  // Our own objects are ours alone until the service account is granted;
  // their group is the one every object of the system has.
  ObjectAccess access;
  InitObjectAccess(&access, 0600);
  IpcOpenOptions own;
  own.access.mode = access.mode;
  own.access.gid = access.gid;
  own.replaceStale = true;
  const IpcDisposition create = IpcDisposition::kCreateOrOpen;
  struct Sem {
    const char* suffix;
    uint32_t maximum;
    platform::NamedSemaphore* sem;
  } sems[] = {
      {shm::kShmSufHasMoreMsg, 1, &slHasMoreMsg_}, {shm::kShmSufSlMsgTaken, 1, &slMsgTaken_},
      {shm::kShmSufSlRetvalPut, 1, &slRetvalPut_}, {shm::kShmSufSlRetvalTaken, 1, &slRetvalTaken_},
      {shm::kShmSufHasMsg, shm::kShmClientHasMsgMax, &hasMsg_},
      {shm::kShmSufMsgTaken, 1, &msgTaken_},       {shm::kShmSufRetvalPut, 1, &retvalPut_},
      {shm::kShmSufRetvalTaken, 1, &retvalTaken_},
  };
  // A name held by a live creator is not ours to take.
  auto fail = [&](const platform::NamedObject& o) {
    const uint32_t rc = o.valid() ? platform::kErrorAlreadyExists : platform::LastError();
    for (const Sem& s : sems) s.sem->Close();
    mapping_.Close();
    termination_.Close();
    platform::SetLastError(rc);
    return false;
  };
  for (const Sem& s : sems) {
    if (!platform::NamedSemaphore::Open(name_ + s.suffix, 0, s.maximum, create, own, s.sem) ||
        !s.sem->created()) {
      return fail(*s.sem);
    }
  }
  if (!platform::NamedMapping::Open(name_ + shm::kShmSufMapping, shm::kShmAreaSize, create, own,
                                    &mapping_) ||
      !mapping_.created()) {
    return fail(mapping_);
  }
  if (!platform::NamedEvent::Open(name_ + shm::kShmSufTermination, true, false, create, own,
                                  &termination_) ||
      !termination_.created()) {
    return fail(termination_);
  }
  objectsReady_.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<platform::ProcessHandle> ShmClientTransport::serviceProcess() {
  uint64_t generation = 0;
  return watched(&generation);
}

std::shared_ptr<platform::ProcessHandle> ShmClientTransport::watched(uint64_t* generation) {
  std::lock_guard<std::mutex> g(serviceLock_);
  *generation = generation_;
  return service_ != nullptr ? service_ : creator_;
}

void ShmClientTransport::instance(uint32_t out[3]) const {
  std::memcpy(out, instance_, sizeof(instance_));
}

void ShmClientTransport::ForgetService(uint64_t generation) {
  {
    // The receiver calls this: it never waits for the send lock, which a
    // sender holds while it waits for a service layer that may in turn
    // wait for the receiver. The processes go at once, so nothing watches
    // the ended one and the next send finds its objects stale.
    std::lock_guard<std::mutex> s(serviceLock_);
    if (generation != generation_) return;
    service_.reset();
    creator_.reset();
    openGeneration_ = 0;
  }
  std::unique_lock<std::mutex> g(sendLock_, std::try_to_lock);
  if (g.owns_lock() && generation == generation_ && service_mapping_.valid()) {
    CloseServiceLocked(false);
  }
}

uint64_t ShmClientTransport::OpenGeneration() const { return openGeneration_; }

void ShmClientTransport::CloseServiceLocked(bool report) {
  service_mapping_.Close();
  serviceHasMsg_.Close();
  sendMutex_.Close();
  std::lock_guard<std::mutex> s(serviceLock_);
  if (report && (service_ != nullptr || creator_ != nullptr)) lostGeneration_ = generation_;
  service_.reset();
  creator_.reset();
  openGeneration_ = 0;
}

bool ShmClientTransport::ServiceStaleLocked() {
  const bool ready =
      std::atomic_ref<uint32_t>(
          *reinterpret_cast<uint32_t*>(service_mapping_.data() + shm::kShmOffReady))
          .load(std::memory_order_acquire) == 1;
  std::lock_guard<std::mutex> s(serviceLock_);
  return !ready || creator_ == nullptr || creator_->HasEnded();
}

bool ShmOpenNameMutex(platform::NamedMutex* out) {
  IpcOpenOptions svc;
  svc.folderOwner = true;
  return platform::NamedMutex::Open(shm::kShmClientNameMutex, false,
                                    IpcDisposition::kOpenExisting, svc, out);
}

uint32_t ShmClientTransport::OpenService() {
  if (service_mapping_.valid()) return 0;
  // Only the service account's objects: the owner of the object folder.
  IpcOpenOptions svc;
  svc.folderOwner = true;
  svc.owners = serviceUids_;
  if (!platform::NamedMapping::Open(shm::kShmServiceMapping, shm::kShmAreaSize,
                                    IpcDisposition::kOpenExisting, svc, &service_mapping_)) {
    return platform::LastError() == platform::kErrorAccessDenied ? shm::kStatusAccessDenied
                                                                 : shm::kStatusServiceGone;
  }
  // A mapping left by a service layer that died is stale: nobody is there.
  // Its pid taken again by a process of another uid is not the creator.
  platform::ProcessHandle creator;
  if (!platform::ProcessHandle::Open(service_mapping_.creatorPid(), &creator) ||
      creator.uid() != service_mapping_.ownerUid()) {
    service_mapping_.Close();
    return shm::kStatusServiceGone;
  }
  // The semaphore must be the same service layer's: one started again
  // makes its mapping first, so a semaphore of another creator is the dead
  // one's (nobody waits on it) or belongs to a start still under way.
  if (!platform::NamedSemaphore::Open(shm::kShmServiceHasMsgSem, 0, 1,
                                      IpcDisposition::kOpenExisting, svc, &serviceHasMsg_) ||
      serviceHasMsg_.creatorPid() != service_mapping_.creatorPid()) {
    serviceHasMsg_.Close();
    service_mapping_.Close();
    return shm::kStatusServiceGone;
  }
  // The send mutex is the same service layer's too; a client never makes
  // it, so no client can hold others out by making it first.
  if (!platform::NamedMutex::Open(shm::kShmClientSendMutex, false, IpcDisposition::kOpenExisting,
                                  svc, &sendMutex_) ||
      sendMutex_.creatorPid() != service_mapping_.creatorPid()) {
    sendMutex_.Close();
    service_mapping_.Close();
    serviceHasMsg_.Close();
    return shm::kStatusServiceGone;
  }
  {
    // Until a reply names it, the service layer is the mapping's creator.
    auto ref = std::make_shared<platform::ProcessHandle>(std::move(creator));
    std::lock_guard<std::mutex> g(serviceLock_);
    creator_ = ref;
    if (service_ == nullptr) service_ = ref;
    ++generation_;
  }
  // The service account may now open our objects.
  const uint32_t svcUid = service_mapping_.ownerUid();
  if (!granted_ && svcUid != platform::CurrentUid()) {
    bool ok = mapping_.Grant(svcUid) && termination_.Grant(svcUid);
    for (platform::NamedSemaphore* s : {&hasMsg_, &msgTaken_, &retvalPut_, &retvalTaken_,
                                        &slHasMoreMsg_, &slMsgTaken_, &slRetvalPut_,
                                        &slRetvalTaken_}) {
      ok = ok && s->Grant(svcUid);
    }
    if (!ok) {
      // Looked for afresh by the next send, the grant with it.
      CloseServiceLocked(false);
      return shm::kStatusServiceGone;
    }
  }
  granted_ = true;
  std::lock_guard<std::mutex> g(serviceLock_);
  openGeneration_ = generation_;
  return 0;
}

uint32_t ShmClientTransport::WaitService(IpcWaitable& object) {
  return WaitService(object, serviceProcess());
}

uint32_t ShmClientTransport::WaitService(IpcWaitable& object,
                                         const std::shared_ptr<platform::ProcessHandle>& svc) {
  IpcWaitable* set[2] = {&object, svc.get()};
  const size_t n = svc != nullptr ? 2 : 1;
  const uint32_t r = platform::IpcWaitAny(std::span<IpcWaitable* const>(set, n), waitMs_.load());
  if (r == platform::kWaitObject0 || r == platform::kWaitAbandoned) return 0;
  if (r == platform::kWaitTimeout) return shm::kStatusTimedOut;
  return shm::kStatusServiceGone;
}

uint32_t ShmClientTransport::SpinThenWaitService(
    platform::NamedSemaphore& object, const std::shared_ptr<platform::ProcessHandle>& svc) {
  const auto until = std::chrono::steady_clock::now() + kReplySpin;
  do {
    if (object.TryWait() == platform::kWaitObject0) return 0;
    CpuRelax();
  } while (std::chrono::steady_clock::now() < until);
  return WaitService(object, svc);
}

uint32_t ShmClientTransport::OpenLiveLocked() {
  if (!objectsReady_.load(std::memory_order_acquire) && !CreateObjectsLocked()) {
    return platform::LastError() == platform::kErrorAccessDenied ? shm::kStatusAccessDenied
                                                                 : shm::kStatusServiceGone;
  }
  uint32_t rc = OpenService();
  if (rc == 0 && ServiceStaleLocked()) {
    // A service layer that stopped or died may have been started again
    // under the same names: look once more.
    CloseServiceLocked(true);
    rc = OpenService();
    if (rc == 0 && ServiceStaleLocked()) rc = shm::kStatusServiceGone;
  }
  return rc;
}

uint64_t ShmClientTransport::LiveGeneration() {
  std::lock_guard<std::mutex> g(sendLock_);
  return OpenLiveLocked() == 0 ? generation_ : 0;
}

uint32_t ShmClientTransport::Send(uint8_t* message, uint32_t length, uint8_t* reply,
                                  const ShmSendGeneration& generation) {
  if (length < shm::kShmHeaderSize) return shm::kStatusBadBlockLength;
  std::lock_guard<std::mutex> g(sendLock_);
  uint32_t rc = OpenLiveLocked();
  if (rc != 0) return rc;
  // What was made for another service layer (a management handle of the
  // old one) is not sent to this one.
  if (generation.only != 0 && generation.only != generation_) return shm::kStatusServiceGone;
  if (generation.sentUnder != nullptr) generation.sentUnder->store(generation_);
  uint8_t* area = service_mapping_.data();
  if (!repeat_ && ++sequence_ == 0) ++sequence_;  // 0 stands for no send
  const uint32_t sequence = sequence_;
  repeat_ = false;
  bytes::Put32(message + shm::kHdrOffLength, declared_ != 0 ? declared_.load() : length);
  bytes::Put32(message + shm::kHdrOffPid, pid_);
  bytes::Put32(message + shm::kHdrOffUniquifier, uniquifier_);
  bytes::Put32(message + shm::kHdrOffSequence, sequence);
  for (int i = 0; i < 3; ++i) bytes::Put32(message + shm::kHdrOffInstance + 4 * i, instance_[i]);

  // The receiver may forget this service layer while we send (it saw it
  // end); what we wait for is still that one's, so we watch it to the end.
  const std::shared_ptr<platform::ProcessHandle> svc = serviceProcess();
  rc = WaitService(sendMutex_, svc);
  if (rc != 0) return rc;
  // Our own area, which no other client can write, names the message we
  // send: the service layer takes no message in our name without it.
  bytes::Put32(mapping_.data() + shm::kShmOffSending, sequence);
  // Counts left by an earlier exchange that broke off must not pass for
  // this one's.
  slMsgTaken_.Drain();
  slRetvalPut_.Drain();
  const uint32_t kind = bytes::Get32(message + shm::kHdrOffKind);
  const bool wantsReply =
      reply != nullptr && (kind == shm::SHMMSG_COMMAND || kind == shm::SHMMSG_CI_INDICATE);
  uint32_t chunks = 0;
  for (uint32_t offset = 0; offset < length && rc == 0;) {
    const uint32_t n = length - offset < shm::kShmChunkSize
                           ? length - offset
                           : static_cast<uint32_t>(shm::kShmChunkSize);
    std::memcpy(area, message + offset, n);
    offset += n;
    (void)(chunks == 0 ? serviceHasMsg_.Release() : slHasMoreMsg_.Release());
    ++chunks;
    // The service layer takes the last chunk before it puts the reply, so
    // a reply that is due stands for that chunk's "taken" (whose count the
    // next send drains): one wake-up less a round trip.
    if (wantsReply && offset >= length) break;
    rc = WaitService(slMsgTaken_, svc);
    if (rc == 0 && stopAfter_ != 0 && chunks >= stopAfter_ && offset < length) {
      rc = shm::kStatusTimedOut;  // test hook: the rest never comes
      if (keepMutex_) return rc;
      break;
    }
  }
  chunksSent_ = chunks;
  if (rc == 0 && wantsReply) {
    for (;;) {
      rc = SpinThenWaitService(slRetvalPut_, svc);
      if (rc != 0) break;
      uint8_t r[shm::kShmReplySize];
      std::memcpy(r, area + shm::kShmOffReply, sizeof(r));
      (void)slRetvalTaken_.Release();
      // A reply to an earlier message of ours is stale: wait for ours.
      if (bytes::Get32(r + shm::kReplyOffSequence) != sequence) continue;
      std::memcpy(reply, r, sizeof(r));
      uint32_t id[3];
      for (int i = 0; i < 3; ++i) id[i] = bytes::Get32(r + shm::kReplyOffInstance + 4 * i);
      if (std::memcmp(id, instance_, sizeof(id)) != 0) {
        std::memcpy(instance_, id, sizeof(id));
        platform::ProcessHandle p;
        std::lock_guard<std::mutex> s(serviceLock_);
        if (platform::ProcessHandle::Open(id[2], &p)) {
          service_ = std::make_shared<platform::ProcessHandle>(std::move(p));
        } else {
          service_.reset();
        }
      }
      break;
    }
  }
  bytes::Put32(mapping_.data() + shm::kShmOffSending, 0);
  if (sendMutex_.HeldByCaller()) (void)sendMutex_.Release();
  return rc;
}

ShmClientTransport::Received ShmClientTransport::Receive(std::vector<uint8_t>* out, uint32_t ms,
                                                        std::unique_lock<std::mutex>* role) {
  auto takeRole = [&] {
    if (role != nullptr) *role = std::unique_lock<std::mutex>(receiveLock_);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::shared_ptr<platform::ProcessHandle> svc;  // the service layer the message comes from
  for (;;) {
    if (stopping_) return Received::kStopped;
    uint32_t slice = kReceiveSliceMs;
    if (ms != platform::kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Received::kTimeout;
      if (static_cast<uint64_t>(left.count()) < slice) slice = static_cast<uint32_t>(left.count());
    }
    // Nothing can come before a send made our objects.
    if (!objectsReady_.load(std::memory_order_acquire)) {
      platform::SleepMs(slice);
      continue;
    }
    uint64_t generation = 0;
    svc = watched(&generation);
    // A send that found a service layer ended closed its objects first,
    // maybe opening the next one's: that end is still to be told.
    if (const uint64_t lost = lostGeneration_.exchange(0); lost != 0) {
      endedGeneration_ = lost;
      takeRole();
      return Received::kServiceEnded;
    }
    IpcWaitable* set[2] = {&hasMsg_, svc.get()};
    const uint32_t r =
        platform::IpcWaitAny(std::span<IpcWaitable* const>(set, svc ? 2 : 1), slice);
    if (r == platform::kWaitTimeout) continue;
    if (r != platform::kWaitObject0) {
      {
        std::lock_guard<std::mutex> g(serviceLock_);
        if (service_ == svc) service_.reset();
      }
      endedGeneration_ = svc != nullptr ? generation : 0;
      takeRole();  // after the service lock, which the fail-over takes under the role
      return Received::kServiceEnded;
    }
    if (stopping_) return Received::kStopped;
    break;
  }
  // A sender holding the role took nothing of ours (the count was ours);
  // it only has to be done handing on what it took before.
  takeRole();
  uint8_t* area = mapping_.data();
  bytes::Put32(area + shm::kShmOffReceiving, shm::SHMMSG_RECEIVING);
  uint8_t head[shm::kShmHeaderSize];
  std::memcpy(head, area, sizeof(head));
  const uint32_t length = bytes::Get32(head + shm::kHdrOffLength);
  receivedSequence_ = bytes::Get32(head + shm::kHdrOffSequence);
  const uint32_t kind = bytes::Get32(head + shm::kHdrOffKind);
  bool ok = length >= shm::kIndConfirmOffBlock && length <= shm::kShmMaxMessageLength;
  if (ok) {
    try {
      out->assign(length, 0);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    // Nothing is taken; the service layer's chunk wait ends it.
    if (kind == shm::SHMMSG_CI_ACCESS || kind == shm::SHMMSG_CI_CANCEL) {
      PutReply(shm::kStatusNoMemory);
    }
    return Received::kDropped;
  }
  uint32_t chunks = 0;
  for (uint32_t offset = 0;; ++chunks) {
    const uint32_t n = length - offset < shm::kShmChunkSize
                           ? length - offset
                           : static_cast<uint32_t>(shm::kShmChunkSize);
    std::memcpy(out->data() + offset, area, n);
    if (offset == 0) std::memcpy(out->data(), head, sizeof(head) < n ? sizeof(head) : n);
    offset += n;
    (void)msgTaken_.Release();
    if (offset >= length) break;
    if (WaitService(hasMsg_, svc) != 0 || stopping_) return Received::kDropped;
  }
  chunksReceived_ = chunks + 1;
  // The copy carries the length that was checked.
  bytes::Put32(out->data() + shm::kHdrOffLength, length);
  return Received::kMessage;
}

bool ShmClientTransport::TryReceiveConfirm(std::vector<uint8_t>* out,
                                           std::unique_lock<std::mutex>* role) {
  std::unique_lock<std::mutex> g(receiveLock_, std::try_to_lock);
  if (!g.owns_lock() || !objectsReady_.load(std::memory_order_acquire)) return false;
  // The end of a service layer a send found is the receiver's to tell
  // first, before what came after it (the calls of the old one fail over
  // before a message of the new one is handed on).
  if (lostGeneration_.load() != 0) return false;
  if (hasMsg_.TryWait() != platform::kWaitObject0) return false;
  const uint8_t* area = mapping_.data();
  uint8_t head[shm::kShmHeaderSize];
  std::memcpy(head, area, sizeof(head));
  const uint32_t length = bytes::Get32(head + shm::kHdrOffLength);
  const uint32_t sequence = bytes::Get32(head + shm::kHdrOffSequence);
  // Only what Receive would take whole at once: a fresh confirm of one
  // chunk. A count with nothing new behind it (Stop's wake-up, a message
  // taken already) and anything else go back to the receiving thread.
  const bool take = !stopping_ && bytes::Get32(head + shm::kHdrOffKind) == shm::SHMMSG_CONFIRM &&
                    length >= shm::kShmHeaderSize && length <= shm::kShmChunkSize &&
                    sequence != receivedSequence_.load();
  if (take) {
    try {
      out->assign(area, area + length);
    } catch (const std::bad_alloc&) {
      out->clear();
    }
  }
  if (out->size() != length || !take) {
    (void)hasMsg_.Release();
    return false;
  }
  std::memcpy(out->data(), head, sizeof(head));
  receivedSequence_ = sequence;
  chunksReceived_ = 1;
  (void)msgTaken_.Release();
  *role = std::move(g);
  return true;
}

void ShmClientTransport::PutReply(uint32_t value) {
  uint8_t* r = mapping_.data() + shm::kShmOffReply;
  retvalTaken_.Drain();
  // The service layer marks the reply refused when it gives up on a
  // message (this process did not take it in time): it takes no reply to
  // it, and waiting for that would leave every later message untaken too.
  const bool givenUp = bytes::Get32(r + shm::kReplyOffKind) == shm::SHMMSG_RETURN &&
                       bytes::Get32(r + shm::kReplyOffValue) == shm::SHMMSG_REFUSED;
  bytes::Put32(r + shm::kReplyOffKind, shm::SHMMSG_RETURN);
  bytes::Put32(r + shm::kReplyOffSequence, receivedSequence_.load());
  bytes::Put32(r + shm::kReplyOffValue, value);
  (void)retvalPut_.Release();
  if (!givenUp) (void)WaitService(retvalTaken_);
}

void ShmClientTransport::Stop() {
  stopping_ = true;
  if (objectsReady_.load(std::memory_order_acquire)) (void)hasMsg_.Release();
}

void ShmClientTransport::SignalTermination() {
  if (objectsReady_.load(std::memory_order_acquire)) termination_.Set();
}
