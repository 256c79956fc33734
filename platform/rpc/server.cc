// The server: protocol sequences, interfaces, listening, one thread per
// connection, the call limit, and the per-call services.
//
// Threads: an accept thread per listening socket and a thread per
// connection while listening; a call runs on its connection's thread. All
// of them are counted (threads_) and end once stop_ is raised; nothing is
// killed. Stop: listening_ goes false and stop_ is raised; a call in
// progress runs to its end, its reply is sent (or dropped when the client
// is gone), then its thread ends. RpcMgmtWaitServerListen waits for
// threads_ to reach 0.
//
// Lock: mu_ guards every member; it is never held across a socket wait or
// a manager routine.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "platform/os/account.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_internal.h"

namespace platform::rpc {
namespace {

// A PDU once begun must arrive within this time; an idle connection may
// wait for ever.
constexpr uint32_t kPduBodyTimeoutMs = 30000;
// Connections served at once; more are closed as they come.
constexpr size_t kMaxConnections = 256;
// How long Listen waits for the threads of an earlier stop to end.
constexpr uint32_t kRelistenWaitMs = 10000;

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
  void ServeConnection(Socket socket, const std::string& protseq, const std::string& peerAddress,
                       bool forTest);

 private:
  struct Connection;
  void AcceptLoop(const Listener* listener);
  bool FindInterface(const SyntaxId& id, Registered* out);
  void HandleBind(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  bool HandleRequest(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu);
  void Dispatch(Connection& c, uint32_t callId, uint16_t contextId, uint16_t opnum);
  void SendFault(Connection& c, uint32_t callId, uint16_t contextId, RpcStatus status, bool didNotExecute);
  void ThreadEnded();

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
  size_t connections_ = 0;
  uint32_t nextAssocGroup_ = 0x1000;
  uint64_t nextConnection_ = 1;
  StopSignal stop_;
};

struct Server::Connection {
  uint64_t id = 0;
  Socket socket;
  std::string protseq;
  std::string peerAddress;
  bool hasPeer = false;
  PeerCredentials peer;
  bool bound = false;
  uint16_t xmitFrag = kMinFragSize;
  std::map<uint16_t, Registered> contexts;
  FragmentAssembler request;
  uint16_t requestContext = 0;
  uint16_t requestOpnum = 0;
  bool forTest = false;  // served outside listening (the fuzz target)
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
  for (Listener& l : made) {
    listeners_.push_back(std::make_unique<Listener>(std::move(l)));
    if (listening_) {
      ++threads_;
      Listener* raw = listeners_.back().get();
      std::thread([this, raw] { AcceptLoop(raw); }).detach();
    }
  }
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
    stop_.Clear();
    listening_ = true;
    everListened_ = true;
    maxCalls_ = maxCalls == 0 ? 1 : maxCalls;
    for (const auto& l : listeners_) {
      ++threads_;
      Listener* raw = l.get();
      std::thread([this, raw] { AcceptLoop(raw); }).detach();
    }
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

void Server::ThreadEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  --threads_;
  cv_.notify_all();
}

void Server::AcceptLoop(const Listener* l) {
  const std::string protseq = l->protseq;
  for (;;) {
    std::string peer;
    Socket s = Accept(*l, stop_, &peer);
    if (!s.valid()) break;
    std::lock_guard<std::mutex> lock(mu_);
    if (!listening_) break;
    if (connections_ >= kMaxConnections) continue;  // closed on leaving scope
    ++connections_;
    ++threads_;
    std::thread([this, sock = std::move(s), protseq, peer]() mutable {
      ServeConnection(std::move(sock), protseq, peer, false);
      {
        std::lock_guard<std::mutex> inner(mu_);
        --connections_;
      }
      ThreadEnded();
    }).detach();
  }
  ThreadEnded();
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

void Server::ServeConnection(Socket socket, const std::string& protseq, const std::string& peerAddress,
                             bool forTest) {
  Connection c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c.id = nextConnection_++;
  }
  // However the connection ends, the interfaces it bound hear of it.
  struct Rundown {
    Connection& c;
    ~Rundown() {
      std::vector<const RpcInterface*> told;
      for (const auto& [id, r] : c.contexts) {
        if (r.iface->rundown == nullptr || std::find(told.begin(), told.end(), r.iface) != told.end()) continue;
        told.push_back(r.iface);
        r.iface->rundown(r.managerData, c.id);
      }
    }
  } rundown{c};
  c.forTest = forTest;
  c.socket = std::move(socket);
  c.protseq = protseq;
  c.peerAddress = peerAddress;
  if (protseq == kProtseqLocal) c.hasPeer = GetPeerCredentials(c.socket, &c.peer);
  std::vector<uint8_t> pdu;
  for (;;) {
    if (c.socket.WaitReadable(kInfinite, &stop_) != kRpcOk) return;
    pdu.resize(kPduHeaderSize);
    if (c.socket.ReadExact(pdu.data(), kPduHeaderSize, kPduBodyTimeoutMs, &stop_) != kRpcOk) return;
    PduHeader h;
    if (!ParsePduHeader(pdu, &h)) return;  // not our protocol: close
    pdu.resize(h.fragLength);
    if (h.fragLength > kPduHeaderSize &&
        c.socket.ReadExact(pdu.data() + kPduHeaderSize, h.fragLength - kPduHeaderSize, kPduBodyTimeoutMs,
                           &stop_) != kRpcOk) {
      return;
    }
    switch (h.type) {
      case PduType::kBind:
      case PduType::kAlterContext:
        // One association per connection, and it begins with a bind.
        if ((h.type == PduType::kBind) == c.bound) return;
        HandleBind(c, h, pdu);
        if (!c.bound) return;
        break;
      case PduType::kRequest:
        if (!HandleRequest(c, h, pdu)) return;
        break;
      case PduType::kOrphaned:
        if (c.request.open() && c.request.callId() == h.callId) c.request.Reset();
        break;
      case PduType::kCoCancel:
        break;  // calls are not cancelled; the reply says so by its count
      default:
        return;  // a client does not send these: protocol error, close
    }
  }
}

void Server::HandleBind(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu) {
  BindBody body;
  bool isBind = h.type == PduType::kBind;
  if (!ParseBind(pdu, h, &body) || body.contexts.empty()) {
    if (isBind) {
      auto nak = BuildBindNak(h.callId, kNakReasonNotSpecified);
      (void)c.socket.WriteAll(nak.data(), nak.size());
    }
    c.bound = false;
    return;
  }
  if (h.authLength != 0) {
    // No authentication service over the wire yet: say so rather than
    // accept a context the client believes protected.
    if (isBind) {
      auto nak = BuildBindNak(h.callId, kNakAuthenticationTypeNotRecognized);
      (void)c.socket.WriteAll(nak.data(), nak.size());
    }
    c.bound = false;
    return;
  }
  BindAckBody ack;
  bool anyAccepted = false;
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
      c.contexts[e.contextId] = reg;
      anyAccepted = true;
    }
    ack.results.push_back(r);
  }
  if (isBind && !anyAccepted) {
    auto nak = BuildBindNak(h.callId, kNakReasonNotSpecified);
    (void)c.socket.WriteAll(nak.data(), nak.size());
    c.bound = false;
    return;
  }
  if (isBind) {
    c.xmitFrag = std::clamp<uint16_t>(body.maxRecvFrag, kMinFragSize, kMaxFragSize);
    std::lock_guard<std::mutex> lock(mu_);
    ack.assocGroupId = body.assocGroupId != 0 ? body.assocGroupId : nextAssocGroup_++;
  } else {
    ack.assocGroupId = body.assocGroupId;
  }
  ack.maxXmitFrag = c.xmitFrag;
  ack.maxRecvFrag = kMaxFragSize;
  auto out = BuildBindAck(isBind ? PduType::kBindAck : PduType::kAlterContextResp, h.callId, ack);
  if (c.socket.WriteAll(out.data(), out.size()) != kRpcOk) {
    c.bound = false;
    return;
  }
  c.bound = true;
}

