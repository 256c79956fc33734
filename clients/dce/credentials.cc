/*
 * Turns a caller's security information into credentials, made once and then only read through a
 * shared_ptr to const, and applies them to an RPC binding. Credentials come from
 * CredentialsFromSecurityInfo, and ApplyCredentials then runs on each binding that is to use them.
 */
#include "clients/dce/credentials.h"

#include <string_view>

#include "clients/dmirpc/status_map.h"

namespace dunholt {

namespace {

// The bytes of an octet string without one terminating zero byte.
std::string_view bytesOf(const DmiOctetString* s) {
  if (s == nullptr || s->body == nullptr || s->size == 0) return {};
  std::string_view v(s->body, s->size);
  // Only one trailing zero goes: a body "ab\0" of size 3 gives "ab", while "ab\0\0" keeps a zero,
  // which the account check then refuses.
  if (v.back() == '\0') v.remove_suffix(1);
  return v;
}

}  // namespace

uint32_t CredentialsFromSecurityInfo(const DmiSecurityInfo& info, std::shared_ptr<const NodeCredentials>* out) {
  // Cleared first, so *out is null on every failing return below.
  out->reset();
  const std::string_view account = bytesOf(info.octets1);
  // The password may be empty (size 0 with any body) but its octet string must exist; a nonzero
  // size with no body is refused.
  if (account.empty() || account.find('\0') != std::string_view::npos || info.octets2 == nullptr ||
      (info.octets2->size != 0 && info.octets2->body == nullptr)) {
    return dmirpc::RPCERR_BAD_BINDING;
  }
  auto c = std::make_shared<NodeCredentials>();
  c->account = std::string(account);
  c->identity = platform::rpc::RpcAuthIdentityFromPassword(account, bytesOf(info.octets2));
  if (c->identity.user.empty()) return dmirpc::RPCERR_BAD_BINDING;
  *out = std::move(c);
  return 0;
}

uint32_t ApplyCredentials(platform::rpc::RpcBinding* binding, const NodeCredentials& c) {
  const platform::rpc::RpcStatus rc = platform::rpc::RpcBindingSetAuthInfoA(
      binding, kServerPrincipal, kSecureAuthnLevel, platform::rpc::kAuthnWinNt, &c.identity);
  return rc == platform::rpc::kRpcOk ? 0 : dmirpc::MapRpcStatus(rc);
}

}  // namespace dunholt
