/*
 * Client side of the endpoint mapper: registration, walking a host's entries, and resolving an
 * endpoint. Each call builds an NdrValue argument array in an NdrArena, runs ClientCall against a
 * binding from MapperBinding, and reads its results back from fixed slots of the same array.
 * StatusOfMapper then maps the mapper's status. An inquiry keeps the mapper's context handle and a
 * queue of decoded entries between calls. It runs Begin, then Next until kRpcNoMoreEntries, then
 * Done, which frees the handle and the mapper binding.
 */
#include "platform/rpc/epm_client.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <deque>

#include "platform/os/registry.h"
#include "platform/rpc/epm_interface.h"
#include "platform/rpc/mgmt.h"
#include "platform/rpc/transport.h"

namespace platform::rpc {
namespace {

// Entries asked for per ept_lookup of an inquiry.
constexpr uint32_t kInquiryBatch = 64;

// Maps the mapper's wire statuses to runtime statuses. Both invalid-context and cannot-perform
// become kRpcEptCantPerformOp, and any other value passes through unchanged.
RpcStatus StatusOfMapper(uint64_t wire) {
  switch (wire) {
    case kEptNotRegistered:
      return kRpcEndpointNotRegistered;
    case kEptInvalidEntry:
      return kRpcEptInvalidEntry;
    case kEptCantPerformOp:
    case kEptInvalidContext:
      return kRpcEptCantPerformOp;
    default:
      return static_cast<RpcStatus>(wire);
  }
}

// A binding to the mapper of the host that `where` names (null: local).
RpcStatus MapperBinding(const RpcBinding* where, RpcBinding** out) {
  std::string text;
  if (where == nullptr || where->protseq == kProtseqLocal) {
    text = std::string(kProtseqLocal) + ":[" + kEpmapperLocalEndpoint + "]";
  } else {
    std::string host = where->netaddr.empty() ? "127.0.0.1" : where->netaddr;
    text = where->protseq + ":" + host + "[" + std::to_string(ConfiguredEpmapperPort()) + "]";
  }
  RpcStatus rc = RpcBindingFromStringBindingA(text, out);
  // The mapper call waits as long as the binding it serves would.
  if (rc == kRpcOk && where != nullptr) {
    (*out)->comTimeout = where->comTimeout;
    (*out)->waitCapMs = where->waitCapMs;
  }
  return rc;
}

// Frees the held binding on every return path.
struct BindingGuard {
  RpcBinding* b = nullptr;
  ~BindingGuard() { (void)RpcBindingFree(&b); }
};

RpcStatus InsertOrDelete(uint16_t opnum, const RpcInterface& iface, const RpcBindingVector* bindings,
                         const std::vector<Uuid>* objects, std::string_view annotation, bool replace) {
  if (bindings == nullptr) return kRpcInvalidBinding;
  // With no objects, each tower is registered once under the nil object. In general entries =
  // usable bindings × objects: 2 bindings and 3 objects give 6 entries.
  std::vector<Uuid> each = objects != nullptr && !objects->empty() ? *objects : std::vector<Uuid>{Uuid{}};
  // The arena holds the entries' memory and the call's arguments, so it must outlive ClientCall.
  NdrArena a;
  std::vector<NdrValue> entries;
  try {
    for (const RpcBinding* b : bindings->binding) {
      Tower t;
      std::vector<uint8_t> tower;
      // A binding without a tower form is skipped rather than failing the whole registration.
      if (b == nullptr || !TowerOfBinding(iface.id, *b, &t) || EncodeTower(t, &tower) != kRpcOk) continue;
      for (const Uuid& object : each) entries.push_back(epm::MakeEntry(a, object, tower, std::string(annotation)));
    }
  } catch (const RpcException& e) {
    return e.status();
  }
  if (entries.empty()) return kRpcNoBindings;
  BindingGuard mapper;
  // Registration always goes to the local mapper.
  RpcStatus rc = MapperBinding(nullptr, &mapper.b);
  if (rc != kRpcOk) return rc;
  NdrValue array;
  array.items = entries.data();
  array.count = static_cast<uint32_t>(entries.size());
  NdrValue num;
  num.u = entries.size();
  try {
    if (opnum == epm::kOpInsert) {
      // Insert slots are count, entries, replace flag and status out. Delete has no flag, so its
      // status comes back in slot 2.
      NdrValue args[4] = {num, array, NdrValue(), NdrValue()};
      args[2].u = replace ? 1 : 0;
      ClientCall(mapper.b, EpmInterface(), opnum, args, nullptr, &a);
      return StatusOfMapper(args[3].u);
    }
    NdrValue args[3] = {num, array, NdrValue()};
    ClientCall(mapper.b, EpmInterface(), opnum, args, nullptr, &a);
    return StatusOfMapper(args[2].u);
  } catch (const RpcException& e) {
    return e.status();
  }
}

}  // namespace

// A missing value, 0, or anything above 65535 falls back to the default port.
uint16_t ConfiguredEpmapperPort() {
  auto port = RegGetDword(kRegLocalMachine, kRpcSettingsKey, kEpmapperPortValue);
  if (!port || *port == 0 || *port > 0xFFFF) return kEpmapperDefaultPort;
  return static_cast<uint16_t>(*port);
}

bool TowerOfBinding(const SyntaxId& iface, const RpcBinding& b, Tower* out) {
  Tower t;
  t.interface = iface;
  t.transferSyntax = NdrTransferSyntax();
  if (b.protseq == kProtseqLocal) {
    if (!ValidLocalEndpoint(b.endpoint)) return false;
    t.protseq = TowerProtseq::kLocal;
    t.endpoint = b.endpoint;
  } else if (b.protseq == kProtseqTcp) {
    unsigned port = 0;
    // The endpoint must be entirely a decimal port. "80x" fails the end check, and "0" and "70000"
    // fail the range check.
    auto [end, ec] = std::from_chars(b.endpoint.data(), b.endpoint.data() + b.endpoint.size(), port);
    if (ec != std::errc() || end != b.endpoint.data() + b.endpoint.size() || port == 0 || port > 0xFFFF) {
      return false;
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, b.netaddr.c_str(), &addr) != 1) return false;  // towers carry IPv4 only
    t.protseq = TowerProtseq::kTcp;
    t.port = static_cast<uint16_t>(port);
    std::memcpy(t.ipv4.data(), &addr, 4);
  } else {
    return false;
  }
  *out = std::move(t);
  return true;
}

