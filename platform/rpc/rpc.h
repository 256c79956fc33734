// The RPC runtime's calls, as the system's code makes them: string
// bindings and binding handles, the server (protocol sequences, interface
// registration, listening, stop), per-call services (caller identity,
// authentication information, per-call memory) and the client (calls,
// communication time-outs, remote management queries).
//
// Protocol sequences: "ncacn_ip_tcp" and "ncalrpc" (transport.h); any
// other fails with kRpcProtseqNotSupported. There is one server per
// process; the functions below are thread-safe. A binding handle is used by
// one thread at a time (calls on one handle are serialised by the handle).
// Strings are returned as std::string (nothing to free); binding handles
// and vectors are freed with RpcBindingFree and RpcBindingVectorFree.
// Statuses are rpc_status.h's; client calls through ClientCall raise
// RpcException instead.
#ifndef PLATFORM_RPC_RPC_H_
#define PLATFORM_RPC_RPC_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/account.h"
#include "platform/rpc/interface.h"
#include "platform/rpc/ndr.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

// Communication time-out levels of RpcMgmtSetComTimeout.
inline constexpr uint32_t kComTimeoutMin = 0;
inline constexpr uint32_t kComTimeoutDefault = 5;
inline constexpr uint32_t kComTimeoutInfinite = 10;
// Level L waits kComTimeoutUnitMs << L milliseconds for a connection and
// for each reply fragment (level 10: for ever).
inline constexpr uint32_t kComTimeoutUnitMs = 1000;

// Authentication services and levels.
inline constexpr uint32_t kAuthnNone = 0;
inline constexpr uint32_t kAuthnWinNt = 10;
inline constexpr uint32_t kAuthnLevelNone = 1;
inline constexpr uint32_t kAuthnLevelConnect = 2;
inline constexpr uint32_t kAuthnLevelCall = 3;
inline constexpr uint32_t kAuthnLevelPkt = 4;
inline constexpr uint32_t kAuthnLevelPktIntegrity = 5;
inline constexpr uint32_t kAuthnLevelPktPrivacy = 6;

// The credentials of a client for Windows NT authentication: the account
// ("NAME", with `domain` empty or this machine's name) and its NT hash, never
// the password. Wiped when it goes.
struct RpcAuthIdentity {
  std::string user;
  std::string domain;
  std::array<uint8_t, 16> ntHash{};
  RpcAuthIdentity() = default;
  RpcAuthIdentity(const RpcAuthIdentity&) = default;
  RpcAuthIdentity& operator=(const RpcAuthIdentity&) = default;
  ~RpcAuthIdentity();
};
// The identity of `account` ("NAME" or "DOMAIN\NAME") with the NT hash of
// `password`.
[[nodiscard]] RpcAuthIdentity RpcAuthIdentityFromPassword(std::string_view account, std::string_view password);

// What the server verified of a caller over ncacn_ip_tcp: the account
// (known to NSS and to the account store) and the level its connection is
// served at (2, 4, 5 or 6). `level` 0: not authenticated.
struct RpcCallerAuth {
  uint32_t level = 0;
  std::string account;
  uint32_t uid = 0;
};

// The management interface every server serves.
[[nodiscard]] const RpcInterface& MgmtInterface();

struct ClientChannel;

// A binding handle: where a call goes (client) or where one came from
// (server). Create with RpcBindingFromStringBindingA; free with
// RpcBindingFree.
struct RpcBinding {
  bool serverSide = false;
  bool hasObject = false;
  Uuid object;
  std::string protseq;
  std::string netaddr;
  std::string endpoint;
  std::string options;
  uint32_t comTimeout = kComTimeoutDefault;
  // Client, ncalrpc: talk only to a server running as root or as the owner
  // of the local RPC folder (kRpcAccessDenied before anything is sent).
  bool trustedLocalServerOnly = false;
  // Upper bound in ms on each wait of a call (connect, endpoint resolution,
  // each reply fragment) whatever the level; 0: none.
  uint32_t waitCapMs = 0;
  // Client: connections are taken from and left to the kept ones
  // (RpcBindingShareConnections).
  bool shareConnections = false;
  // Client: the open connection, guarded by `mu`.
  std::mutex mu;
  std::unique_ptr<ClientChannel> channel;
  // Client: what RpcBindingSetAuthInfoA asked for (level 0: nothing).
  uint32_t authnLevel = 0;
  std::string serverPrincipal;
  RpcAuthIdentity identity;
  // Server side: the kernel's word on the caller (ncalrpc), when known,
  // and what Windows NT authentication verified (ncacn_ip_tcp).
  bool hasPeer = false;
  PeerCredentials peer;
  RpcCallerAuth auth;
  RpcBinding();
  ~RpcBinding();
};