void Server::SendFault(Connection& c, uint32_t callId, uint16_t contextId, RpcStatus status,
                       bool didNotExecute) {
  FaultBody f;
  f.contextId = contextId;
  f.status = FaultFromStatus(status);
  auto out = BuildFault(callId, kPfcFirstFrag | kPfcLastFrag | (didNotExecute ? kPfcDidNotExecute : 0), f);
  (void)c.socket.WriteAll(out.data(), out.size());
}

bool Server::HandleRequest(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu) {
  RequestBody body;
  if (!c.bound || !ParseRequest(pdu, h, &body)) {
    SendFault(c, h.callId, 0, kRpcProtocolError, true);
    return false;
  }
  if (h.authLength != 0) {
    SendFault(c, h.callId, body.contextId, kRpcAccessDenied, true);
    return false;
  }
  if ((h.flags & kPfcFirstFrag) != 0) {
    c.requestContext = body.contextId;
    c.requestOpnum = body.opnum;
  }
  RpcStatus rc = c.request.Add(h.flags, h.callId, body.allocHint, body.stub);
  if (rc != kRpcOk) {
    SendFault(c, h.callId, body.contextId, rc, true);
    c.request.Reset();
    return false;
  }
  if (c.request.done()) {
    Dispatch(c, h.callId, c.requestContext, c.requestOpnum);
    c.request.Reset();
  }
  return true;
}

