/*
 * Builds the node addresses and texts of this program's indication listener. Both entry points
 * match the listener's endpoints against the requested sequence. GetSubscriptionAddress picks its
 * host through subscriptionHost, while ListSubscriptionAddresses uses each endpoint's own host.
 */
#include "clients/dce/subscription_addresses.h"

#include <cstring>
#include <string>
#include <vector>

#include "clients/dce/host_addresses.h"
#include "clients/dce/indication_listener.h"
#include "clients/dce/registrations.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/rpc/transport.h"

namespace dunholt {
namespace {

using platform::rpc::kProtseqLocal;
using platform::rpc::kProtseqTcp;

DmiMemDsc* callerDsc() { return DmiGetMemDsc(0, nullptr); }

std::string textOf(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  // Stops at the first NUL or at size, so a body without a terminator is not read past size.
  return std::string(s->body, strnlen(s->body, s->size));
}

bool isLoopback(const std::string& a) { return a.rfind("127.", 0) == 0 || a == "::1"; }
bool isIpv4(const std::string& a) { return a.find('.') != std::string::npos && a.find(':') == std::string::npos; }

// The host a server over `protseq` calls this program back at.
std::string subscriptionHost(const std::string& protseq) {
  if (protseq == kProtseqLocal) return platform::rpc::LocalHostName();
  // IPv4 first: a node address names its host in front of "[".
  for (const bool v4 : {true, false}) {
    // Each pass takes a fresh snapshot; the first server address for which LocalAddressToward
    // answers non-empty wins.
    for (const std::shared_ptr<Registration>& r : AllRegistrations()) {
      if (r->target().protseq != kProtseqTcp) continue;
      for (const std::string& server : r->serverAddresses()) {
        if (isIpv4(server) != v4) continue;
        std::string local = LocalAddressToward(server);
        if (!local.empty()) return local;
      }
    }
  }
  // With no reachable TCP server, the host is the first non-loopback IPv4 address of this machine,
  // else loopback.
  for (const std::string& a : platform::rpc::LocalAddresses()) {
    const std::string plain = PlainAddress(a);
    if (isIpv4(plain) && !isLoopback(plain)) return plain;
  }
  return "127.0.0.1";
}

}  // namespace

uint32_t GetSubscriptionAddress(DmiString* /*rpcName*/, DmiString* protseq, DmiNodeAddress** out) {
  if (out == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  *out = nullptr;
  const std::string seq = textOf(protseq);
  // Only a null or empty sequence is refused here; an unknown one ends in RPCERR_NO_PROTSEQ.
  if (seq.empty()) return dmirpc::RPCERR_BAD_BINDING;
  for (const ListenerEndpoint& e : ListenerEndpoints()) {
    if (e.protseq != seq) continue;
    const std::string address = subscriptionHost(seq) + "[" + e.endpoint + "]";
    uint32_t st = 0;
    DmiNodeAddress* node = DmiNewNodeAddress(address.c_str(), kSubscriptionRpc, seq.c_str(), callerDsc(), &st);
    if (node == nullptr) return st != 0 ? st : DMIERR_OUT_OF_MEMORY;
    *out = node;
    return 0;
  }
  return dmirpc::RPCERR_NO_PROTSEQ;
}

uint32_t ListSubscriptionAddresses(DmiString* /*rpcName*/, DmiString* protseq, DmiStringList** out) {
  if (out == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  *out = nullptr;
  // A non-null empty sequence matches only endpoints whose sequence is empty, and their texts get
  // no prefix.
  const bool all = protseq == nullptr;
  const std::string seq = textOf(protseq);
  std::vector<std::string> texts;
  for (const ListenerEndpoint& e : ListenerEndpoints()) {
    if (!all && e.protseq != seq) continue;
    texts.push_back((all ? e.protseq + ":" : std::string()) + e.host + "[" + e.endpoint + "]");
  }
  if (texts.empty()) return dmirpc::RPCERR_NO_PROTSEQ;
  DmiMemDsc* dsc = callerDsc();
  uint32_t st = 0;
  DmiStringList* list = DmiNewStringList(static_cast<uint32_t>(texts.size()), dsc, &st);
  if (list == nullptr) return st != 0 ? st : DMIERR_OUT_OF_MEMORY;
  // Filling stops at the first failed string; the list is then freed whole and *out stays null.
  for (uint32_t i = 0; i < list->size && st == 0; ++i) {
    list->list[i] = DmiNewString(texts[i].c_str(), dsc, &st);
    if (list->list[i] == nullptr && st == 0) st = DMIERR_OUT_OF_MEMORY;
  }
  if (st != 0) {
    (void)DmiFreeStringList(list, dsc);
    return st;
  }
  *out = list;
  return 0;
}

}  // namespace dunholt
