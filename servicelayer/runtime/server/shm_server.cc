// The service layer's side of the exchange. One session of the listener
// (docs/ipc.md has the diagram):
//
//   wait (has-message, clients' ends) --client end--> drop client, rebuild
//        | message
//   read header once -> identify the sender -> judge the header
//        | accepted            | too large          | refused / malformed
//   take chunks into copy   take and discard      take and discard
//        |                     |                     |
//   DispMessage -> reply   reply 516             reply 515      -> wait
//   (the reply's "taken" is not waited for: the send mutex keeps it)
//
// A client that stops between chunks loses its partial message; a client
// that ends is dropped. Every wait on a client is bounded.
//
// Between messages the listener looks after what any member of the group
// can write (the watchdog, every kShmWatchdogMaxMs at most): it puts back
// the headers of its objects and the ready word, and a sender that keeps
// the clients' send mutex a whole exchange time-out with nothing sent is
// taken for a dead client: its registrations are dropped and the mutex is
// freed, so the next client is served within one time-out.
#include "servicelayer/runtime/server/shm_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "base/bytes.h"
#include "platform/ipc/named_object.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/account.h"
#include "platform/os/env.h"
#include "platform/os/process_id.h"
#include "platform/os/registry.h"
#include "servicelayer/runtime/server/client_limits.h"
#include "servicelayer/runtime/server/shm_message.h"
#include "servicelayer/runtime/server/shm_server_internal.h"

using platform::IpcDisposition;
using platform::IpcOpenOptions;
using platform::IpcWaitable;

namespace {

ShmConfig gConfig;
platform::NamedMapping gMapping;
platform::NamedSemaphore gHasMsg;
platform::NamedMutex gSendMutex;  // "VexaSharedMemEmptySem", ours since ShmInit
platform::NamedMutex gNameMutex;  // under which clients pick their names
std::atomic<bool> gStopping{false};
std::atomic<bool> gReady{false};
// The watchdog's view of the send mutex: its holder and since when it was
// seen holding it with the listener idle.
uint32_t gHolder = 0;
std::chrono::steady_clock::time_point gHeldSince;
std::atomic<uint32_t> gLoops{0};
std::atomic<uint32_t> gChunkMs{shm::kServerChunkWaitMs};
std::atomic<uint32_t> gMutexMs{shm::kServerMutexWaitMs};
std::atomic<uint32_t> gGroupSliceMs{shm::kWaitGroupSliceMs};

// The client whose message the listener is handling and will answer. A
// message sent to it at once meanwhile owes its receiver the wake-up
// (the record's wakeOwed): that comes after the reply, so the caller the
// reply wakes finds its confirm in the area and may take it itself, and
// the receiver's wake-up is off the caller's way. Listener thread only.
thread_local const ShmClientRecord* tAnswering = nullptr;

// Gives the wake-up owed to the client's receiver: after the reply, and
// before any wait on the client, on whichever thread (the receiver may be
// what it waits for).
void shmGiveOwedWake(ShmClientRecord& c) {
  if (c.wakeOwed.exchange(false)) c.hasMsg.WakeIfSignalled();
}

// Tells the client that a message sent at once is in its area; the
// client being answered, once the reply is out.
void shmReleaseSentAtOnce(ShmClientRecord& c) {
  if (tAnswering != &c) {
    (void)c.hasMsg.Release();
    return;
  }
  if (c.hasMsg.ReleaseWithoutWake()) c.wakeOwed = true;
}

// The span of one message's handling in which messages sent at once to
// its client owe their wake-up; it is given when the span ends, after the
// reply.
class AnsweringScope {
 public:
  explicit AnsweringScope(ShmClientRecord& c) : c_(c) { tAnswering = &c; }
  AnsweringScope(const AnsweringScope&) = delete;
  AnsweringScope& operator=(const AnsweringScope&) = delete;
  ~AnsweringScope() {
    tAnswering = nullptr;
    shmGiveOwedWake(c_);
  }

