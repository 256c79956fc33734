// The server: protocol sequences, interfaces, listening, the connections
// and their limits, the call limit, and the per-call services.
//
// Threads: while listening, one I/O thread serves every listener and every
// connection through epoll (accepting, reading PDUs, binding, reassembling,
// writing replies, time-outs), and a fixed pool of call threads, made by
// Listen, runs the calls. No thread is made per connection, so no peer can
// make the process run out of threads; a connection for which memory cannot
// be had is closed and the server goes on. A connection whose call is with a
// call thread (busy) is not read until the call thread hands it back with
// its reply, which the I/O thread then writes.
//
// Stop: listening_ goes false and stop_ is raised; the I/O thread stops
// accepting, closes every connection with no call in progress and no reply
// going out, lets the calls in progress finish and their replies go out,
// then ends, and so do the call threads. RpcMgmtWaitServerListen waits for
// threads_ to reach 0.
//
// Lock: mu_ guards the members of Server (the stats are atomic); it is never
// held across a socket wait or a manager routine. A Connection is the I/O
// thread's, except while busy, when its call thread has it; the hand-over
// goes through mu_ (calls_, done_).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/bytes.h"
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_internal.h"
#include "platform/rpc/server_limits.h"

namespace platform::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// How long Listen waits for the threads of an earlier stop to end.
constexpr uint32_t kRelistenWaitMs = 10000;
// Out of descriptors: a listener rests this long rather than spin.
constexpr uint32_t kAcceptBackoffMs = 100;
// The I/O thread looks at every connection's time-outs this often (or at a
// quarter of the shortest time-out, when that is less).
constexpr uint32_t kSweepIntervalMs = 100;
constexpr uint32_t kMinSweepIntervalMs = 5;
// Fairness: what one wake-up of the I/O thread does for one source.
constexpr int kAcceptsPerWakeup = 64;
constexpr int kPdusPerWakeup = 16;
constexpr int kEventsPerWait = 256;
// Read and write buffers larger than this are freed once used.
constexpr size_t kKeptIoBufferSize = size_t{64} << 10;

// epoll tags: connections are tagged with their id (from 1 up); these never
// collide with one.
constexpr uint64_t kTagStop = ~uint64_t{0};
constexpr uint64_t kTagWake = ~uint64_t{0} - 1;
constexpr uint64_t kTagListener = uint64_t{1} << 62;  // | listener index

thread_local RpcCall* tCurrentCall = nullptr;

struct CallScope {
  explicit CallScope(RpcCall* call) : previous(tCurrentCall) { tCurrentCall = call; }
  ~CallScope() { tCurrentCall = previous; }
  RpcCall* previous;
};

struct Registered {
  const RpcInterface* iface;
  void* managerData;
};

uint32_t MsSince(Clock::time_point then, Clock::time_point now) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  return d <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(d, UINT32_MAX));
}

bool Has(ParamDir dir, ParamDir what) {
  return (static_cast<uint8_t>(dir) & static_cast<uint8_t>(what)) != 0;
}

class Server {
 public:
  static Server& Get() {
    static Server* server = new Server();  // lives as long as the process: threads may outlast main
    return *server;
  }

  RpcStatus UseProtseq(std::string_view protseq, std::string_view endpoint);
  RpcStatus InqBindings(RpcBindingVector** out);
  RpcStatus RegisterIf(const RpcInterface* iface, void* data);
  RpcStatus UnregisterIf(const RpcInterface* iface);
  RpcStatus RegisterAuthInfo(std::string_view principal, uint32_t svc);
  RpcStatus Listen(uint32_t maxCalls, bool dontWait);
  RpcStatus IsListening();
  RpcStatus StopListening();
  RpcStatus WaitListen();
  std::vector<SyntaxId> InterfaceIds();
  void ServeStream(Socket socket);
  void SetLimits(const ServerLimits& limits);
  ServerStats Stats();

 private:
  struct Connection;
  struct Loop;

  // The I/O thread and the call threads.
  void RunLoop(Loop* loop);
  void CallThread();
  void ThreadEnded();

  // The I/O thread's work.
  void AddListeners(Loop& loop);
  void AcceptFrom(Loop& loop, size_t index);
  void Admit(Loop& loop, const Listener& l, Socket s, const std::string& peer);
  void Close(Loop& loop, Connection& c, bool timedOut);
  static void RunDown(const Connection& c);
  void Serve(Loop& loop, Connection& c);
  void SetEvents(Loop& loop, Connection& c, uint32_t events);
  void Sweep(Loop& loop, Clock::time_point now);
  void NoteRefusal(Loop& loop, const char* what);
  void ReportRefusals(Loop& loop, Clock::time_point now);