std::string StringBindingOfTower(const Tower& t, const Uuid& object) {
  // A nil object gives no "uuid@" prefix.
  std::string prefix = object.IsNil() ? "" : UuidToString(object) + "@";
  if (t.protseq == TowerProtseq::kLocal) return prefix + kProtseqLocal + ":[" + t.endpoint + "]";
  char host[INET_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET, t.ipv4.data(), host, sizeof host);
  return prefix + kProtseqTcp + ":" + host + "[" + std::to_string(t.port) + "]";
}

RpcStatus RpcEpRegister(const RpcInterface& iface, const RpcBindingVector* bindings,
                        const std::vector<Uuid>* objects, std::string_view annotation) {
  return InsertOrDelete(epm::kOpInsert, iface, bindings, objects, annotation, true);
}

RpcStatus RpcEpRegisterNoReplace(const RpcInterface& iface, const RpcBindingVector* bindings,
                                 const std::vector<Uuid>* objects, std::string_view annotation) {
  return InsertOrDelete(epm::kOpInsert, iface, bindings, objects, annotation, false);
}

RpcStatus RpcEpUnregister(const RpcInterface& iface, const RpcBindingVector* bindings,
                          const std::vector<Uuid>* objects) {
  return InsertOrDelete(epm::kOpDelete, iface, bindings, objects, "", false);
}

