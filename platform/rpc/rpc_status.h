// The status numbers of the RPC runtime. Calls return the Win32 numbers the
// system's code compares against (0 success, 1700 to 1820 the RPC family,
// plus the few general ones below). Fault PDUs carry the DCE status codes
// of the wire (nca_s_*); FaultFromStatus and StatusFromFault convert
// between the two in one place. docs/rpc.md lists every number.
#ifndef PLATFORM_RPC_RPC_STATUS_H_
#define PLATFORM_RPC_RPC_STATUS_H_

#include <cstdint>
#include <stdexcept>

namespace platform::rpc {

using RpcStatus = uint32_t;

inline constexpr RpcStatus kRpcOk = 0;
inline constexpr RpcStatus kRpcAccessDenied = 5;
inline constexpr RpcStatus kRpcOutOfMemory = 14;
inline constexpr RpcStatus kRpcInvalidParameter = 87;
inline constexpr RpcStatus kRpcInvalidStringBinding = 1700;
inline constexpr RpcStatus kRpcWrongKindOfBinding = 1701;
inline constexpr RpcStatus kRpcInvalidBinding = 1702;
inline constexpr RpcStatus kRpcProtseqNotSupported = 1703;
inline constexpr RpcStatus kRpcInvalidRpcProtseq = 1704;
inline constexpr RpcStatus kRpcInvalidStringUuid = 1705;
inline constexpr RpcStatus kRpcInvalidEndpointFormat = 1706;
inline constexpr RpcStatus kRpcInvalidNetAddr = 1707;
inline constexpr RpcStatus kRpcNoEndpointFound = 1708;
inline constexpr RpcStatus kRpcInvalidTimeout = 1709;
inline constexpr RpcStatus kRpcAlreadyRegistered = 1711;
inline constexpr RpcStatus kRpcAlreadyListening = 1713;
inline constexpr RpcStatus kRpcNoProtseqsRegistered = 1714;
inline constexpr RpcStatus kRpcNotListening = 1715;
inline constexpr RpcStatus kRpcUnknownIf = 1717;
inline constexpr RpcStatus kRpcNoBindings = 1718;
inline constexpr RpcStatus kRpcNoProtseqs = 1719;
inline constexpr RpcStatus kRpcCantCreateEndpoint = 1720;
inline constexpr RpcStatus kRpcOutOfResources = 1721;
inline constexpr RpcStatus kRpcServerUnavailable = 1722;
inline constexpr RpcStatus kRpcServerTooBusy = 1723;
inline constexpr RpcStatus kRpcNoCallActive = 1725;
inline constexpr RpcStatus kRpcCallFailed = 1726;
inline constexpr RpcStatus kRpcCallFailedDne = 1727;
inline constexpr RpcStatus kRpcProtocolError = 1728;
inline constexpr RpcStatus kRpcUnsupportedTransSyn = 1730;
inline constexpr RpcStatus kRpcInvalidTag = 1733;
inline constexpr RpcStatus kRpcInvalidBound = 1734;
inline constexpr RpcStatus kRpcDuplicateEndpoint = 1740;
inline constexpr RpcStatus kRpcProcnumOutOfRange = 1745;
inline constexpr RpcStatus kRpcBindingHasNoAuth = 1746;
inline constexpr RpcStatus kRpcUnknownAuthnService = 1747;
inline constexpr RpcStatus kRpcUnknownAuthnLevel = 1748;
inline constexpr RpcStatus kRpcEptInvalidEntry = 1751;
inline constexpr RpcStatus kRpcEptCantPerformOp = 1752;
inline constexpr RpcStatus kRpcEndpointNotRegistered = 1753;
inline constexpr RpcStatus kRpcCannotSupport = 1764;
inline constexpr RpcStatus kRpcInternalError = 1766;
inline constexpr RpcStatus kRpcNullRefPointer = 1780;
inline constexpr RpcStatus kRpcEnumValueOutOfRange = 1781;
inline constexpr RpcStatus kRpcNoMoreEntries = 1772;
inline constexpr RpcStatus kRpcBadStubData = 1783;
inline constexpr RpcStatus kRpcCommFailure = 1820;

// DCE status codes carried by fault PDUs and bind_nak reasons.
inline constexpr uint32_t kNcaOpRangeError = 0x1C010002;
inline constexpr uint32_t kNcaUnknownIf = 0x1C010003;
inline constexpr uint32_t kNcaProtocolError = 0x1C01000B;
inline constexpr uint32_t kNcaServerTooBusy = 0x1C010014;
inline constexpr uint32_t kNcaFaultInvalidTag = 0x1C000006;
inline constexpr uint32_t kNcaFaultInvalidBound = 0x1C000007;
inline constexpr uint32_t kNcaFaultRemoteNoMemory = 0x1C000012;
inline constexpr uint32_t kNcaFaultNdr = 0x000006F7;
inline constexpr uint32_t kNcaAccessDenied = 0x00000005;

// The fault code a server sends for a call that ended with `status`.
[[nodiscard]] uint32_t FaultFromStatus(RpcStatus status);
// The status a client reports for a fault PDU carrying `fault`; a code
// outside the DCE table passes unchanged (peers also send Win32 numbers).
[[nodiscard]] RpcStatus StatusFromFault(uint32_t fault);

// What a client call raises on failure (communication, fault, bad reply):
// the RPC status the call ended with.
class RpcException : public std::runtime_error {
 public:
  explicit RpcException(RpcStatus status);
  [[nodiscard]] RpcStatus status() const { return status_; }

 private:
  RpcStatus status_;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_RPC_STATUS_H_