  // A connection's protocol, whoever drives it.
  void ReadSome(Connection& c);
  void HandlePdu(Connection& c);
  bool FindInterface(const SyntaxId& id, Registered* out);
  void HandleBind(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  void HandleRequest(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  bool PrepareEarlyAnswer(Connection& c, uint32_t callId, uint16_t contextId, uint16_t opnum);
  void StartCall(Connection& c, uint32_t callId);
  void RunCall(Connection& c);
  void CallDone(Connection& c);
  void QueueFault(Connection& c, uint32_t callId, uint16_t contextId, RpcStatus status, bool didNotExecute);
  bool Flush(Connection& c);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // never shrinks
  std::vector<Registered> interfaces_;
  std::string principal_;
  bool listening_ = false;
  bool everListened_ = false;
  uint32_t maxCalls_ = 0;
  uint32_t activeCalls_ = 0;
  size_t threads_ = 0;
  uint32_t nextAssocGroup_ = 0x1000;
  uint64_t nextConnection_ = 1;
  ServerLimits limits_;
  StopSignal stop_;
  // The pool's work: connections with a call to run, and those done.
  std::deque<Connection*> calls_;
  std::vector<Connection*> done_;
  bool callThreadsEnd_ = false;
  std::unique_ptr<Loop> loop_;  // the current listening's I/O state
  ByteBudget budget_{kMaxBufferedRequestBytes};

  std::atomic<uint64_t> refused_{0}, timedOut_{0}, refusedRequests_{0}, failed_{0};
  std::atomic<size_t> openTcp_{0}, openLocal_{0};
};

struct Server::Connection {
  explicit Connection(ByteBudget* budget) : request(budget) {}

  uint64_t id = 0;
  Socket socket;
  std::string protseq;
  bool local = false;
  std::string peerAddress;  // TCP: the peer's address; ncalrpc: the host name
  bool hasPeer = false;
  PeerCredentials peer;
  bool forTest = false;  // served outside listening (the fuzz target)

  // The association.
  bool bound = false;
  uint16_t xmitFrag = kMinFragSize;
  std::map<uint16_t, Registered> contexts;

  // The request being reassembled, or dropped after an early answer.
  FragmentAssembler request;
  uint16_t requestContext = 0;
  uint16_t requestOpnum = 0;
  bool dropping = false;
  uint32_t dropCallId = 0;
  std::vector<uint8_t> earlyAnswer;
  bool callReady = false;  // a whole request waits for a call thread
  uint32_t callId = 0;

  // Reading: the PDU so far.
  std::vector<uint8_t> in;
  size_t have = 0;
  PduHeader header;
  // Writing: what is still to go out; once out, close when asked.
  std::vector<uint8_t> out;
  size_t outSent = 0;
  bool closeAfterWrite = false;
  bool dead = false;  // to be closed now

  // The I/O thread's.
  bool busy = false;
  uint32_t events = 0;
  Clock::time_point accepted, pduBegan, lastActive, lastWrite;
  std::string addressKey;  // TCP: the budget key
  uint32_t uidKey = 0;     // ncalrpc
};

// The I/O state of one listening: epoll, the wake-up, the connections.
struct Server::Loop {
  ~Loop() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }
  bool Open() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return epoll >= 0 && wake >= 0 && Add(wake, EPOLLIN, kTagWake);
  }
  bool Add(int fd, uint32_t events, uint64_t tag) const {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  }
  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  int epoll = -1;
  int wake = -1;
  bool stopping = false;
  ServerLimits limits;  // the I/O thread's copy, renewed at each sweep
  Clock::time_point lastSweep;
  // Listeners: how many of listeners_ are in the epoll set; when each may
  // accept again after running out of descriptors.
  size_t listenersAdded = 0;
  std::vector<Clock::time_point> listenerRest;
  std::vector<bool> listenerResting;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::map<std::string, size_t> perAddress;
  std::map<uint32_t, size_t> perUid;
  size_t tcp = 0;
  size_t local = 0;
  // Refusals not yet told to the event log.
  uint64_t unreported = 0;
  std::string unreportedWhat;
  bool everReported = false;
  Clock::time_point lastReport;
};

RpcStatus Server::UseProtseq(std::string_view protseq, std::string_view endpoint) {
  if (protseq != kProtseqTcp && protseq != kProtseqLocal) return kRpcProtseqNotSupported;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : listeners_) {
    // Idempotent: a sequence in use with a dynamic endpoint, or this very
    // endpoint, is not opened again.
    if (l->protseq == protseq && (endpoint.empty() || l->endpoint == endpoint)) return kRpcOk;
  }
  std::vector<Listener> made;
  RpcStatus rc = protseq == kProtseqTcp ? ListenTcp(endpoint, &made, ConfiguredListenAddress())
                                        : ListenLocal(endpoint, &made);
  for (Listener& l : made) listeners_.push_back(std::make_unique<Listener>(std::move(l)));
  if (listening_ && loop_ != nullptr && !made.empty()) loop_->Wake();  // it takes them on
  return rc;
}

