// The server's I/O thread and call threads: listeners, admission within
// the budgets, epoll over the connections, time-outs, the hand-over of
// calls. The rules are in server_impl.h.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/rpc/server_impl.h"

namespace platform::rpc::detail {
namespace {

// Out of descriptors: a listener rests this long rather than spin.
constexpr uint32_t kAcceptBackoffMs = 100;
// The I/O thread looks at every connection's time-outs this often (or at a
// quarter of the shortest time-out, when that is less).
constexpr uint32_t kSweepIntervalMs = 100;
constexpr uint32_t kMinSweepIntervalMs = 5;
// Fairness: what one wake-up of the I/O thread accepts from one listener.
constexpr int kAcceptsPerWakeup = 64;
constexpr int kEventsPerWait = 256;
// What a server thread allocates at its start (see CallThread).
constexpr size_t kWarmAllocation = 64;

template <class Map, class Key>
size_t CountOf(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// ---- the call threads

// A server thread: the I/O thread while it leads, else a call thread.
// Leadership passes when the leader has a call to run and a thread is idle
// to lead in its place; the leader then runs the call itself, so that a
// call costs one thread hand-over, not two. With no thread idle the call
// waits in calls_ for the first thread done with its own.
void Server::CallThread(CallWorker* w) {
  // The thread's own heap arena is made now, while memory is to be had: a
  // thread that first allocates under an address space limit may find none.
  ::operator delete(::operator new(kWarmAllocation));
  std::unique_lock<std::mutex> lock(mu_);
  ++threadsReady_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return threadsGo_ || callThreadsEnd_; });
  for (;;) {
    Connection* c = nullptr;
    if (callThreadsEnd_) break;
    if (w->lead || !leaderTaken_) {
      w->lead = false;
      leaderTaken_ = true;
      Loop* loop = loop_.get();
      lock.unlock();
      bool ended = false;
      c = Lead(*loop, &ended);
      lock.lock();
      if (ended) {
        leaderTaken_ = false;
        EndCallThreads();
        break;
      }
    } else if (!calls_.empty()) {
      c = calls_.front();
      calls_.pop_front();
    } else if (w->job != nullptr) {
      c = w->job;
      w->job = nullptr;
    } else {
      idle_.push_back(w);
      w->cv.wait(lock, [&] { return w->job != nullptr || w->lead || callThreadsEnd_ || !leaderTaken_; });
      // Whoever woke it took it off idle_, except a vacancy or the end.
      auto it = std::find(idle_.begin(), idle_.end(), w);
      if (it != idle_.end()) idle_.erase(it);
      continue;
    }
    Loop* loop = loop_.get();
    lock.unlock();
    RunCall(*c);
    // The reply goes out at once, as far as the socket takes it without
    // waiting; the I/O thread writes the rest and reads the next PDU.
    if (!c->dead) (void)Flush(*c);
    const bool settled = !c->dead && c->outSent >= c->out.size();
    lock.lock();
    done_.push_back(c);
    // A connection whose reply is out needs the leader only when it reads
    // again, which its next PDU (or hang-up) tells the leader through the
    // one-shot watch of a busy connection. The leader is woken for the
    // rest of a reply, a connection to close, a stop, or when it saw that
    // event before this.
    const bool wake = !settled || c->doneWake || !listening_ || !waiting_.empty();
    c->doneWake = false;
    if (wake) {
      // It should not find the lock held.
      lock.unlock();
      loop->Wake();
      lock.lock();
    }
  }
  lock.unlock();
  ThreadEnded();
}

void Server::Dispatch(Connection& c) {
  if (idle_.empty()) {
    calls_.push_back(&c);  // a call thread about to be idle takes it
    return;
  }
  CallWorker* w = idle_.back();
  idle_.pop_back();
  w->job = &c;
  w->cv.notify_one();
}

void Server::EndCallThreads() {
  callThreadsEnd_ = true;
  for (auto& w : workers_) w->cv.notify_one();
  idle_.clear();
}

// ---- the I/O thread

Server::Connection* Server::Lead(Loop& loop, bool* ended) {
  if (!loop.started) {
    loop.started = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      loop.limits = limits_;
    }
    loop.lastSweep = Clock::now();
    AddListeners(loop);
  }
  epoll_event events[kEventsPerWait];
  for (;;) {
    uint32_t sweepMs = std::clamp<uint32_t>(
        std::min({loop.limits.bindTimeoutMs, loop.limits.pduTimeoutMs, loop.limits.pduRateGraceMs,
                  loop.limits.idleTimeoutMs, loop.limits.writeStallTimeoutMs,
                  loop.limits.queuedCallWaitMs, loop.limits.authenticateTimeoutMs}) / 4,
        kMinSweepIntervalMs, kSweepIntervalMs);
    int n = ::epoll_wait(loop.epoll, events, kEventsPerWait, static_cast<int>(sweepMs));
    if (n < 0 && errno != EINTR) n = 0;
    Clock::time_point now = Clock::now();
    // Calls done without waking the leader are taken at each of its turns.
    TakeDone(loop, now, nullptr);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kTagStop) {
        loop.stopping = true;
        (void)::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, stop_.fd(), nullptr);
        continue;
      }
      if (tag == kTagWake) {
        uint64_t v;
        (void)!::read(loop.wake, &v, sizeof v);
        TakeDone(loop, now, nullptr);
        AddListeners(loop);
        continue;
      }
      if ((tag & kTagListener) != 0 && tag < kTagWake) {
        if (!loop.stopping) AcceptFrom(loop, static_cast<size_t>(tag & ~kTagListener));
        continue;
      }
      auto it = loop.connections.find(tag);
      if (it == loop.connections.end()) continue;
      if (it->second->busy) {
        // Its one-shot watch fired: its call is done (and taken now, which
        // may close it), or its thread is told to wake the leader when it is.
        TakeDone(loop, now, it->second.get());
        it = loop.connections.find(tag);
        if (it == loop.connections.end() || it->second->busy) continue;
      }
      Connection& c = *it->second;
      if (c.outSent >= c.out.size()) {
        try {
          ReadSome(c);
        } catch (const std::bad_alloc&) {
          failed_.fetch_add(1);
          c.dead = true;
        }
      }
      Serve(loop, c);
    }
    if (loop.stopping) {
      std::vector<Connection*> idle;
      for (auto& [id, c] : loop.connections) {
        if (!c->busy && c->outSent >= c->out.size()) idle.push_back(c.get());
      }
      for (Connection* c : idle) Close(loop, *c, false);
      if (loop.connections.empty() && loop.ready.empty()) {
        *ended = true;  // every connection is closed: nothing left to run
        return nullptr;
      }
    }
    if (MsSince(loop.lastSweep, now) >= sweepMs) Sweep(loop, now);
    if (loop.ready.empty()) continue;
    // Calls to run: the first for this thread when another can lead, the
    // rest (or all) for the call threads.
    Connection* mine = nullptr;
    CallWorker* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        next = idle_.back();
        idle_.pop_back();
        next->lead = true;
        mine = loop.ready.front();
        loop.ready.erase(loop.ready.begin());
      }
      for (Connection* c : loop.ready) Dispatch(*c);
      loop.ready.clear();
    }
    // Told after the lock is let go, so that it does not wake to wait for it
    // (workers live as long as the server's threads, this one included).
    if (next != nullptr) next->cv.notify_one();
    if (mine != nullptr) return mine;
  }
}