// Null slots are allowed; readers skip them.
struct RpcBindingVector {
  std::vector<RpcBinding*> binding;
};

// ---- string bindings: "[object@]protseq:netaddr[endpoint,options]"
[[nodiscard]] RpcStatus RpcStringBindingComposeA(std::string_view objUuid, std::string_view protseq,
                                                 std::string_view netaddr, std::string_view endpoint,
                                                 std::string_view options, std::string* out);
// Any of the outputs may be null. kRpcInvalidStringBinding for a text
// without ":" or with an unclosed "[".
[[nodiscard]] RpcStatus RpcStringBindingParseA(std::string_view text, std::string* objUuid,
                                               std::string* protseq, std::string* netaddr,
                                               std::string* endpoint, std::string* options);
// kRpcInvalidStringBinding, kRpcInvalidStringUuid, kRpcProtseqNotSupported,
// kRpcInvalidEndpointFormat; *out null on failure.
[[nodiscard]] RpcStatus RpcBindingFromStringBindingA(std::string_view text, RpcBinding** out);
[[nodiscard]] RpcStatus RpcBindingToStringBindingA(const RpcBinding* binding, std::string* out);
// Frees *binding (null allowed) and sets it null.
RpcStatus RpcBindingFree(RpcBinding** binding);
RpcStatus RpcBindingVectorFree(RpcBindingVector** vector);
// A binding to the caller of a server call: its protocol sequence and
// network address, no endpoint. kRpcWrongKindOfBinding for a client handle.
[[nodiscard]] RpcStatus RpcBindingServerFromClient(const RpcBinding* client, RpcBinding** out);

// ---- endpoint resolution of partial bindings (no endpoint): before the
// first call the endpoint mapper of the binding's host is asked
// (EpmResolveEndpoint, epm_client.h). SetEndpointResolver puts another
// resolution in its place; an empty function restores the mapper's.
using EndpointResolver = std::function<RpcStatus(const RpcBinding& binding, const SyntaxId& iface,
                                                 std::string* endpoint)>;
void SetEndpointResolver(EndpointResolver resolver);

// ---- server
// `maxCalls` and `securityDescriptor` are accepted for the callers' sake:
// the call limit is RpcServerListen's, and local endpoints are open to every
// local account (the caller is identified per call).
[[nodiscard]] RpcStatus RpcServerUseProtseqA(std::string_view protseq, uint32_t maxCalls,
                                             const void* securityDescriptor);
[[nodiscard]] RpcStatus RpcServerUseProtseqEpA(std::string_view protseq, uint32_t maxCalls,
                                               std::string_view endpoint, const void* securityDescriptor);
