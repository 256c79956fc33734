// What the server gives any one peer and all of them together: the
// connection budgets, the time-outs of a connection, and the memory that
// requests being reassembled may hold. A server reachable by anyone holds to
// these whatever its peers do; docs/rpc.md lists each with its reason.
//
// The defaults below are what a server uses; tests put others in place with
// testing::SetServerLimits before RpcServerListen (the fuzz target's stream
// uses them too). Values only.
#ifndef PLATFORM_RPC_SERVER_LIMITS_H_
#define PLATFORM_RPC_SERVER_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace platform::rpc {

// Connections served at once over ncacn_ip_tcp and over ncalrpc: separate
// budgets, so that a flood over the network never keeps a local server from
// registering with the endpoint mapper.
inline constexpr size_t kMaxTcpConnections = 256;
inline constexpr size_t kMaxLocalConnections = 256;
// Of these, one peer address (TCP) or one uid (ncalrpc) may hold at most:
inline constexpr size_t kMaxConnectionsPerAddress = 64;
inline constexpr size_t kMaxConnectionsPerUid = 64;
// While the server requires authentication (RpcServerRequireAuthentication),
// TCP connections whose caller is not yet verified may hold at most
// kMaxUnauthenticatedTcpConnections of the slots, kMaxUnauthenticatedPerAddress
// from one address, and must authenticate within kAuthenticateTimeoutMs of
// being taken. A connection that would pass the budget closes an
// unauthenticated one, of its own address when that share is full, else of
// the address that holds the most of them: one that is bound (its bind
// carried no NEGOTIATE) before one whose bind has not come yet, the oldest
// first; so that a caller about to authenticate always gets in.
// A connection whose bind carried a valid NEGOTIATE leaves that budget for
// kMaxAuthenticatingPerAddress of its address, which no newcomer from
// another address spends: only a newer handshake of the same address
// closes its oldest one. It still has kAuthenticateTimeoutMs (and
// kBindTimeoutMs) in all.
inline constexpr size_t kMaxUnauthenticatedTcpConnections = kMaxTcpConnections / 4;
inline constexpr size_t kMaxUnauthenticatedPerAddress = 8;
inline constexpr size_t kMaxAuthenticatingPerAddress = 8;
inline constexpr uint32_t kAuthenticateTimeoutMs = 10000;
// Verified callers over TCP: one account (by uid) may hold at most
// kMaxConnectionsPerAccount connections; one more closes that account's
// oldest with no call of its own (or, when none may go, the newcomer).
// Administrators (root and the members of the administrators' group,
// RpcServerSetAdministratorGroup) are not held to it and have
// kAdminReservedTcpConnections slots beyond kMaxTcpConnections: while
// authentication is required, a connection that finds the other slots full
// is taken on those, and closed unless its caller is verified as an
// administrator. A verified connection that makes no call for
// kAuthenticatedIdleTimeoutMs is closed (it logs in again when it needs
// to), so that held connections give their slots back.
inline constexpr size_t kMaxConnectionsPerAccount = 64;
inline constexpr size_t kAdminReservedTcpConnections = 16;
inline constexpr uint32_t kAuthenticatedIdleTimeoutMs = 30000;
// A connection must have completed its bind this long after it was taken.
inline constexpr uint32_t kBindTimeoutMs = 5000;
// A bound connection with no PDU in progress and no call open is closed
// after this long.
inline constexpr uint32_t kIdleTimeoutMs = 120000;
// A PDU once begun must arrive whole within this time, and so must the next
// fragment of a request being reassembled ...
inline constexpr uint32_t kPduBodyTimeoutMs = 30000;
// ... and, after kPduRateGraceMs, at no less than kMinPduBytesPerSecond on
// average since its first byte.
inline constexpr uint32_t kMinPduBytesPerSecond = 1024;
inline constexpr uint32_t kPduRateGraceMs = 2000;
// A reply the client does not read for this long is dropped with its
// connection.
inline constexpr uint32_t kServerWriteStallTimeoutMs = 30000;
// What the buffers of requests being reassembled (of more than one
// fragment) hold across every connection; a fragment that would pass it gets
// a fault 0x6b9 (1721) and its connection is closed.
inline constexpr size_t kMaxBufferedRequestBytes = size_t{64} << 20;
// Refused connections are told to the event log at most once in this time.
inline constexpr uint32_t kRefusalReportIntervalMs = 60000;
// Call threads made at RpcServerListen: its maxCalls, at most this many.
inline constexpr uint32_t kMaxCallThreads = 64;
// A call that finds every call thread running one waits for a thread in a
// queue of at most kMaxQueuedCalls, each at most kQueuedCallWaitMs; past
// either it is refused as too busy (1723), not having run.
inline constexpr size_t kMaxQueuedCalls = 64;
inline constexpr uint32_t kQueuedCallWaitMs = 5000;
// Windows NT authentication: after kMaxFailedLogins failed logins from one
// address within kFailedLoginWindowMs, its binds are refused for
// kLoginLockoutMs.
inline constexpr uint32_t kMaxFailedLogins = 5;
inline constexpr uint32_t kFailedLoginWindowMs = 60000;
inline constexpr uint32_t kLoginLockoutMs = 60000;
// Each refused login writes an event (a synced append), on the I/O thread:
// at most kMaxLoginEventsPerInterval of them in kLoginEventIntervalMs, so
// that refusals from many addresses cannot keep the server syncing; those
// past it are counted and told in the next event.
inline constexpr uint32_t kMaxLoginEventsPerInterval = 20;
inline constexpr uint32_t kLoginEventIntervalMs = 1000;