void Server::TakeDone(Loop& loop, Clock::time_point now, Connection* asking) {
  std::vector<Connection*> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.empty() && asking == nullptr) return;
    done.swap(done_);
    if (asking != nullptr && std::find(done.begin(), done.end(), asking) == done.end()) {
      asking->doneWake = true;
    }
  }
  for (Connection* c : done) {
    c->busy = false;
    c->request.Reset();
    c->lastActive = c->lastCall = now;
    Serve(loop, *c);
  }
  StartWaiting(loop);
}

void Server::StartWaiting(Loop& loop) {
  std::vector<Connection*> go;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (listening_ && !waiting_.empty() && activeCalls_ < maxCalls_) {
      Connection* c = waiting_.front();
      waiting_.pop_front();
      c->queued = false;
      c->callReady = true;
      ++activeCalls_;
      go.push_back(c);
    }
  }
  for (Connection* c : go) Serve(loop, *c);
}

void Server::Unqueue(Connection& c) {
  if (!c.queued) return;
  c.queued = false;
  auto it = std::find(waiting_.begin(), waiting_.end(), &c);
  if (it != waiting_.end()) waiting_.erase(it);
}

void Server::AddListeners(Loop& loop) {
  std::lock_guard<std::mutex> lock(mu_);
  for (; loop.listenersAdded < listeners_.size(); ++loop.listenersAdded) {
    (void)loop.Add(listeners_[loop.listenersAdded]->socket.fd(), EPOLLIN, kTagListener | loop.listenersAdded);
    loop.listenerRest.push_back({});
    loop.listenerResting.push_back(false);
  }
}