 private:
  ShmClientRecord& c_;
};

void shmPutReply(uint8_t* area, uint32_t loops, uint32_t sequence, const SlInstanceId* id,
                 uint32_t value) {
  uint8_t* r = area + shm::kShmOffReply;
  bytes::Put32(r + shm::kReplyOffKind, shm::SHMMSG_RETURN);
  bytes::Put32(r + shm::kReplyOffLoops, loops);
  bytes::Put32(r + shm::kReplyOffSequence, sequence);
  bytes::Put32(r + shm::kReplyOffInstance, id != nullptr ? id->seconds : 0);
  bytes::Put32(r + shm::kReplyOffInstance + 4, id != nullptr ? id->millis : 0);
  bytes::Put32(r + shm::kReplyOffInstance + 8, id != nullptr ? id->pid : 0);
  bytes::Put32(r + shm::kReplyOffValue, value);
}

// The record leaves the list first, so nothing finds the client any more
// while the command entry drops what it registered.
void shmDropClient(const ShmClientRef& c) {
  ShmClientRemove(c);
  if (!c->ownProcess && c->process.HasEnded()) ShmClientProcessEnded(c->pid);
  if (gConfig.hooks.pfnDispDropConnection != nullptr) {
    gConfig.hooks.pfnDispDropConnection(c, gConfig.hooks.context);
  }
}

// True when the clients' send mutex is held now by a thread of `pid`.
bool shmSentBy(uint32_t pid) { return platform::IpcThreadOfProcess(gSendMutex.OwnerThread(), pid); }

// The period of the listener's look after the shared words: a quarter of
// the exchange time-out, within [kShmWatchdogMinMs, kShmWatchdogMaxMs].
uint32_t shmWatchdogPeriod() {
  uint32_t ms = gChunkMs.load() / 4;
  if (ms < kShmWatchdogMinMs) ms = kShmWatchdogMinMs;
  if (ms > kShmWatchdogMaxMs) ms = kShmWatchdogMaxMs;
  return ms;
}

std::atomic_ref<uint32_t> shmReadyWord() {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(gMapping.data() + shm::kShmOffReady));
}

// Puts back what a member of the group may have written over, and frees
// the send mutex from a holder that kept it past the exchange time-out.
// True when that dropped clients (the wait list changed).
bool shmWatchdog() {
  gMapping.RepairHeader();
  gHasMsg.Repair();
  gSendMutex.RepairHeader();
  gNameMutex.RepairHeader();
  if (gReady && shmReadyWord().load(std::memory_order_acquire) != 1) {
    shmReadyWord().store(1, std::memory_order_release);
    // A stop that cleared the flag meanwhile wins.
    if (!gReady) shmReadyWord().store(0, std::memory_order_release);
  }
  const auto now = std::chrono::steady_clock::now();
  const uint32_t owner = gSendMutex.OwnerThread();
  if (owner == 0 || owner != gHolder) {
    gHolder = owner;
    gHeldSince = now;
    return false;
  }
  if (now - gHeldSince < std::chrono::milliseconds(gChunkMs.load())) return false;
  // Held a whole exchange time with nothing sent: a dead client, whether
  // it still runs or someone wrote a thread id into the word.
  const uint32_t pid = platform::IpcProcessOfThread(owner);
  bool dropped = false;
  if (pid != 0 && pid != platform::CurrentProcessId()) {
    for (ShmClientRef c = ShmClientFindByPid(pid); c != nullptr; c = ShmClientFindByPid(pid)) {
      shmDropClient(c);
      dropped = true;
    }
  }
  (void)gSendMutex.Recover(owner);
  gHolder = 0;
  return dropped;
}

// True when the client's own area names the message of `sequence` as the
// one it is sending. The send mutex's owner word and the header can be
// written by any member of the group; the client's area only by the client
// and the service account.
bool shmSentFromArea(const ShmClientRecord& c, uint32_t sequence) {
  return sequence != 0 && bytes::Get32(c.mapping.data() + shm::kShmOffSending) == sequence;
}

