// The client: connections per binding handle, binding of interfaces to
// presentation contexts, fragmented requests and reassembled replies, and
// the remote management queries.
#include <algorithm>
#include <atomic>

#include "platform/os/thread.h"
#include "platform/rpc/client_channel.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/kept_connections.h"
#include "platform/rpc/mgmt.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_internal.h"

namespace platform::rpc {
namespace {

// The base of the communication time-out, doubled once per level in ComTimeoutMs; tests change it
// through testing::SetComTimeoutUnitMs.
std::atomic<uint32_t> gComTimeoutUnitMs{kComTimeoutUnitMs};
// Nonzero only after testing::SetAuthenticatePauseMs; EnsureContext then sleeps this long between
// the bind_ack and rpc_auth_3.
std::atomic<uint32_t> gAuthenticatePauseMs{0};
std::mutex gResolverMu;
// Guarded by gResolverMu; set by SetEndpointResolver and read by Connect.
EndpointResolver gResolver;

uint32_t ComTimeoutMs(const RpcBinding& b) {
  // With a 1000 ms unit and level 3 the wait is 1000 << 3 = 8000 ms; a waitCapMs of 2500 cuts it
  // to 2500 ms, and the cap also bounds the infinite level.
  uint32_t ms = b.comTimeout >= kComTimeoutInfinite ? kInfinite : gComTimeoutUnitMs.load() << b.comTimeout;
  return b.waitCapMs != 0 ? std::min(ms, b.waitCapMs) : ms;
}

// Reads one PDU. kRpcCallFailed when the server closed or did not answer in
// time; kRpcProtocolError for a PDU that is not one.
RpcStatus ReadPdu(Socket& s, uint32_t timeoutMs, std::vector<uint8_t>* pdu, PduHeader* h) {
  pdu->resize(kPduHeaderSize);
  RpcStatus rc = s.ReadExact(pdu->data(), kPduHeaderSize, timeoutMs);
  if (rc != kRpcOk) return rc;
  if (!ParsePduHeader(*pdu, h)) return kRpcProtocolError;
  // The buffer grows to the PDU's declared length before the body is read into it; the header
  // bytes already read stay at its start.
  pdu->resize(h->fragLength);
  if (h->fragLength > kPduHeaderSize) {
    rc = s.ReadExact(pdu->data() + kPduHeaderSize, h->fragLength - kPduHeaderSize, timeoutMs);
  }
  return rc;
}

RpcStatus Connect(RpcBinding* b, const SyntaxId& iface, uint32_t timeoutMs) {
  std::string endpoint = b->endpoint;
  if (endpoint.empty()) {
    // The resolver is copied under gResolverMu and called after the lock is released, so a slow
    // lookup does not block SetEndpointResolver or other connects.
    EndpointResolver resolver;
    {
      std::lock_guard<std::mutex> lock(gResolverMu);
      resolver = gResolver;
    }
    // The looked-up endpoint serves only this connection and its key; b->endpoint stays empty, so
    // a later reconnect looks it up again.
    RpcStatus rc = resolver ? resolver(*b, iface, &endpoint) : EpmResolveEndpoint(*b, iface, &endpoint);
    if (rc != kRpcOk) return rc;
  }
  // trustedLocalServerOnly is part of the key, so connections made under different trust settings
  // have different keys.
  ChannelKey key{b->protseq, b->netaddr, endpoint, b->trustedLocalServerOnly};
  // Only unauthenticated connections are shared or kept, since an authenticated one carries this
  // binding's identity and security context.
  if (b->shareConnections && b->authnLevel == 0) {
    b->channel = detail::TakeConnection(key);
    if (b->channel != nullptr) return kRpcOk;
  }
  auto ch = std::make_unique<ClientChannel>();
  ch->key = std::move(key);
  ch->keep = b->shareConnections && b->authnLevel == 0;
  RpcStatus rc = b->protseq == kProtseqLocal
                     ? ConnectLocal(endpoint, timeoutMs, &ch->socket, b->trustedLocalServerOnly)
                     : ConnectTcp(b->netaddr, endpoint, timeoutMs, &ch->socket);
  // On failure ch is freed and b->channel stays empty, so the next call tries to connect again.
  if (rc != kRpcOk) return rc;
  b->channel = std::move(ch);
  return kRpcOk;
}

// The auth_context_id the client gives its one authenticated association.
constexpr uint32_t kClientAuthContextId = 1;

// The first bind's trailer with NEGOTIATE, on a bind PDU built plain.
void AddNegotiate(std::vector<uint8_t>* pdu, uint8_t level, ntlm::NtlmClientHandshake& hs) {
  AuthTrailer t;
  t.type = static_cast<uint8_t>(kAuthnWinNt);
  t.level = level;
  // Pads the bind body to a 4-byte boundary before the trailer: a 74-byte PDU gets 2 zero bytes, a
  // 72-byte one none.
  t.padLength = static_cast<uint8_t>((4 - pdu->size() % 4) % 4);
  t.contextId = kClientAuthContextId;
  pdu->insert(pdu->end(), t.padLength, 0);
  AppendAuth(pdu, t, hs.Negotiate());
}

// The third leg: rpc_auth_3 with AUTHENTICATE, after the bind_ack's
// CHALLENGE. kRpcAccessDenied when the server's challenge is not one we
// take.
RpcStatus SendAuthenticate(ClientChannel& ch, const RpcBinding& b, ntlm::NtlmClientHandshake& hs,
                           std::span<const uint8_t> ack, const PduHeader& h) {
  AuthTrailer t;
  std::span<const uint8_t> challenge;
  // The challenge trailer must be NTLM; anything else, or a challenge the handshake rejects, gives
  // kRpcAccessDenied with nothing sent.
  if (!ParseAuthTrailer(ack, h, &t, &challenge) || t.type != kAuthnWinNt) return kRpcAccessDenied;
  std::vector<uint8_t> authenticate;
  std::unique_ptr<ntlm::NtlmSecurity> security;
  if (!hs.Authenticate(challenge, &authenticate, &security)) return kRpcAccessDenied;
  // rpc_auth_3 reuses the bind's call id and gets no reply, so nothing is read after the write.
  std::vector<uint8_t> pdu = BuildHeaderOnly(PduType::kAuth3, h.callId, kPfcFirstFrag | kPfcLastFrag);
  pdu.insert(pdu.end(), 4, 0);  // the pad rpc_auth_3 carries before its trailer
  t.level = static_cast<uint8_t>(b.authnLevel);
  t.padLength = 0;
  t.contextId = kClientAuthContextId;
  AppendAuth(&pdu, t, authenticate);
  if (ch.socket.WriteAll(pdu.data(), pdu.size()) != kRpcOk) return kRpcCallFailed;
  // The security context is stored only after the write succeeded; from then on Transact protects
  // each request with it.
  ch.auth.level = t.level;
  ch.auth.contextId = t.contextId;
  ch.auth.security = std::move(security);
  return kRpcOk;
}

RpcStatus EnsureContext(ClientChannel& ch, const RpcBinding& b, const SyntaxId& iface, uint32_t timeoutMs,
                        uint16_t* contextId) {
  // Each interface is bound once per connection; later calls reuse its context id without a round
  // trip.
  for (const ClientChannel::Context& c : ch.contexts) {
    if (c.iface == iface) {
      *contextId = c.contextId;
      return kRpcOk;
    }
  }
  BindBody body;
  body.assocGroupId = ch.assocGroupId;
  ContextElem e;
  // The id is taken before the bind is known to succeed; a failed bind leaves a gap, and Transact
  // drops the channel on any failure here anyway.
  e.contextId = ch.nextContextId++;
  e.abstractSyntax = iface;
  e.transferSyntaxes.push_back(NdrTransferSyntax());
  body.contexts.push_back(e);
  uint32_t callId = ch.nextCallId++;
  auto pdu = BuildBind(ch.bound ? PduType::kAlterContext : PduType::kBind, callId, body);
  // Authentication rides only on the first bind of a connection; an alter_context on a bound
  // connection carries no trailer.
  bool authenticating = !ch.bound && b.authnLevel >= kAuthnLevelConnect;
  std::unique_ptr<ntlm::NtlmClientHandshake> hs;
  if (authenticating) {
    hs = std::make_unique<ntlm::NtlmClientHandshake>(b.identity.user, b.identity.domain, b.identity.ntHash);
    AddNegotiate(&pdu, static_cast<uint8_t>(b.authnLevel), *hs);
  }
  RpcStatus rc = ch.socket.WriteAll(pdu.data(), pdu.size());
  if (rc != kRpcOk) return kRpcCallFailed;
  PduHeader h;
  rc = ReadPdu(ch.socket, timeoutMs, &pdu, &h);
  if (rc != kRpcOk) return rc == kRpcProtocolError ? rc : kRpcCallFailed;
  if (h.callId != callId) return kRpcProtocolError;
  if (h.type == PduType::kBindNak) {
    uint16_t reason = 0;
    if (!ParseBindNak(pdu, h, &reason)) return kRpcProtocolError;
    if (reason == kNakLocalLimitExceeded) return kRpcServerTooBusy;
    // While authenticating, every rejection except a busy server is reported as kRpcAccessDenied.
    if (reason == kNakAuthenticationTypeNotRecognized) return authenticating ? kRpcAccessDenied : kRpcUnknownAuthnService;
    return authenticating ? kRpcAccessDenied : kRpcUnknownIf;
  }
  PduType want = ch.bound ? PduType::kAlterContextResp : PduType::kBindAck;
  BindAckBody ack;
  // The reply must be the kind expected for this bind and must answer exactly the one context
  // offered.
  if (h.type != want || !ParseBindAck(pdu, h, &ack) || ack.results.size() != 1) return kRpcProtocolError;
  if (ack.results[0].result != kResultAcceptance) return kRpcUnknownIf;
  if (authenticating) {
    if (const uint32_t pauseMs = gAuthenticatePauseMs.load(); pauseMs != 0) SleepMs(pauseMs);
    rc = SendAuthenticate(ch, b, *hs, pdu, h);
    if (rc != kRpcOk) return rc;
  }
  if (!ch.bound) {
    ch.bound = true;
    ch.assocGroupId = ack.assocGroupId;
    // The association group and fragment size come from the first bind_ack only; xmitFrag is the
    // server's max_recv_frag clamped to kMinFragSize..kMaxFragSize.
    ch.xmitFrag = std::clamp<uint16_t>(ack.maxRecvFrag, kMinFragSize, kMaxFragSize);
  }
  ch.contexts.push_back({iface, e.contextId});
  *contextId = e.contextId;
  return kRpcOk;
}

// One request and its reply over the binding's connection. A failure that
// leaves the connection in doubt drops it; the next call connects anew.
RpcStatus Transact(RpcBinding* b, const SyntaxId& iface, uint16_t opnum, const std::vector<uint8_t>& in,
                   std::vector<uint8_t>* out) {
  // The binding's mutex is held for the whole call, so calls on one binding run one after another,
  // each with its own request and reply.
  std::lock_guard<std::mutex> lock(b->mu);
  uint32_t timeoutMs = ComTimeoutMs(*b);
  // A server closes connections idle too long: one it closed before this
  // call was sent is connected anew, as nothing of the call went out.
  if (b->channel != nullptr && (b->channel->inDoubt || b->channel->socket.PeerGone())) b->channel.reset();
  if (b->channel == nullptr) {
    RpcStatus rc = Connect(b, iface, timeoutMs);
    if (rc != kRpcOk) return rc;
  }
  ClientChannel& ch = *b->channel;
  // Until the call ended cleanly (reply or fault read whole), even when
  // something below throws.
  ch.inDoubt = true;
  uint16_t contextId = 0;
  RpcStatus rc = EnsureContext(ch, *b, iface, timeoutMs, &contextId);
  if (rc != kRpcOk) {
    b->channel.reset();
    return rc;
  }
  uint32_t callId = ch.nextCallId++;
  bool protect = ch.auth.protects();
  size_t stubOffset = kRequestHeaderSize + (b->hasObject ? kUuidWireSize : 0);
  // The room per fragment is xmitFrag less the request header, less the object UUID when the
  // binding has one, and less the protection overhead when the call is protected.
  size_t room = ch.xmitFrag - stubOffset - (protect ? detail::kProtectionOverhead : 0);
  rc = SendFragments(in, room, [&](std::span<const uint8_t> part, uint8_t flags, uint32_t allocHint) {
    RequestBody r;
    r.allocHint = allocHint;
    r.contextId = contextId;
    r.opnum = opnum;
    r.hasObject = b->hasObject;
    r.object = b->object;
    r.stub = part;
    auto frag = BuildRequest(callId, flags, r);
    // Each fragment is protected after it is built, so the whole finished PDU goes to ProtectPdu.
    if (protect) detail::ProtectPdu(ch.auth, &frag, stubOffset);
    return ch.socket.WriteAll(frag.data(), frag.size());
  });
  if (rc != kRpcOk) {
    b->channel.reset();
    return kRpcCallFailed;
  }

  FragmentAssembler reply;
  std::vector<uint8_t> pdu;
  for (;;) {
    PduHeader h;
    rc = ReadPdu(ch.socket, timeoutMs, &pdu, &h);
    // A PDU for another call id means the stream is out of step, and the channel is dropped below.
    if (rc == kRpcOk && h.callId != callId) rc = kRpcProtocolError;
    if (rc == kRpcOk && h.type == PduType::kFault) {
      FaultBody f;
      rc = ParseFault(pdu, h, &f) ? StatusFromFault(f.status) : kRpcProtocolError;
      if (rc == kRpcOk) rc = kRpcCallFailed;  // a fault never means success
      // A fault read whole ends the call cleanly, so the connection stays for the next call; only
      // an unparsable fault drops it.
      if (rc != kRpcProtocolError) {
        ch.inDoubt = false;
        return rc;
      }
    } else if (rc == kRpcOk && h.type == PduType::kResponse) {
      ResponseBody body;
      rc = ParseResponse(pdu, h, &body) ? kRpcOk : kRpcProtocolError;
      // Protection is checked both ways: a protected call needs a protected reply, and an
      // unprotected call that gets an auth trailer is refused as well.
      if (rc == kRpcOk && (protect || h.authLength != 0)) {
        // A reply of a protected call must be protected and hold; the
        // connection is not trusted after one that does not.
        size_t stubLength = 0;
        if (!protect || !detail::UnprotectPdu(ch.auth, pdu, h, kResponseHeaderSize, &stubLength)) {
          b->channel.reset();
          return kRpcAccessDenied;
        }
        body.stub = body.stub.first(stubLength);
      }
      // FragmentAssembler gathers the stub across fragments; the loop reads again until it reports
      // the last one.
      if (rc == kRpcOk) rc = reply.Add(h.flags, h.callId, body.allocHint, body.stub);
      if (rc == kRpcOk && reply.done()) {
        std::span<const uint8_t> stub = reply.stub();
        out->assign(stub.begin(), stub.end());
        ch.inDoubt = false;
        return kRpcOk;
      }
      if (rc == kRpcOk) continue;
    } else if (rc == kRpcOk) {
      rc = kRpcProtocolError;
    }
    b->channel.reset();
    // Statuses other than kRpcProtocolError and kRpcOutOfResources reach the caller as
    // kRpcCallFailed.
    return rc == kRpcProtocolError || rc == kRpcOutOfResources ? rc : kRpcCallFailed;
  }
}

}  // namespace

RpcStatus RpcBindingSetAuthInfoA(RpcBinding* binding, std::string_view serverPrincipal, uint32_t level,
                                 uint32_t authnSvc, const RpcAuthIdentity* identity) {
  // The arguments are checked before the lock, so an error leaves the binding and its connection
  // as they were.
  if (binding == nullptr) return kRpcInvalidBinding;
  if (binding->serverSide) return kRpcWrongKindOfBinding;
  if (authnSvc != kAuthnWinNt && authnSvc != kAuthnNone) return kRpcUnknownAuthnService;
  if (level > kAuthnLevelPktPrivacy) return kRpcUnknownAuthnLevel;
  std::lock_guard<std::mutex> lock(binding->mu);
  binding->channel.reset();  // a connection bound otherwise is not reused
  if (level == 0) level = kAuthnLevelConnect;  // the default level
  // No identity, service kAuthnNone or level kAuthnLevelNone each turn authentication off and
  // clear any identity held before.
  if (identity == nullptr || authnSvc == kAuthnNone || level == kAuthnLevelNone) {
    binding->authnLevel = 0;
    binding->identity = RpcAuthIdentity();
    binding->serverPrincipal.clear();
    return kRpcOk;
  }
  binding->authnLevel = level;
  // The identity is copied into the binding, so the caller's own object may go right after.
  binding->identity = *identity;
  binding->serverPrincipal = std::string(serverPrincipal);
  return kRpcOk;
}

void SetEndpointResolver(EndpointResolver resolver) {
  std::lock_guard<std::mutex> lock(gResolverMu);
  // An empty resolver brings back the lookup through EpmResolveEndpoint.
  gResolver = std::move(resolver);
}

void ClientCall(RpcBinding* binding, const RpcInterface& iface, uint16_t opnum, std::span<NdrValue> args,
                NdrValue* result, NdrArena* arena) {
  if (binding == nullptr || binding->serverSide) throw RpcException(kRpcInvalidBinding);
  // opnum indexes iface.procedures, and args must hold one value per parameter, in declaration
  // order.
  if (opnum >= iface.procedures.size()) throw RpcException(kRpcProcnumOutOfRange);
  const RpcProcedure& proc = iface.procedures[opnum];
  if (args.size() != proc.params.size()) throw RpcException(kRpcInvalidParameter);
  std::vector<uint8_t> in;
  NdrEncoder enc(&in);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    // Only parameters with the kIn bit are encoded, in parameter order; one with both bits goes
    // out and is decoded again on return.
    if ((static_cast<uint8_t>(proc.params[i].dir) & static_cast<uint8_t>(ParamDir::kIn)) == 0) continue;
    RpcStatus rc = enc.EncodeTop(*proc.params[i].type, args[i]);
    if (rc != kRpcOk) throw RpcException(rc);
  }
  std::vector<uint8_t> out;
  RpcStatus rc = Transact(binding, iface.id, opnum, in, &out);
  if (rc != kRpcOk) throw RpcException(rc);
  NdrDecoder dec(out, arena);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if ((static_cast<uint8_t>(proc.params[i].dir) & static_cast<uint8_t>(ParamDir::kOut)) == 0) continue;
    // Each out value is reset before decoding, and the decoder is given arena for what it
    // allocates.
    args[i] = NdrValue();
    rc = dec.DecodeTop(*proc.params[i].type, &args[i]);
    if (rc != kRpcOk) throw RpcException(rc);
  }
  if (proc.result != nullptr) {
    NdrValue scratch;
    // The return value is decoded last, after every out parameter; when result is null it goes
    // into scratch and is dropped.
    rc = dec.DecodeTop(*proc.result, result != nullptr ? result : &scratch);
    if (rc != kRpcOk) throw RpcException(rc);
  }
}

