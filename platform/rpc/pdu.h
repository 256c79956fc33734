// The connection-oriented RPC protocol, version 5.0: the PDU layouts and
// one checked reader and writer per PDU type, and the reassembly of a
// fragmented request or response. Every reader takes the whole PDU as read
// from the wire (frag_length bytes), checks every length and count against
// it before use, and fails with kRpcProtocolError; nothing is trusted.
//
// Layout (all integers little-endian, offsets from the PDU start):
//   0 rpc_vers (5)  1 rpc_vers_minor (0)  2 PTYPE  3 pfc_flags
//   4 packed_drep (4 bytes: 0x10 = little-endian, ASCII; others refused)
//   8 frag_length u16  10 auth_length u16  12 call_id u32  16 body
// The body layouts are in docs/rpc.md.
//
// Values only; every function is pure and thread-safe.
#ifndef PLATFORM_RPC_PDU_H_
#define PLATFORM_RPC_PDU_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/rpc_status.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

enum class PduType : uint8_t {
  kRequest = 0,
  kResponse = 2,
  kFault = 3,
  kBind = 11,
  kBindAck = 12,
  kBindNak = 13,
  kAlterContext = 14,
  kAlterContextResp = 15,
  kShutdown = 17,
  kCoCancel = 18,
  kAuth3 = 16,
  kOrphaned = 19,
};

inline constexpr uint8_t kPfcFirstFrag = 0x01;
inline constexpr uint8_t kPfcLastFrag = 0x02;
inline constexpr uint8_t kPfcPendingCancel = 0x04;
inline constexpr uint8_t kPfcConcMpx = 0x10;
inline constexpr uint8_t kPfcDidNotExecute = 0x20;
inline constexpr uint8_t kPfcMaybe = 0x40;
inline constexpr uint8_t kPfcObjectUuid = 0x80;

inline constexpr size_t kPduHeaderSize = 16;
inline constexpr size_t kRequestHeaderSize = 24;   // without an object UUID
inline constexpr size_t kResponseHeaderSize = 24;
inline constexpr size_t kFaultPduSize = 32;
// Every implementation takes fragments of this size; a peer offering less
// is given this much.
inline constexpr uint16_t kMinFragSize = 1432;
// What this runtime offers to receive and send.
inline constexpr uint16_t kMaxFragSize = 5840;
// The largest request or response stub reassembled from fragments.
inline constexpr size_t kMaxReassembledSize = size_t{16} << 20;

// Context negotiation results, and the reasons of a provider rejection.
inline constexpr uint16_t kResultAcceptance = 0;
inline constexpr uint16_t kResultProviderRejection = 2;
inline constexpr uint16_t kReasonNotSpecified = 0;
inline constexpr uint16_t kReasonAbstractSyntaxNotSupported = 1;
inline constexpr uint16_t kReasonTransferSyntaxesNotSupported = 2;
// bind_nak reasons.
inline constexpr uint16_t kNakReasonNotSpecified = 0;
inline constexpr uint16_t kNakLocalLimitExceeded = 2;
inline constexpr uint16_t kNakProtocolVersionNotSupported = 4;
inline constexpr uint16_t kNakAuthenticationTypeNotRecognized = 8;

struct PduHeader {
  PduType type = PduType::kRequest;
  uint8_t flags = 0;
  uint16_t fragLength = 0;
  uint16_t authLength = 0;
  uint32_t callId = 0;
};

// Reads the 16-byte common header. False for another version, another
// data representation, or a frag_length below the header or below the
// auth trailer it announces.
[[nodiscard]] bool ParsePduHeader(std::span<const uint8_t> bytes, PduHeader* out);

struct ContextElem {
  uint16_t contextId = 0;
  SyntaxId abstractSyntax;
  std::vector<SyntaxId> transferSyntaxes;
};

// bind and alter_context.
struct BindBody {
  uint16_t maxXmitFrag = kMaxFragSize;
  uint16_t maxRecvFrag = kMaxFragSize;
  uint32_t assocGroupId = 0;
  std::vector<ContextElem> contexts;
};

struct ContextResult {
  uint16_t result = kResultAcceptance;
  uint16_t reason = kReasonNotSpecified;
  SyntaxId transferSyntax;
};

// bind_ack and alter_context_resp.
struct BindAckBody {
  uint16_t maxXmitFrag = kMaxFragSize;
  uint16_t maxRecvFrag = kMaxFragSize;
  uint32_t assocGroupId = 0;
  std::string secondaryAddress;  // without its terminating NUL
  std::vector<ContextResult> results;
};

struct RequestBody {
  uint32_t allocHint = 0;
  uint16_t contextId = 0;
  uint16_t opnum = 0;
  bool hasObject = false;
  Uuid object;
  std::span<const uint8_t> stub;  // points into the PDU
};

struct ResponseBody {
  uint32_t allocHint = 0;
  uint16_t contextId = 0;
  uint8_t cancelCount = 0;
  std::span<const uint8_t> stub;  // points into the PDU
};

struct FaultBody {
  uint32_t allocHint = 0;
  uint16_t contextId = 0;
  uint8_t cancelCount = 0;
  uint32_t status = 0;
};

// Readers: `pdu` is the whole PDU whose header `h` was parsed from it.
[[nodiscard]] bool ParseBind(std::span<const uint8_t> pdu, const PduHeader& h, BindBody* out);
[[nodiscard]] bool ParseBindAck(std::span<const uint8_t> pdu, const PduHeader& h, BindAckBody* out);
[[nodiscard]] bool ParseBindNak(std::span<const uint8_t> pdu, const PduHeader& h, uint16_t* reason);
[[nodiscard]] bool ParseRequest(std::span<const uint8_t> pdu, const PduHeader& h, RequestBody* out);
[[nodiscard]] bool ParseResponse(std::span<const uint8_t> pdu, const PduHeader& h, ResponseBody* out);
[[nodiscard]] bool ParseFault(std::span<const uint8_t> pdu, const PduHeader& h, FaultBody* out);