// The client record for a message, or null to leave it unanswered (no
// objects to answer through, or a sender that is not who it claims).
// *added is true for a record listed for this message.
ShmClientRef shmIdentify(const ShmHeaderCopy& h, bool* added, bool* refuse) {
  *added = false;
  *refuse = false;
  const SlInstanceId claimed{h.instance[0], h.instance[1], h.instance[2]};
  ShmClientRef c = ShmClientFind(h.pid, h.uniquifier);
  if (c != nullptr) {
    // A known client proves itself through its area: it names a sequence
    // only while that client holds the send mutex, so the look at the
    // mutex's holder (a system call, the dearest of the round trip) would
    // add nothing. Its process must still live: a client that died
    // mid-send leaves its area naming the message it never finished.
    if (!shmSentFromArea(*c, h.sequence)) return nullptr;
    if (!c->ownProcess && c->process.HasEnded()) return nullptr;
    // A number received already is refused whatever identity the header
    // claims: the client's area still names it until its send is over.
    if (c->hasSequence && h.sequence == c->lastSequence) *refuse = true;
    return c;
  }
  // An unknown one is opened only for a header whose pid holds the send
  // mutex: a forged header costs no opening of objects.
  if (!shmSentBy(h.pid)) return nullptr;
  c = ShmClientOpen(h.pid, h.uniquifier);
  if (c == nullptr || !shmSentFromArea(*c, h.sequence)) return nullptr;
  if (claimed == gConfig.instance) {
    // Known to this run once, removed since: answer through its objects,
    // keep no record.
    *refuse = true;
    return c;
  }
  if (ShmClientBounded(c->uid, c->ownProcess)) {
    // One process or account holds no more identities (and with them
    // descriptors) than its share: the next one is refused, not kept.
    const ShmClientLimits limits = ShmCurrentClientLimits();
    uint32_t ofProcess = 0, ofAccount = 0;
    ShmClientCounts(c->pid, c->uid, &ofProcess, &ofAccount);
    if (ofProcess >= limits.clientsPerProcess || ofAccount >= limits.clientsPerAccount) {
      ShmReportClientEvent(*c, kShmEventClientBound,
                           "client identity refused: process " + std::to_string(c->pid) +
                               " (account " + std::to_string(c->uid) + ") holds " +
                               std::to_string(ofProcess) + " of its " +
                               std::to_string(limits.clientsPerProcess) + ", the account " +
                               std::to_string(ofAccount) + " of its " +
                               std::to_string(limits.clientsPerAccount));
      *refuse = true;
      return c;
    }
  }
  ShmClientAdd(c);
  *added = true;
  return c;
}