void Server::AcceptFrom(Loop& loop, size_t index) {
  const Listener* l;
  {
    std::lock_guard<std::mutex> lock(mu_);
    l = listeners_[index].get();
  }
  for (int i = 0; i < kAcceptsPerWakeup; ++i) {
    Socket s;
    std::string peer;
    AcceptResult r = TryAccept(*l, &s, &peer);
    if (r == AcceptResult::kOk) {
      Admit(loop, *l, std::move(s), peer);
      continue;
    }
    if (r == AcceptResult::kExhausted) {
      // Out of descriptors: let others finish rather than spin.
      epoll_event e{};
      e.data.u64 = kTagListener | index;
      (void)::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, l->socket.fd(), &e);
      loop.listenerResting[index] = true;
      loop.listenerRest[index] = Clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
      failed_.fetch_add(1);
    }
    return;
  }
}

// Takes a connection on within the budgets, or closes it at once.
void Server::Admit(Loop& loop, const Listener& l, Socket s, const std::string& peer) {
  const ServerLimits& lim = loop.limits;
  bool local = l.protseq == kProtseqLocal;
  PeerCredentials cred;
  bool hasPeer = local && GetPeerCredentials(s, &cred);
  // A caller the kernel does not name shares the budget of no account.
  uint32_t uid = hasPeer ? cred.uid : UINT32_MAX;
  const char* refusal = nullptr;
  if (local && loop.local >= lim.maxLocalConnections) {
    refusal = "ncalrpc connections";
  } else if (local && CountOf(loop.perUid, uid) >= lim.maxPerUid) {
    refusal = "ncalrpc connections of one account";
  } else if (!local && loop.tcp - loop.reservedTcp >= lim.maxTcpConnections &&
             !(authRequired_.load() && (loop.reservedTcp < lim.adminReservedTcp || MakeReservedRoom(loop)))) {
    refusal = "ncacn_ip_tcp connections";
  } else if (!local && CountOf(loop.perAddress, peer) >= lim.maxPerAddress) {
    refusal = "ncacn_ip_tcp connections from one address";
  }
  const bool unauthenticated = !local && (authRequired_.load() || budgetUnauthenticated_.load());
  if (refusal == nullptr && unauthenticated && !MakeUnauthenticatedRoom(loop, peer)) {
    refusal = "unauthenticated ncacn_ip_tcp connections";
  }
  if (refusal != nullptr) {
    refused_.fetch_add(1);
    NoteRefusal(loop, refusal);
    return;  // closed on leaving
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextConnection_++;
  }
  Connection* c = nullptr;
  size_t* perKey = nullptr;
  try {
    auto made = std::make_unique<Connection>(&budget_);
    made->protseq = l.protseq;
    made->peerAddress = peer;
    if (!local) made->addressKey = peer;
    made->peer = std::move(cred);
    perKey = local ? &loop.perUid[uid] : &loop.perAddress[peer];
    if (unauthenticated) (void)loop.unauthPerAddress[peer];
    std::unique_ptr<Connection>& slot = loop.connections[id];
    slot = std::move(made);
    c = slot.get();
  } catch (const std::bad_alloc&) {
    if (perKey != nullptr && *perKey == 0) {
      if (local) loop.perUid.erase(uid); else loop.perAddress.erase(peer);
    }
    if (auto it = loop.unauthPerAddress.find(peer); it != loop.unauthPerAddress.end() && it->second == 0) {
      loop.unauthPerAddress.erase(it);
    }
    failed_.fetch_add(1);
    return;
  }
  // From here on nothing allocates: the counts hold what Close gives back.
  c->id = id;
  c->local = local;
  c->hasPeer = hasPeer;
  c->uidKey = uid;
  c->socket = std::move(s);
  c->accepted = c->lastActive = Clock::now();
  ++*perKey;
  if (unauthenticated) {
    c->unauthenticated = true;
    ++loop.unauth;
    ++loop.unauthPerAddress[peer];  // made above: does not allocate
  }
  if (local) {
    ++loop.local;
    openLocal_.fetch_add(1);
  } else {
    // On the administrators' slots when the others are full.
    c->reserved = loop.tcp - loop.reservedTcp >= lim.maxTcpConnections;
    if (c->reserved) ++loop.reservedTcp;
    ++loop.tcp;
    openTcp_.fetch_add(1);
  }
  SetEvents(loop, *c, EPOLLIN);
  if (c->dead) {
    failed_.fetch_add(1);
    Close(loop, *c, false);
  }
}