// Writers: a whole PDU, frag_length set.
[[nodiscard]] std::vector<uint8_t> BuildBind(PduType type, uint32_t callId, const BindBody& body);
[[nodiscard]] std::vector<uint8_t> BuildBindAck(PduType type, uint32_t callId, const BindAckBody& body);
[[nodiscard]] std::vector<uint8_t> BuildBindNak(uint32_t callId, uint16_t reason);
[[nodiscard]] std::vector<uint8_t> BuildRequest(uint32_t callId, uint8_t flags, const RequestBody& body);
[[nodiscard]] std::vector<uint8_t> BuildResponse(uint32_t callId, uint8_t flags, const ResponseBody& body);
[[nodiscard]] std::vector<uint8_t> BuildFault(uint32_t callId, uint8_t flags, const FaultBody& body);
[[nodiscard]] std::vector<uint8_t> BuildHeaderOnly(PduType type, uint32_t callId, uint8_t flags);

// The auth trailer (sec_trailer) of a PDU that carries authentication: 8
// bytes {auth_type u8, auth_level u8, auth_pad_len u8, reserved u8,
// auth_context_id u32} right before the auth_value of auth_length bytes at
// the PDU's end. auth_pad_len bytes of padding end the body before it.
inline constexpr size_t kAuthTrailerSize = 8;
struct AuthTrailer {
  uint8_t type = 0;
  uint8_t level = 0;
  uint8_t padLength = 0;
  uint32_t contextId = 0;
  size_t offset = 0;  // of the trailer in the PDU (read only)
};
// The trailer and auth_value of a PDU with a nonzero auth_length (false
// otherwise). *authValue points into `pdu`.
[[nodiscard]] bool ParseAuthTrailer(std::span<const uint8_t> pdu, const PduHeader& h, AuthTrailer* out,
                                    std::span<const uint8_t>* authValue);
// Appends the trailer and `authValue` to a whole PDU (its body already
// padded to 4) and sets frag_length and auth_length.
void AppendAuth(std::vector<uint8_t>* pdu, const AuthTrailer& t, std::span<const uint8_t> authValue);

// Cuts `stub` into fragments of at most `room` bytes (at least one
// fragment, also for an empty stub) and calls send(fragment, flags,
// allocHint) for each in order, with PFC_FIRST_FRAG and PFC_LAST_FRAG set
// where they belong and alloc_hint the bytes left from that fragment on.
// Stops at the first send that does not return kRpcOk and returns it.
template <typename Send>
RpcStatus SendFragments(std::span<const uint8_t> stub, size_t room, Send send) {
  size_t off = 0;
  do {
    size_t n = std::min(room, stub.size() - off);
    uint8_t flags = (off == 0 ? kPfcFirstFrag : 0) | (off + n == stub.size() ? kPfcLastFrag : 0);
    RpcStatus rc = send(stub.subspan(off, n), flags, static_cast<uint32_t>(stub.size() - off));
    if (rc != kRpcOk) return rc;
    off += n;
  } while (off < stub.size());
  return kRpcOk;
}

// What the reassembly buffers of many FragmentAssemblers may hold together:
// each buffer's capacity is taken from it before the buffer grows and given
// back when the buffer goes. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // False (and nothing taken) when `n` more would pass the limit.
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  [[nodiscard]] size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
};

// Collects the fragments of one request or response. Feed each fragment's
// flags, call id and stub; Add fails with kRpcProtocolError for a fragment
// out of order (a first fragment while one is open, a later one without a
// first, another call id) and with kRpcOutOfResources beyond
// kMaxReassembledSize, beyond the budget, or when memory cannot be had.
// Done after the last fragment; Reset for the next.
//
// A stub of one fragment (first and last) is not copied: stub() then views
// the fragment's bytes, which must stay in place until Reset. Fragments of
// a longer stub are copied into a buffer of pages of its own (mapped, not
// from the heap, so that it goes back to the system when freed), freed at
// Reset: nothing stays charged to the budget between calls.
class FragmentAssembler {
 public:
  // `budget`: where the buffer's capacity is taken from (null: no budget).
  explicit FragmentAssembler(ByteBudget* budget = nullptr) : budget_(budget) {}
  ~FragmentAssembler();
  FragmentAssembler(const FragmentAssembler&) = delete;
  FragmentAssembler& operator=(const FragmentAssembler&) = delete;

  [[nodiscard]] RpcStatus Add(uint8_t flags, uint32_t callId, uint32_t allocHint,
                              std::span<const uint8_t> stub);
  [[nodiscard]] bool open() const { return open_; }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] uint32_t callId() const { return callId_; }
  [[nodiscard]] std::span<const uint8_t> stub() const {
    return view_.data() != nullptr ? view_ : std::span<const uint8_t>(data_, size_);
  }
  // The capacity of the buffer now held (0 for a single fragment).
  [[nodiscard]] size_t capacity() const { return capacity_; }
  void Reset();

 private:
  bool Grow(size_t need);
  void FreeBuffer();

  ByteBudget* budget_;
  bool open_ = false;
  bool done_ = false;
  uint32_t callId_ = 0;
  std::span<const uint8_t> view_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_PDU_H_