// Receives one message; true when the client list changed.
bool shmReceive() {
  uint8_t* area = gMapping.data();
  const uint32_t loops = ++gLoops;
  ShmHeaderCopy h;
  const ShmHeaderVerdict verdict = ShmReadHeader(area, &h);
  bool added = false, refuse = false;
  ShmClientRef c = shmIdentify(h, &added, &refuse);
  if (c == nullptr) return false;

  uint32_t status = 0;
  std::unique_ptr<uint8_t[]> copy;
  uint64_t copySize = 0;
  if (verdict == ShmHeaderVerdict::kMalformed || refuse) {
    status = shm::kStatusRefused;
  } else if (verdict == ShmHeaderVerdict::kTooLarge) {
    status = shm::kStatusNoMemory;
  } else {
    copySize = ShmCopySize(h);
    copy.reset(new (std::nothrow) uint8_t[copySize]);
    if (copy == nullptr) status = shm::kStatusNoMemory;
  }
  if (status == 0 || status == shm::kStatusNoMemory) {
    c->lastSequence = h.sequence;
    c->hasSequence = true;
  }
  // Stale counts of an earlier, broken exchange must not pass for this one.
  c->slHasMoreMsg.Drain();
  c->slRetvalTaken.Drain();

  // Take the chunks (into the copy, or only to discard them) so that the
  // client is never left waiting on a chunk nobody takes.
  uint64_t remaining = verdict == ShmHeaderVerdict::kMalformed ? 0 : h.length;
  uint64_t offset = 0;
  for (;;) {
    const size_t n = static_cast<size_t>(remaining < shm::kShmChunkSize ? remaining
                                                                          : shm::kShmChunkSize);
    if (copy != nullptr) {
      std::memcpy(copy.get() + offset, area, n);
      if (offset == 0) {
        // The copy carries what was checked, not what the area holds now.
        bytes::Put32(copy.get() + shm::kHdrOffKind, h.kind);
        bytes::Put32(copy.get() + shm::kHdrOffLength, h.length);
        if (h.kind == shm::SHMMSG_COMMAND) {
          bytes::Put32(copy.get() + shm::kHdrOffConfirmLength, h.confirmLength);
        }
      }
    }
    offset += n;
    remaining -= n;
    bytes::Put32(area + shm::kShmOffReply + shm::kReplyOffKind, shm::SHMMSG_CHUNK_TAKEN);
    (void)c->slMsgTaken.Release();
    if (remaining == 0) break;
    // The wait is the client's (its process's and account's budget), not
    // the listener's: one that spent its budget gets none.
    const uint32_t allowed = ShmStallAllowanceMs(c->uid, c->pid, gChunkMs.load());
    const auto waitStart = std::chrono::steady_clock::now();
    ShmWaitOutcome w = ShmWaitClient(c->slHasMoreMsg, *c, allowed);
    // Rounded up: a wait cut at its allowance spends all of it.
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - waitStart);
    const bool stalled = w == ShmWaitOutcome::kTimeout;
    if (!c->ownProcess &&
        ShmStallTaken(c->uid, c->pid, static_cast<uint32_t>(waited.count()), stalled) &&
        ShmClientFind(c->pid, c->uniquifier) != nullptr) {
      ShmReportClientEvent(*c, kShmEventClientStalled,
                           "client dropped: process " + std::to_string(c->pid) + " (account " +
                               std::to_string(c->uid) + ") stalled the listener " +
                               std::to_string(ShmCurrentClientLimits().stallsToDrop) +
                               " times in a row");
      if (ShmKindWantsReply(h.kind)) {
        shmPutReply(area, loops, h.sequence, &gConfig.instance, shm::kStatusRefused);
        (void)c->slRetvalPut.Release();
      }
      shmDropClient(c);
      return true;
    }
    if (w == ShmWaitOutcome::kTimeout && ShmKindWantsReply(h.kind)) {
      // Given up at once and said so: a client that declared more than it
      // sends is not left waiting, holding the send mutex, for a reply.
      shmPutReply(area, loops, h.sequence, &gConfig.instance, shm::kStatusRefused);
      (void)c->slRetvalPut.Release();
    }
    if (w != ShmWaitOutcome::kSignalled) {
      if (w == ShmWaitOutcome::kClientGone && added) {
        shmDropClient(c);
      } else if (w == ShmWaitOutcome::kClientGone && ShmClientFind(c->pid, c->uniquifier) != nullptr) {
        shmDropClient(c);
        added = true;
      }
      return added;
    }
  }
  if (copy != nullptr) std::memset(copy.get() + h.length, 0, copySize - h.length);

  uint32_t result = status;
  std::optional<AnsweringScope> answering;
  if (ShmKindWantsReply(h.kind)) answering.emplace(*c);
  if (copy != nullptr && gConfig.hooks.pfnDispMessage != nullptr) {
    ShmMessage m;
    m.bytes = std::move(copy);
    m.size = static_cast<size_t>(copySize);
    m.length = h.length;
    result = gConfig.hooks.pfnDispMessage(std::move(m), c, gConfig.hooks.context);
  }
  if (ShmKindWantsReply(h.kind)) {
    // Not waited for: the sender holds the send mutex until it has copied
    // the reply, so no other message (nor its reply) can come before, and
    // a late "taken" is drained at the next message. The listener is back
    // at its wait one wake-up earlier.
    shmPutReply(area, loops, h.sequence, &gConfig.instance, result);
    (void)c->slRetvalPut.Release();
  }
  return added;
}

}  // namespace