RpcStatus Server::InqBindings(RpcBindingVector** out) {
  if (out == nullptr) return kRpcInvalidParameter;
  *out = nullptr;
  auto v = std::make_unique<RpcBindingVector>();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> addresses;
  std::vector<std::string> tcpDone;
  for (const auto& lp : listeners_) {
    const Listener& l = *lp;
    if (l.protseq == kProtseqLocal) {
      auto* b = new RpcBinding();
      b->protseq = l.protseq;
      b->netaddr = LocalHostName();
      b->endpoint = l.endpoint;
      v->binding.push_back(b);
      continue;
    }
    // Both families share one port: one binding per address.
    if (std::find(tcpDone.begin(), tcpDone.end(), l.endpoint) != tcpDone.end()) continue;
    tcpDone.push_back(l.endpoint);
    if (addresses.empty()) addresses = LocalAddresses();
    std::vector<std::string> one = {l.address};
    for (const std::string& a : l.address.empty() ? addresses : one) {
      auto* b = new RpcBinding();
      b->protseq = l.protseq;
      b->netaddr = a;
      b->endpoint = l.endpoint;
      v->binding.push_back(b);
    }
  }
  if (v->binding.empty()) return kRpcNoBindings;
  *out = v.release();
  return kRpcOk;
}

RpcStatus Server::RegisterIf(const RpcInterface* iface, void* data) {
  if (iface == nullptr) return kRpcInvalidParameter;
  std::lock_guard<std::mutex> lock(mu_);
  for (Registered& r : interfaces_) {
    if (r.iface->id == iface->id) {
      r = {iface, data};
      return kRpcOk;
    }
  }
  interfaces_.push_back({iface, data});
  return kRpcOk;
}

RpcStatus Server::UnregisterIf(const RpcInterface* iface) {
  std::lock_guard<std::mutex> lock(mu_);
  if (iface == nullptr) {
    interfaces_.clear();
    return kRpcOk;
  }
  auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                         [&](const Registered& r) { return r.iface->id == iface->id; });
  if (it == interfaces_.end()) return kRpcUnknownIf;
  interfaces_.erase(it);
  return kRpcOk;
}

RpcStatus Server::RegisterAuthInfo(std::string_view principal, uint32_t svc) {
  if (svc != kAuthnNone && svc != kAuthnWinNt) return kRpcUnknownAuthnService;
  std::lock_guard<std::mutex> lock(mu_);
  principal_ = principal;
  return kRpcOk;
}

RpcStatus Server::Listen(uint32_t maxCalls, bool dontWait) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (listening_) return kRpcAlreadyListening;
    if (listeners_.empty()) return kRpcNoProtseqsRegistered;
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kRelistenWaitMs), [&] { return threads_ == 0; })) {
      return kRpcServerTooBusy;
    }
    auto loop = std::make_unique<Loop>();
    if (!loop->Open() || !loop->Add(stop_.fd(), EPOLLIN, kTagStop)) return kRpcOutOfResources;
    stop_.Clear();
    callThreadsEnd_ = false;
    calls_.clear();
    done_.clear();
    // The call threads first, all of them now: a flood later finds no
    // thread to make.
    uint32_t want = std::min(maxCalls == 0 ? 1 : maxCalls, kMaxCallThreads);
    uint32_t made = 0;
    for (; made < want; ++made) {
      try {
        std::thread([this] { CallThread(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++threads_;
    }
    Loop* raw = loop.get();
    bool started = made > 0;
    if (started) {
      try {
        std::thread([this, raw] { RunLoop(raw); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        started = false;
      }
    }
    if (!started) {
      callThreadsEnd_ = true;
      cv_.notify_all();
      return kRpcOutOfResources;
    }
    loop_ = std::move(loop);
    listening_ = true;
    everListened_ = true;
    maxCalls_ = std::min(maxCalls == 0 ? 1 : maxCalls, made);
  }
  if (dontWait) return kRpcOk;
  return WaitListen();
}

RpcStatus Server::IsListening() {
  std::lock_guard<std::mutex> lock(mu_);
  return listening_ ? kRpcOk : kRpcNotListening;
}

RpcStatus Server::StopListening() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!listening_) return kRpcNotListening;
  listening_ = false;
  stop_.Raise();
  return kRpcOk;
}

RpcStatus Server::WaitListen() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!everListened_) return kRpcNotListening;
  cv_.wait(lock, [&] { return !listening_ && threads_ == 0; });
  return kRpcOk;
}

std::vector<SyntaxId> Server::InterfaceIds() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SyntaxId> ids;
  for (const Registered& r : interfaces_) ids.push_back(r.iface->id);
  return ids;
}

void Server::SetLimits(const ServerLimits& limits) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_ = limits;
  budget_.SetLimit(limits.maxBufferedRequestBytes);
}

ServerStats Server::Stats() {
  ServerStats s;
  s.refusedConnections = refused_.load();
  s.timedOutConnections = timedOut_.load();
  s.refusedRequests = refusedRequests_.load();
  s.failedConnections = failed_.load();
  s.openTcp = openTcp_.load();
  s.openLocal = openLocal_.load();
  s.bufferedRequestBytes = budget_.used();
  return s;
}

void Server::ThreadEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  --threads_;
  cv_.notify_all();
}

// ---- the call threads

void Server::CallThread() {
  for (;;) {
    Connection* c = nullptr;
    Loop* loop = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return callThreadsEnd_ || !calls_.empty(); });
      if (calls_.empty()) break;
      c = calls_.front();
      calls_.pop_front();
      loop = loop_.get();
    }
    RunCall(*c);
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.push_back(c);
    }
    loop->Wake();
  }
  ThreadEnded();
}