void Server::Dispatch(Connection& c, uint32_t callId, uint16_t contextId, uint16_t opnum) {
  auto ctx = c.contexts.find(contextId);
  if (ctx == c.contexts.end()) {
    SendFault(c, callId, contextId, kRpcUnknownIf, true);
    return;
  }
  const RpcInterface& iface = *ctx->second.iface;
  if (opnum >= iface.procedures.size() || iface.procedures[opnum].manager == nullptr) {
    SendFault(c, callId, contextId, kRpcProcnumOutOfRange, true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if ((!listening_ && !c.forTest) || activeCalls_ >= std::max<uint32_t>(maxCalls_, c.forTest ? 1 : 0)) {
      // Refused before it ran: the client may try again.
      SendFault(c, callId, contextId, kRpcServerTooBusy, true);
      return;
    }
    ++activeCalls_;
  }
  const RpcProcedure& proc = iface.procedures[opnum];
  RpcBinding binding;
  binding.serverSide = true;
  binding.protseq = c.protseq;
  binding.netaddr = c.peerAddress;
  binding.hasPeer = c.hasPeer;
  binding.peer = c.peer;
  RpcCall call(&binding, c.protseq, opnum, ctx->second.managerData, c.hasPeer ? &c.peer : nullptr, c.id);
  std::vector<uint8_t> reply;
  RpcStatus rc = kRpcOk;
  {
    CallScope scope(&call);
    std::vector<NdrValue> args(proc.params.size());
    NdrValue result;
    NdrDecoder dec(c.request.stub(), &call.arena());
    for (size_t i = 0; i < proc.params.size() && rc == kRpcOk; ++i) {
      if ((static_cast<uint8_t>(proc.params[i].dir) & static_cast<uint8_t>(ParamDir::kIn)) != 0) {
        rc = dec.DecodeTop(*proc.params[i].type, &args[i]);
      }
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
      if ((static_cast<uint8_t>(proc.params[i].dir) & static_cast<uint8_t>(ParamDir::kOut)) != 0) {
        rc = enc.EncodeTop(*proc.params[i].type, args[i]);
      }
    }
    if (rc == kRpcOk && proc.result != nullptr) rc = enc.EncodeTop(*proc.result, result);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    --activeCalls_;
    cv_.notify_all();
  }
  if (rc != kRpcOk) {
    SendFault(c, callId, contextId, rc, false);
    return;
  }
  // Fragments of at most the size the client takes.
  size_t room = c.xmitFrag - kResponseHeaderSize;
  // A write that fails means the client is gone: the reply is dropped.
  (void)SendFragments(reply, room, [&](std::span<const uint8_t> part, uint8_t flags, uint32_t allocHint) {
    ResponseBody r;
    r.allocHint = allocHint;
    r.contextId = contextId;
    r.stub = part;
    auto frag = BuildResponse(callId, flags, r);
    return c.socket.WriteAll(frag.data(), frag.size());
  });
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
void ServeStreamForTest(Socket socket) {
  Server::Get().ServeConnection(std::move(socket), kProtseqTcp, "127.0.0.1", true);
}
}  // namespace testing

}  // namespace platform::rpc