const std::string& ShmMarkerDirectory() { return gConfig.dmiPath; }

uint32_t ShmObjectGroup() { return gConfig.usersGid; }

void ShmSetTimeoutsForTest(const ShmTimeouts& t) {
  gChunkMs = t.chunkMs;
  gMutexMs = t.mutexMs;
  gGroupSliceMs = t.groupSliceMs;
}

void ShmTimeoutsFromEnvironment() {
  const std::optional<std::string> text = platform::GetEnv(kShmTestWaitVariable);
  if (!text || text->empty() || text->size() > 9) return;
  uint32_t ms = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return;
    ms = ms * 10 + static_cast<uint32_t>(c - '0');
  }
  if (ms < kShmTestWaitMinMs) return;
  gChunkMs = std::min(gChunkMs.load(), ms);
  gMutexMs = std::min(gMutexMs.load(), ms);
}

std::string ShmAdminGroupName() {
  constexpr const char kAdminGroupValue[] = "AdminGroupName";
  constexpr const char kDefaultAdminGroup[] = "Administrators";
  return platform::RegGetString(platform::kRegLocalMachine, kShmSecurityKey, kAdminGroupValue)
      .value_or(kDefaultAdminGroup);
}

void ShmAccessFromSettings(bool restricted, ShmConfig* config) {
  constexpr const char kUsersGroupValue[] = "DmiUsersGroup";
  config->restricted = restricted;
  config->usersGid = platform::kIpcNoGroup;
  config->adminGid = platform::kIpcNoGroup;
  uint32_t gid = 0;
  std::optional<std::string> users =
      platform::RegGetString(platform::kRegLocalMachine, kShmSecurityKey, kUsersGroupValue);
  if (users && platform::GroupIdOfName(*users, &gid)) config->usersGid = gid;
  if (restricted) {
    if (platform::GroupIdOfName(ShmAdminGroupName(), &gid)) config->adminGid = gid;
  }
}

bool ShmInit(const ShmConfig& config) {
  gConfig = config;
  gStopping = false;
  gReady = false;
  gLoops = 0;
  gHolder = 0;
  auto failed = [&config] {
    if (config.hooks.pfnReportEvent != nullptr) {
      config.hooks.pfnReportEvent(shm::kEventSharedMemory, config.hooks.context);
    }
    return false;
  };
  if (!platform::IpcCreateObjectDirectory(config.usersGid)) return failed();
  // What clients of earlier runs left when their process ended unseen.
  (void)platform::IpcRemoveObjectsOfDeadCreators(shm::kShmClientPrefix);
  // Every object is made afresh: nothing a previous run (or anyone else)
  // left under our names is reused.
  IpcOpenOptions opt;
  opt.replaceAny = true;
  opt.access.gid = config.usersGid;
  IpcOpenOptions mapOpt = opt;
  if (config.restricted) {
    if (config.adminGid != platform::kIpcNoGroup) {
      mapOpt.access.gid = config.adminGid;
    } else {
      mapOpt.access.mode = 0600;  // fail closed: the service account alone
      (void)failed();
    }
  }
  const IpcDisposition create = IpcDisposition::kCreateOrOpen;
  platform::NamedMapping mapping;
  platform::NamedSemaphore hasMsg;
  platform::NamedMutex sendMutex, nameMutex;
  bool ok = platform::NamedMapping::Open(shm::kShmServiceMapping, shm::kShmAreaSize, create,
                                         mapOpt, &mapping) &&
            mapping.created() &&
            platform::NamedSemaphore::Open(shm::kShmServiceHasMsgSem, 0, 1, create, opt,
                                           &hasMsg) &&
            hasMsg.created() &&
            platform::NamedMutex::Open(shm::kShmClientSendMutex, false, create, opt, &sendMutex) &&
            sendMutex.created() &&
            platform::NamedMutex::Open(shm::kShmClientNameMutex, false, create, opt, &nameMutex) &&
            nameMutex.created();
  if (!ok) return failed();
  std::memset(mapping.data(), 0, mapping.size());
  gMapping = std::move(mapping);
  gHasMsg = std::move(hasMsg);
  gSendMutex = std::move(sendMutex);
  gNameMutex = std::move(nameMutex);
  ShmClientListInit();
  ShmClientLimitsReset();
  return true;
}