// ---- the I/O thread

void Server::RunLoop(Loop* loop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop->limits = limits_;
  }
  loop->lastSweep = Clock::now();
  AddListeners(*loop);
  epoll_event events[kEventsPerWait];
  for (;;) {
    uint32_t sweepMs = std::clamp<uint32_t>(
        std::min({loop->limits.bindTimeoutMs, loop->limits.pduTimeoutMs, loop->limits.pduRateGraceMs,
                  loop->limits.idleTimeoutMs, loop->limits.writeStallTimeoutMs}) / 4,
        kMinSweepIntervalMs, kSweepIntervalMs);
    int n = ::epoll_wait(loop->epoll, events, kEventsPerWait, static_cast<int>(sweepMs));
    if (n < 0 && errno != EINTR) break;
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kTagStop) {
        loop->stopping = true;
        (void)::epoll_ctl(loop->epoll, EPOLL_CTL_DEL, stop_.fd(), nullptr);
        continue;
      }
      if (tag == kTagWake) {
        uint64_t v;
        (void)!::read(loop->wake, &v, sizeof v);
        std::vector<Connection*> done;
        {
          std::lock_guard<std::mutex> lock(mu_);
          done.swap(done_);
        }
        for (Connection* c : done) {
          c->busy = false;
          c->request.Reset();
          c->lastActive = now;
          Serve(*loop, *c);
        }
        AddListeners(*loop);
        continue;
      }
      if ((tag & kTagListener) != 0 && tag < kTagWake) {
        if (!loop->stopping) AcceptFrom(*loop, static_cast<size_t>(tag & ~kTagListener));
        continue;
      }
      auto it = loop->connections.find(tag);
      if (it == loop->connections.end() || it->second->busy) continue;
      Connection& c = *it->second;
      if (c.outSent >= c.out.size()) {
        try {
          ReadSome(c);
        } catch (const std::bad_alloc&) {
          failed_.fetch_add(1);
          c.dead = true;
        }
      }
      Serve(*loop, c);
    }
    if (loop->stopping) {
      std::vector<Connection*> idle;
      for (auto& [id, c] : loop->connections) {
        if (!c->busy && c->outSent >= c->out.size()) idle.push_back(c.get());
      }
      for (Connection* c : idle) Close(*loop, *c, false);
      if (loop->connections.empty()) break;
    }
    if (MsSince(loop->lastSweep, now) >= sweepMs) Sweep(*loop, now);
  }
  // Every connection is closed; the call threads have nothing left to run.
  {
    std::lock_guard<std::mutex> lock(mu_);
    callThreadsEnd_ = true;
    cv_.notify_all();
  }
  ThreadEnded();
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