bool RpcBindingIsConnected(RpcBinding* binding) {
  if (binding == nullptr || binding->serverSide) return false;
  std::lock_guard<std::mutex> lock(binding->mu);
  // A channel the server has closed counts as not connected here, but it is dropped only at the
  // next call.
  return binding->channel != nullptr && !binding->channel->socket.PeerGone();
}

RpcStatus RpcBindingShareConnections(RpcBinding* binding) {
  if (binding == nullptr || binding->serverSide) return kRpcInvalidBinding;
  std::lock_guard<std::mutex> lock(binding->mu);
  // Takes effect at the next connect; a channel already open keeps the keep flag it was given.
  binding->shareConnections = true;
  return kRpcOk;
}

RpcStatus RpcBindingSetWaitCap(RpcBinding* binding, uint32_t ms) {
  if (binding == nullptr || binding->serverSide) return kRpcInvalidBinding;
  // 0 removes the cap; the new value applies from the next call's ComTimeoutMs.
  binding->waitCapMs = ms;
  return kRpcOk;
}

RpcStatus RpcMgmtIsServerListening(RpcBinding* binding) {
  // A null binding asks this process's own server instead of a remote one.
  if (binding == nullptr) return detail::LocalIsListening();
  NdrArena arena;
  NdrValue args[1];
  NdrValue result;
  try {
    ClientCall(binding, MgmtInterface(), mgmt::kOpIsServerListening, args, &result, &arena);
  } catch (const RpcException& e) {
    return e.status();
  }
  // args[0] carries the server's status; only when it is kRpcOk does the returned flag decide
  // whether the server is listening.
  if (args[0].u != kRpcOk) return static_cast<RpcStatus>(args[0].u);
  return result.u != 0 ? kRpcOk : kRpcNotListening;
}

