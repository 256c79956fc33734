/*
 * The eight senders the forwarder calls, and the helpers they share. Each sender packs its
 * indication's arguments and passes Send an opnum from 0 to 7, in callback-table order. Send turns
 * the subscriber's node address into a binding and finds the server's own address for the same
 * protocol sequence in the registered binding vector. It then encodes the call and makes it once
 * more after a retryable failure, with the time-out level raised. A nonzero result is replaced by
 * what ProbeRemoteEndpoint learns from the subscriber's endpoint mapper. The wait cap is the only
 * state the senders share.
 */
#include "remote/rpcserver/indication_senders.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/node_address.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/os/module.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "remote/rpcserver/dce_server.h"

namespace ruddock {
namespace {

using namespace platform::rpc;
using dmirpc::MapRpcStatus;

// Read on every send and written only by the test hook at the end; it is atomic so that senders on
// other threads see a new cap without a lock.
std::atomic<uint32_t> g_waitCapMs{kSenderWaitCapMs};

// The text of a counted string up to its first NUL; "" for null or empty.
std::string TextOf(const DmiString* s) {
  // The length is bounded by size, so a body without a terminating NUL is read no further than its
  // size; for example, size 5 over "DCE\0x" gives "DCE".
  if (s == nullptr || s->size == 0 || s->body == nullptr) return {};
  return std::string(s->body, strnlen(s->body, s->size));
}

// Lengths are compared first, then each byte after tolower; protocol sequences are matched this
// way whatever case the subscriber wrote them in.
bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Frees the binding on every return path of Send and ProbeRemoteEndpoint; copying is deleted so
// that one binding never has two owners.
struct BindingHolder {
  RpcBinding* b = nullptr;
  BindingHolder() = default;
  BindingHolder(const BindingHolder&) = delete;
  BindingHolder& operator=(const BindingHolder&) = delete;
  ~BindingHolder() { (void)RpcBindingFree(&b); }
};

// Owns the address FindLocalNodeAddress hands out and frees it to the descriptor it came from;
// nothing is freed while node is null.
struct NodeHolder {
  DmiNodeAddress* node = nullptr;
  DmiMemDsc* dsc = nullptr;
  NodeHolder() = default;
  NodeHolder(const NodeHolder&) = delete;
  NodeHolder& operator=(const NodeHolder&) = delete;
  ~NodeHolder() {
    if (node != nullptr) (void)DmiFreeNodeAddress(node, dsc);
  }
};

// The steps every sender shares; `args` holds the indication's arguments
// (the handle and the sender's own address are filled in here).
uint32_t Send(uint16_t opnum, const DmiNodeAddress* subscriber, dmirpc::DmiRpcArgs args) {
  try {
    uint32_t st = 0;
    // The sender's own address below is allocated from this descriptor and freed back to it by
    // NodeHolder.
    DmiMemDsc* dsc = DmiGetSysMemDsc(&st);
    // A missing subscriber or transport ends the send with 0x502 before any binding is made.
    if (subscriber == nullptr || TextOf(subscriber->transport).empty()) return dmirpc::RPCERR_NO_PROTSEQ;
    const std::string transport = TextOf(subscriber->transport);
    BindingHolder binding;
    uint32_t status = NodeAddressToBinding(&binding.b, subscriber);
    if (status != 0) return status;
    // The runtime keeps the connection of this send for the next one to the
    // subscriber (and checks it before use): no connect and bind per event.
    (void)RpcBindingShareConnections(binding.b);
    NodeHolder own;
    own.dsc = dsc;
    // No registered binding of the subscriber's sequence gives 0x502 here, and nothing is sent.
    status = FindLocalNodeAddress(RegisteredBindings(), transport.c_str(), &own.node, dsc);
    if (status != 0) return status;
    (void)RpcBindingSetWaitCap(binding.b, g_waitCapMs.load());

    // opnum indexes the indication procedures directly; the eight senders pass 0 to 7 in the order
    // of the callback table.
    const dmirpc::DmiRpcProcedure& proc = dmirpc::IndicationProcedures()[opnum];
    // Filled in here, so none of the senders' initializers names the sender field.
    args.sender = own.node;
    NdrArena arena;
    // One wire slot per declared parameter; EncodeIn fills them from args in the arena, and both
    // live to the end of the send, so the repeated call reuses the same encoded values.
    std::vector<NdrValue> wire(proc.params.size());
    RpcStatus rc = dmirpc::EncodeIn(proc, args, &arena, wire);
    if (rc != kRpcOk) return MapRpcStatus(rc);
    RetryState retry;
    // Runs at most twice. RetryOnCommFailure sets retried only on a first retryable failure; on
    // the next failure it clears retried, and the check below then ends the loop.
    for (;;) {
      RpcStatus failure = kRpcOk;
      try {
        NdrValue result;
        // The reply's single value is the subscriber's own status for the indication.
        ClientCall(binding.b, dmirpc::IndicationClientInterface(), opnum, wire, &result, &arena);
        status = static_cast<uint32_t>(result.u);
      } catch (const RpcException& e) {
        // Every exception becomes an RPC status, so the retry decision always gets one kind of
        // value.
        failure = e.status();
      } catch (const std::bad_alloc&) {
        failure = kRpcOutOfMemory;
      } catch (...) {
        failure = kRpcInternalError;
      }
      if (failure == kRpcOk) break;
      status = RetryOnCommFailure(binding.b, failure, &retry);
      if (!retry.retried) break;
    }
    // Reached with retried still set only when the repeated call succeeded; the level that was
    // raised for it is put back.
    if (retry.retried) (void)RpcMgmtSetComTimeout(binding.b, retry.savedComTimeout);
    // 0x503 too: a call that failed twice to connect (1722 maps to 0x503)
    // leaves a subscriber that is still registered and listening.
    if (status != 0) {
      // Any nonzero result, whether the subscriber's own or a mapped failure, is replaced by the
      // probe's result. That result is 0 when the subscriber's host still has the indication
      // interface registered and the server there listens; otherwise it is 0x503 or the inquiry's
      // status.
      status = ProbeRemoteEndpoint(binding.b, dmirpc::IndicationClientInterface(), nullptr);
    }
    return status;
  } catch (...) {
    // Anything thrown outside the call loop, such as an allocation in TextOf or in the wire
    // vector, becomes RPCERR_OUT_OF_RESOURCES, so no exception reaches the forwarder.
    return dmirpc::RPCERR_OUT_OF_RESOURCES;
  }
}

uint32_t DceDeliverEvent(DmiHandle handle, DmiNodeAddress* subscriber, DmiString* language, DmiId compId,
                         DmiTimestamp* timestamp, DmiMultiRowData* rowData) {
  // Each sender only chooses its opnum and the DmiRpcArgs fields that carry its arguments; the
  // fields it does not name keep their defaults.
  return Send(0, subscriber,
              {.handle = handle, .compId = compId, .language = language, .rows = rowData, .timestamp = timestamp});
}

uint32_t DceComponentAdded(DmiHandle handle, DmiNodeAddress* subscriber, DmiComponentInfo* info) {
  return Send(1, subscriber, {.handle = handle, .componentInfo = info});
}

uint32_t DceComponentDeleted(DmiHandle handle, DmiNodeAddress* subscriber, DmiId compId) {
  return Send(2, subscriber, {.handle = handle, .compId = compId});
}

uint32_t DceLanguageAdded(DmiHandle handle, DmiNodeAddress* subscriber, DmiId compId, DmiString* language) {
  return Send(3, subscriber, {.handle = handle, .compId = compId, .language = language});
}

uint32_t DceLanguageDeleted(DmiHandle handle, DmiNodeAddress* subscriber, DmiId compId, DmiString* language) {
  return Send(4, subscriber, {.handle = handle, .compId = compId, .language = language});
}

uint32_t DceGroupAdded(DmiHandle handle, DmiNodeAddress* subscriber, DmiId compId, DmiGroupInfo* info) {
  return Send(5, subscriber, {.handle = handle, .compId = compId, .groupInfo = info});
}

uint32_t DceGroupDeleted(DmiHandle handle, DmiNodeAddress* subscriber, DmiId compId, DmiId groupId) {
  return Send(6, subscriber, {.handle = handle, .compId = compId, .groupId = groupId});
}

uint32_t DceSubscriptionNotice(DmiHandle handle, DmiNodeAddress* subscriber, DmiBoolean expired,
                               DmiRowData* rowData) {
  // expired travels with the notice's single row; opnum 7 is the last entry of the table.
  return Send(7, subscriber, {.handle = handle, .expired = expired, .rowData = rowData});
}

}  // namespace

const DmiIndicationCallbacks& IndicationSenders() {
  // A function-local static is initialised once, even when the first calls race, so the address
  // handed to the forwarder stays valid for the life of the process.
  static const DmiIndicationCallbacks kSenders = {
      DceDeliverEvent,  DceComponentAdded, DceComponentDeleted, DceLanguageAdded,
      DceLanguageDeleted, DceGroupAdded,   DceGroupDeleted,     DceSubscriptionNotice,
  };
  return kSenders;
}

// Only these seven statuses let RetryOnCommFailure raise the level; any other failure is answered
// at once.
bool IsRetryableStatus(uint32_t status) {
  switch (status) {
    case kRpcNoEndpointFound:
    case kRpcOutOfResources:
    case kRpcServerUnavailable:
    case kRpcCallFailed:
    case kRpcCallFailedDne:
    case kRpcProtocolError:
    case kRpcCommFailure:
      return true;
    default:
      return false;
  }
}

// The conditions are checked left to right. The current level is saved before it is compared, and
// it is raised to 9 only when it is 8 or less. For example, a retryable failure at level 5 saves
// 5, sets 9 and returns 0. A level of 9 or above, or one that cannot be read or set, gets no
// second call.
uint32_t RetryOnCommFailure(RpcBinding* binding, uint32_t status, RetryState* state) {
  if (!state->retried && IsRetryableStatus(status) &&
      RpcMgmtInqComTimeout(binding, &state->savedComTimeout) == kRpcOk &&
      state->savedComTimeout <= kRetryComTimeoutBelow &&
      RpcMgmtSetComTimeout(binding, kRetryComTimeout) == kRpcOk) {
    state->retried = true;
    return 0;
  }
  uint32_t result = MapRpcStatus(status);
  // On the second failure the saved level is put back and retried is cleared, which is what ends
  // Send's loop.
  if (state->retried) {
    (void)RpcMgmtSetComTimeout(binding, state->savedComTimeout);
    state->retried = false;
  }
  return result;
}

uint32_t NodeAddressToBinding(RpcBinding** binding, const DmiNodeAddress* subscriber) {
  *binding = nullptr;
  // A null subscriber and an empty transport both count as having no protocol sequence.
  const std::string protseq = subscriber != nullptr ? TextOf(subscriber->transport) : std::string();
  if (protseq.empty()) return dmirpc::RPCERR_BAD_BINDING;
  uint32_t st = 0;
  DmiMemDsc* dsc = DmiGetSysMemDsc(&st);
  char* host = nullptr;
  char* endpoint = nullptr;
  const std::string address = TextOf(subscriber->address);
  // host and endpoint are allocated from dsc and freed below whatever the compose returns. A null
  // host or endpoint is composed as an empty field.
  uint32_t status = dmirpc::ParseNodeAddressString(&host, &endpoint, address.c_str(), dsc);
  if (status != 0) return status;
  std::string text;
  RpcStatus rc = RpcStringBindingComposeA("", protseq, host != nullptr ? host : "",
                                          endpoint != nullptr ? endpoint : "", "", &text);
  DmiFree(host, dsc);
  DmiFree(endpoint, dsc);
  // A binding is made only from a string that was composed.
  if (rc == kRpcOk) rc = RpcBindingFromStringBindingA(text, binding);
  return MapRpcStatus(rc);
}

uint32_t FindLocalNodeAddress(const RpcBindingVector* vector, const char* transport, DmiNodeAddress** node,
                              DmiMemDsc* dsc) {
  *node = nullptr;
  if (transport == nullptr || vector == nullptr || vector->binding.empty()) return dmirpc::RPCERR_NO_PROTSEQ;
  const std::string want = transport;
  for (const RpcBinding* b : vector->binding) {
    // The start-up leaves a null slot for each binding of a sequence it
    // did not register; the bindings after it are still to be looked at.
    if (b == nullptr) continue;
    DmiNodeAddress* candidate = nullptr;
    // Each slot is converted before it is compared; a conversion failure ends the search with its
    // status, even if a later slot would have matched.
    uint32_t status = dmirpc::BindingToNodeAddress(b, &candidate, dsc);
    if (status != 0) return status;
    const std::string seq = TextOf(candidate->transport);
    // The first match goes to the caller, who then owns it; every other candidate is freed here.
    if (!seq.empty() && SameTextNoCase(seq, want)) {
      *node = candidate;
      return 0;
    }
    (void)DmiFreeNodeAddress(candidate, dsc);
  }
  return dmirpc::RPCERR_NO_PROTSEQ;
}

// Asks the endpoint mapper on the binding's host for entries of the interface and reads only the
// first one. Only when an entry exists is the server then asked whether it listens.
uint32_t ProbeRemoteEndpoint(RpcBinding* binding, const RpcInterface& iface, const char* objectUuid) {
  Uuid object;
  // An empty UUID string counts as none, so the mapper is asked by interface alone.
  const bool byObject = objectUuid != nullptr && *objectUuid != '\0';
  if (byObject) {
    RpcStatus rc = UuidFromStringA(objectUuid, &object);
    if (rc != kRpcOk) return MapRpcStatus(rc);
  }
  SyntaxId id;
  RpcStatus rc = RpcIfInqId(iface, &id);
  if (rc != kRpcOk) return MapRpcStatus(rc);
  RpcEpInquiry* inquiry = nullptr;
  // kVersCompatible lets the mapper return entries whose interface version is compatible with
  // iface's, not only an exact version.
  rc = RpcMgmtEpEltInqBegin(binding, byObject ? kEpMatchByBoth : kEpMatchByIf, &id, kVersCompatible,
                            byObject ? &object : nullptr, &inquiry);
  if (rc != kRpcOk) return MapRpcStatus(rc);
  BindingHolder entry;
  rc = RpcMgmtEpEltInqNextA(inquiry, nullptr, &entry.b, nullptr, nullptr);
  uint32_t status = 0;
  // An empty inquiry means nothing on that host registered the interface, so the subscriber is
  // treated as gone.
  if (rc == kRpcNoMoreEntries) {
    status = dmirpc::RPCERR_SERVER_UNAVAILABLE;
  } else if (rc != kRpcOk) {
    status = MapRpcStatus(rc);
  } else {
    // A binding without an endpoint asks the server the mapper names.
    if (binding->endpoint.empty() && entry.b != nullptr) binding->endpoint = entry.b->endpoint;
    // Registered but not answering is reported the same as not registered: 0x503.
    status = RpcMgmtIsServerListening(binding) == kRpcOk ? 0 : dmirpc::RPCERR_SERVER_UNAVAILABLE;
  }
  (void)RpcMgmtEpEltInqDone(&inquiry);
  return status;
}

}  // namespace ruddock

#ifdef RUDDOCK_TEST_HOOKS
// Shortens the senders' wait cap; 0 restores kSenderWaitCapMs.
DMI_EXPORT void RuddockTestSetSenderWaitCapMs(uint32_t ms) {
  // 0 cannot be used as a cap: it puts back the default, so a test can shorten the cap but never
  // remove it.
  ruddock::g_waitCapMs.store(ms == 0 ? ruddock::kSenderWaitCapMs : ms);
}
#endif