struct ServerLimits {
  size_t maxTcpConnections = kMaxTcpConnections;
  size_t maxLocalConnections = kMaxLocalConnections;
  size_t maxPerAddress = kMaxConnectionsPerAddress;
  size_t maxPerUid = kMaxConnectionsPerUid;
  uint32_t bindTimeoutMs = kBindTimeoutMs;
  uint32_t idleTimeoutMs = kIdleTimeoutMs;
  uint32_t pduTimeoutMs = kPduBodyTimeoutMs;
  uint32_t minPduBytesPerSecond = kMinPduBytesPerSecond;
  uint32_t pduRateGraceMs = kPduRateGraceMs;
  uint32_t writeStallTimeoutMs = kServerWriteStallTimeoutMs;
  size_t maxBufferedRequestBytes = kMaxBufferedRequestBytes;
  uint32_t refusalReportIntervalMs = kRefusalReportIntervalMs;
  uint32_t maxFailedLogins = kMaxFailedLogins;
  uint32_t failedLoginWindowMs = kFailedLoginWindowMs;
  uint32_t loginLockoutMs = kLoginLockoutMs;
  uint32_t maxLoginEventsPerInterval = kMaxLoginEventsPerInterval;
  uint32_t loginEventIntervalMs = kLoginEventIntervalMs;
  size_t maxUnauthenticatedTcp = kMaxUnauthenticatedTcpConnections;
  size_t maxUnauthenticatedPerAddress = kMaxUnauthenticatedPerAddress;
  size_t maxAuthenticatingPerAddress = kMaxAuthenticatingPerAddress;
  uint32_t authenticateTimeoutMs = kAuthenticateTimeoutMs;
  size_t maxPerAccount = kMaxConnectionsPerAccount;
  size_t adminReservedTcp = kAdminReservedTcpConnections;
  uint32_t authenticatedIdleTimeoutMs = kAuthenticatedIdleTimeoutMs;
  size_t maxQueuedCalls = kMaxQueuedCalls;
  uint32_t queuedCallWaitMs = kQueuedCallWaitMs;
};

// What the server has done about its limits since the process began.
struct ServerStats {
  uint64_t refusedConnections = 0;  // closed at once: a budget was full
  uint64_t timedOutConnections = 0;  // closed by a time-out or the PDU rate
  uint64_t refusedRequests = 0;      // fault 0x6b9: the request budget was full
  uint64_t failedConnections = 0;    // closed: memory could not be had
  size_t openTcp = 0;
  size_t openLocal = 0;
  size_t bufferedRequestBytes = 0;
  uint64_t refusedLogins = 0;      // Windows NT authentication refused (any reason)
  uint64_t refusedProtection = 0;  // a protected PDU whose verifier failed: connection closed
  uint64_t evictedUnauthenticated = 0;  // closed to make room for a newer one
  uint64_t evictedOfAccount = 0;   // closed for a newer one of the same account
  uint64_t refusedReserve = 0;     // on the administrators' slots, not an administrator
  uint64_t queuedCalls = 0;        // calls that waited for a call thread
  uint64_t busyCalls = 0;          // calls refused as too busy
};

namespace testing {
// Puts `limits` in place of the defaults; a server listening takes the new
// time-outs at once and the new budgets for connections it takes next; the
// failed logins and login events counted so far are forgotten.
void SetServerLimits(const ServerLimits& limits);
[[nodiscard]] ServerStats GetServerStats();
}  // namespace testing

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_SERVER_LIMITS_H_