// hasIf and hasObject record whether the optional interface and object filters are sent. The
// handle is carried between lookups.
struct RpcEpInquiry {
  RpcBinding* mapper = nullptr;
  uint32_t inquiryType = kEpAllElements;
  bool hasIf = false;
  SyntaxId ifId;
  uint32_t versOption = kVersAll;
  bool hasObject = false;
  Uuid object;
  Uuid handle;        // the mapper's; nil before the first and after the last batch
  bool done = false;  // the mapper gave its last batch
  struct Item {
    Uuid object;
    Tower tower;
    std::string annotation;
  };
  std::deque<Item> ready;
};

RpcStatus RpcMgmtEpEltInqBegin(const RpcBinding* epBinding, uint32_t inquiryType, const SyntaxId* ifId,
                               uint32_t versOption, const Uuid* object, RpcEpInquiry** out) {
  if (out == nullptr) return kRpcInvalidParameter;
  *out = nullptr;
  if (inquiryType > kEpMatchByBoth) return kRpcInvalidParameter;
  // Held in a unique_ptr so a failed MapperBinding frees the context. It is released to the caller
  // only on success.
  auto q = std::make_unique<RpcEpInquiry>();
  RpcStatus rc = MapperBinding(epBinding, &q->mapper);
  if (rc != kRpcOk) return rc;
  q->inquiryType = inquiryType;
  q->hasIf = ifId != nullptr;
  if (ifId != nullptr) q->ifId = *ifId;
  q->versOption = versOption;
  q->hasObject = object != nullptr;
  if (object != nullptr) q->object = *object;
  *out = q.release();
  return kRpcOk;
}

RpcStatus RpcMgmtEpEltInqNextA(RpcEpInquiry* q, SyntaxId* ifId, RpcBinding** binding, Uuid* object,
                               std::string* annotation) {
  if (q == nullptr) return kRpcInvalidBinding;
  // This loops because a batch can decode to nothing usable without being the last one. Each pass
  // makes one ept_lookup.
  while (q->ready.empty()) {
    if (q->done) return kRpcNoMoreEntries;
    NdrArena a;
    try {
      // Slots are: 0 type, 1 object pointer, 2 interface pointer, 3 version option, 4 handle
      // in/out, 5 maximum entries, 6 returned count, 7 entries and 8 status.
      NdrValue args[9];
      args[0].u = q->inquiryType;
      if (q->hasObject) {
        args[1].items = a.NewValues(1);
        if (args[1].items == nullptr) return kRpcOutOfMemory;
        *args[1].items = mgmt::MakeUuid(a, q->object);
      }
      if (q->hasIf) {
        args[2].items = a.NewValues(1);
        if (args[2].items == nullptr) return kRpcOutOfMemory;
        *args[2].items = mgmt::MakeIfId(a, q->ifId);
      }
      args[3].u = q->versOption;
      args[4] = epm::MakeHandle(a, q->handle);
      args[5].u = kInquiryBatch;
      ClientCall(q->mapper, EpmInterface(), epm::kOpLookup, args, nullptr, &a);
      // The handle is stored before the status is checked, so Done can still free a handle that
      // the mapper left open.
      q->handle = epm::ReadHandle(args[4]);
      // A batch that brings nothing ends the walk too, whatever the mapper
      // says of its handle: a walk always ends.
      q->done = q->handle.IsNil() || args[6].u == 0;
      uint64_t status = args[8].u;
      // Not-registered is not an error here. With done set and nothing queued, the next pass
      // returns kRpcNoMoreEntries.
      if (status != kRpcOk && status != kEptNotRegistered) return StatusOfMapper(status);
      const NdrValue& window = args[7];
      // Reads no more than both the array's length and the reported count allow. Entries that fail
      // to read or decode are dropped.
      for (uint32_t i = 0; i < window.count && i < args[6].u; ++i) {
        EpmTable::NewEntry e;
        RpcEpInquiry::Item item;
        if (!epm::ReadEntry(window.items[i], &e) || DecodeTower(e.tower, &item.tower) != kRpcOk) continue;
        item.object = e.object;
        item.annotation = e.annotation;
        q->ready.push_back(std::move(item));
      }
    } catch (const RpcException& e) {
      return e.status();
    }
  }
  // Entries are handed out in the order the mapper sent them.
  RpcEpInquiry::Item item = std::move(q->ready.front());
  q->ready.pop_front();
  if (ifId != nullptr) *ifId = item.tower.interface;
  if (object != nullptr) *object = item.object;
  if (annotation != nullptr) *annotation = item.annotation;
  if (binding != nullptr) {
    // The entry is already consumed and the other outputs written, even if building the binding
    // fails.
    RpcStatus rc = RpcBindingFromStringBindingA(StringBindingOfTower(item.tower, item.object), binding);
    if (rc != kRpcOk) return rc;
  }
  return kRpcOk;
}