// However a connection ends, the interfaces it bound hear of it, once each.
void Server::RunDown(const Connection& c) {
  std::vector<const RpcInterface*> told;
  for (const auto& [ctx, r] : c.contexts) {
    if (r.iface->rundown == nullptr || std::find(told.begin(), told.end(), r.iface) != told.end()) continue;
    told.push_back(r.iface);
    r.iface->rundown(r.managerData, c.id);
  }
}

namespace {

// May go to make room: no call of its own in any stage.
bool Evictable(bool busy, bool queued, bool callReady) { return !busy && !queued && !callReady; }

}  // namespace

bool Server::MakeUnauthenticatedRoom(Loop& loop, const std::string& peer) {
  const ServerLimits& lim = loop.limits;
  const bool addressFull = CountOf(loop.unauthPerAddress, peer) >= lim.maxUnauthenticatedPerAddress;
  if (!addressFull && loop.unauth < lim.maxUnauthenticatedTcp) return true;
  // The address that gives one up: the newcomer's own when its share is
  // full, else the one holding the most (the newcomer's own on a tie).
  std::string from = peer;
  if (!addressFull) {
    size_t most = CountOf(loop.unauthPerAddress, peer);
    for (const auto& [address, n] : loop.unauthPerAddress) {
      if (n > most) {
        most = n;
        from = address;
      }
    }
  }
  // A bound one goes before one not bound yet (which may be a caller whose
  // bind with its NEGOTIATE is on the way), then the oldest.
  auto before = [](const Connection* a, const Connection* b) {
    return b == nullptr || (a->bound != b->bound ? a->bound : a->accepted < b->accepted);
  };
  Connection* oldest = nullptr;
  Connection* oldestAnywhere = nullptr;
  for (auto& [id, cp] : loop.connections) {
    Connection& c = *cp;
    if (!c.unauthenticated || !Evictable(c.busy, c.queued, c.callReady)) continue;
    if (c.addressKey == from && before(&c, oldest)) oldest = &c;
    if (!addressFull && before(&c, oldestAnywhere)) oldestAnywhere = &c;
  }
  if (oldest == nullptr) oldest = oldestAnywhere;
  if (oldest == nullptr) return false;
  evicted_.fetch_add(1);
  Close(loop, *oldest, false);
  // The total may still be full when the address's share was: once more.
  return MakeUnauthenticatedRoom(loop, peer);
}

void Server::LeaveUnverified(Loop& loop, Connection& c) {
  if (c.unauthenticated) {
    c.unauthenticated = false;
    --loop.unauth;
    if (--loop.unauthPerAddress[c.addressKey] == 0) loop.unauthPerAddress.erase(c.addressKey);
  }
  if (c.authenticating) {
    c.authenticating = false;
    if (--loop.authPerAddress[c.addressKey] == 0) loop.authPerAddress.erase(c.addressKey);
  }
}

bool Server::MakeReservedRoom(Loop& loop) {
  Connection* oldest = nullptr;
  for (auto& [id, cp] : loop.connections) {
    Connection& c = *cp;
    if (!c.reserved || !c.unauthenticated || !Evictable(c.busy, c.queued, c.callReady)) continue;
    if (oldest == nullptr || c.accepted < oldest->accepted) oldest = &c;
  }
  if (oldest == nullptr) return false;
  evicted_.fetch_add(1);
  Close(loop, *oldest, false);
  return true;
}