[[nodiscard]] RpcStatus RpcServerUseAllProtseqs(uint32_t maxCalls, const void* securityDescriptor);
// One binding per protocol sequence, endpoint and local address.
// kRpcNoBindings when no protocol sequence is in use.
[[nodiscard]] RpcStatus RpcServerInqBindings(RpcBindingVector** out);
[[nodiscard]] RpcStatus RpcServerRegisterIf(const RpcInterface* iface, void* managerData);
[[nodiscard]] RpcStatus RpcServerUnregisterIf(const RpcInterface* iface);
// Service kAuthnWinNt: binds over ncacn_ip_tcp may then carry Windows NT
// authentication (levels 2 to 6; the accounts of ntlm_accounts.h). Until it
// is registered, and for any other service, a bind with authentication gets
// bind_nak reason 8. kAuthnNone records the principal only.
// kRpcUnknownAuthnService for other services.
[[nodiscard]] RpcStatus RpcServerRegisterAuthInfoA(std::string_view principal, uint32_t authnSvc);
// Whether the server's callers must authenticate (its interfaces refuse
// unauthenticated calls). While they must, ncacn_ip_tcp connections whose
// caller is not yet verified have a budget of their own within the
// transport's (server_limits.h), so that they never take the slots of
// authenticated callers, and a time to authenticate in.
void RpcServerRequireAuthentication(bool required);
// For a server that never authenticates (the endpoint mapper): every
// ncacn_ip_tcp connection counts in the budget of unauthenticated ones
// (server_limits.h), without their time to authenticate in, so that
// connections held from a few addresses close oldest first instead of
// keeping newcomers out.
void RpcServerBudgetUnauthenticated(bool on);
// The group whose members count as administrators, beside root, for the
// budgets of verified callers (server_limits.h); "Administrators" until
// set.
void RpcServerSetAdministratorGroup(std::string_view group);
// At most `maxCalls` calls run at once across all connections; a call past
// them waits in a bounded queue, for a bounded time, and is refused as too
// busy when the queue is full or the wait passes (server_limits.h); their
// threads (at most kMaxCallThreads)
// and the I/O thread are made here, kRpcOutOfResources when none can be.
// Connections are held to the limits of server_limits.h. With dontWait
// false it returns only after the server stopped listening and its calls
// finished.
[[nodiscard]] RpcStatus RpcServerListen(uint32_t minThreads, uint32_t maxCalls, bool dontWait);
// Null binding: this process's server (kRpcOk or kRpcNotListening). A
// binding: asks that server.
[[nodiscard]] RpcStatus RpcMgmtIsServerListening(RpcBinding* binding);
// Null binding: stops this process's server from taking calls; the calls in
// progress run on. A binding: asks that server, which refuses (access
// denied).
[[nodiscard]] RpcStatus RpcMgmtStopServerListening(RpcBinding* binding);
// Returns once the server stopped listening and every call in progress has
// finished; kRpcNotListening when it never listened.
[[nodiscard]] RpcStatus RpcMgmtWaitServerListen();
// The interfaces a server has registered (null binding: this process's).
[[nodiscard]] RpcStatus RpcMgmtInqIfIds(RpcBinding* binding, std::vector<SyntaxId>* out);

// ---- per call (server side). `binding` null means the current call.
// ncalrpc: kRpcOk, level 6 (privacy), service kAuthnWinNt and principal
// "HOST\user" from the kernel's peer credentials; ncacn_ip_tcp with
// Windows NT authentication: kRpcOk, the level the connection is served at
// (3 is served as 4), kAuthnWinNt and "HOST\name" of the verified account;
// without: kRpcBindingHasNoAuth. Outputs may be null.
[[nodiscard]] RpcStatus RpcBindingInqAuthClientA(const RpcBinding* binding, std::string* principal,
                                                 uint32_t* authnLevel, uint32_t* authnSvc);

// Who called, in place of impersonation: the kernel's credentials of an
// ncalrpc caller, or the account Windows NT authentication verified over
// ncacn_ip_tcp (its uid, primary group and the groups NSS lists for it),
// with names from NSS and SIDs S-1-22-1-uid, S-1-22-2-gid.
struct CallerIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
  std::string userName;          // "" when NSS does not know the uid
  std::string domain;            // the host name
  std::vector<std::string> groupNames;  // parallel to `groups`; "" unknown
  Sid userSid;
  Sid groupSid;
  std::vector<Sid> groupSids;    // parallel to `groups`
};
// kRpcBindingHasNoAuth over ncacn_ip_tcp without authentication;
// kRpcNoCallActive without a call.
[[nodiscard]] RpcStatus RpcServerInqCallerIdentity(const RpcBinding* binding, CallerIdentity* out);