void ShmReportClientEvent(const ShmClientRecord& client, uint32_t eventId,
                          const std::string& text) {
  ShmClientEvent(client.uid, client.pid, client.ownProcess, eventId, text,
                 gConfig.hooks.pfnReportClientEvent);
}

void ShmTerm() {
  for (const ShmClientRef& c : ShmClientSnapshot()) shmDropClient(c);
  ShmClientListFree();
  gNameMutex.Close();
  gSendMutex.Close();
  gHasMsg.Close();
  gMapping.Close();
}

void ShmSetReady() {
  gReady = true;
  if (gMapping.valid()) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gMapping.data() + shm::kShmOffReady))
        .store(1, std::memory_order_release);
  }
}

void ShmClearReady() {
  gReady = false;
  if (gMapping.valid()) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gMapping.data() + shm::kShmOffReady))
        .store(0, std::memory_order_release);
  }
}

void ShmKick() { (void)gHasMsg.Release(); }

void ShmRequestStop() { gStopping = true; }

uint32_t ShmLoopCount() { return gLoops.load(); }

void ShmListenerThread() {
  std::vector<IpcWaitable*> list;
  std::vector<ShmClientRef> held;  // keeps the listed objects alive
  bool rebuild = true;
  for (;;) {
    if (rebuild) {
      held = ShmClientSnapshot();
      list.assign(1, &gHasMsg);
      for (const ShmClientRef& c : held) {
        if (!c->ownProcess) list.push_back(&c->termination);
      }
      for (const ShmClientRef& c : held) {
        if (c->process.valid()) list.push_back(&c->process);
      }
      rebuild = false;
    }
    const size_t i = ShmWaitAny(list, shmWatchdogPeriod());
    if (gStopping) return;
    if (i == list.size()) {
      rebuild = shmWatchdog();
      continue;
    }
    if (i != 0) {
      ShmClientRef c = ShmClientFindByHandle(list[i]);
      if (c != nullptr) shmDropClient(c);
      rebuild = true;
      continue;
    }
    rebuild = shmReceive();
    // The sender's hold counts from the end of its exchange.
    gHolder = 0;
  }
}

ShmWaitOutcome ShmWaitClient(IpcWaitable& object, const ShmClientRecord& client, uint32_t ms) {
  IpcWaitable* set[3] = {&object, nullptr, nullptr};
  size_t n = 1;
  // A client of our own process has no end to watch; its waits are
  // bounded all the same, so a stuck thread never stops the listener.
  if (!client.ownProcess) {
    set[n++] = const_cast<platform::NamedEvent*>(&client.termination);
    if (client.process.valid()) set[n++] = const_cast<platform::ProcessHandle*>(&client.process);
  }
  const uint32_t r = platform::IpcWaitAny(std::span<IpcWaitable* const>(set, n), ms);
  if (r == platform::kWaitObject0) return ShmWaitOutcome::kSignalled;
  if (r == platform::kWaitTimeout) return ShmWaitOutcome::kTimeout;
  if (r == platform::kWaitAbandoned) {
    // Taken over from a dead holder: ours now, so it is given back.
    if (auto* m = dynamic_cast<platform::NamedMutex*>(&object)) (void)m->Release();
  }
  return ShmWaitOutcome::kClientGone;
}

