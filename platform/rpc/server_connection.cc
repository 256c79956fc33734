// The protocol of one server connection, whoever drives it (the I/O thread,
// or ServeStream for the fuzz target): PDUs read as they come, binds,
// reassembly, answers made at a call's first fragment, calls run and their
// replies queued. The rules are in server_impl.h.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/rpc/server_impl.h"

namespace platform::rpc::detail {
namespace {

// Fairness: what one wake-up reads from one connection.
constexpr int kPdusPerWakeup = 16;

bool Has(ParamDir dir, ParamDir what) {
  return (static_cast<uint8_t>(dir) & static_cast<uint8_t>(what)) != 0;
}

}  // namespace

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
    if (c.dead || c.callReady || c.queued || c.outSent < c.out.size() || c.closeAfterWrite) return;
  }
}

void Server::HandlePdu(Connection& c) {
  const PduHeader& h = c.header;
  std::span<const uint8_t> pdu(c.in.data(), h.fragLength);
  if (c.loginRefused) {
    if (h.type == PduType::kRequest) QueueFault(c, h.callId, 0, kRpcAccessDenied, true);
    c.closeAfterWrite = true;
    return;
  }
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
    case PduType::kAuth3:
      HandleAuth3(c, h, pdu);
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

// The response fragments of `stub`, appended to `out`: at most the size the
// client takes, each protected at the connection's level.
void Server::AppendResponse(Connection& c, std::vector<uint8_t>* out, uint32_t callId, uint16_t contextId,
                            std::span<const uint8_t> stub) {
  bool protect = c.auth.protects();
  size_t room = c.xmitFrag - kResponseHeaderSize - (protect ? kProtectionOverhead : 0);
  (void)SendFragments(stub, room, [&](std::span<const uint8_t> part, uint8_t flags, uint32_t allocHint) {
    ResponseBody r;
    r.allocHint = allocHint;
    r.contextId = contextId;
    r.stub = part;
    auto frag = BuildResponse(callId, flags, r);
    if (protect) ProtectPdu(c.auth, &frag, kResponseHeaderSize);
    out->insert(out->end(), frag.begin(), frag.end());
    return kRpcOk;
  });
}

// The server's binding of a call on `c`.
void Server::FillBinding(const Connection& c, RpcBinding* binding) {
  binding->serverSide = true;
  binding->protseq = c.protseq;
  binding->netaddr = c.peerAddress;
  binding->hasPeer = c.hasPeer;
  binding->peer = c.peer;
  binding->auth = c.caller;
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
  // Authentication: a bind begins the handshake (NEGOTIATE in, CHALLENGE
  // out with the ack); an alter_context may end it (AUTHENTICATE) or, once
  // it is done, carry a trailer whose contents are not used.
  AuthTrailer trailer;
  std::vector<uint8_t> challenge;
  if (h.authLength != 0) {
    std::span<const uint8_t> value;
    if (!ParseAuthTrailer(pdu, h, &trailer, &value)) {
      c.dead = true;
      return;
    }
    if (isBind) {
      uint16_t nak = BeginAuth(c, trailer, value, &challenge);
      if (nak != kNoNak) {
        queue(BuildBindNak(h.callId, nak));
        return;
      }
    } else if (c.handshake != nullptr) {
      if (!FinishAuth(c, trailer, value)) {
        QueueFault(c, h.callId, 0, kRpcAccessDenied, true);
        c.closeAfterWrite = true;
        return;
      }
    } else if (c.auth.security == nullptr || trailer.type != kAuthnWinNt) {
      c.dead = true;  // authentication the association never had
      return;
    }
  } else if (!isBind && c.handshake != nullptr) {
    c.dead = true;  // the handshake was not finished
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
  std::vector<uint8_t> reply = BuildBindAck(isBind ? PduType::kBindAck : PduType::kAlterContextResp, h.callId, ack);
  if (!challenge.empty()) {
    AuthTrailer t = trailer;
    t.padLength = static_cast<uint8_t>((4 - reply.size() % 4) % 4);
    reply.insert(reply.end(), t.padLength, 0);
    AppendAuth(&reply, t, challenge);
  }
  queue(reply);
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

void Server::HandleRequest(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu) {
  RequestBody body;
  if (!c.bound || !ParseRequest(pdu, h, &body)) {
    QueueFault(c, h.callId, 0, kRpcProtocolError, true);
    c.closeAfterWrite = true;
    return;
  }
  // Protection: checked (and at 6 decrypted) before anything of the stub
  // is kept; a request that fails it, or one before the handshake ended, or
  // one carrying authentication the association lacks, runs nothing and
  // ends the connection.
  bool refused = c.handshake != nullptr || (h.authLength != 0 && c.auth.security == nullptr) ||
                 (h.authLength == 0 && c.auth.protects());
  if (!refused && h.authLength != 0) {
    size_t stubOffset = static_cast<size_t>(body.stub.data() - pdu.data());
    size_t stubLength = 0;
    if (c.auth.protects()) {
      std::span<uint8_t> mutablePdu(c.in.data(), h.fragLength);
      refused = !UnprotectPdu(c.auth, mutablePdu, h, stubOffset, &stubLength);
      if (refused) refusedProtection_.fetch_add(1);
    } else {
      // Level 2 protects nothing: the trailer only says how much is pad.
      AuthTrailer t;
      std::span<const uint8_t> value;
      refused = !ParseAuthTrailer(pdu, h, &t, &value) || t.padLength > body.stub.size();
      stubLength = refused ? 0 : body.stub.size() - t.padLength;
    }
    body.stub = body.stub.first(refused ? 0 : stubLength);
  }
  if (refused) {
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
    FillBinding(c, &binding);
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
      AppendResponse(c, &c.earlyAnswer, callId, contextId, stub);
      return true;
    }
    f.status = FaultFromStatus(rc);
  }
  c.earlyAnswer = BuildFault(callId, kPfcFirstFrag | kPfcLastFrag | kPfcDidNotExecute, f);
  return true;
}

void Server::StartCall(Connection& c, uint32_t callId) {
  c.lastCall = Clock::now();
  // An alter_context between the first fragment and the last may have
  // given the context another interface.
  auto ctx = c.contexts.find(c.requestContext);
  RpcStatus gone = ctx == c.contexts.end() ? kRpcUnknownIf
                   : c.requestOpnum >= ctx->second.iface->procedures.size() ||
                           ctx->second.iface->procedures[c.requestOpnum].manager == nullptr
                       ? kRpcProcnumOutOfRange
                       : kRpcOk;
  if (gone != kRpcOk) {
    c.request.Reset();
    QueueFault(c, callId, c.requestContext, gone, true);
    return;
  }
  c.callId = callId;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool open = listening_ || c.forTest;
    // Waiting calls go first: a new one never takes a thread before them.
    if (open && waiting_.empty() && activeCalls_ < std::max<uint32_t>(maxCalls_, c.forTest ? 1 : 0)) {
      ++activeCalls_;
      c.callReady = true;
      return;
    }
    // The stream served inline (forTest) has no thread to wait for.
    if (open && !c.forTest && waiting_.size() < limits_.maxQueuedCalls) {
      c.queued = true;
      c.queuedAt = Clock::now();
      waiting_.push_back(&c);
      queuedCalls_.fetch_add(1);
      return;
    }
  }
  // Refused before it ran: the client may try again.
  busyCalls_.fetch_add(1);
  c.request.Reset();
  QueueFault(c, callId, c.requestContext, kRpcServerTooBusy, true);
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
    FillBinding(c, &binding);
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
      AppendResponse(c, &c.out, callId, contextId, reply);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the answer: the connection goes, the server stays.
    failed_.fetch_add(1);
    c.dead = true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  --activeCalls_;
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

}  // namespace platform::rpc::detail