void Server::SettleAccount(Loop& loop, Connection& c) {
  if (c.local || c.accountCounted || c.caller.level == 0) return;
  if (c.reserved && !c.admin) {
    refusedReserve_.fetch_add(1);
    c.dead = true;
    return;
  }
  if (!c.admin) {
    const uint32_t uid = c.caller.uid;
    if (CountOf(loop.perAccount, uid) >= loop.limits.maxPerAccount) {
      Connection* oldest = nullptr;
      for (auto& [id, cp] : loop.connections) {
        Connection& o = *cp;
        if (!o.accountCounted || o.admin || o.caller.uid != uid || !Evictable(o.busy, o.queued, o.callReady)) {
          continue;
        }
        if (oldest == nullptr || o.accepted < oldest->accepted) oldest = &o;
      }
      if (oldest == nullptr) {
        c.dead = true;  // every one of the account's is in a call: the newcomer goes
        return;
      }
      evictedOfAccount_.fetch_add(1);
      Close(loop, *oldest, false);
    }
    try {
      ++loop.perAccount[uid];
    } catch (const std::bad_alloc&) {
      c.dead = true;
      return;
    }
  } else {
    ++loop.adminTcp;
  }
  c.accountCounted = true;
  c.lastCall = Clock::now();
}

void Server::SettleAuthentication(Loop& loop, Connection& c) {
  if (c.caller.level != 0) {
    LeaveUnverified(loop, c);
    SettleAccount(loop, c);
    return;
  }
  if (!c.unauthenticated || c.handshake == nullptr) return;
  // A valid NEGOTIATE: out of the budget that newcomers spend.
  if (CountOf(loop.authPerAddress, c.addressKey) >= loop.limits.maxAuthenticatingPerAddress) {
    Connection* oldest = nullptr;
    for (auto& [id, cp] : loop.connections) {
      Connection& o = *cp;
      if (!o.authenticating || o.addressKey != c.addressKey ||
          !Evictable(o.busy, o.queued, o.callReady)) {
        continue;
      }
      if (oldest == nullptr || o.accepted < oldest->accepted) oldest = &o;
    }
    // None that may go: it stays where it is, in the budget it was in.
    if (oldest == nullptr) return;
    evicted_.fetch_add(1);
    Close(loop, *oldest, false);
  }
  size_t* share = nullptr;
  try {
    share = &loop.authPerAddress[c.addressKey];
  } catch (const std::bad_alloc&) {
    return;  // stays in the budget it was in
  }
  LeaveUnverified(loop, c);
  c.authenticating = true;
  ++*share;
}

void Server::Close(Loop& loop, Connection& c, bool timedOut) {
  LeaveUnverified(loop, c);
  if (c.accountCounted) {
    c.accountCounted = false;
    if (c.admin) {
      --loop.adminTcp;
    } else if (--loop.perAccount[c.caller.uid] == 0) {
      loop.perAccount.erase(c.caller.uid);
    }
  }
  if (c.reserved) {
    c.reserved = false;
    --loop.reservedTcp;
  }
  if (c.queued) {
    std::lock_guard<std::mutex> lock(mu_);
    Unqueue(c);
  }
  (void)::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, c.socket.fd(), nullptr);
  if (c.local) {
    --loop.local;
    if (--loop.perUid[c.uidKey] == 0) loop.perUid.erase(c.uidKey);
    openLocal_.fetch_sub(1);
  } else {
    --loop.tcp;
    if (--loop.perAddress[c.addressKey] == 0) loop.perAddress.erase(c.addressKey);
    openTcp_.fetch_sub(1);
  }
  RunDown(c);
  loop.connections.erase(c.id);  // c is gone, its socket closed
  if (timedOut) timedOut_.fetch_add(1);
}

// After the connection was read or written, or its call came back: what it
// waits for next.
void Server::Serve(Loop& loop, Connection& c) {
  SettleAuthentication(loop, c);
  try {
    for (;;) {
      if (c.dead) {
        Close(loop, c, false);
        return;
      }
      if (c.outSent < c.out.size()) {
        bool progressed = Flush(c);
        if (c.dead) continue;
        if (c.outSent < c.out.size()) {
          if (progressed || c.events != EPOLLOUT) c.lastWrite = Clock::now();
          SetEvents(loop, c, EPOLLOUT);
          return;
        }
        continue;
      }
      if (c.closeAfterWrite || (loop.stopping && !c.callReady)) {
        Close(loop, c, false);
        return;
      }
      if (c.queued) {
        // Not read while it waits: its request is whole, its reply to come.
        SetEvents(loop, c, 0);
        return;
      }
      if (c.callReady) {
        c.callReady = false;
        c.busy = true;
        // Watched once, for the next PDU or a hang-up after the reply.
        SetEvents(loop, c, EPOLLIN | EPOLLONESHOT);
        loop.ready.push_back(&c);  // handed on at the end of the batch
        return;
      }
      SetEvents(loop, c, EPOLLIN);
      return;
    }
  } catch (const std::bad_alloc&) {
    failed_.fetch_add(1);
    Close(loop, c, false);
  }
}

