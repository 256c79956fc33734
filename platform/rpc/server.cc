// The server's calls: protocol sequences, interfaces, listening and stop,
// and the per-call services. The state and its rules are in server_impl.h.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os/account.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_impl.h"
#include "platform/rpc/server_internal.h"

namespace platform::rpc {
namespace detail {

// Null on a thread that is running no call; CurrentCall returns it, and the binding-less queries
// and the RpcSm allocator below answer kRpcNoCallActive while it is null.
thread_local RpcCall* tCurrentCall = nullptr;

namespace {
// How long Listen waits for the threads of an earlier stop to end.
constexpr uint32_t kRelistenWaitMs = 10000;
}  // namespace

RpcStatus Server::UseProtseq(std::string_view protseq, std::string_view endpoint) {
  // Only the TCP and local sequences are accepted, and the check comes before the lock, so an
  // unknown sequence never touches the listener list.
  if (protseq != kProtseqTcp && protseq != kProtseqLocal) return kRpcProtseqNotSupported;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : listeners_) {
    // Idempotent: a sequence in use with a dynamic endpoint, or this very
    // endpoint, is not opened again.
    if (l->protseq == protseq && (endpoint.empty() || l->endpoint == endpoint)) return kRpcOk;
  }
  // Whatever ListenTcp or ListenLocal opened is kept even when it also returns an error, so a
  // partly failed call can still add listeners while passing that error back.
  std::vector<Listener> made;
  RpcStatus rc = protseq == kProtseqTcp ? ListenTcp(endpoint, &made, ConfiguredListenAddress())
                                        : ListenLocal(endpoint, &made);
  for (Listener& l : made) listeners_.push_back(std::make_unique<Listener>(std::move(l)));
  if (listening_ && loop_ != nullptr && !made.empty()) loop_->Wake();  // it takes them on
  return rc;
}

// The caller owns the vector and every binding in it, each made with new; *out is null on every
// failure, including kRpcNoBindings when no listener yields a binding.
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
    // Fetched once, and only when a TCP listener is met.
    if (addresses.empty()) addresses = LocalAddresses();
    std::vector<std::string> one = {l.address};
    // An empty address means the listener took every address, so one binding is made per local
    // address; otherwise only its own address is used. Three local addresses and a wildcard
    // listener give three bindings.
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

// An interface with the same id, version included, is replaced where it stands, manager data too;
// a new id is appended.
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
  // A null interface unregisters every interface at once.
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

void Server::RequireAuthentication(bool required) { authRequired_.store(required); }

void Server::BudgetUnauthenticated(bool on) { budgetUnauthenticated_.store(on); }

void Server::SetAdministratorGroup(std::string_view group) {
  std::lock_guard<std::mutex> lock(mu_);
  adminGroup_ = std::string(group);
}

std::string Server::AdministratorGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  return adminGroup_;
}

RpcStatus Server::RegisterAuthInfo(std::string_view principal, uint32_t svc) {
  // kAuthnNone is accepted but leaves authnSvc_ as it is, so once Windows NT is set it stays; the
  // principal is replaced either way.
  if (svc != kAuthnNone && svc != kAuthnWinNt) return kRpcUnknownAuthnService;
  std::lock_guard<std::mutex> lock(mu_);
  principal_ = principal;
  if (svc == kAuthnWinNt) authnSvc_ = kAuthnWinNt;
  return kRpcOk;
}

RpcStatus Server::Listen(uint32_t maxCalls, bool dontWait) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (listening_) return kRpcAlreadyListening;
    if (listeners_.empty()) return kRpcNoProtseqsRegistered;
    // Threads of an earlier stop still count in threads_; starting new ones before they end is
    // refused after 10 s with kRpcServerTooBusy.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kRelistenWaitMs), [&] { return threads_ == 0; })) {
      return kRpcServerTooBusy;
    }
    auto loop = std::make_unique<Loop>();
    if (!loop->Open() || !loop->Add(stop_.fd(), EPOLLIN, kTagStop)) return kRpcOutOfResources;
    // Clears the stop raised by an earlier StopListening, which would otherwise end the new loop
    // at once.
    stop_.Clear();
    callThreadsEnd_ = false;
    calls_.clear();
    waiting_.clear();
    done_.clear();
    // Every thread now, maxCalls to run calls and one to lead: a flood
    // later finds no thread to make.
    uint32_t calls = std::min(maxCalls == 0 ? 1 : maxCalls, kMaxCallThreads);
    uint32_t made = 0;
    workers_.clear();
    idle_.clear();
    leaderTaken_ = false;
    threadsReady_ = 0;
    threadsGo_ = false;
    loop_ = std::move(loop);
    for (; made < calls + 1; ++made) {
      try {
        workers_.push_back(std::make_unique<CallWorker>());
        CallWorker* w = workers_.back().get();
        std::thread([this, w] { CallThread(w); }).detach();
      } catch (const std::system_error&) {
        // A thread that failed to start has its worker removed and is not counted in threads_;
        // creation stops at the first failure.
        workers_.pop_back();
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
      ++threads_;
    }
    // One to lead and one to run a call at the least.
    if (made < 2) {
      EndCallThreads();
      cv_.notify_all();
      return kRpcOutOfResources;
    }
    // Listening begins with every thread running and holding what it needs.
    cv_.wait(lock, [&] { return threadsReady_ == made; });
    listening_ = true;
    everListened_ = true;
    // The call count follows the threads that really started: 5 asked, 3 started gives 2 call
    // threads besides the leader.
    maxCalls_ = made - 1;
    threadsGo_ = true;
    cv_.notify_all();
  }
  // Without dontWait the caller blocks in WaitListen until a stop and the end of all threads.
  if (dontWait) return kRpcOk;
  return WaitListen();
}

