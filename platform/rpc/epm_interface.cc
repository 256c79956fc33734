/*
 * Serves the endpoint mapper's procedures by turning NDR argument values into calls on an EpmTable
 * and writing the results back into the same argument span. Insert and delete are checked before
 * decoding by RefuseRemote, then ChangeTable reads the entries and changes the table under the
 * local caller's uid. Lookup and map either build a fresh handle state from their arguments or
 * take a stored one from EpmServer by id. Each runs one batch on the table, moving the handle's
 * cursor, and CloseBatch then stores the state under an id or forgets it. Rundown drops every
 * handle of a connection.
 */
#include "platform/rpc/epm_interface.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/rpc/mgmt.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"

namespace platform::rpc {
namespace epm {
namespace {

using mgmt::BytesOf;
using mgmt::Fields;
using mgmt::MakeUuid;
using mgmt::ReadIfId;
using mgmt::ReadUuid;
using mgmt::StructOf;

constexpr NdrType kOctets = NdrConformantArray(&kNdrU8);
constexpr NdrField kTowerFields[] = {{&kNdrU32}, {&kOctets, 0}};
// MakeEntry cuts annotations so that the text and its NUL fit this bound.
constexpr NdrType kAnnotation = NdrVaryingArray(&kNdrU8, kMaxAnnotationSize);
// kTowerPtr and kEntryType are defined after this namespace; only their addresses are taken here.
constexpr NdrField kEntryFields[] = {{&mgmt::kUuidType}, {&kTowerPtr}, {&kAnnotation}};
constexpr NdrField kHandleFields[] = {{&kNdrU32}, {&mgmt::kUuidType}};

// Parameters of the procedures, in wire order.
constexpr NdrType kEntryArray = NdrConformantArray(&kEntryType);
// The out windows take their maximum from the value's u and their length from count, which Lookup
// and Map set.
constexpr NdrType kEntryWindow = NdrConformantVaryingArray(&kEntryType);
constexpr NdrType kTowerWindow = NdrConformantVaryingArray(&kTowerPtr);
constexpr NdrType kUuidPtr = NdrFullPtr(&mgmt::kUuidType);
constexpr NdrType kIfIdPtr = NdrFullPtr(&mgmt::kIfIdType);

// Field and parameter positions.
enum InsertArg { kInsNum, kInsEntries, kInsReplace, kInsStatus };
enum DeleteArg { kDelNum, kDelEntries, kDelStatus };
// Positions in the args span, which must follow the order of kLookupParams; the same holds for
// each enum and its parameter table.
enum LookupArg { kLkInquiry, kLkObject, kLkIfId, kLkVers, kLkHandle, kLkMax, kLkNum, kLkEntries, kLkStatus };
enum MapArg { kMapObject, kMapTower, kMapHandle, kMapMax, kMapNum, kMapTowers, kMapStatus };
enum FreeArg { kFreeHandle, kFreeStatus };

// Fills the wire bytes from std::random_device four bytes at a time, then sets the version and
// variant bits of a random (version 4) UUID.
Uuid NewHandleId() {
  std::random_device rd;
  uint8_t wire[kUuidWireSize];
  for (size_t i = 0; i < kUuidWireSize; i += 4) {
    uint32_t r = rd();
    std::memcpy(wire + i, &r, 4);
  }
  Uuid u = UuidFromWire(wire);
  u.timeHiAndVersion = static_cast<uint16_t>((u.timeHiAndVersion & 0x0FFF) | 0x4000);
  u.clockAndNode[0] = static_cast<uint8_t>((u.clockAndNode[0] & 0x3F) | 0x80);
  return u;
}

// Insert and delete: a local caller the kernel vouches for.
const PeerCredentials* LocalCaller(RpcCall& call) {
  // Only ncalrpc calls yield credentials; any other protocol sequence gives null, which
  // ChangeTable and RefuseRemote take as a refusal.
  return call.protseq() == kProtseqLocal ? call.peer() : nullptr;
}

bool ReadEntries(const NdrValue& num, const NdrValue& array, std::vector<EpmTable::NewEntry>* out) {
  // The count sent must equal the array's length, and a single entry without a tower fails the
  // whole batch.
  if (num.u != array.count) return false;
  out->resize(array.count);
  for (uint32_t i = 0; i < array.count; ++i) {
    if (!ReadEntry(array.items[i], &(*out)[i])) return false;
  }
  return true;
}

// Insert and delete: the caller checked, the entries read, the table
// changed. The status for the caller.
uint64_t ChangeTable(RpcCall& call, const NdrValue& num, const NdrValue& array, bool insert, bool replace) {
  // The server's managerData is the EpmServer.
  auto* server = static_cast<EpmServer*>(call.managerData());
  const PeerCredentials* peer = LocalCaller(call);
  if (peer == nullptr) return kRpcAccessDenied;
  std::vector<EpmTable::NewEntry> entries;
  if (!ReadEntries(num, array, &entries)) return kEptInvalidEntry;
  // Delete needs only the uid; the table refuses entries of other uids.
  if (!insert) return server->table().Delete(entries, peer->uid);
  // The start time lets the table's liveness test tell a reused pid from the owner; it is 0 when
  // /proc cannot be read.
  EpmOwner owner{peer->uid, peer->pid, ProcessStartTime(peer->pid)};
  return server->table().Insert(entries, replace, owner);
}

// Over TCP insert and delete are refused at the call's first fragment,
// before their entries are kept or decoded: the status is their last out
// parameter.
bool RefuseRemote(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  if (LocalCaller(call) != nullptr) return false;
  // The status is the last parameter of both insert and delete, so one hook serves both.
  args.back().u = kRpcAccessDenied;
  return true;
}

RpcStatus Insert(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  // Any nonzero replace flag counts as true.
  args[kInsStatus].u = ChangeTable(call, args[kInsNum], args[kInsEntries], true, args[kInsReplace].u != 0);
  return kRpcOk;
}

RpcStatus Delete(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  args[kDelStatus].u = ChangeTable(call, args[kDelNum], args[kDelEntries], false, false);
  return kRpcOk;
}

// Takes the handle of `handleArg` (null: a fresh one from `fresh`). False
// when the handle is not one this connection may use.
bool OpenHandle(EpmServer& server, RpcCall& call, const NdrValue& handleArg, bool isMap,
                const EpmServer::Handle& fresh, Uuid* id, EpmServer::Handle* h) {
  *id = ReadHandle(handleArg);
  // A nil handle starts a new walk with this call's filter; the connection is recorded so that
  // Keep counts the handle against it.
  if (id->IsNil()) {
    *h = fresh;
    h->connection = call.connection();
    return true;
  }
  // A resumed walk uses the stored filter or query, not this call's arguments; a handle of another
  // connection or of the other kind fails.
  return server.Take(*id, call.connection(), isMap, h);
}

// After a batch: keeps the handle while more is left, else lets it go.
// The status for the batch: 0, not registered or can't perform.
uint32_t CloseBatch(EpmServer& server, bool more, bool empty, Uuid* id, const EpmServer::Handle& h) {
  // The walk is done: a stored handle is dropped and a nil id is returned, so the client gets a
  // null handle.
  if (!more) {
    if (!id->IsNil()) server.Forget(*id);
    *id = Uuid{};
    // An empty final batch, such as a resumed walk whose remaining entries were deleted, reports
    // not registered.
    return empty ? kEptNotRegistered : kRpcOk;
  }
  // Keep updates an existing id in place or assigns a new one. When the connection is at its
  // limit, the batch already in the window still goes out with can't-perform and a null handle.
  if (!server.Keep(id, h)) {
    *id = Uuid{};
    return kEptCantPerformOp;
  }
  return kRpcOk;
}

RpcStatus Lookup(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  auto& server = *static_cast<EpmServer*>(call.managerData());
  NdrArena& a = call.arena();
  EpmServer::Handle fresh;
  fresh.filter.inquiry = static_cast<uint32_t>(args[kLkInquiry].u);
  if (args[kLkObject].items != nullptr) fresh.filter.object = ReadUuid(*args[kLkObject].items);
  if (args[kLkIfId].items != nullptr) fresh.filter.iface = ReadIfId(*args[kLkIfId].items);
  fresh.filter.versOption = static_cast<uint32_t>(args[kLkVers].u);
  uint32_t max = static_cast<uint32_t>(args[kLkMax].u);
  // The window is reset first, so every early return sends an empty window whose maximum is the
  // client's.
  NdrValue& window = args[kLkEntries];
  window = NdrValue();
  window.u = max;
  args[kLkNum].u = 0;
  Uuid id;
  EpmServer::Handle h;
  // An unusable handle returns a null handle and invalid context, with no entries.
  if (!OpenHandle(server, call, args[kLkHandle], false, fresh, &id, &h)) {
    args[kLkHandle] = MakeHandle(a, Uuid{});
    args[kLkStatus].u = kEptInvalidContext;
    return kRpcOk;
  }
  std::vector<EpmEntry> found;
  bool more = false;
  // With max 0, the table returns nothing but sets more if any entry passes, so the call stores a
  // handle and returns status 0 with no entries.
  server.table().Lookup(h.filter, std::min<size_t>(max, kMaxLookupEntries), &h.cursor, &found, &more);
  if (!found.empty()) {
    window.items = a.NewValues(found.size());
    // An arena failure ends the call with an RPC status instead of an ept status.
    if (window.items == nullptr) return kRpcOutOfMemory;
    window.count = static_cast<uint32_t>(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      window.items[i] = MakeEntry(a, found[i].object, found[i].tower, found[i].annotation);
    }
  }
  args[kLkNum].u = found.size();
  args[kLkStatus].u = CloseBatch(server, more, found.empty(), &id, h);
  // The handle is nil when the walk ended or could not be kept, else the kept id.
  args[kLkHandle] = MakeHandle(a, id);
  return kRpcOk;
}

RpcStatus Map(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  auto& server = *static_cast<EpmServer*>(call.managerData());
  NdrArena& a = call.arena();
  uint32_t max = static_cast<uint32_t>(args[kMapMax].u);
  NdrValue& window = args[kMapTowers];
  window = NdrValue();
  window.u = max;
  args[kMapNum].u = 0;
  EpmServer::Handle fresh;
  fresh.isMap = true;
  if (args[kMapObject].items != nullptr) fresh.object = ReadUuid(*args[kMapObject].items);
  std::vector<uint8_t> query;
  // A null or undecodable query tower gives not registered before any handle is looked at, even on
  // a resumed call.
  if (!ReadTowerPtr(args[kMapTower], &query) || DecodeTower(query, &fresh.query) != kRpcOk) {
    args[kMapHandle] = MakeHandle(a, Uuid{});
    args[kMapStatus].u = kEptNotRegistered;
    return kRpcOk;
  }
  Uuid id;
  EpmServer::Handle h;
  if (!OpenHandle(server, call, args[kMapHandle], true, fresh, &id, &h)) {
    args[kMapHandle] = MakeHandle(a, Uuid{});
    args[kMapStatus].u = kEptInvalidContext;
    return kRpcOk;
  }
  std::vector<std::vector<uint8_t>> towers;
  bool more = false;
  // The cursor carries the owner group in its top bit as well as the sequence number.
  server.table().Map(h.query, h.object, std::min<size_t>(max, kMaxMapTowers), &h.cursor, &towers, &more);
  if (!towers.empty()) {
    window.items = a.NewValues(towers.size());
    if (window.items == nullptr) return kRpcOutOfMemory;
    window.count = static_cast<uint32_t>(towers.size());
    for (size_t i = 0; i < towers.size(); ++i) window.items[i] = MakeTowerPtr(a, towers[i]);
  }
  args[kMapNum].u = towers.size();
  args[kMapStatus].u = CloseBatch(server, more, towers.empty(), &id, h);
  args[kMapHandle] = MakeHandle(a, id);
  return kRpcOk;
}

RpcStatus LookupHandleFree(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  auto& server = *static_cast<EpmServer*>(call.managerData());
  Uuid id = ReadHandle(args[kFreeHandle]);
  EpmServer::Handle h;
  // The kind of the handle is not sent, so both kinds are tried; only the connection that holds
  // the handle can free it.
  bool mine = !id.IsNil() && (server.Take(id, call.connection(), false, &h) ||
                              server.Take(id, call.connection(), true, &h));
  if (mine) server.Forget(id);
  // The handle always comes back null, whether or not it was found.
  args[kFreeHandle] = MakeHandle(call.arena(), Uuid{});
  args[kFreeStatus].u = mine ? kRpcOk : kEptInvalidContext;
  return kRpcOk;
}

void Rundown(void* managerData, uint64_t connection) {
  // Drops every lookup and map handle held by the connection.
  if (managerData != nullptr) static_cast<EpmServer*>(managerData)->ForgetConnection(connection);
}

constexpr RpcParam kInsertParams[] = {{&kNdrU32, ParamDir::kIn},
                                      {&kEntryArray, ParamDir::kIn},
                                      {&kNdrU32, ParamDir::kIn},
                                      {&kNdrU32, ParamDir::kOut}};
constexpr RpcParam kDeleteParams[] = {
    {&kNdrU32, ParamDir::kIn}, {&kEntryArray, ParamDir::kIn}, {&kNdrU32, ParamDir::kOut}};
constexpr RpcParam kLookupParams[] = {{&kNdrU32, ParamDir::kIn},       {&kUuidPtr, ParamDir::kIn},
                                      {&kIfIdPtr, ParamDir::kIn},      {&kNdrU32, ParamDir::kIn},
                                      {&kHandleType, ParamDir::kInOut}, {&kNdrU32, ParamDir::kIn},
                                      {&kNdrU32, ParamDir::kOut},      {&kEntryWindow, ParamDir::kOut},
                                      {&kNdrU32, ParamDir::kOut}};
constexpr RpcParam kMapParams[] = {{&kUuidPtr, ParamDir::kIn},        {&kTowerPtr, ParamDir::kIn},
                                   {&kHandleType, ParamDir::kInOut},  {&kNdrU32, ParamDir::kIn},
                                   {&kNdrU32, ParamDir::kOut},        {&kTowerWindow, ParamDir::kOut},
                                   {&kNdrU32, ParamDir::kOut}};
constexpr RpcParam kFreeParams[] = {{&kHandleType, ParamDir::kInOut}, {&kNdrU32, ParamDir::kOut}};
// A procedure's index is its opnum (kOpInsert through kOpLookupHandleFree); the last two have no
// parameters or manager. Insert and delete carry RefuseRemote as a hook.
constexpr RpcProcedure kProcedures[] = {
    {"ept_insert", kInsertParams, nullptr, Insert, RefuseRemote},
    {"ept_delete", kDeleteParams, nullptr, Delete, RefuseRemote},
    {"ept_lookup", kLookupParams, nullptr, Lookup},
    {"ept_map", kMapParams, nullptr, Map},
    {"ept_lookup_handle_free", kFreeParams, nullptr, LookupHandleFree},
    {"ept_inq_object", {}, nullptr, nullptr},
    {"ept_mgmt_delete", {}, nullptr, nullptr},
};

}  // namespace

constexpr NdrType kTowerType = NdrStruct(kTowerFields);
constexpr NdrType kTowerPtr = NdrFullPtr(&kTowerType);
constexpr NdrType kEntryType = NdrStruct(kEntryFields);
constexpr NdrType kHandleType = NdrStruct(kHandleFields);

NdrValue MakeTowerPtr(NdrArena& a, std::span<const uint8_t> tower) {
  // A tower is a pointer whose referent is a struct of length and octets; ReadTowerPtr reads this
  // same layout back.
  NdrValue* f = Fields(a, 2);
  f[0].u = tower.size();
  f[1] = BytesOf(a, tower.data(), tower.size());
  NdrValue* referent = Fields(a, 1);
  *referent = StructOf(f, 2);
  NdrValue p;
  p.items = referent;
  return p;
}

bool ReadTowerPtr(const NdrValue& ptr, std::vector<uint8_t>* tower) {
  const NdrValue* t = ptr.items;
  // The length field is not read: the octets' own count decides the size, and null bytes give an
  // empty tower.
  if (t == nullptr || t->items == nullptr || t->count < 2) return false;
  const NdrValue& octets = t->items[1];
  tower->assign(octets.bytes, octets.bytes + (octets.bytes == nullptr ? 0 : octets.count));
  return true;
}

NdrValue MakeEntry(NdrArena& a, const Uuid& object, std::span<const uint8_t> tower, const std::string& annotation) {
  NdrValue* f = Fields(a, 3);
  f[0] = MakeUuid(a, object);
  f[1] = MakeTowerPtr(a, tower);
  // Keeps at most 63 characters, so a 100-character annotation goes out as 63 bytes and a NUL.
  std::string text = annotation.substr(0, kMaxAnnotationSize - 1);
  f[2] = BytesOf(a, text.c_str(), text.size() + 1);  // with its NUL
  return StructOf(f, 3);
}

bool ReadEntry(const NdrValue& entry, EpmTable::NewEntry* out) {
  if (entry.items == nullptr || entry.count < 3) return false;
  out->object = ReadUuid(entry.items[0]);
  if (!ReadTowerPtr(entry.items[1], &out->tower)) return false;
  const NdrValue& note = entry.items[2];
  // Without a NUL the whole array is kept; EpmTable::Insert rejects an annotation that is too
  // long.
  std::string text(reinterpret_cast<const char*>(note.bytes), note.bytes == nullptr ? 0 : note.count);
  out->annotation = text.substr(0, text.find('\0'));
  return true;
}

NdrValue MakeHandle(NdrArena& a, const Uuid& handle) {
  NdrValue* f = Fields(a, 2);
  // The attributes are always 0, so a nil id gives the all-zero null handle.
  f[0].u = 0;
  f[1] = MakeUuid(a, handle);
  return StructOf(f, 2);
}

Uuid ReadHandle(const NdrValue& v) {
  // A missing or short struct reads as nil, which the managers treat as a new walk.
  if (v.items == nullptr || v.count < 2) return Uuid{};
  return ReadUuid(v.items[1]);
}

}  // namespace epm

const RpcInterface& EpmInterface() {
  // Built on the first call only; C++ makes this static initialization thread-safe.
  static const RpcInterface kEpm = [] {
    RpcInterface i;
    (void)UuidFromString("e1af8308-5d1f-11c9-91a4-08002b14a0fa", &i.id.uuid);
    i.id.versMajor = 3;
    i.id.versMinor = 0;
    i.procedures = epm::kProcedures;
    i.rundown = epm::Rundown;
    return i;
  }();
  return kEpm;
}

size_t EpmServer::OpenHandles() {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.size();
}

namespace {
// The UUID's wire bytes serve as the ordered map key.
std::array<uint8_t, kUuidWireSize> Key(const Uuid& id) {
  std::array<uint8_t, kUuidWireSize> k{};
  UuidToWire(id, k.data());
  return k;
}
}  // namespace

bool EpmServer::Take(const Uuid& id, uint64_t connection, bool isMap, Handle* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(Key(id));
  // Copies the stored state out; the entry stays until Keep replaces it or Forget erases it.
  if (it == handles_.end() || it->second.connection != connection || it->second.isMap != isMap) return false;
  *out = it->second;
  return true;
}

bool EpmServer::Keep(Uuid* id, const Handle& h) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!id->IsNil()) {
    auto it = handles_.find(Key(*id));
    // A known id is updated without the per-connection check, so a continuing walk is never
    // refused.
    if (it != handles_.end()) {
      it->second = h;
      return true;
    }
  }
  // The limit counts lookup and map handles of the connection together.
  size_t held = std::count_if(handles_.begin(), handles_.end(),
                              [&](const auto& kv) { return kv.second.connection == h.connection; });
  if (held >= epm::kMaxHandlesPerConnection) return false;
  *id = epm::NewHandleId();
  handles_[Key(*id)] = h;
  return true;
}

void EpmServer::Forget(const Uuid& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing an unknown id does nothing.
  handles_.erase(Key(id));
}

void EpmServer::ForgetConnection(uint64_t connection) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(handles_, [&](const auto& kv) { return kv.second.connection == connection; });
}

}  // namespace platform::rpc