template <class Map, class Key>
size_t CountOf(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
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
  } else if (!local && loop.tcp >= lim.maxTcpConnections) {
    refusal = "ncacn_ip_tcp connections";
  } else if (!local && CountOf(loop.perAddress, peer) >= lim.maxPerAddress) {
    refusal = "ncacn_ip_tcp connections from one address";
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
    std::unique_ptr<Connection>& slot = loop.connections[id];
    slot = std::move(made);
    c = slot.get();
  } catch (const std::bad_alloc&) {
    if (perKey != nullptr && *perKey == 0) {
      if (local) loop.perUid.erase(uid); else loop.perAddress.erase(peer);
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
  if (local) {
    ++loop.local;
    openLocal_.fetch_add(1);
  } else {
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

void Server::Close(Loop& loop, Connection& c, bool timedOut) {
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
      if (c.callReady) {
        c.callReady = false;
        c.busy = true;
        SetEvents(loop, c, 0);
        {
          std::lock_guard<std::mutex> lock(mu_);
          calls_.push_back(&c);
        }
        cv_.notify_all();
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
// without events, and a busy connection is not to be looked at).
void Server::SetEvents(Loop& loop, Connection& c, uint32_t events) {
  if (c.events == events) return;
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
  std::vector<Connection*> expired;
  for (auto& [id, cp] : loop.connections) {
    Connection& c = *cp;
    if (c.busy) continue;
    bool late = false;
    if (c.outSent < c.out.size()) {
      late = MsSince(c.lastWrite, now) >= lim.writeStallTimeoutMs;
    } else if (!c.bound && MsSince(c.accepted, now) >= lim.bindTimeoutMs) {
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
      late = MsSince(c.lastActive, now) >= lim.idleTimeoutMs;
    }
    if (late) expired.push_back(&c);
  }
  for (Connection* c : expired) Close(loop, *c, true);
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

// ---- a connection's protocol

// Reads what has come, up to the end of the next PDU at a time, and
// handles each whole PDU; stops when nothing more is there, a call is ready,
// an answer waits to go out or the connection is to close.
void Server::ReadSome(Connection& c) {
  for (int n = 0; n < kPdusPerWakeup; ++n) {
    if (c.have == 0 && c.in.capacity() > kKeptIoBufferSize) std::vector<uint8_t>().swap(c.in);
    size_t want = c.have < kPduHeaderSize ? kPduHeaderSize : c.header.fragLength;
    if (c.in.size() < want) c.in.resize(want);
    ssize_t got = ::recv(c.socket.fd(), c.in.data() + c.have, want - c.have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      c.dead = true;  // the peer closed or failed
      return;
    }
    if (c.have == 0) c.pduBegan = Clock::now();
    c.have += static_cast<size_t>(got);
    if (c.have == kPduHeaderSize) {
      if (!ParsePduHeader({c.in.data(), kPduHeaderSize}, &c.header)) {
        c.dead = true;  // not our protocol: close
        return;
      }
      c.in.resize(c.header.fragLength);
    }
    if (c.have < kPduHeaderSize || c.have < c.header.fragLength) continue;
    c.have = 0;
    c.lastActive = Clock::now();
    HandlePdu(c);
    if (c.dead || c.callReady || c.outSent < c.out.size() || c.closeAfterWrite) return;
  }
}

void Server::HandlePdu(Connection& c) {
  const PduHeader& h = c.header;
  std::span<const uint8_t> pdu(c.in.data(), h.fragLength);
  switch (h.type) {
    case PduType::kBind:
      if (c.bound) {
        // One association per connection: a second bind is refused and the
        // first stays as it was.
        auto nak = BuildBindNak(h.callId, kNakReasonNotSpecified);
        c.out.insert(c.out.end(), nak.begin(), nak.end());
        return;
      }
      HandleBind(c, h, pdu);
      if (!c.bound) c.closeAfterWrite = true;
      return;
    case PduType::kAlterContext:
      if (!c.bound) {
        c.dead = true;  // an association begins with a bind
        return;
      }
      HandleBind(c, h, pdu);
      return;
    case PduType::kRequest:
      HandleRequest(c, h, pdu);
      return;
    case PduType::kOrphaned:
      if (c.request.open() && c.request.callId() == h.callId) c.request.Reset();
      if (c.dropping && c.dropCallId == h.callId) {
        c.dropping = false;
        c.earlyAnswer.clear();
      }
      return;
    case PduType::kCoCancel:
      return;  // calls are not cancelled; the reply says so by its count
    default:
      c.dead = true;  // a client does not send these: protocol error, close
      return;
  }
}

bool Server::FindInterface(const SyntaxId& id, Registered* out) {
  if (id.uuid == MgmtInterface().id.uuid && id.versMajor == MgmtInterface().id.versMajor) {
    *out = {&MgmtInterface(), nullptr};
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (const Registered& r : interfaces_) {
    if (r.iface->id.uuid == id.uuid && r.iface->id.versMajor == id.versMajor &&
        id.versMinor <= r.iface->id.versMinor) {
      *out = r;
      return true;
    }
  }
  return false;
}

void Server::HandleBind(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu) {
  BindBody body;
  bool isBind = h.type == PduType::kBind;
  auto queue = [&](const std::vector<uint8_t>& bytes) { c.out.insert(c.out.end(), bytes.begin(), bytes.end()); };
  if (!ParseBind(pdu, h, &body) || body.contexts.empty()) {
    if (isBind) {
      queue(BuildBindNak(h.callId, kNakReasonNotSpecified));
    } else {
      c.dead = true;
    }
    return;
  }
  if (h.authLength != 0) {
    // No authentication service over the wire yet: say so rather than
    // accept a context the client believes protected.
    if (isBind) {
      queue(BuildBindNak(h.callId, kNakAuthenticationTypeNotRecognized));
    } else {
      c.dead = true;
    }
    return;
  }
  BindAckBody ack;
  bool anyAccepted = false;
  std::map<uint16_t, Registered> accepted;
  for (const ContextElem& e : body.contexts) {
    ContextResult r;
    Registered reg{};
    bool known = FindInterface(e.abstractSyntax, &reg);
    bool ndr = std::find(e.transferSyntaxes.begin(), e.transferSyntaxes.end(), NdrTransferSyntax()) !=
               e.transferSyntaxes.end();
    if (!known) {
      r.result = kResultProviderRejection;
      r.reason = kReasonAbstractSyntaxNotSupported;
    } else if (!ndr) {
      r.result = kResultProviderRejection;
      r.reason = kReasonTransferSyntaxesNotSupported;
    } else {
      r.transferSyntax = NdrTransferSyntax();
      accepted[e.contextId] = reg;
      anyAccepted = true;
    }
    ack.results.push_back(r);
  }
  if (isBind && !anyAccepted) {
    queue(BuildBindNak(h.callId, kNakReasonNotSpecified));
    return;
  }
  for (const auto& [id, reg] : accepted) c.contexts[id] = reg;
  if (isBind) {
    c.xmitFrag = std::clamp<uint16_t>(body.maxRecvFrag, kMinFragSize, kMaxFragSize);
    std::lock_guard<std::mutex> lock(mu_);
    ack.assocGroupId = body.assocGroupId != 0 ? body.assocGroupId : nextAssocGroup_++;
  } else {
    ack.assocGroupId = body.assocGroupId;
  }
  ack.maxXmitFrag = c.xmitFrag;
  ack.maxRecvFrag = kMaxFragSize;
  queue(BuildBindAck(isBind ? PduType::kBindAck : PduType::kAlterContextResp, h.callId, ack));
  c.bound = true;
}

void Server::QueueFault(Connection& c, uint32_t callId, uint16_t contextId, RpcStatus status,
                        bool didNotExecute) {
  FaultBody f;
  f.contextId = contextId;
  f.status = FaultFromStatus(status);
  auto out = BuildFault(callId, kPfcFirstFrag | kPfcLastFrag | (didNotExecute ? kPfcDidNotExecute : 0), f);
  c.out.insert(c.out.end(), out.begin(), out.end());
}

// The response fragments of `stub`, appended to `out`: at most the size the
// client takes.
void AppendResponse(std::vector<uint8_t>* out, uint16_t xmitFrag, uint32_t callId, uint16_t contextId,
                    std::span<const uint8_t> stub) {
  size_t room = xmitFrag - kResponseHeaderSize;
  (void)SendFragments(stub, room, [&](std::span<const uint8_t> part, uint8_t flags, uint32_t allocHint) {
    ResponseBody r;
    r.allocHint = allocHint;
    r.contextId = contextId;
    r.stub = part;
    auto frag = BuildResponse(callId, flags, r);
    out->insert(out->end(), frag.begin(), frag.end());
    return kRpcOk;
  });
}

void Server::HandleRequest(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu) {
  RequestBody body;
  if (!c.bound || !ParseRequest(pdu, h, &body)) {
    QueueFault(c, h.callId, 0, kRpcProtocolError, true);
    c.closeAfterWrite = true;
    return;
  }
  if (h.authLength != 0) {
    QueueFault(c, h.callId, body.contextId, kRpcAccessDenied, true);
    c.closeAfterWrite = true;
    return;
  }
  bool first = (h.flags & kPfcFirstFrag) != 0;
  bool last = (h.flags & kPfcLastFrag) != 0;
  if (c.dropping) {
    // A call answered at its first fragment: the rest is dropped unread.
    if (first || h.callId != c.dropCallId) {
      QueueFault(c, h.callId, body.contextId, kRpcProtocolError, true);
      c.closeAfterWrite = true;
      return;
    }
    if (last) {
      c.dropping = false;
      c.out.insert(c.out.end(), c.earlyAnswer.begin(), c.earlyAnswer.end());
      std::vector<uint8_t>().swap(c.earlyAnswer);
    }
    return;
  }
  if (first && !c.request.open()) {
    c.requestContext = body.contextId;
    c.requestOpnum = body.opnum;
    if (PrepareEarlyAnswer(c, h.callId, body.contextId, body.opnum)) {
      if (last) {
        c.out.insert(c.out.end(), c.earlyAnswer.begin(), c.earlyAnswer.end());
        std::vector<uint8_t>().swap(c.earlyAnswer);
      } else {
        c.dropping = true;
        c.dropCallId = h.callId;
      }
      return;
    }
  }
  RpcStatus rc = c.request.Add(h.flags, h.callId, body.allocHint, body.stub);
  if (rc != kRpcOk) {
    if (rc == kRpcOutOfResources) refusedRequests_.fetch_add(1);
    QueueFault(c, h.callId, body.contextId, rc, true);
    c.request.Reset();
    c.closeAfterWrite = true;
    return;
  }
  if (c.request.done()) StartCall(c, h.callId);
}

// What is known at a call's first fragment: a context or procedure that is
// not there, or a call the procedure refuses. True when the answer is made
// (in c.earlyAnswer) and the stub is not to be kept.
bool Server::PrepareEarlyAnswer(Connection& c, uint32_t callId, uint16_t contextId, uint16_t opnum) {
  FaultBody f;
  f.contextId = contextId;
  auto ctx = c.contexts.find(contextId);
  if (ctx == c.contexts.end()) {
    f.status = FaultFromStatus(kRpcUnknownIf);
  } else if (opnum >= ctx->second.iface->procedures.size() ||
             ctx->second.iface->procedures[opnum].manager == nullptr) {
    f.status = FaultFromStatus(kRpcProcnumOutOfRange);
  } else {
    const RpcProcedure& proc = ctx->second.iface->procedures[opnum];
    if (proc.refuse == nullptr) return false;
    RpcBinding binding;
    binding.serverSide = true;
    binding.protseq = c.protseq;
    binding.netaddr = c.peerAddress;
    binding.hasPeer = c.hasPeer;
    binding.peer = c.peer;
    RpcCall call(&binding, c.protseq, opnum, ctx->second.managerData, c.hasPeer ? &c.peer : nullptr, c.id);
    std::vector<NdrValue> args(proc.params.size());
    NdrValue result;
    if (!proc.refuse(call, args, &result)) return false;
    std::vector<uint8_t> stub;
    NdrEncoder enc(&stub);
    RpcStatus rc = kRpcOk;
    for (size_t i = 0; i < proc.params.size() && rc == kRpcOk; ++i) {
      if (Has(proc.params[i].dir, ParamDir::kOut)) rc = enc.EncodeTop(*proc.params[i].type, args[i]);
    }
    if (rc == kRpcOk && proc.result != nullptr) rc = enc.EncodeTop(*proc.result, result);
    c.earlyAnswer.clear();
    if (rc == kRpcOk) {
      AppendResponse(&c.earlyAnswer, c.xmitFrag, callId, contextId, stub);
      return true;
    }
    f.status = FaultFromStatus(rc);
  }
  c.earlyAnswer = BuildFault(callId, kPfcFirstFrag | kPfcLastFrag | kPfcDidNotExecute, f);
  return true;
}

void Server::StartCall(Connection& c, uint32_t callId) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if ((!listening_ && !c.forTest) || activeCalls_ >= std::max<uint32_t>(maxCalls_, c.forTest ? 1 : 0)) {
      // Refused before it ran: the client may try again.
      c.request.Reset();
      QueueFault(c, callId, c.requestContext, kRpcServerTooBusy, true);
      return;
    }
    ++activeCalls_;
  }
  c.callId = callId;
  c.callReady = true;
}

// Runs the call whose request c.request holds and puts its answer in c.out.
void Server::RunCall(Connection& c) {
  uint32_t callId = c.callId;
  uint16_t contextId = c.requestContext;
  uint16_t opnum = c.requestOpnum;
  try {
    const Registered& reg = c.contexts.at(contextId);
    const RpcInterface& iface = *reg.iface;
    const RpcProcedure& proc = iface.procedures[opnum];
    RpcBinding binding;
    binding.serverSide = true;
    binding.protseq = c.protseq;
    binding.netaddr = c.peerAddress;
    binding.hasPeer = c.hasPeer;
    binding.peer = c.peer;
    RpcCall call(&binding, c.protseq, opnum, reg.managerData, c.hasPeer ? &c.peer : nullptr, c.id);
    std::vector<uint8_t> reply;
    RpcStatus rc = kRpcOk;
    {
      CallScope scope(&call);
      std::vector<NdrValue> args(proc.params.size());
      NdrValue result;
      NdrDecoder dec(c.request.stub(), &call.arena());
      for (size_t i = 0; i < proc.params.size() && rc == kRpcOk; ++i) {
        if (Has(proc.params[i].dir, ParamDir::kIn)) rc = dec.DecodeTop(*proc.params[i].type, &args[i]);
      }
      if (rc == kRpcOk) {
        try {
          rc = proc.manager(call, args, &result);
        } catch (const RpcException& e) {
          rc = e.status();
        } catch (const std::bad_alloc&) {
          rc = kRpcOutOfMemory;
        } catch (...) {
          rc = kRpcCallFailed;
        }
      }
      NdrEncoder enc(&reply);
      for (size_t i = 0; i < proc.params.size() && rc == kRpcOk; ++i) {
        if (Has(proc.params[i].dir, ParamDir::kOut)) rc = enc.EncodeTop(*proc.params[i].type, args[i]);
      }
      if (rc == kRpcOk && proc.result != nullptr) rc = enc.EncodeTop(*proc.result, result);
    }
    if (rc != kRpcOk) {
      QueueFault(c, callId, contextId, rc, false);
    } else {
      AppendResponse(&c.out, c.xmitFrag, callId, contextId, reply);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the answer: the connection goes, the server stays.
    failed_.fetch_add(1);
    c.dead = true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  --activeCalls_;
  cv_.notify_all();
}

// Writes what it can of c.out without waiting; true when anything went.
bool Server::Flush(Connection& c) {
  bool progressed = false;
  while (c.outSent < c.out.size()) {
    ssize_t put = ::send(c.socket.fd(), c.out.data() + c.outSent, c.out.size() - c.outSent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      c.outSent += static_cast<size_t>(put);
      progressed = true;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progressed;
    c.dead = true;  // the client is gone: the reply is dropped
    return progressed;
  }
  c.outSent = 0;
  if (c.out.capacity() > kKeptIoBufferSize) {
    std::vector<uint8_t>().swap(c.out);
  } else {
    c.out.clear();
  }
  if (c.closeAfterWrite) c.dead = true;
  return progressed;
}

// One stream served to its end on the calling thread, calls run inline.
void Server::ServeStream(Socket socket) {
  Connection c(&budget_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    c.id = nextConnection_++;
  }
  c.forTest = true;
  c.socket = std::move(socket);
  c.protseq = kProtseqTcp;
  c.peerAddress = "127.0.0.1";
  c.bound = false;
  uint32_t stallMs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stallMs = limits_.writeStallTimeoutMs;
  }
  try {
    while (!c.dead) {
      if (c.outSent < c.out.size()) {
        (void)Flush(c);
        if (!c.dead && c.outSent < c.out.size() && c.socket.WaitWritable(stallMs) != kRpcOk) c.dead = true;
        continue;
      }
      if (c.closeAfterWrite) break;
      if (c.callReady) {
        c.callReady = false;
        RunCall(c);
        c.request.Reset();
        continue;
      }
      if (c.socket.WaitReadable(kInfinite) != kRpcOk) break;
      ReadSome(c);
    }
  } catch (const std::bad_alloc&) {
  }
  RunDown(c);
}

}  // namespace

RpcCall* CurrentCall() { return tCurrentCall; }

RpcStatus RpcServerUseProtseqA(std::string_view protseq, uint32_t, const void*) {
  return Server::Get().UseProtseq(protseq, "");
}

RpcStatus RpcServerUseProtseqEpA(std::string_view protseq, uint32_t, std::string_view endpoint, const void*) {
  return Server::Get().UseProtseq(protseq, endpoint);
}

RpcStatus RpcServerUseAllProtseqs(uint32_t, const void*) {
  RpcStatus tcp = Server::Get().UseProtseq(kProtseqTcp, "");
  RpcStatus local = Server::Get().UseProtseq(kProtseqLocal, "");
  return tcp == kRpcOk || local == kRpcOk ? kRpcOk : tcp;
}

RpcStatus RpcServerInqBindings(RpcBindingVector** out) { return Server::Get().InqBindings(out); }
RpcStatus RpcServerRegisterIf(const RpcInterface* iface, void* managerData) {
  return Server::Get().RegisterIf(iface, managerData);
}
RpcStatus RpcServerUnregisterIf(const RpcInterface* iface) { return Server::Get().UnregisterIf(iface); }
RpcStatus RpcServerRegisterAuthInfoA(std::string_view principal, uint32_t authnSvc) {
  return Server::Get().RegisterAuthInfo(principal, authnSvc);
}
RpcStatus RpcServerListen(uint32_t, uint32_t maxCalls, bool dontWait) {
  return Server::Get().Listen(maxCalls, dontWait);
}
RpcStatus RpcMgmtWaitServerListen() { return Server::Get().WaitListen(); }

namespace detail {
RpcStatus LocalIsListening() { return Server::Get().IsListening(); }
RpcStatus LocalStopListening() { return Server::Get().StopListening(); }
std::vector<SyntaxId> LocalInterfaceIds() { return Server::Get().InterfaceIds(); }
}  // namespace detail

RpcStatus RpcBindingInqAuthClientA(const RpcBinding* binding, std::string* principal, uint32_t* authnLevel,
                                   uint32_t* authnSvc) {
  if (binding == nullptr) {
    RpcCall* call = CurrentCall();
    if (call == nullptr) return kRpcNoCallActive;
    binding = call->binding();
  }
  if (!binding->serverSide) return kRpcWrongKindOfBinding;
  if (binding->protseq != kProtseqLocal || !binding->hasPeer) return kRpcBindingHasNoAuth;
  if (principal != nullptr) {
    std::string user;
    if (!AccountNameOfUid(binding->peer.uid, &user)) user = std::to_string(binding->peer.uid);
    *principal = DomainName() + "\\" + user;
  }
  if (authnLevel != nullptr) *authnLevel = kAuthnLevelPktPrivacy;
  if (authnSvc != nullptr) *authnSvc = kAuthnWinNt;
  return kRpcOk;
}

RpcStatus RpcServerInqCallerIdentity(const RpcBinding* binding, CallerIdentity* out) {
  if (out == nullptr) return kRpcInvalidParameter;
  if (binding == nullptr) {
    RpcCall* call = CurrentCall();
    if (call == nullptr) return kRpcNoCallActive;
    binding = call->binding();
  }
  if (!binding->serverSide) return kRpcWrongKindOfBinding;
  if (!binding->hasPeer) return kRpcBindingHasNoAuth;
  CallerIdentity id;
  id.uid = binding->peer.uid;
  id.gid = binding->peer.gid;
  id.groups = binding->peer.groups;
  if (!AccountNameOfUid(id.uid, &id.userName)) id.userName.clear();
  id.domain = DomainName();
  id.userSid = SidOfUser(id.uid);
  id.groupSid = SidOfGroup(id.gid);
  for (uint32_t g : id.groups) {
    std::string name;
    if (!GroupNameOfGid(g, &name)) name.clear();
    id.groupNames.push_back(name);
    id.groupSids.push_back(SidOfGroup(g));
  }
  *out = std::move(id);
  return kRpcOk;
}

void* RpcSmAllocate(size_t size, RpcStatus* status) {
  RpcCall* call = CurrentCall();
  if (call == nullptr) {
    if (status != nullptr) *status = kRpcNoCallActive;
    return nullptr;
  }
  void* p = call->arena().Allocate(size == 0 ? 1 : size);
  if (status != nullptr) *status = p != nullptr ? kRpcOk : kRpcOutOfMemory;
  return p;
}

RpcStatus RpcSmFree(void* block) {
  if (block == nullptr) return kRpcOk;
  RpcCall* call = CurrentCall();
  if (call == nullptr) return kRpcNoCallActive;
  call->arena().Free(block);
  return kRpcOk;
}

namespace testing {
void ServeStreamForTest(Socket socket) { Server::Get().ServeStream(std::move(socket)); }
void SetServerLimits(const ServerLimits& limits) { Server::Get().SetLimits(limits); }
ServerStats GetServerStats() { return Server::Get().Stats(); }
}  // namespace testing

}  // namespace platform::rpc