RpcStatus Server::IsListening() {
  std::lock_guard<std::mutex> lock(mu_);
  return listening_ ? kRpcOk : kRpcNotListening;
}

// Only raises the stop; threads end later, and WaitListen or the next Listen waits for threads_ to
// reach zero.
RpcStatus Server::StopListening() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!listening_) return kRpcNotListening;
  listening_ = false;
  stop_.Raise();
  return kRpcOk;
}

RpcStatus Server::WaitListen() {
  std::unique_lock<std::mutex> lock(mu_);
  // Before any Listen there is nothing to wait for, so it returns at once instead of blocking
  // forever.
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

// Changing limits also resets the login limiter and the login-event rate counters, so counts under
// the old rules are not carried over.
void Server::SetLimits(const ServerLimits& limits) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_ = limits;
  budget_.SetLimit(limits.maxBufferedRequestBytes);
  logins_.Clear();
  loginEventsSince_ = {};
  loginEvents_ = 0;
  loginEventsUntold_ = 0;
}

// Each counter is read on its own, so the fields need not come from one instant.
ServerStats Server::Stats() {
  ServerStats s;
  s.refusedConnections = refused_.load();
  s.timedOutConnections = timedOut_.load();
  s.refusedRequests = refusedRequests_.load();
  s.failedConnections = failed_.load();
  s.openTcp = openTcp_.load();
  s.openLocal = openLocal_.load();
  s.bufferedRequestBytes = budget_.used();
  s.refusedLogins = refusedLogins_.load();
  s.refusedProtection = refusedProtection_.load();
  s.queuedCalls = queuedCalls_.load();
  s.evictedUnauthenticated = evicted_.load();
  s.evictedOfAccount = evictedOfAccount_.load();
  s.refusedReserve = refusedReserve_.load();
  s.busyCalls = busyCalls_.load();
  return s;
}

void Server::ThreadEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  --threads_;
  // Wakes both Listen, waiting for an earlier stop's threads, and WaitListen.
  cv_.notify_all();
}

}  // namespace detail

using detail::Server;
using detail::tCurrentCall;

RpcCall* CurrentCall() { return tCurrentCall; }

// The count and the security argument are not used; an empty endpoint asks for a dynamic one.
RpcStatus RpcServerUseProtseqA(std::string_view protseq, uint32_t, const void*) {
  return Server::Get().UseProtseq(protseq, "");
}

RpcStatus RpcServerUseProtseqEpA(std::string_view protseq, uint32_t, std::string_view endpoint, const void*) {
  return Server::Get().UseProtseq(protseq, endpoint);
}

RpcStatus RpcServerUseAllProtseqs(uint32_t, const void*) {
  RpcStatus tcp = Server::Get().UseProtseq(kProtseqTcp, "");
  RpcStatus local = Server::Get().UseProtseq(kProtseqLocal, "");
  // Success if either sequence works; when both fail, TCP's status is returned.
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
void RpcServerRequireAuthentication(bool required) { Server::Get().RequireAuthentication(required); }
void RpcServerBudgetUnauthenticated(bool on) { Server::Get().BudgetUnauthenticated(on); }
void RpcServerSetAdministratorGroup(std::string_view group) { Server::Get().SetAdministratorGroup(group); }
// The first count is not used; only maxCalls reaches Listen.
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
  // A null binding means the binding of the call this thread is running.
  if (binding == nullptr) {
    RpcCall* call = CurrentCall();
    if (call == nullptr) return kRpcNoCallActive;
    binding = call->binding();
  }
  if (!binding->serverSide) return kRpcWrongKindOfBinding;
  // A TCP caller whose login set a level is named by its login account.
  if (binding->protseq != kProtseqLocal && binding->auth.level != 0) {
    if (principal != nullptr) *principal = DomainName() + "\\" + binding->auth.account;
    if (authnLevel != nullptr) *authnLevel = binding->auth.level;
    if (authnSvc != nullptr) *authnSvc = kAuthnWinNt;
    return kRpcOk;
  }
  // A local caller is named from the peer credentials the kernel gave and is always reported at
  // packet privacy.
  if (binding->protseq != kProtseqLocal || !binding->hasPeer) return kRpcBindingHasNoAuth;
  if (principal != nullptr) {
    std::string user;
    // A uid with no account name is given as its number: uid 1001 gives DomainName() + "\\1001".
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
  CallerIdentity id;
  // Peer credentials come first; the login account is used only where there are none.
  if (binding->hasPeer) {
    id.uid = binding->peer.uid;
    id.gid = binding->peer.gid;
    id.groups = binding->peer.groups;
  } else if (binding->auth.level != 0) {
    // The verified account, as NSS has it now: its primary group first in
    // GroupsOfUser, the rest supplementary.
    std::vector<uint32_t> all;
    // A failed lookup or a user with no groups denies the call rather than give an identity
    // without a primary group.
    if (!GroupsOfUser(binding->auth.uid, &all) || all.empty()) return kRpcAccessDenied;
    id.uid = binding->auth.uid;
    id.gid = all[0];
    id.groups.assign(all.begin() + 1, all.end());
  } else {
    return kRpcBindingHasNoAuth;
  }
  // Names that cannot be found are left empty; groupNames and groupSids follow groups entry for
  // entry, in the same order.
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
  // The block comes from the current call's arena; a size of 0 still asks for 1 byte.
  void* p = call->arena().Allocate(size == 0 ? 1 : size);
  if (status != nullptr) *status = p != nullptr ? kRpcOk : kRpcOutOfMemory;
  return p;
}

RpcStatus RpcSmFree(void* block) {
  // Freeing null succeeds even on a thread with no call.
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
