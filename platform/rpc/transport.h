// The byte streams under the RPC protocol: TCP over IPv4 and IPv6
// (ncacn_ip_tcp) and AF_UNIX stream sockets in the local RPC folder
// (ncalrpc). Sockets are owned (closed on destruction); every blocking read
// and connect has a time-out and may be woken by a StopSignal.
//
// The local RPC folder is the one named by DMI_RPC_DIR, else
// kDefaultLocalRpcFolder. The server creates it (mode 0755 whatever the
// umask, and so the folders above it that it makes) and refuses one
// that is a symbolic link, not a folder, owned by another account or
// writable by group or others: nobody else can plant or replace an endpoint
// there. Endpoint sockets are mode 0666 (any local account may call; the
// runtime tells the server who called, from the kernel's peer credentials).
// Endpoint names are 1 to 64 of [A-Za-z0-9_.-], not starting with ".".
//
// Thread-safety: a Socket is used by one reader and one writer thread at a
// time; StopSignal is thread-safe.
#ifndef PLATFORM_RPC_TRANSPORT_H_
#define PLATFORM_RPC_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/sync.h"
#include "platform/rpc/rpc_status.h"

namespace platform::rpc {

inline constexpr char kProtseqTcp[] = "ncacn_ip_tcp";
inline constexpr char kProtseqLocal[] = "ncalrpc";
// Beside root's private runtime folder "/run/dmi" (0700), not in it: the
// other accounts' clients must reach it.
inline constexpr char kDefaultLocalRpcFolder[] = "/run/dmi-rpc";
inline constexpr size_t kMaxLocalEndpointLength = 64;

// An eventfd that wakes every wait that names it, once Raise was called.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise();
  void Clear();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  void Close();
  // Shuts both directions down without closing (wakes a blocked reader).
  void Shutdown();

  // Reads exactly `n` bytes. kRpcOk; kRpcCallFailed when the peer closed or
  // failed; kRpcCallFailed after `timeoutMs` (0xFFFFFFFF: no limit);
  // kRpcNotListening when `stop` was raised.
  [[nodiscard]] RpcStatus ReadExact(void* buf, size_t n, uint32_t timeoutMs,
                                    const StopSignal* stop = nullptr);
  // Waits until there is something to read (or the peer closed): kRpcOk,
  // kRpcCallFailed on time-out, kRpcNotListening when `stop` was raised.
  [[nodiscard]] RpcStatus WaitReadable(uint32_t timeoutMs, const StopSignal* stop = nullptr);
  // Waits until a write can go out: kRpcOk, kRpcCallFailed on time-out.
  [[nodiscard]] RpcStatus WaitWritable(uint32_t timeoutMs);
  // Writes all of `data`; kRpcCallFailed when the peer is gone.
  [[nodiscard]] RpcStatus WriteAll(const void* data, size_t n);
  // True when the peer has closed its end or the connection failed, or
  // when bytes nobody asked for wait to be read: a connection not to send
  // a request on. Does not wait.
  [[nodiscard]] bool PeerGone() const;

 private:
  int fd_ = -1;
};

// The caller of an ncalrpc connection, as the kernel gives it.
struct PeerCredentials {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};
[[nodiscard]] bool GetPeerCredentials(const Socket& s, PeerCredentials* out);

// A listening endpoint.
struct Listener {
  Socket socket;
  std::string protseq;
  std::string endpoint;  // port number text, or the local endpoint name
  std::string path;      // ncalrpc: the socket's path
  std::string address;   // ncacn_ip_tcp: the one address listened on, or ""
};

[[nodiscard]] std::string LocalRpcFolder();
[[nodiscard]] bool ValidLocalEndpoint(std::string_view name);

// Where a TCP server listens: the REG_SZ value kRpcListenAddressValue of
// kRpcSettingsKey (a numeric IPv4 or IPv6 address); missing or empty: every
// address.
inline constexpr char kRpcSettingsKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Rpc";
inline constexpr char kRpcListenAddressValue[] = "ListenAddress";
[[nodiscard]] std::string ConfiguredListenAddress();

// Listens at `port` ("" or "0": a port the kernel picks, the same for both
// families) on `address`, or when it is empty on every address (IPv6 and
// IPv4; a family the host lacks is left out). Appends one Listener per
// family, or none: kRpcDuplicateEndpoint when the port is in use on any of
// the addresses, kRpcCantCreateEndpoint when another step fails,
// kRpcInvalidEndpointFormat for a port that is not a number below 65536,
// kRpcInvalidNetAddr for an address that is not a numeric one.
// Listener::address is the address.
[[nodiscard]] RpcStatus ListenTcp(std::string_view port, std::vector<Listener>* out,
                                  std::string_view address = "");
// Listens on `endpoint` ("" picks a fresh name) in the local RPC folder.
[[nodiscard]] RpcStatus ListenLocal(std::string_view endpoint, std::vector<Listener>* out);

// Accepts one connection; invalid Socket when woken by `stop` or on error.
[[nodiscard]] Socket Accept(const Listener& l, const StopSignal& stop, std::string* peerAddress);

// Accepts one connection without waiting: kOk with *out set (non-blocking,
// close-on-exec) and *peerAddress the peer's numeric address (TCP) or the
// host name (ncalrpc); kNone when none is waiting; kExhausted when the
// process or system is out of descriptors or memory; kFailed otherwise.
enum class AcceptResult { kOk, kNone, kExhausted, kFailed };
[[nodiscard]] AcceptResult TryAccept(const Listener& l, Socket* out, std::string* peerAddress);

// kRpcServerUnavailable when nothing answers within `timeoutMs`, or the
// host or endpoint is unknown; kRpcInvalidEndpointFormat, kRpcInvalidNetAddr.
[[nodiscard]] RpcStatus ConnectTcp(std::string_view host, std::string_view port, uint32_t timeoutMs,
                                   Socket* out);
// With `trustedServerOnly`, a server whose kernel credentials are neither
// root nor the owner of the local RPC folder is refused (kRpcAccessDenied)
// before anything is sent to it.
[[nodiscard]] RpcStatus ConnectLocal(std::string_view endpoint, uint32_t timeoutMs, Socket* out,
                                     bool trustedServerOnly = false);

// The local addresses a server listening on every address can be reached
// at (loopback included), as numeric text.
[[nodiscard]] std::vector<std::string> LocalAddresses();
[[nodiscard]] std::string LocalHostName();

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_TRANSPORT_H_