RpcStatus RpcMgmtStopServerListening(RpcBinding* binding) {
  if (binding == nullptr) return detail::LocalStopListening();
  NdrArena arena;
  NdrValue args[1];
  try {
    ClientCall(binding, MgmtInterface(), mgmt::kOpStopServerListening, args, nullptr, &arena);
  } catch (const RpcException& e) {
    return e.status();
  }
  // The remote status is returned as it is, kRpcOk included.
  return static_cast<RpcStatus>(args[0].u);
}

RpcStatus RpcMgmtInqIfIds(RpcBinding* binding, std::vector<SyntaxId>* out) {
  if (out == nullptr) return kRpcInvalidParameter;
  if (binding == nullptr) {
    *out = detail::LocalInterfaceIds();
    return kRpcOk;
  }
  NdrArena arena;
  NdrValue args[2];
  try {
    ClientCall(binding, MgmtInterface(), mgmt::kOpInqIfIds, args, nullptr, &arena);
  } catch (const RpcException& e) {
    return e.status();
  }
  if (args[1].u != kRpcOk) return static_cast<RpcStatus>(args[1].u);
  out->clear();
  // args[0] points to the interface-id vector, whose item 1 holds the array; entries whose pointer
  // is null are skipped.
  const NdrValue* vec = args[0].items;
  if (vec == nullptr) return kRpcOk;
  const NdrValue& array = vec->items[1];
  for (uint32_t i = 0; i < array.count; ++i) {
    const NdrValue* id = array.items[i].items;
    if (id != nullptr) out->push_back(mgmt::ReadIfId(*id));
  }
  return kRpcOk;
}

namespace testing {
// 0 restores the default unit kComTimeoutUnitMs.
void SetComTimeoutUnitMs(uint32_t ms) { gComTimeoutUnitMs.store(ms == 0 ? kComTimeoutUnitMs : ms); }
void SetAuthenticatePauseMs(uint32_t ms) { gAuthenticatePauseMs.store(ms); }
}  // namespace testing

}  // namespace platform::rpc