// Memory of the current call, freed after its reply was marshalled. Null
// (and *status kRpcNoCallActive) without a current call.
[[nodiscard]] void* RpcSmAllocate(size_t size, RpcStatus* status);
RpcStatus RpcSmFree(void* block);

// ---- client
// Windows NT authentication (service kAuthnWinNt) at `level` (2 to 6) for
// every later connection of the binding: the bind goes in three legs
// (bind with NEGOTIATE, bind_ack with CHALLENGE, rpc_auth_3 with
// AUTHENTICATE) and each call is protected at that level; replies that fail
// their check end the call with kRpcAccessDenied. An open connection is
// dropped. `identity` null, or level kAuthnLevelNone, turns authentication
// off. kRpcUnknownAuthnService, kRpcUnknownAuthnLevel for other values;
// kRpcWrongKindOfBinding for a server binding.
[[nodiscard]] RpcStatus RpcBindingSetAuthInfoA(RpcBinding* binding, std::string_view serverPrincipal,
                                               uint32_t level, uint32_t authnSvc, const RpcAuthIdentity* identity);
// True when `binding` holds a connection whose server has not closed it:
// false before its first call and once the connection was lost (the next
// call would connect anew). Waits for a call in progress on it.
[[nodiscard]] bool RpcBindingIsConnected(RpcBinding* binding);
[[nodiscard]] RpcStatus RpcMgmtSetComTimeout(RpcBinding* binding, uint32_t level);
[[nodiscard]] RpcStatus RpcMgmtInqComTimeout(const RpcBinding* binding, uint32_t* level);
// Caps every wait of calls through `binding` at `ms` (0: no cap), below
// what its communication time-out level allows; the mapper bindings made
// for it (endpoint resolution, entry walks at its host) inherit the cap.
[[nodiscard]] RpcStatus RpcBindingSetWaitCap(RpcBinding* binding, uint32_t ms);
// Lets `binding` share connections with other bindings that asked for it:
// its first call takes an idle connection a freed binding left to the same
// protocol sequence, host and endpoint (with the same server check), if one
// is still sound, in place of connecting and binding; when it is freed, its
// own connection is kept for the next, unless it is authenticated or a call
// on it did not end cleanly. A connection found closed, failed or holding
// stray bytes is dropped before anything is sent on it, so a call is never
// sent twice. Kept connections are bounded and closed after an idle time
// (platform/rpc/kept_connections.h). kRpcInvalidBinding for a server
// binding.
[[nodiscard]] RpcStatus RpcBindingShareConnections(RpcBinding* binding);
[[nodiscard]] RpcStatus RpcIfInqId(const RpcInterface& iface, SyntaxId* out);
// kRpcInvalidStringUuid for anything but the 36-character form.
[[nodiscard]] RpcStatus UuidFromStringA(std::string_view text, Uuid* out);

// Calls procedure `opnum` of `iface` through `binding`: marshals the in
// parameters of `args`, decodes the out parameters back into `args` and the
// result into *result (memory from `arena`). Raises RpcException with the
// status on any failure: communication, fault, bad reply.
void ClientCall(RpcBinding* binding, const RpcInterface& iface, uint16_t opnum,
                std::span<NdrValue> args, NdrValue* result, NdrArena* arena);

namespace testing {
// Replaces kComTimeoutUnitMs for the client's time-outs; 0 restores it.
void SetComTimeoutUnitMs(uint32_t ms);
// Replaces the idle time of kept connections; 0 restores it.
void SetKeptConnectionIdleMs(uint32_t ms);
// Makes the client wait `ms` between a bind_ack and its AUTHENTICATE (a
// slow caller's handshake); 0: no wait.
void SetAuthenticatePauseMs(uint32_t ms);
// How many connections are kept for other bindings now.
[[nodiscard]] size_t KeptConnectionCount();
// Serves one already connected stream as the server would (the fuzz
// target's entry): interfaces registered so far, ncacn_ip_tcp rules,
// returns when the peer closes or the stream breaks the protocol.
void ServeStreamForTest(Socket socket);
}  // namespace testing

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_RPC_H_
