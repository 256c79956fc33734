/*
 * Converts between a Tower value and its byte form in both directions. ParseTowerFloors splits the
 * bytes into floors through TowerCursor, which refuses any read past the end. DecodeTower then
 * matches that floor list against the TCP and local shapes, checking each floor's identifier and
 * lengths before reading any value. EncodeTower writes the same two shapes through PutCounted,
 * which puts a u16 length before each lhs and rhs. The parsed floors are spans into the caller's
 * bytes, so they are valid only while those bytes live.
 */
#include "platform/rpc/epm_tower.h"

#include <algorithm>

#include "base/bytes.h"
#include "platform/rpc/transport.h"

namespace platform::rpc {
namespace {

// floor_count, and per floor the two length fields.
constexpr size_t kCountSize = 2;
// The smallest possible floor has an empty lhs and an empty rhs, so only its two counts remain;
// ParseTowerFloors uses this to bound the floor count.
constexpr size_t kMinFloorSize = 2 * kCountSize;
// An interface or transfer-syntax floor: identifier, UUID, major | minor.
constexpr size_t kSyntaxLhsSize = 1 + kUuidWireSize + 2;
constexpr size_t kMinorRhsSize = 2;
constexpr size_t kPortRhsSize = 2;
constexpr size_t kIpv4RhsSize = 4;
// EncodeTower writes exactly these floor counts, and DecodeTower requires exactly them.
constexpr size_t kTcpFloors = 5;
constexpr size_t kLocalFloors = 4;

// Takes byte runs off the front of the tower, each only once its length
// has been checked against what is left.
class TowerCursor {
 public:
  explicit TowerCursor(std::span<const uint8_t> bytes) : rest_(bytes) {}
  // When n exceeds what is left, this fails without consuming anything; on success, run points
  // into the original bytes.
  bool Take(size_t n, std::span<const uint8_t>* run) {
    if (n > rest_.size()) return false;
    *run = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  // A short read leaves *n untouched and reports false.
  bool Count(size_t* n) {
    std::span<const uint8_t> run;
    if (!Take(kCountSize, &run)) return false;
    *n = bytes::Get16(run.data());
    return true;
  }
  [[nodiscard]] size_t left() const { return rest_.size(); }

 private:
  std::span<const uint8_t> rest_;
};

void PutCounted(std::vector<uint8_t>* out, std::span<const uint8_t> run) {
  size_t at = out->size();
  // Room for the count is made before the pointer is taken, because the resize may move the
  // vector's storage.
  out->resize(at + kCountSize);
  bytes::Put16(out->data() + at, static_cast<uint16_t>(run.size()));
  out->insert(out->end(), run.begin(), run.end());
}

void PutFloor(std::vector<uint8_t>* out, std::span<const uint8_t> lhs, std::span<const uint8_t> rhs) {
  PutCounted(out, lhs);
  PutCounted(out, rhs);
}

// The lhs holds the identifier, then the wire UUID from offset 1, then versMajor right after it;
// versMinor sits alone in a two-byte rhs, which SyntaxFloor reads back.
void PutSyntaxFloor(std::vector<uint8_t>* out, const SyntaxId& id) {
  uint8_t lhs[kSyntaxLhsSize];
  lhs[0] = kTowerUuidId;
  UuidToWire(id.uuid, lhs + 1);
  bytes::Put16(lhs + 1 + kUuidWireSize, id.versMajor);
  uint8_t rhs[kMinorRhsSize];
  bytes::Put16(rhs, id.versMinor);
  PutFloor(out, lhs, rhs);
}

void PutMinorFloor(std::vector<uint8_t>* out, uint8_t id, uint16_t minor) {
  uint8_t rhs[kMinorRhsSize];
  bytes::Put16(rhs, minor);
  // The identifier byte alone forms the lhs, which is the shape IsSimpleFloor accepts on decode.
  PutFloor(out, std::span<const uint8_t>(&id, 1), rhs);
}

// A floor whose lhs is the identifier `id` alone.
bool IsSimpleFloor(const TowerFloor& f, uint8_t id) { return f.lhs.size() == 1 && f.lhs[0] == id; }

// Only a floor with exactly the encoder's sizes is read; on false, *out is untouched because the
// check comes first.
bool SyntaxFloor(const TowerFloor& f, SyntaxId* out) {
  if (f.lhs.size() != kSyntaxLhsSize || f.lhs[0] != kTowerUuidId || f.rhs.size() != kMinorRhsSize) return false;
  out->uuid = UuidFromWire(f.lhs.data() + 1);
  out->versMajor = bytes::Get16(f.lhs.data() + 1 + kUuidWireSize);
  out->versMinor = bytes::Get16(f.rhs.data());
  return true;
}

bool MinorFloor(const TowerFloor& f, uint8_t id, uint16_t* minor) {
  if (!IsSimpleFloor(f, id) || f.rhs.size() != kMinorRhsSize) return false;
  *minor = bytes::Get16(f.rhs.data());
  return true;
}

// The ncalrpc name: no bytes or "\0" for none, else text with one NUL at
// its end and none inside that is a name a connect takes (the same check
// as the encoder's and the connect's).
bool EndpointFloor(const TowerFloor& f, std::string* name) {
  if (!IsSimpleFloor(f, kTowerLocalEndpointId)) return false;
  if (f.rhs.empty()) {
    name->clear();
    return true;
  }
  // rhs holds at least one byte here, so size() - 1 cannot wrap. Example: rhs 'a','b',0 gives text
  // "ab"; a lone 0 gives empty text, which skips ValidLocalEndpoint.
  auto text = f.rhs.first(f.rhs.size() - 1);
  if (f.rhs.back() != 0 || std::find(text.begin(), text.end(), uint8_t{0}) != text.end()) return false;
  std::string read(text.begin(), text.end());
  if (!read.empty() && !ValidLocalEndpoint(read)) return false;
  *name = std::move(read);
  return true;
}

}  // namespace

RpcStatus ParseTowerFloors(std::span<const uint8_t> tower, std::vector<TowerFloor>* out) {
  // Checked before the cursor is made, so an oversized input costs no parsing.
  if (tower.size() > kMaxTowerSize) return kRpcBadStubData;
  TowerCursor cur(tower);
  size_t count = 0;
  if (!cur.Count(&count)) return kRpcBadStubData;
  // Each floor takes at least its two length fields: refuse a count the
  // bytes cannot hold before reserving anything for it.
  if (count > cur.left() / kMinFloorSize) return kRpcBadStubData;
  // Example: a 6-byte tower with count 1 leaves 4 bytes, and 4 / 4 = 1, so it passes; a count of 2
  // would have been refused above.
  std::vector<TowerFloor> floors(count);
  for (TowerFloor& f : floors) {
    size_t n = 0;
    // Each floor is read as lhs count, lhs, rhs count, rhs; a failure partway returns with *out
    // unchanged.
    if (!cur.Count(&n) || !cur.Take(n, &f.lhs) || !cur.Count(&n) || !cur.Take(n, &f.rhs)) return kRpcBadStubData;
  }
  // Bytes after the last floor are refused, so each accepted byte string has exactly one floor
  // list.
  if (cur.left() != 0) return kRpcBadStubData;
  *out = std::move(floors);
  return kRpcOk;
}

RpcStatus EncodeTower(const Tower& tower, std::vector<uint8_t>* out) {
  bool local = tower.protseq == TowerProtseq::kLocal;
  if (local && !tower.endpoint.empty() && !ValidLocalEndpoint(tower.endpoint)) return kRpcInvalidEndpointFormat;
  std::vector<uint8_t> t(kCountSize);
  bytes::Put16(t.data(), static_cast<uint16_t>(local ? kLocalFloors : kTcpFloors));
  PutSyntaxFloor(&t, tower.interface);
  PutSyntaxFloor(&t, tower.transferSyntax);
  if (local) {
    PutMinorFloor(&t, kTowerRpcLocalId, tower.protocolMinor);
    const uint8_t id = kTowerLocalEndpointId;
    std::vector<uint8_t> name(tower.endpoint.begin(), tower.endpoint.end());
    // The NUL is always appended, so an empty name is encoded as a one-byte rhs.
    name.push_back(0);
    PutFloor(&t, std::span<const uint8_t>(&id, 1), name);
  } else {
    PutMinorFloor(&t, kTowerRpcCoId, tower.protocolMinor);
    const uint8_t portId = kTowerTcpPortId;
    uint8_t port[kPortRhsSize];
    // The port goes big-endian, unlike the little-endian counts and versions.
    bytes::Put16Be(port, tower.port);
    PutFloor(&t, std::span<const uint8_t>(&portId, 1), port);
    const uint8_t hostId = kTowerIpv4HostId;
    PutFloor(&t, std::span<const uint8_t>(&hostId, 1), tower.ipv4);
  }
  *out = std::move(t);
  return kRpcOk;
}

RpcStatus DecodeTower(std::span<const uint8_t> tower, Tower* out) {
  std::vector<TowerFloor> f;
  if (RpcStatus rc = ParseTowerFloors(tower, &f); rc != kRpcOk) return rc;
  Tower t;
  // The size test guards f[2]; a tower with too few floors or non-syntax first floors is reported
  // as unsupported rather than as bad data.
  if (f.size() < 3 || !SyntaxFloor(f[0], &t.interface) || !SyntaxFloor(f[1], &t.transferSyntax)) {
    return kRpcProtseqNotSupported;
  }
  // The size equality is tested first, so f[3] and f[4] are indexed only when they exist.
  // MinorFloor may already have written t.protocolMinor when a later test fails; the local branch
  // overwrites it, and the final else discards t.
  if (f.size() == kTcpFloors && MinorFloor(f[2], kTowerRpcCoId, &t.protocolMinor) &&
      IsSimpleFloor(f[3], kTowerTcpPortId) && f[3].rhs.size() == kPortRhsSize &&
      IsSimpleFloor(f[4], kTowerIpv4HostId) && f[4].rhs.size() == kIpv4RhsSize) {
    t.protseq = TowerProtseq::kTcp;
    t.port = bytes::Get16Be(f[3].rhs.data());
    // The rhs size was checked to be 4, so the copy fits the array.
    std::copy(f[4].rhs.begin(), f[4].rhs.end(), t.ipv4.begin());
  } else if (f.size() == kLocalFloors && MinorFloor(f[2], kTowerRpcLocalId, &t.protocolMinor) &&
             EndpointFloor(f[3], &t.endpoint)) {
    t.protseq = TowerProtseq::kLocal;
  } else {
    return kRpcProtseqNotSupported;
  }
  *out = std::move(t);
  return kRpcOk;
}

}  // namespace platform::rpc