RpcStatus RpcMgmtEpEltInqDone(RpcEpInquiry** inquiry) {
  if (inquiry == nullptr || *inquiry == nullptr) return kRpcInvalidBinding;
  // Ownership is taken first, so the context is deleted and the caller's pointer nulled on every
  // path.
  std::unique_ptr<RpcEpInquiry> q(*inquiry);
  *inquiry = nullptr;
  if (!q->handle.IsNil()) {
    NdrArena a;
    try {
      NdrValue args[2] = {epm::MakeHandle(a, q->handle), NdrValue()};
      ClientCall(q->mapper, EpmInterface(), epm::kOpLookupHandleFree, args, nullptr, &a);
    } catch (const RpcException&) {
      // The mapper drops the handle with the connection anyway.
    }
  }
  (void)RpcBindingFree(&q->mapper);
  return kRpcOk;
}

// The query tower carries only the interface, transfer syntax and protseq. The mapper supplies the
// endpoint.
RpcStatus EpmResolveEndpoint(const RpcBinding& binding, const SyntaxId& iface, std::string* endpoint) {
  Tower query;
  query.interface = iface;
  query.transferSyntax = NdrTransferSyntax();
  if (binding.protseq == kProtseqLocal) {
    query.protseq = TowerProtseq::kLocal;
  } else if (binding.protseq == kProtseqTcp) {
    query.protseq = TowerProtseq::kTcp;
  } else {
    return kRpcProtseqNotSupported;
  }
  std::vector<uint8_t> tower;
  RpcStatus rc = EncodeTower(query, &tower);
  if (rc != kRpcOk) return rc;
  BindingGuard mapper;
  rc = MapperBinding(&binding, &mapper.b);
  if (rc != kRpcOk) return rc;
  NdrArena a;
  try {
    NdrValue args[7];
    // The object pointer stays null when the binding has no object.
    if (binding.hasObject) {
      args[0].items = a.NewValues(1);
      if (args[0].items == nullptr) return kRpcOutOfMemory;
      *args[0].items = mgmt::MakeUuid(a, binding.object);
    }
    args[1] = epm::MakeTowerPtr(a, tower);
    args[2] = epm::MakeHandle(a, Uuid{});
    // Asks for at most one tower. Slot 4 returns the count, slot 5 the towers and slot 6 the
    // status.
    args[3].u = 1;
    ClientCall(mapper.b, EpmInterface(), epm::kOpMap, args, nullptr, &a);
    if (args[6].u != kRpcOk) return StatusOfMapper(args[6].u);
    std::vector<uint8_t> found;
    Tower t;
    // A returned tower of another protseq is treated as not registered.
    if (args[4].u == 0 || args[5].count == 0 || !epm::ReadTowerPtr(args[5].items[0], &found) ||
        DecodeTower(found, &t) != kRpcOk || t.protseq != query.protseq) {
      return kRpcEndpointNotRegistered;
    }
    *endpoint = t.protseq == TowerProtseq::kLocal ? t.endpoint : std::to_string(t.port);
    return kRpcOk;
  } catch (const RpcException& e) {
    return e.status();
  }
}

}  // namespace platform::rpc