size_t ShmWaitAny(const std::vector<IpcWaitable*>& handles, uint32_t ms) {
  constexpr size_t kGroup = platform::kMaxWaitObjects - 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto left = [&]() -> uint32_t {
    if (ms == platform::kInfinite) return platform::kInfinite;
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return l.count() <= 0 ? 0 : static_cast<uint32_t>(l.count());
  };
  for (;;) {
    const uint32_t remaining = left();
    if (handles.size() <= platform::kMaxWaitObjects) {
      uint32_t r = platform::IpcWaitAny(handles, remaining);
      if (r < platform::kMaxWaitObjects) return r;
      if (r >= platform::kWaitAbandoned && r < platform::kWaitAbandoned + handles.size()) {
        return r - platform::kWaitAbandoned;
      }
      if (r == platform::kWaitTimeout) return handles.size();
      platform::IpcWaitable* first = handles[0];
      (void)first->Wait(shm::kFailedWaitPauseMs);
      if (remaining == 0) return handles.size();
      continue;
    }
    // Every group is looked at in each pass, the last ones too when the
    // time is short (a share of what is left, down to a look of 0 ms): a
    // pass cut short at the first groups would never see the ends of the
    // clients further down the list. A first look of 0 ms at every group
    // finds what is already signalled (a process that ended) without a
    // slice spent on each group before it.
    const size_t groups = (handles.size() - 1 + kGroup - 1) / kGroup;
    auto look = [&](size_t g, uint32_t slice) -> size_t {
      IpcWaitable* set[platform::kMaxWaitObjects];
      set[0] = handles[0];
      size_t n = 1;
      for (size_t k = 1 + g * kGroup; k < handles.size() && n < platform::kMaxWaitObjects; ++k) {
        set[n++] = handles[k];
      }
      uint32_t r = platform::IpcWaitAny(std::span<IpcWaitable* const>(set, n), slice);
      if (r >= platform::kWaitAbandoned && r < platform::kWaitAbandoned + n) r -= platform::kWaitAbandoned;
      if (r < n) return r == 0 ? 0 : g * kGroup + r;
      return handles.size();
    };
    for (size_t g = 0; g < groups; ++g) {
      if (const size_t i = look(g, 0); i != handles.size()) return i;
    }
    for (size_t g = 0; g < groups; ++g) {
      uint32_t slice = gGroupSliceMs.load();
      const uint32_t now = left();
      if (now != platform::kInfinite) {
        const uint32_t share = static_cast<uint32_t>(now / (groups - g));
        if (share < slice) slice = share;
      }
      if (const size_t i = look(g, slice); i != handles.size()) return i;
    }
    if (left() == 0) return handles.size();
  }
}

namespace {

// Makes the client's area free for the next message, the client's mutex
// held. A message ShmTrySend left there, whose "taken" is still owed, must
// have left the area before anything is written over it: waited for (at
// most the chunk time-out) or, with `wait` false, only looked for. Then,
// or when nothing was owed, the counts an earlier exchange that broke off
// left are drained. False only for a look that found the message still
// there (it stays owed); a wait that ends in vain gives the message up,
// marks it lost for its sender's settling (ShmSettle) to report, and lets
// this send start afresh.
bool shmAreaFree(ShmClientRecord& c, bool wait) {
  if (c.takenOwed) {
    const bool came = wait ? ShmWaitClient(c.msgTaken, c, gChunkMs.load()) ==
                                 ShmWaitOutcome::kSignalled
                           : c.msgTaken.TryWait() == platform::kWaitObject0;
    if (!came && !wait) return false;
    if (!came) c.takenLost = true;
    c.takenOwed = false;
  }
  c.msgTaken.Drain();
  c.retvalPut.Drain();
  return true;
}

// Numbers the message and writes its length. Returns the number.
uint32_t shmStamp(ShmClientRecord& c, uint8_t* message, uint32_t length) {
  const uint32_t sequence = ++c.sendSequence;
  bytes::Put32(message + shm::kHdrOffSequence, sequence);
  bytes::Put32(message + shm::kHdrOffLength, length);
  return sequence;
}

}  // namespace

