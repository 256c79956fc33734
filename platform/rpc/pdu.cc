/*
 * Reads and writes connection-oriented DCE/RPC version 5.0 PDUs with little-endian integers, and
 * reassembles fragmented call bodies. ParsePduHeader runs first. Each body parser takes that
 * header, checks that the buffer holds fragLength bytes, and reads through a Reader that stops
 * before the auth trailer. Builders fill a Writer whose Finish stores the length, and AppendAuth
 * then adds a trailer and value and rewrites both lengths. FragmentAssembler collects stubs in an
 * mmap'd buffer charged to an optional ByteBudget.
 */
#include "platform/rpc/pdu.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace platform::rpc {
namespace {

constexpr uint8_t kRpcVersion = 5;
constexpr uint8_t kRpcVersionMinor = 0;
// ParsePduHeader compares only the high nibble of this byte, the integer order; Writer writes the
// whole byte.
constexpr uint8_t kDrepLittleAscii = 0x10;
// A bind carries at most this many presentation contexts, each at most this
// many transfer syntaxes; the counts are one byte on the wire anyway.
constexpr size_t kContextElemFixedSize = 4 + kSyntaxIdWireSize;
// The alloc_hint is advice: never reserve more than this ahead of the data.
constexpr size_t kMaxReserveFromHint = size_t{1} << 20;

// A bounds-checked cursor over the body of one PDU.
class Reader {
 public:
  // Positions count from the PDU start, just past the header that has already been parsed. The end
  // is the body end, so no read reaches the auth trailer; pos_ never exceeds end_.
  Reader(std::span<const uint8_t> pdu, size_t end) : pdu_(pdu), end_(end) {}
  bool Skip(size_t n) {
    // Compared as n > end_ - pos_ rather than pos_ + n > end_, so a huge n cannot wrap around.
    if (n > end_ - pos_) return false;
    pos_ += n;
    return true;
  }
  // Alignment is relative to the PDU start: at position 18 it skips 2, at 20 nothing.
  bool Align4() { return Skip((4 - pos_ % 4) % 4); }
  bool U8(uint8_t* v) {
    if (end_ - pos_ < 1) return false;
    *v = pdu_[pos_++];
    return true;
  }
  bool U16(uint16_t* v) {
    if (end_ - pos_ < 2) return false;
    *v = bytes::Get16(pdu_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (end_ - pos_ < 4) return false;
    *v = bytes::Get32(pdu_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool Syntax(SyntaxId* v) {
    if (end_ - pos_ < kSyntaxIdWireSize) return false;
    *v = SyntaxIdFromWire(pdu_.data() + pos_);
    pos_ += kSyntaxIdWireSize;
    return true;
  }
  bool Uuid16(Uuid* v) {
    if (end_ - pos_ < kUuidWireSize) return false;
    *v = UuidFromWire(pdu_.data() + pos_);
    pos_ += kUuidWireSize;
    return true;
  }
  // A view into the caller's buffer, not a copy; it is valid only while that buffer lives.
  std::span<const uint8_t> Rest() { return pdu_.subspan(pos_, end_ - pos_); }
  size_t left() const { return end_ - pos_; }

 private:
  std::span<const uint8_t> pdu_;
  size_t end_;
  size_t pos_ = kPduHeaderSize;
};

// The end of the body: before the auth trailer when there is one.
size_t BodyEnd(const PduHeader& h) {
  // With fragLength 100 and authLength 16 the body ends at 84 − kAuthTrailerSize; ParsePduHeader
  // already ensured this cannot fall below kPduHeaderSize.
  return h.authLength == 0 ? h.fragLength : h.fragLength - h.authLength - kAuthTrailerSize;
}

bool Usable(std::span<const uint8_t> pdu, const PduHeader& h) {
  // The buffer may hold more than this fragment; bytes past fragLength are ignored.
  return pdu.size() >= h.fragLength && h.fragLength >= kPduHeaderSize;
}

class Writer {
 public:
  // Bytes 5..7 and the auth length at 10 stay zero from resize; Finish writes the fragment length
  // at 8, and AppendAuth rewrites both lengths.
  Writer(PduType type, uint8_t flags, uint32_t callId) {
    out_.resize(kPduHeaderSize);
    out_[0] = kRpcVersion;
    out_[1] = kRpcVersionMinor;
    out_[2] = static_cast<uint8_t>(type);
    out_[3] = flags;
    out_[4] = kDrepLittleAscii;
    bytes::Put32(out_.data() + 12, callId);
  }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { U8(uint8_t(v)); U8(uint8_t(v >> 8)); }
  void U32(uint32_t v) { U16(uint16_t(v)); U16(uint16_t(v >> 16)); }
  void Syntax(const SyntaxId& id) {
    size_t at = out_.size();
    out_.resize(at + kSyntaxIdWireSize);
    SyntaxIdToWire(id, out_.data() + at);
  }
  void Uuid16(const Uuid& u) {
    size_t at = out_.size();
    out_.resize(at + kUuidWireSize);
    UuidToWire(u, out_.data() + at);
  }
  void Align4() {
    while (out_.size() % 4 != 0) out_.push_back(0);
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::vector<uint8_t> Finish() {
    bytes::Put16(out_.data() + 8, static_cast<uint16_t>(out_.size()));
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace

bool ParsePduHeader(std::span<const uint8_t> b, PduHeader* out) {
  if (b.size() < kPduHeaderSize) return false;
  if (b[0] != kRpcVersion || b[1] != kRpcVersionMinor) return false;
  if ((b[4] & 0xF0) != kDrepLittleAscii) return false;
  PduHeader h;
  h.type = static_cast<PduType>(b[2]);
  h.flags = b[3];
  h.fragLength = bytes::Get16(b.data() + 8);
  h.authLength = bytes::Get16(b.data() + 10);
  h.callId = bytes::Get32(b.data() + 12);
  if (h.fragLength < kPduHeaderSize) return false;
  // The auth value and trailer must fit after the header, so BodyEnd and ParseAuthTrailer never
  // compute an offset inside the header.
  if (h.authLength != 0 && size_t{h.authLength} + kAuthTrailerSize > h.fragLength - kPduHeaderSize) {
    return false;
  }
  *out = h;
  return true;
}

bool ParseBind(std::span<const uint8_t> pdu, const PduHeader& h, BindBody* out) {
  if (!Usable(pdu, h)) return false;
  Reader r(pdu, BodyEnd(h));
  BindBody b;
  uint8_t n = 0;
  if (!r.U16(&b.maxXmitFrag) || !r.U16(&b.maxRecvFrag) || !r.U32(&b.assocGroupId) || !r.U8(&n) ||
      !r.Skip(3)) {
    return false;
  }
  // Each context needs at least kContextElemFixedSize bytes, so a count the remaining bytes cannot
  // hold is refused before anything is allocated.
  if (n * kContextElemFixedSize > r.left()) return false;
  for (uint8_t i = 0; i < n; ++i) {
    ContextElem c;
    uint8_t nt = 0;
    if (!r.U16(&c.contextId) || !r.U8(&nt) || !r.Skip(1) || !r.Syntax(&c.abstractSyntax)) return false;
    // The same check applies to the transfer syntaxes, before resize allocates them.
    if (nt * kSyntaxIdWireSize > r.left()) return false;
    c.transferSyntaxes.resize(nt);
    for (SyntaxId& t : c.transferSyntaxes) {
      if (!r.Syntax(&t)) return false;
    }
    b.contexts.push_back(std::move(c));
  }
  *out = std::move(b);
  return true;
}

bool ParseBindAck(std::span<const uint8_t> pdu, const PduHeader& h, BindAckBody* out) {
  if (!Usable(pdu, h)) return false;
  Reader r(pdu, BodyEnd(h));
  BindAckBody b;
  uint16_t addrLen = 0;
  if (!r.U16(&b.maxXmitFrag) || !r.U16(&b.maxRecvFrag) || !r.U32(&b.assocGroupId) ||
      !r.U16(&addrLen)) {
    return false;
  }
  std::span<const uint8_t> rest = r.Rest();
  // The address length counts its trailing NUL, which is dropped: a length of 4 for "135" and a
  // NUL gives "135".
  if (addrLen > rest.size()) return false;
  if (addrLen > 0) {
    size_t len = addrLen;
    if (rest[len - 1] == 0) --len;
    b.secondaryAddress.assign(reinterpret_cast<const char*>(rest.data()), len);
  }
  uint8_t n = 0;
  // The results list starts 4-aligned from the PDU start after the address, as BuildBindAck writes
  // it.
  if (!r.Skip(addrLen) || !r.Align4() || !r.U8(&n) || !r.Skip(3)) return false;
  if (n * (4 + kSyntaxIdWireSize) > r.left()) return false;
  b.results.resize(n);
  for (ContextResult& c : b.results) {
    if (!r.U16(&c.result) || !r.U16(&c.reason) || !r.Syntax(&c.transferSyntax)) return false;
  }
  *out = std::move(b);
  return true;
}

bool ParseBindNak(std::span<const uint8_t> pdu, const PduHeader& h, uint16_t* reason) {
  if (!Usable(pdu, h)) return false;
  Reader r(pdu, BodyEnd(h));
  // Only the reason is read; the version list that follows is ignored.
  return r.U16(reason);
}

bool ParseRequest(std::span<const uint8_t> pdu, const PduHeader& h, RequestBody* out) {
  if (!Usable(pdu, h)) return false;
  Reader r(pdu, BodyEnd(h));
  RequestBody b;
  if (!r.U32(&b.allocHint) || !r.U16(&b.contextId) || !r.U16(&b.opnum)) return false;
  // The object UUID is present only when the header has the PFC object flag.
  if ((h.flags & kPfcObjectUuid) != 0) {
    b.hasObject = true;
    if (!r.Uuid16(&b.object)) return false;
  }
  // The stub runs to the body end; padding named by the auth trailer's padLength is not removed
  // here.
  b.stub = r.Rest();
  *out = b;
  return true;
}

bool ParseResponse(std::span<const uint8_t> pdu, const PduHeader& h, ResponseBody* out) {
  if (!Usable(pdu, h)) return false;
  Reader r(pdu, BodyEnd(h));
  ResponseBody b;
  if (!r.U32(&b.allocHint) || !r.U16(&b.contextId) || !r.U8(&b.cancelCount) || !r.Skip(1)) {
    return false;
  }
  b.stub = r.Rest();
  *out = b;
  return true;
}

bool ParseFault(std::span<const uint8_t> pdu, const PduHeader& h, FaultBody* out) {
  if (!Usable(pdu, h)) return false;
  Reader r(pdu, BodyEnd(h));
  FaultBody b;
  if (!r.U32(&b.allocHint) || !r.U16(&b.contextId) || !r.U8(&b.cancelCount) || !r.Skip(1) ||
      !r.U32(&b.status)) {
    return false;
  }
  *out = b;
  return true;
}

std::vector<uint8_t> BuildBind(PduType type, uint32_t callId, const BindBody& b) {
  // This builder always writes a bind as one fragment, so both the first and last flags are set.
  Writer w(type, kPfcFirstFrag | kPfcLastFrag, callId);
  w.U16(b.maxXmitFrag);
  w.U16(b.maxRecvFrag);
  w.U32(b.assocGroupId);
  w.U8(static_cast<uint8_t>(b.contexts.size()));
  w.U8(0);
  w.U16(0);
  for (const ContextElem& c : b.contexts) {
    w.U16(c.contextId);
    w.U8(static_cast<uint8_t>(c.transferSyntaxes.size()));
    w.U8(0);
    w.Syntax(c.abstractSyntax);
    for (const SyntaxId& t : c.transferSyntaxes) w.Syntax(t);
  }
  return w.Finish();
}

std::vector<uint8_t> BuildBindAck(PduType type, uint32_t callId, const BindAckBody& b) {
  Writer w(type, kPfcFirstFrag | kPfcLastFrag, callId);
  w.U16(b.maxXmitFrag);
  w.U16(b.maxRecvFrag);
  w.U32(b.assocGroupId);
  if (b.secondaryAddress.empty()) {
    w.U16(0);
  } else {
    // The written length includes the NUL appended below, as ParseBindAck expects.
    w.U16(static_cast<uint16_t>(b.secondaryAddress.size() + 1));
    w.Bytes({reinterpret_cast<const uint8_t*>(b.secondaryAddress.data()), b.secondaryAddress.size()});
    w.U8(0);
  }
  w.Align4();
  w.U8(static_cast<uint8_t>(b.results.size()));
  w.U8(0);
  w.U16(0);
  for (const ContextResult& c : b.results) {
    w.U16(c.result);
    w.U16(c.reason);
    w.Syntax(c.transferSyntax);
  }
  return w.Finish();
}

std::vector<uint8_t> BuildBindNak(uint32_t callId, uint16_t reason) {
  Writer w(PduType::kBindNak, kPfcFirstFrag | kPfcLastFrag, callId);
  w.U16(reason);
  w.U8(1);  // one supported protocol version: 5.0
  w.U8(kRpcVersion);
  w.U8(kRpcVersionMinor);
  return w.Finish();
}

std::vector<uint8_t> BuildRequest(uint32_t callId, uint8_t flags, const RequestBody& b) {
  // The object flag follows hasObject, so ParseRequest reads back what was written.
  if (b.hasObject) flags |= kPfcObjectUuid;
  Writer w(PduType::kRequest, flags, callId);
  w.U32(b.allocHint);
  w.U16(b.contextId);
  w.U16(b.opnum);
  if (b.hasObject) w.Uuid16(b.object);
  w.Bytes(b.stub);
  return w.Finish();
}

std::vector<uint8_t> BuildResponse(uint32_t callId, uint8_t flags, const ResponseBody& b) {
  Writer w(PduType::kResponse, flags, callId);
  w.U32(b.allocHint);
  w.U16(b.contextId);
  w.U8(b.cancelCount);
  w.U8(0);
  w.Bytes(b.stub);
  return w.Finish();
}

std::vector<uint8_t> BuildFault(uint32_t callId, uint8_t flags, const FaultBody& b) {
  Writer w(PduType::kFault, flags, callId);
  w.U32(b.allocHint);
  w.U16(b.contextId);
  w.U8(b.cancelCount);
  w.U8(0);
  w.U32(b.status);
  w.U32(0);
  return w.Finish();
}

std::vector<uint8_t> BuildHeaderOnly(PduType type, uint32_t callId, uint8_t flags) {
  Writer w(type, flags, callId);
  return w.Finish();
}

bool ByteBudget::Take(size_t n) {
  // A lock-free reservation: compare_exchange_weak reloads used on failure and the check runs
  // again. Example: limit 100, used 90, n 20 gives 90 > 80, so it is refused.
  size_t limit = limit_.load(std::memory_order_relaxed);
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

FragmentAssembler::~FragmentAssembler() { FreeBuffer(); }

void FragmentAssembler::FreeBuffer() {
  // The whole capacity is given back, matching what Grow took from the budget.
  if (data_ == nullptr) return;
  ::munmap(data_, capacity_);
  if (budget_ != nullptr) budget_->Give(capacity_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

// Room for `need` bytes: the capacity at least doubles, in whole pages, up
// to the reassembly cap; the budget is asked for the growth first.
bool FragmentAssembler::Grow(size_t need) {
  // Example with 4096-byte pages and a cap above 16384: capacity 8192 and need 9000 give max(9000,
  // 16384) = 16384, and the budget is asked for 8192. From capacity 0, need is rounded up to whole
  // pages.
  if (need <= capacity_) return true;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t want = std::max(need, std::min(capacity_ * 2, kMaxReassembledSize));
  want = (want + page - 1) / page * page;
  // The budget is charged before mapping and refunded below if the mapping fails.
  if (budget_ != nullptr && !budget_->Take(want - capacity_)) return false;
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    if (budget_ != nullptr) budget_->Give(want - capacity_);
    return false;
  }
  data_ = static_cast<uint8_t*>(p);
  capacity_ = want;
  return true;
}

RpcStatus FragmentAssembler::Add(uint8_t flags, uint32_t callId, uint32_t allocHint,
                                 std::span<const uint8_t> stub) {
  bool first = (flags & kPfcFirstFrag) != 0;
  bool last = (flags & kPfcLastFrag) != 0;
  if (first) {
    // A new first fragment while a call is still open is a protocol error.
    if (open_) return kRpcProtocolError;
    Reset();
    callId_ = callId;
    if (last) {
      if (stub.size() > kMaxReassembledSize) return kRpcOutOfResources;
      // Never null, so that stub() knows it is a view.
      static const uint8_t kEmpty = 0;
      // A single-fragment call is not copied: view_ points into the caller's stub and stays valid
      // only as long as that buffer.
      view_ = stub.empty() ? std::span<const uint8_t>(&kEmpty, 0) : stub;
      done_ = true;
      return kRpcOk;
    }
    open_ = true;
    // The hint is advice: a reserve the budget cannot give is not taken.
    (void)Grow(std::min<size_t>({allocHint, kMaxReserveFromHint, kMaxReassembledSize}));
  } else if (!open_ || callId != callId_) {
    return kRpcProtocolError;
  }
  // Checked as a subtraction, which relies on size_ never exceeding kMaxReassembledSize, so the
  // sum cannot overflow.
  if (stub.size() > kMaxReassembledSize - size_) return kRpcOutOfResources;
  if (!Grow(size_ + stub.size())) return kRpcOutOfResources;
  if (!stub.empty()) std::memcpy(data_ + size_, stub.data(), stub.size());
  size_ += stub.size();
  if (last) {
    open_ = false;
    done_ = true;
  }
  return kRpcOk;
}

void FragmentAssembler::Reset() {
  open_ = false;
  done_ = false;
  callId_ = 0;
  // view_ is cleared so a finished single-fragment call no longer refers to the caller's buffer.
  view_ = {};
  FreeBuffer();
}

bool ParseAuthTrailer(std::span<const uint8_t> pdu, const PduHeader& h, AuthTrailer* out,
                      std::span<const uint8_t>* authValue) {
  if (h.authLength == 0 || !Usable(pdu, h)) return false;
  size_t at = h.fragLength - h.authLength - kAuthTrailerSize;  // ParsePduHeader made it fit
  const uint8_t* t = pdu.data() + at;
  out->offset = at;
  out->type = t[0];
  out->level = t[1];
  out->padLength = t[2];
  // Trailer bytes are type, level, pad length and a reserved byte, then the 32-bit context id.
  out->contextId = bytes::Get32(t + 4);
  *authValue = pdu.subspan(at + kAuthTrailerSize, h.authLength);
  return true;
}

void AppendAuth(std::vector<uint8_t>* pdu, const AuthTrailer& t, std::span<const uint8_t> authValue) {
  // Appends after whatever body and padding pdu already holds; padLength is recorded, not
  // inserted.
  uint8_t tr[kAuthTrailerSize] = {t.type, t.level, t.padLength, 0, 0, 0, 0, 0};
  bytes::Put32(tr + 4, t.contextId);
  pdu->insert(pdu->end(), tr, tr + kAuthTrailerSize);
  pdu->insert(pdu->end(), authValue.begin(), authValue.end());
  // Both header lengths are rewritten, so this goes after Writer::Finish, on a complete PDU.
  bytes::Put16(pdu->data() + 8, static_cast<uint16_t>(pdu->size()));
  bytes::Put16(pdu->data() + 10, static_cast<uint16_t>(authValue.size()));
}

}  // namespace platform::rpc
