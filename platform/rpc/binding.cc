// String bindings and binding handles.
#include "platform/rpc/client_channel.h"
#include "platform/rpc/kept_connections.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/ntlm_crypto.h"

namespace platform::rpc {

RpcBinding::RpcBinding() = default;
// A channel still held when the binding is destroyed is moved to detail::KeepConnection instead of
// being destroyed with the binding.
RpcBinding::~RpcBinding() {
  if (channel != nullptr) detail::KeepConnection(std::move(channel));
}

// The NT hash is the credential the handshake uses, so its bytes are wiped before the memory is
// released.
RpcAuthIdentity::~RpcAuthIdentity() { ntlm::Wipe(ntHash.data(), ntHash.size()); }

RpcAuthIdentity RpcAuthIdentityFromPassword(std::string_view account, std::string_view password) {
  RpcAuthIdentity id;
  size_t slash = account.find('\\');
  if (slash != std::string_view::npos) {
    id.domain = std::string(account.substr(0, slash));
    id.user = std::string(account.substr(slash + 1));
  } else {
    id.user = std::string(account);
  }
  id.ntHash = ntlm::NtHashOfPassword(password);
  return id;
}

namespace {

// RpcBindingFromStringBindingA checks the syntax first, so a malformed name gets
// kRpcInvalidRpcProtseq and a well-formed unknown one kRpcProtseqNotSupported.
bool KnownProtseq(std::string_view p) { return p == kProtseqTcp || p == kProtseqLocal; }

bool ValidProtseqSyntax(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// With no object UUID, protseq "p", netaddr "h", endpoint "135" and options "o", the result is
// "p:h[135,o]"; options alone give "p:h[,o]", and neither gives the bare "p:h".
RpcStatus RpcStringBindingComposeA(std::string_view objUuid, std::string_view protseq,
                                   std::string_view netaddr, std::string_view endpoint,
                                   std::string_view options, std::string* out) {
  if (out == nullptr) return kRpcInvalidParameter;
  std::string s;
  if (!objUuid.empty()) {
    s.append(objUuid);
    s.push_back('@');
  }
  s.append(protseq);
  s.push_back(':');
  s.append(netaddr);
  if (!endpoint.empty() || !options.empty()) {
    s.push_back('[');
    s.append(endpoint);
    if (!options.empty()) {
      s.push_back(',');
      s.append(options);
    }
    s.push_back(']');
  }
  *out = std::move(s);
  return kRpcOk;
}

RpcStatus RpcStringBindingParseA(std::string_view text, std::string* objUuid, std::string* protseq,
                                 std::string* netaddr, std::string* endpoint, std::string* options) {
  // The first ':' ends the protocol sequence and '@' is looked for only before it, so "u@p:h[e,o]"
  // gives object "u", protseq "p", netaddr "h", endpoint "e" and options "o".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return kRpcInvalidStringBinding;
  size_t at = text.substr(0, colon).find('@');
  std::string_view obj = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
  std::string_view ps = text.substr(at == std::string_view::npos ? 0 : at + 1,
                                    colon - (at == std::string_view::npos ? 0 : at + 1));
  std::string_view rest = text.substr(colon + 1);
  std::string_view addr = rest, ep, opt;
  size_t open = rest.find('[');
  if (open != std::string_view::npos) {
    // The brackets must close the text and open only once: "p:h[e]x" and "p:h[e[f]]" are refused,
    // as is a ']' with no '['.
    if (rest.back() != ']' || rest.find('[', open + 1) != std::string_view::npos) {
      return kRpcInvalidStringBinding;
    }
    addr = rest.substr(0, open);
    std::string_view inside = rest.substr(open + 1, rest.size() - open - 2);
    size_t comma = inside.find(',');
    ep = inside.substr(0, comma);
    if (comma != std::string_view::npos) opt = inside.substr(comma + 1);
    constexpr std::string_view kEndpointKey = "endpoint=";
    // An endpoint written as "endpoint=135" is taken as "135".
    if (ep.substr(0, kEndpointKey.size()) == kEndpointKey) ep.remove_prefix(kEndpointKey.size());
  } else if (rest.find(']') != std::string_view::npos) {
    return kRpcInvalidStringBinding;
  }
  // The outputs are written only after every check has passed, and a null pointer skips its part.
  if (objUuid != nullptr) *objUuid = obj;
  if (protseq != nullptr) *protseq = ps;
  if (netaddr != nullptr) *netaddr = addr;
  if (endpoint != nullptr) *endpoint = ep;
  if (options != nullptr) *options = opt;
  return kRpcOk;
}

RpcStatus RpcBindingFromStringBindingA(std::string_view text, RpcBinding** out) {
  if (out == nullptr) return kRpcInvalidParameter;
  *out = nullptr;
  auto b = std::make_unique<RpcBinding>();
  std::string obj;
  RpcStatus rc = RpcStringBindingParseA(text, &obj, &b->protseq, &b->netaddr, &b->endpoint, &b->options);
  if (rc != kRpcOk) return rc;
  if (!ValidProtseqSyntax(b->protseq)) return kRpcInvalidRpcProtseq;
  if (!KnownProtseq(b->protseq)) return kRpcProtseqNotSupported;
  if (!obj.empty()) {
    if (!UuidFromString(obj, &b->object)) return kRpcInvalidStringUuid;
    b->hasObject = true;
  }
  if (!b->endpoint.empty()) {
    // A TCP endpoint must be at most five decimal digits, so "135" passes and "1a" or "123456"
    // fail; a local one goes to ValidLocalEndpoint. An empty endpoint is looked up at connect time
    // by Connect in client.cc.
    bool ok = b->protseq == kProtseqLocal ? ValidLocalEndpoint(b->endpoint)
                                          : b->endpoint.find_first_not_of("0123456789") == std::string::npos &&
                                                b->endpoint.size() <= 5;
    if (!ok) return kRpcInvalidEndpointFormat;
  }
  *out = b.release();
  return kRpcOk;
}

RpcStatus RpcBindingToStringBindingA(const RpcBinding* b, std::string* out) {
  if (b == nullptr) return kRpcInvalidBinding;
  return RpcStringBindingComposeA(b->hasObject ? UuidToString(b->object) : std::string(), b->protseq,
                                  b->netaddr, b->endpoint, b->options, out);
}

RpcStatus RpcBindingFree(RpcBinding** binding) {
  if (binding == nullptr) return kRpcInvalidBinding;
  // The pointer is nulled after the delete, so a second free through it deletes null and returns
  // kRpcOk.
  delete *binding;
  *binding = nullptr;
  return kRpcOk;
}

RpcStatus RpcBindingVectorFree(RpcBindingVector** vector) {
  if (vector == nullptr || *vector == nullptr) return kRpcInvalidParameter;
  for (RpcBinding*& b : (*vector)->binding) (void)RpcBindingFree(&b);
  delete *vector;
  *vector = nullptr;
  return kRpcOk;
}

RpcStatus RpcBindingServerFromClient(const RpcBinding* client, RpcBinding** out) {
  if (out == nullptr) return kRpcInvalidParameter;
  *out = nullptr;
  if (client == nullptr) return kRpcNoCallActive;
  // Only a server-side binding qualifies, and the copy takes just its protseq and netaddr.
  if (!client->serverSide) return kRpcWrongKindOfBinding;
  auto b = std::make_unique<RpcBinding>();
  b->protseq = client->protseq;
  b->netaddr = client->netaddr;
  *out = b.release();
  return kRpcOk;
}

RpcStatus RpcMgmtSetComTimeout(RpcBinding* binding, uint32_t level) {
  if (binding == nullptr || binding->serverSide) return kRpcInvalidBinding;
  // Levels run from 0 to kComTimeoutInfinite; in client.cc each level doubles the wait (unit <<
  // level), and the top level waits for ever.
  if (level > kComTimeoutInfinite) return kRpcInvalidTimeout;
  binding->comTimeout = level;
  return kRpcOk;
}

RpcStatus RpcMgmtInqComTimeout(const RpcBinding* binding, uint32_t* level) {
  if (binding == nullptr || binding->serverSide) return kRpcInvalidBinding;
  if (level == nullptr) return kRpcInvalidParameter;
  *level = binding->comTimeout;
  return kRpcOk;
}

RpcStatus RpcIfInqId(const RpcInterface& iface, SyntaxId* out) {
  if (out == nullptr) return kRpcInvalidParameter;
  *out = iface.id;
  return kRpcOk;
}

RpcStatus UuidFromStringA(std::string_view text, Uuid* out) {
  if (out == nullptr) return kRpcInvalidParameter;
  return UuidFromString(text, out) ? kRpcOk : kRpcInvalidStringUuid;
}

}  // namespace platform::rpc