// Events 0: out of the epoll set altogether (a hang-up is reported even
// without events). A one-shot watch is armed again each time.
void Server::SetEvents(Loop& loop, Connection& c, uint32_t events) {
  if (c.events == events && (events & EPOLLONESHOT) == 0) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = c.id;
  int op = events == 0 ? EPOLL_CTL_DEL : c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(loop.epoll, op, c.socket.fd(), &e) == 0) {
    c.events = events;
  } else if (events != 0) {
    c.dead = true;  // cannot be watched: closed by the caller's next look
  }
}

void Server::Sweep(Loop& loop, Clock::time_point now) {
  loop.lastSweep = now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop.limits = limits_;
  }
  const ServerLimits& lim = loop.limits;
  for (size_t i = 0; i < loop.listenerResting.size(); ++i) {
    if (!loop.listenerResting[i] || now < loop.listenerRest[i] || loop.stopping) continue;
    loop.listenerResting[i] = false;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kTagListener | i;
    std::lock_guard<std::mutex> lock(mu_);
    (void)::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, listeners_[i]->socket.fd(), &e);
  }
  const bool authRequired = authRequired_.load();
  std::vector<Connection*> expired, overdue;
  for (auto& [id, cp] : loop.connections) {
    Connection& c = *cp;
    if (c.busy) continue;
    if (c.queued) {
      if (MsSince(c.queuedAt, now) >= lim.queuedCallWaitMs) overdue.push_back(&c);
      continue;
    }
    bool late = false;
    if ((c.unauthenticated || c.authenticating) && authRequired &&
        MsSince(c.accepted, now) >= lim.authenticateTimeoutMs) {
      late = true;
    } else if (c.outSent < c.out.size()) {
      late = MsSince(c.lastWrite, now) >= lim.writeStallTimeoutMs;
    } else if ((!c.bound || c.handshake != nullptr || c.loginRefused) &&
               MsSince(c.accepted, now) >= lim.bindTimeoutMs) {
      late = true;
    } else if (c.have > 0) {
      uint32_t ms = MsSince(c.pduBegan, now);
      uint64_t due = ms > lim.pduRateGraceMs
                         ? uint64_t{ms - lim.pduRateGraceMs} * lim.minPduBytesPerSecond / 1000
                         : 0;
      late = ms >= lim.pduTimeoutMs || c.have < due;
    } else if (c.request.open() || c.dropping) {
      late = MsSince(c.lastActive, now) >= lim.pduTimeoutMs;
    } else {
      late = MsSince(c.lastActive, now) >= lim.idleTimeoutMs ||
             (c.accountCounted && MsSince(c.lastCall, now) >= lim.authenticatedIdleTimeoutMs);
    }
    if (late) expired.push_back(&c);
  }
  for (Connection* c : expired) Close(loop, *c, true);
  for (Connection* c : overdue) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Unqueue(*c);
    }
    busyCalls_.fetch_add(1);
    c->request.Reset();
    QueueFault(*c, c->callId, c->requestContext, kRpcServerTooBusy, true);
    Serve(loop, *c);
  }
  ReportRefusals(loop, now);
}

void Server::NoteRefusal(Loop& loop, const char* what) {
  ++loop.unreported;
  loop.unreportedWhat = what;
  ReportRefusals(loop, Clock::now());
}

// At most one event a refusal interval, counting the refusals since the
// last one.
void Server::ReportRefusals(Loop& loop, Clock::time_point now) {
  if (loop.unreported == 0) return;
  if (loop.everReported && MsSince(loop.lastReport, now) < loop.limits.refusalReportIntervalMs) return;
  ReportPlatformEvent(kEventWarning, kEventRpcConnectionsRefused,
                      {std::to_string(loop.unreported), loop.unreportedWhat});
  loop.unreported = 0;
  loop.everReported = true;
  loop.lastReport = now;
}

}  // namespace platform::rpc::detail