int ShmSend(const ShmClientRef& client, uint8_t* message, uint32_t length, uint8_t* reply,
            uint32_t replyLength) {
  ShmClientRecord& c = *client;
  uint8_t* area = c.mapping.data();
  auto refuse = [&](bool holding) {
    bytes::Put32(area + shm::kShmOffReply + shm::kReplyOffKind, shm::SHMMSG_RETURN);
    bytes::Put32(area + shm::kShmOffReply + shm::kReplyOffValue, shm::SHMMSG_REFUSED);
    if (reply != nullptr && replyLength >= shm::kShmReplySize) {
      std::memset(reply, 0, shm::kShmReplySize);
      bytes::Put32(reply + shm::kReplyOffKind, shm::SHMMSG_RETURN);
      bytes::Put32(reply + shm::kReplyOffValue, shm::SHMMSG_REFUSED);
    }
    if (holding) (void)c.mutex.Release();
    return 0;
  };
  if (length < shm::kShmHeaderSize) return refuse(false);
  // What this send may wait for (the last message's "taken") needs the
  // receiver awake.
  shmGiveOwedWake(c);
  if (ShmWaitClient(c.mutex, c, gMutexMs.load()) != ShmWaitOutcome::kSignalled) {
    return refuse(false);
  }
  (void)shmAreaFree(c, true);
  const uint32_t sequence = shmStamp(c, message, length);
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t n = length - offset < shm::kShmChunkSize ? length - offset
                                                            : static_cast<uint32_t>(shm::kShmChunkSize);
    std::memcpy(area, message + offset, n);
    offset += n;
    (void)c.hasMsg.Release();
    if (ShmWaitClient(c.msgTaken, c, gChunkMs.load()) != ShmWaitOutcome::kSignalled) {
      return refuse(true);
    }
  }
  if (reply != nullptr) {
    ShmWaitOutcome w = ShmWaitClient(c.retvalPut, c, gChunkMs.load());
    uint8_t r[shm::kShmReplySize];
    std::memcpy(r, area + shm::kShmOffReply, sizeof(r));
    if (w != ShmWaitOutcome::kSignalled || bytes::Get32(r + shm::kReplyOffSequence) != sequence) {
      (void)c.retvalTaken.Release();
      return refuse(true);
    }
    std::memcpy(reply, r, replyLength < sizeof(r) ? replyLength : sizeof(r));
    (void)c.retvalTaken.Release();
  }
  (void)c.mutex.Release();
  return 1;
}

int ShmSettle(const ShmClientRef& client) {
  ShmClientRecord& c = *client;
  shmGiveOwedWake(c);
  if (ShmWaitClient(c.mutex, c, gMutexMs.load()) != ShmWaitOutcome::kSignalled) return 0;
  (void)shmAreaFree(c, true);
  const bool lost = c.takenLost.exchange(false);
  (void)c.mutex.Release();
  return lost ? 0 : 1;
}

int ShmTrySend(const ShmClientRef& client, uint8_t* message, uint32_t length) {
  ShmClientRecord& c = *client;
  if (length < shm::kShmHeaderSize || length > shm::kShmChunkSize) return 0;
  const uint32_t held = c.mutex.TryWait();
  if (held != platform::kWaitObject0) {
    // Taken over from a dead holder: given back, and left to ShmSend.
    if (held == platform::kWaitAbandoned) (void)c.mutex.Release();
    return 0;
  }
  if (!shmAreaFree(c, false)) {
    (void)c.mutex.Release();
    return 0;
  }
  (void)shmStamp(c, message, length);
  std::memcpy(c.mapping.data(), message, length);
  shmReleaseSentAtOnce(c);
  c.takenOwed = true;
  (void)c.mutex.Release();
  return 1;
}
