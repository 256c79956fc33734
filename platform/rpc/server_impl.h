// Internal to platform/rpc: the server's state, shared by server.cc (the
// calls of rpc.h: registration, listening, per-call services),
// server_io.cc (the I/O thread and the call threads) and
// server_connection.cc (the protocol of one connection).
//
// Threads: a fixed pool made by Listen, maxCalls + 1 of them (CallThread).
// One at a time leads (Lead): it is the I/O thread, serving every listener
// and connection through epoll (accepting, reading PDUs, binding,
// reassembling, writing replies, time-outs); the others run calls or wait
// in idle_. A leader that finds whole requests (Loop::ready, at the end of
// a batch of events) hands the loop to the last idle thread and runs the
// first call itself; the rest go to idle threads or calls_. No thread is
// made per connection, so no peer can make the process run out of threads;
// a connection for which memory cannot be had is closed and the server goes
// on. A busy connection (its call with a thread) is not read until the call
// comes back through done_ with its reply, of which the call's thread has
// sent what the socket took; the leader writes the rest. While busy it is
// watched one-shot: its next PDU or hang-up wakes the leader, which takes
// the call back then, so a call whose reply went out whole costs the
// leader no wake-up of its own (done_ is also looked at on every turn of
// the loop, and the call thread wakes the leader for a reply not all
// out, a connection to close, a stop, or an event it saw too early).
//
// Stop: listening_ goes false and stop_ is raised; the leader stops
// accepting, closes every connection with no call in progress and no reply
// going out, lets the calls in progress finish and their replies go out,
// then ends (EndCallThreads), and so do the other threads.
// RpcMgmtWaitServerListen waits for threads_ to reach 0.
//
// Lock: mu_ guards the members of Server (the stats are atomic); it is never
// held across a socket wait or a manager routine. The Loop and every
// Connection not busy are the leader's; a busy Connection is its call
// thread's; the hand-overs (leadership, calls_, CallWorker::job, done_) go
// through mu_.
#ifndef PLATFORM_RPC_SERVER_IMPL_H_
#define PLATFORM_RPC_SERVER_IMPL_H_

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rpc/connection_auth.h"
#include "platform/rpc/login_limiter.h"
#include "platform/rpc/ntlm_session.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/transport.h"

