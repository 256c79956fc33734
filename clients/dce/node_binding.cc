/*
 * Turns a DMI node address into an RPC binding in two steps. ResolveNode checks the transport,
 * splits the address string into host and endpoint, and fills in defaults. NewBinding composes a
 * string binding from that target, sets the communication timeout, applies any credentials and
 * marks local bindings. Each failure in NewBinding frees the binding and returns a DMI status.
 */
#include "clients/dce/node_binding.h"

#include "clients/dce/credentials.h"

#include "clients/dmirpc/node_address.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"

namespace dunholt {

using namespace platform::rpc;

namespace {

// The text of a DMI string, without the terminating zeros it may count.
std::string textOf(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  // Only trailing zeros are removed, so a zero inside the counted text stays in the string.
  std::string t(s->body, s->size);
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

}  // namespace

uint32_t ResolveNode(const DmiNodeAddress* node, NodeTarget* target) {
  *target = NodeTarget();
  std::string protseq = node != nullptr ? textOf(node->transport) : std::string();
  // An absent node or an empty transport means ncalrpc.
  if (protseq.empty()) protseq = kProtseqLocal;
  if (protseq != kProtseqLocal && protseq != kProtseqTcp) return dmirpc::RPCERR_NO_PROTSEQ;
  const std::string address = node != nullptr ? textOf(node->address) : std::string();
  char* host = nullptr;
  char* endpoint = nullptr;
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  uint32_t st = dmirpc::ParseNodeAddressString(&host, &endpoint, address.c_str(), sys);
  if (st != 0) return st;
  target->protseq = protseq;
  // Host and endpoint are copied before the frees below; a null part becomes empty.
  target->host = host != nullptr ? host : "";
  target->endpoint = endpoint != nullptr ? endpoint : "";
  (void)DmiFree(host, sys);
  (void)DmiFree(endpoint, sys);
  // Over ncalrpc a host may only name this machine, either left empty or equal to LocalHostName().
  if (protseq == kProtseqLocal && !target->host.empty() && target->host != LocalHostName()) {
    return dmirpc::RPCERR_BAD_BINDING;
  }
  // TCP with no host means the loopback address.
  if (protseq == kProtseqTcp && target->host.empty()) target->host = "127.0.0.1";
  return 0;
}

uint32_t NewBinding(const NodeTarget& target, RpcBinding** out) {
  *out = nullptr;
  std::string text;
  // An ncalrpc binding is composed without a network address, whatever host the target holds.
  const std::string_view host = target.protseq == kProtseqLocal ? std::string_view() : target.host;
  RpcStatus rc = RpcStringBindingComposeA("", target.protseq, host, target.endpoint, "", &text);
  RpcBinding* b = nullptr;
  if (rc == kRpcOk) rc = RpcBindingFromStringBindingA(text, &b);
  if (rc == kRpcOk) rc = RpcMgmtSetComTimeout(b, kComTimeoutLevel);
  if (rc != kRpcOk) {
    (void)RpcBindingFree(&b);
    return dmirpc::MapRpcStatus(rc);
  }
  if (target.credentials != nullptr) {
    const uint32_t st = ApplyCredentials(b, *target.credentials);
    if (st != 0) {
      (void)RpcBindingFree(&b);
      return st;
    }
  }
  b->trustedLocalServerOnly = target.protseq == kProtseqLocal;
  *out = b;
  return 0;
}

}  // namespace dunholt