namespace platform::rpc::detail {

using Clock = std::chrono::steady_clock;

// Read and write buffers larger than this are freed once used (a fragment
// of the usual sizes fits).
inline constexpr size_t kKeptIoBufferSize = size_t{16} << 10;

// epoll tags: connections are tagged with their id (from 1 up); these never
// collide with one.
inline constexpr uint64_t kTagStop = ~uint64_t{0};
inline constexpr uint64_t kTagWake = ~uint64_t{0} - 1;
inline constexpr uint64_t kTagListener = uint64_t{1} << 62;  // | listener index

// The call the calling thread serves (CurrentCall), set for a manager's run.
extern thread_local RpcCall* tCurrentCall;

struct CallScope {
  explicit CallScope(RpcCall* call) : previous(tCurrentCall) { tCurrentCall = call; }
  ~CallScope() { tCurrentCall = previous; }
  RpcCall* previous;
};

struct Registered {
  const RpcInterface* iface;
  void* managerData;
};

inline uint32_t MsSince(Clock::time_point then, Clock::time_point now) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  return d <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(d, UINT32_MAX));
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
  void RequireAuthentication(bool required);
  void BudgetUnauthenticated(bool on);
  void SetAdministratorGroup(std::string_view group);
  std::string AdministratorGroup();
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
  // Runs the I/O loop until this thread has a call to run (returned, the
  // loop handed to an idle thread) or the loop ends at a stop (*ended).
  Connection* Lead(Loop& loop, bool* ended);
  // A call thread: waits on its own condition for a connection whose call
  // to run. Idle ones are taken last in, first out, so that a server with
  // few calls at a time keeps using the same (warm) threads.
  struct CallWorker {
    std::condition_variable cv;
    Connection* job = nullptr;  // a call to run
    bool lead = false;          // to take the I/O loop on
  };
  void CallThread(CallWorker* w);
  void Dispatch(Connection& c);  // REQUIRES: mu_ held
  void EndCallThreads();         // REQUIRES: mu_ held
  void ThreadEnded();

  // The I/O thread's work.
  // Takes back the connections whose calls are done; with `asking` (a
  // busy connection) not among them, its call thread is to wake the
  // leader when it is.
  void TakeDone(Loop& loop, Clock::time_point now, Connection* asking);
  void AddListeners(Loop& loop);
  void AcceptFrom(Loop& loop, size_t index);
  void Admit(Loop& loop, const Listener& l, Socket s, const std::string& peer);
  void Close(Loop& loop, Connection& c, bool timedOut);
  // Makes room in the budget of connections not yet authenticated, for
  // one more from `peer`: closes the oldest such connection with no call
  // of its own, of `peer` when its share is full, else of the address
  // holding the most. False when none could go.
  bool MakeUnauthenticatedRoom(Loop& loop, const std::string& peer);
  // Moves c out of that budget once its bind carried a valid NEGOTIATE
  // (into its address's share of handshakes, closing the oldest of them
  // when that is full), and out of every budget of callers not verified
  // once its caller is.
  void SettleAuthentication(Loop& loop, Connection& c);
  // Counts c out of the budget of unverified callers it is in.
  static void LeaveUnverified(Loop& loop, Connection& c);
  // Counts a verified c into its account's budget (closing the account's
  // oldest, or c, when that is full), or closes c when it holds an
  // administrators' slot without being one.
  void SettleAccount(Loop& loop, Connection& c);
  // Makes a TCP slot for a newcomer from the administrators' ones: closes
  // the oldest unverified connection there with no call and no handshake.
  bool MakeReservedRoom(Loop& loop);
  static void RunDown(const Connection& c);
  void Serve(Loop& loop, Connection& c);
  void SetEvents(Loop& loop, Connection& c, uint32_t events);
  void Sweep(Loop& loop, Clock::time_point now);
  // Starts waiting calls while fewer than maxCalls_ run.
  void StartWaiting(Loop& loop);
  // Takes c out of waiting_. REQUIRES: mu_ held.
  void Unqueue(Connection& c);
  void NoteRefusal(Loop& loop, const char* what);
  void ReportRefusals(Loop& loop, Clock::time_point now);

  // A connection's protocol, whoever drives it.
  void ReadSome(Connection& c);
  void HandlePdu(Connection& c);
  bool FindInterface(const SyntaxId& id, Registered* out);
  void HandleBind(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  void HandleRequest(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  bool PrepareEarlyAnswer(Connection& c, uint32_t callId, uint16_t contextId, uint16_t opnum);
  void FillBinding(const Connection& c, RpcBinding* binding);
  void AppendResponse(Connection& c, std::vector<uint8_t>* out, uint32_t callId, uint16_t contextId,
                      std::span<const uint8_t> stub);

  // Windows NT authentication (server_auth.cc).
  // A bind's NEGOTIATE: kNoNak with *challenge to send, else the bind_nak
  // reason.
  static constexpr uint16_t kNoNak = 0xFFFF;
  uint16_t BeginAuth(Connection& c, const AuthTrailer& t, std::span<const uint8_t> negotiate,
                     std::vector<uint8_t>* challenge);
  // AUTHENTICATE (from rpc_auth_3 or alter_context): true when the caller
  // is verified; false after the refusal was counted and logged.
  bool FinishAuth(Connection& c, const AuthTrailer& t, std::span<const uint8_t> authenticate);
  void HandleAuth3(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  void RefuseLogin(Connection& c, const std::string& account, ntlm::LoginResult why, const std::string& detail);
  LoginLimiter::Rules LoginRules();
  void StartCall(Connection& c, uint32_t callId);
  void RunCall(Connection& c);
  void CallDone(Connection& c);
  void QueueFault(Connection& c, uint32_t callId, uint16_t contextId, RpcStatus status, bool didNotExecute);
  bool Flush(Connection& c);

  std::mutex mu_;
  std::condition_variable cv_;       // threads_ and listening_ changed
  std::vector<std::unique_ptr<Listener>> listeners_;  // never shrinks
  std::vector<Registered> interfaces_;
  std::string principal_;
  std::string adminGroup_ = "Administrators";
  uint32_t authnSvc_ = kAuthnNone;  // kAuthnWinNt once registered
  LoginLimiter logins_;
  // Login events of the current interval, and refusals not told (mu_).
  Clock::time_point loginEventsSince_{};
  uint32_t loginEvents_ = 0;
  uint64_t loginEventsUntold_ = 0;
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
  std::vector<std::unique_ptr<CallWorker>> workers_;  // made at Listen
  std::vector<CallWorker*> idle_;                     // waiting, the last idle on top
  std::deque<Connection*> calls_;                     // no worker was idle for them
  // Whole requests waiting for one of the maxCalls_ to end, oldest first;
  // their connections are the leader's and not read meanwhile.
  std::deque<Connection*> waiting_;
  std::vector<Connection*> done_;
  bool callThreadsEnd_ = false;
  bool leaderTaken_ = false;  // a thread runs the I/O loop
  size_t threadsReady_ = 0;   // of this listening's threads, started
  bool threadsGo_ = false;    // Listen has them all: they may begin
  std::unique_ptr<Loop> loop_;  // the current listening's I/O state
  ByteBudget budget_{kMaxBufferedRequestBytes};

  std::atomic<uint64_t> refused_{0}, timedOut_{0}, refusedRequests_{0}, failed_{0};
  std::atomic<size_t> openTcp_{0}, openLocal_{0};
  std::atomic<uint64_t> refusedLogins_{0}, refusedProtection_{0};
  std::atomic<uint64_t> queuedCalls_{0}, busyCalls_{0};
  std::atomic<bool> authRequired_{false};
  std::atomic<bool> budgetUnauthenticated_{false};
  std::atomic<uint64_t> evicted_{0}, evictedOfAccount_{0}, refusedReserve_{0};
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

  // Windows NT authentication: the handshake between bind_ack and
  // AUTHENTICATE, then the connection's protection and the verified caller.
  std::unique_ptr<ntlm::NtlmServerHandshake> handshake;
  ConnectionAuth auth;
  RpcCallerAuth caller;
  // The login failed after rpc_auth_3 (which has no reply): the next
  // request gets fault 5, then the connection closes.
  bool loginRefused = false;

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
  bool queued = false;     // in waiting_ since queuedAt
  Clock::time_point queuedAt;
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

  // The leader saw the one-shot event of this busy connection before its
  // call was done: the call thread wakes it (mu_).
  bool doneWake = false;

  // The I/O thread's.
  bool busy = false;
  uint32_t events = 0;
  Clock::time_point accepted, pduBegan, lastActive, lastWrite;
  std::string addressKey;  // TCP: the budget key
  // TCP while authentication is required: counted in the budget of
  // connections not yet authenticated, until the caller is verified.
  bool unauthenticated = false;
  // Its bind carried a valid NEGOTIATE; the caller is not verified yet.
  bool authenticating = false;
  // On one of the administrators' slots: closed unless verified as one.
  bool reserved = false;
  // The verified caller is an administrator (FinishAuth), and is counted
  // in perAccount (SettleAccount) or adminTcp.
  bool admin = false;
  bool accountCounted = false;
  Clock::time_point lastCall;  // verified: when its last call began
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
  bool started = false;               // the first leader set it up
  std::vector<Connection*> ready;     // calls found in this batch
  ServerLimits limits;  // the I/O thread's copy, renewed at each sweep
  Clock::time_point lastSweep;
  // Listeners: how many of listeners_ are in the epoll set; when each may
  // accept again after running out of descriptors.
  size_t listenersAdded = 0;
  std::vector<Clock::time_point> listenerRest;
  std::vector<bool> listenerResting;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::map<std::string, size_t> perAddress;
  // TCP connections not yet authenticated (Connection::unauthenticated).
  std::map<std::string, size_t> unauthPerAddress;
  size_t unauth = 0;
  // TCP connections in a handshake (Connection::authenticating).
  std::map<std::string, size_t> authPerAddress;
  std::map<uint32_t, size_t> perUid;
  // Verified TCP callers: connections per account (uid), not counting
  // administrators; connections of administrators; connections on the
  // administrators' slots.
  std::map<uint32_t, size_t> perAccount;
  size_t adminTcp = 0;
  size_t reservedTcp = 0;
  size_t tcp = 0;
  size_t local = 0;
  // Refusals not yet told to the event log.
  uint64_t unreported = 0;
  std::string unreportedWhat;
  bool everReported = false;
  Clock::time_point lastReport;
};

}  // namespace platform::rpc::detail

#endif  // PLATFORM_RPC_SERVER_IMPL_H_
