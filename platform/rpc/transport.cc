/*
 * Sets up and uses the server's listening and connected sockets for TCP and for local
 * (Unix-domain) RPC, and the client's connections to them. Listeners are made by ListenTcp and
 * ListenLocal, then taken from by TryAccept or Accept. The Socket that results is read with
 * ReadExact and written with WriteAll, each built on WaitFd, a poll that a StopSignal's eventfd
 * can cut short. Local endpoints live in one folder that is opened once and then named through
 * /proc/self/fd, so that its ownership and mode checks hold for the folder actually bound or
 * connected in. Clients reach servers through ConnectTcp or ConnectLocal, which share the
 * non-blocking ConnectFd.
 */
#include "platform/rpc/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/os/registry.h"
#include "platform/os/sync.h"

namespace platform::rpc {
namespace {

// Connections the kernel completes before the server takes them: room for
// a burst, which the server then takes or refuses at once.
constexpr int kListenBacklog = 1024;
// How often a port the kernel picks is picked again when the other family
// has it taken.
constexpr int kDynamicPortAttempts = 16;
// The folder is writable by its owner alone, but any account may enter it. Every account may
// connect to the socket, since connecting to a Unix socket needs write permission on it.
constexpr mode_t kLocalFolderMode = 0755;
constexpr mode_t kLocalSocketMode = 0666;
// A cap on how far GetPeerCredentials grows its group buffer.
constexpr size_t kMaxSupplementaryGroups = 1024;
// A peer that stops reading cannot hold a call thread for ever.
constexpr uint32_t kWriteStallTimeoutMs = 30000;
// Out of descriptors: let others finish rather than spin.
constexpr uint32_t kAcceptBackoffMs = 100;

// Turns an absolute deadline into poll's milliseconds: -1 waits for ever, and a deadline already
// past gives 0, so poll returns at once. The cap keeps the count within an int.
int PollTimeout(std::chrono::steady_clock::time_point deadline, bool infinite) {
  if (infinite) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                    std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits for `events` on fd or for `stop`: 1 ready, 0 time-out, -1 stopped.
int WaitFd(int fd, short events, uint32_t timeoutMs, const StopSignal* stop) {
  // The deadline is fixed once, before the loop, so a wait cut short by EINTR resumes with only
  // the time that is left, not the full time-out again.
  bool infinite = timeoutMs == kInfinite;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    int rc = ::poll(p, stop != nullptr ? 2 : 1, PollTimeout(deadline, infinite));
    if (rc < 0 && errno == EINTR) continue;
    // A poll error is reported as ready, so the caller's next recv or send meets the error and
    // returns it.
    if (rc < 0) return 1;  // let the read or write report the failure
    // The stop descriptor is checked before the time-out, so a raised stop wins even when the
    // socket is ready too.
    if (stop != nullptr && (p[1].revents & POLLIN) != 0) return -1;
    if (rc == 0) return 0;
    return 1;
  }
}

void SetCloexecNonblock(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// An empty text gives port 0, which ListenTcp takes to mean that the kernel picks the port. The
// length check keeps v from overflowing: "08080" is five digits and gives 8080, while "65536"
// passes the length but fails the range.
bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty()) {
    *port = 0;
    return true;
  }
  if (text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// The local RPC folder, opened once and then named through its descriptor:
// the checks below hold for the folder actually used, whatever is renamed
// or linked meanwhile, and long folder paths fit a socket address.
class LocalFolder {
 public:
  ~LocalFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The folder must be ours alone to write in: see the header.
  bool Open(const std::string& dir, bool mustOwn) {
    // O_PATH with O_NOFOLLOW opens the folder itself without following a symbolic link in its
    // place, and the checks that follow use fstat on this descriptor.
    fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A folder that its group or others may write in fails at once: a socket there could have been
    // placed by another account.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (mustOwn && st.st_uid != ::geteuid()) return false;
    return true;
  }
  bool Address(std::string_view endpoint, sockaddr_un* sa) const {
    // Names the endpoint through the folder's descriptor. With fd 7 and endpoint "abc" the path is
    // "/proc/self/fd/7/abc", which stays short however long the real folder path is; paths that do
    // not fit sun_path with their terminator are refused.
    std::string p = "/proc/self/fd/" + std::to_string(fd_) + "/" + std::string(endpoint);
    if (p.size() >= sizeof(sa->sun_path)) return false;
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, p.c_str(), p.size() + 1);
    return true;
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Creates each prefix of dir that ends at a slash, and dir itself: "/a/b" gives "/a", then "/a/b".
// Prefixes that already exist are left as they are, with their mode untouched.
bool MakeFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), kLocalFolderMode) == 0) {
        // Whatever the umask: the other accounts' clients enter it.
        if (::chmod(part.c_str(), kLocalFolderMode) != 0) return false;
      } else if (errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

// The generator is seeded once from random_device and shared by every caller, so the mutex
// serialises its use. The name is "LRPC-" and 16 hex digits.
std::string FreshEndpointName() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[32];
  std::snprintf(buf, sizeof buf, "LRPC-%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

// The eventfd is a counter: Raise adds one, which leaves it readable until Clear reads it back to
// zero. Being non-blocking, a Clear with nothing raised returns at once.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}
void StopSignal::Raise() {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}
void StopSignal::Clear() {
  uint64_t v;
  (void)!::read(fd_, &v, sizeof v);
}

Socket::~Socket() { Close(); }

// The socket held before is closed first, and the source gives up its descriptor, so only one
// Socket closes it.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

RpcStatus Socket::WaitReadable(uint32_t timeoutMs, const StopSignal* stop) {
  int w = WaitFd(fd_, POLLIN, timeoutMs, stop);
  if (w < 0) return kRpcNotListening;
  // A raised stop becomes kRpcNotListening and a time-out becomes kRpcCallFailed, so callers can
  // tell shutdown from a slow peer.
  return w == 0 ? kRpcCallFailed : kRpcOk;
}

RpcStatus Socket::WaitWritable(uint32_t timeoutMs) {
  return WaitFd(fd_, POLLOUT, timeoutMs, nullptr) > 0 ? kRpcOk : kRpcCallFailed;
}

// The time-out bounds the whole read, not each recv, because the time left is worked out from one
// deadline before every wait. A recv of 0 means the peer closed before n bytes came, which fails
// the read.
RpcStatus Socket::ReadExact(void* buf, size_t n, uint32_t timeoutMs, const StopSignal* stop) {
  auto* p = static_cast<uint8_t*>(buf);
  bool infinite = timeoutMs == kInfinite;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
  while (n > 0) {
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return kRpcCallFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kRpcCallFailed;
    // When the deadline has passed, the read fails here rather than passing 0 to WaitFd, which
    // would otherwise poll once and could return ready.
    uint32_t left = infinite ? kInfinite : static_cast<uint32_t>(PollTimeout(deadline, false));
    if (!infinite && left == 0) return kRpcCallFailed;
    int w = WaitFd(fd_, POLLIN, left, stop);
    if (w < 0) return kRpcNotListening;
    if (w == 0) return kRpcCallFailed;
  }
  return kRpcOk;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The stall
// time-out applies to each wait, so a peer that keeps reading slowly keeps the write going, and no
// stop signal ends it.
RpcStatus Socket::WriteAll(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (put > 0) {
      p += put;
      n -= static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd_, POLLOUT, kWriteStallTimeoutMs, nullptr) == 0) return kRpcCallFailed;
      continue;
    }
    return kRpcCallFailed;
  }
  return kRpcOk;
}

// Polls with no wait. Any readiness, whether a close, a half-close (POLLRDHUP), an error or
// unasked-for bytes, counts as the peer gone, as does a failed poll.
bool Socket::PeerGone() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return true;
  if (rc == 0) return false;
  // Readable: a close, an error, or bytes no request asked for.
  return true;
}

bool GetPeerCredentials(const Socket& s, PeerCredentials* out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the pid, uid and gid that the peer had when it connected.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  PeerCredentials pc;
  pc.pid = static_cast<uint32_t>(cred.pid);
  pc.uid = cred.uid;
  pc.gid = cred.gid;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    // On ERANGE the kernel sets glen to the size needed. Past the cap, the groups are left empty
    // but the call still succeeds with the uid and gid.
    if (errno != ERANGE || groups.size() >= kMaxSupplementaryGroups) {
      groups.clear();
      break;
    }
    // Grows to the size needed or double, whichever is more, up to the cap. A peer with 100
    // groups: glen says 100, twice 64 is 128, so the retry has 128 and the result is cut to 100.
    groups.resize(std::min(kMaxSupplementaryGroups, std::max<size_t>(glen / sizeof(gid_t), groups.size() * 2)));
  }
  pc.groups.assign(groups.begin(), groups.end());
  *out = std::move(pc);
  return true;
}

std::string LocalRpcFolder() {
  // An empty DMI_RPC_DIR counts as unset.
  const char* dir = std::getenv("DMI_RPC_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : kDefaultLocalRpcFolder;
}

bool ValidLocalEndpoint(std::string_view name) {
  // No slash is allowed, so a name cannot leave the folder, and no leading dot, which rules out
  // "." and "..".
  if (name.empty() || name.size() > kMaxLocalEndpointLength || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ConfiguredListenAddress() {
  // Empty when the value is absent, which ListenTcp takes as every address of both families.
  return RegGetString(kRegLocalMachine, kRpcSettingsKey, kRpcListenAddressValue).value_or("");
}

RpcStatus ListenTcp(std::string_view portText, std::vector<Listener>* out, std::string_view address) {
  uint16_t port = 0;
  if (!ParsePort(portText, &port)) return kRpcInvalidEndpointFormat;
  std::vector<sockaddr_storage> where;
  if (address.empty()) {
    // With no address given, the IPv6 wildcard is listed first, then IPv4, so a dynamic port is
    // picked by the IPv6 socket and then reused for IPv4.
    sockaddr_storage any6{}, any4{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&any6);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&any4);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    where = {any6, any4};
  } else {
    sockaddr_storage one{};
    std::string text(address);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&one);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&one);
    // IPv4 text is tried before IPv6; text that is neither is refused before any socket is made.
    if (::inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
    } else {
      return kRpcInvalidNetAddr;
    }
    where = {one};
  }
  // A port the kernel picks for the first family may be taken in the
  // second (by a socket bound to one address of it): then both are picked
  // again, so that the one port serves both.
  const bool dynamic = port == 0;
  std::vector<Listener> made;
  RpcStatus failed = kRpcOk;
  // Each attempt starts over: listeners kept from a failed attempt are closed by their Socket
  // destructors when made is cleared.
  for (int attempt = 0; attempt < kDynamicPortAttempts; ++attempt) {
    if (dynamic) port = 0;
    made.clear();
    failed = kRpcOk;
    bool clash = false;
    for (sockaddr_storage& ss : where) {
      int family = ss.ss_family;
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A family this host does not have is no address asked for.
      if (fd < 0 && errno == EAFNOSUPPORT && address.empty()) continue;
      if (fd < 0) {
        failed = kRpcCantCreateEndpoint;
        break;
      }
      Socket s(fd);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      socklen_t len;
      if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
      } else {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
        len = sizeof(sockaddr_in);
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const int err = errno;
        // The second family found the kernel's port taken, so the whole attempt is repeated with a
        // new pick, at most kDynamicPortAttempts times.
        if (dynamic && !made.empty() && err == EADDRINUSE) {
          clash = true;
          break;
        }
        // With no address asked for, a host without IPv6 addresses still listens on IPv4 alone.
        if (address.empty() && family == AF_INET6 && err == EADDRNOTAVAIL) continue;  // no IPv6 here
        // Every address asked for, or none: a server that listens on some
        // while another program holds the port on the rest would be
        // reached by clients meaning it at that program.
        failed = err == EADDRINUSE ? kRpcDuplicateEndpoint : kRpcCantCreateEndpoint;
        break;
      }
      if (port == 0) {
        // The kernel's pick for the first family serves the second too.
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) continue;
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      }
      SetCloexecNonblock(fd);
      Listener l;
      l.socket = std::move(s);
      l.protseq = kProtseqTcp;
      l.endpoint = std::to_string(port);
      l.address = address;
      made.push_back(std::move(l));
    }
    // Any outcome but a clash ends the attempts: success, a hard failure, or every socket skipped.
    if (!clash) break;
    failed = kRpcDuplicateEndpoint;  // should no attempt be left
  }
  if (failed != kRpcOk) return failed;
  // Every family was skipped, so nothing listens.
  if (made.empty()) return kRpcCantCreateEndpoint;
  // Listeners are handed out only when all of them succeeded, so out never gets half of a request.
  for (Listener& l : made) out->push_back(std::move(l));
  return kRpcOk;
}

RpcStatus ListenLocal(std::string_view endpoint, std::vector<Listener>* out) {
  // An empty endpoint gets a generated name, which is checked like any other.
  std::string name = endpoint.empty() ? FreshEndpointName() : std::string(endpoint);
  if (!ValidLocalEndpoint(name)) return kRpcInvalidEndpointFormat;
  std::string dir = LocalRpcFolder();
  LocalFolder folder;
  // The server must own the folder it creates its socket in.
  if (!MakeFolders(dir) || !folder.Open(dir, true)) return kRpcCantCreateEndpoint;
  sockaddr_un sa;
  if (!folder.Address(name, &sa)) return kRpcInvalidEndpointFormat;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kRpcCantCreateEndpoint;
  Socket s(fd);
  // A socket left by an earlier run of ours is replaced; the folder is ours
  // alone, so nothing else can be there.
  struct stat st;
  // Only a socket owned by this effective uid is removed. A file of another kind, or another
  // owner's, stays, and bind then fails.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return kRpcCantCreateEndpoint;
  // Once bound the name exists, so if chmod or listen fails it is unlinked and no dead socket is
  // left behind.
  if (::fchmodat(folder.fd(), name.c_str(), kLocalSocketMode, 0) != 0 || ::listen(fd, kListenBacklog) != 0) {
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return kRpcCantCreateEndpoint;
  }
  SetCloexecNonblock(fd);
  Listener l;
  l.socket = std::move(s);
  l.protseq = kProtseqLocal;
  l.endpoint = name;
  // path records the real folder path, not the /proc path the socket was bound through.
  l.path = dir + "/" + name;
  out->push_back(std::move(l));
  return kRpcOk;
}

AcceptResult TryAccept(const Listener& l, Socket* out, std::string* peerAddress) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(l.socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A connection aborted before it was taken is skipped, and the next is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptResult::kNone;
      // Running out of descriptors or memory is told apart, so Accept can back off instead of
      // failing.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return AcceptResult::kExhausted;
      return AcceptResult::kFailed;
    }
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    } else if (ss.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
    }
    // Network peers get TCP_NODELAY and their numeric address. Local peers are given this host's
    // name.
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      *peerAddress = host;
    } else {
      *peerAddress = LocalHostName();
    }
    *out = Socket(fd);
    return AcceptResult::kOk;
  }
}

// Blocks until a connection is taken. An empty Socket means stop was raised or accept failed.
Socket Accept(const Listener& l, const StopSignal& stop, std::string* peerAddress) {
  for (;;) {
    int w = WaitFd(l.socket.fd(), POLLIN, kInfinite, &stop);
    if (w < 0) return Socket();
    Socket s;
    switch (TryAccept(l, &s, peerAddress)) {
      case AcceptResult::kOk:
        return s;
      case AcceptResult::kNone:
        // The listener was readable but nothing was left to take; wait again.
        continue;
      case AcceptResult::kExhausted:
        // Sleeps by waiting on the stop descriptor, so a stop raised during the back-off still
        // ends Accept at once.
        if (WaitFd(stop.fd(), POLLIN, kAcceptBackoffMs, nullptr) > 0) return Socket();
        continue;
      case AcceptResult::kFailed:
        return Socket();
    }
  }
}

namespace {

RpcStatus ConnectFd(int fd, const sockaddr* sa, socklen_t len, uint32_t timeoutMs) {
  SetCloexecNonblock(fd);
  if (::connect(fd, sa, len) == 0) return kRpcOk;
  // A non-blocking connect goes on in the background with EINPROGRESS over TCP or EAGAIN on a Unix
  // socket; its result is read from SO_ERROR once the socket becomes writable.
  if (errno != EINPROGRESS && errno != EAGAIN) return kRpcServerUnavailable;
  if (WaitFd(fd, POLLOUT, timeoutMs, nullptr) <= 0) return kRpcServerUnavailable;
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return kRpcServerUnavailable;
  return kRpcOk;
}

}  // namespace

RpcStatus ConnectTcp(std::string_view host, std::string_view portText, uint32_t timeoutMs, Socket* out) {
  uint16_t port = 0;
  // Port 0 picks a port when listening but names no server to connect to, so it is refused here.
  if (!ParsePort(portText, &port) || port == 0) return kRpcInvalidEndpointFormat;
  std::string h = host.empty() ? "localhost" : std::string(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string p = std::to_string(port);
  if (::getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0) return kRpcServerUnavailable;
  RpcStatus rc = kRpcServerUnavailable;
  // Each resolved address is tried in order until one connects; the Socket of a failed one closes
  // its descriptor at the end of that pass.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    Socket s(fd);
    if (ConnectFd(fd, ai->ai_addr, ai->ai_addrlen, timeoutMs) == kRpcOk) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      *out = std::move(s);
      rc = kRpcOk;
      break;
    }
  }
  ::freeaddrinfo(res);
  return rc;
}

RpcStatus ConnectLocal(std::string_view endpoint, uint32_t timeoutMs, Socket* out, bool trustedServerOnly) {
  if (!ValidLocalEndpoint(endpoint)) return kRpcInvalidEndpointFormat;
  // A folder others could write in may hold an impostor's endpoint.
  LocalFolder folder;
  // The client does not need to own the folder, but still refuses one that its group or others may
  // write in.
  if (!folder.Open(LocalRpcFolder(), false)) return kRpcServerUnavailable;
  sockaddr_un sa;
  if (!folder.Address(endpoint, &sa)) return kRpcInvalidEndpointFormat;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kRpcOutOfResources;
  Socket s(fd);
  RpcStatus rc = ConnectFd(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeoutMs);
  if (rc == kRpcOk && trustedServerOnly) {
    // The peer is whoever bound the socket: the endpoint mapper or a stale
    // name may point at anyone's.
    struct stat st;
    PeerCredentials peer;
    if (::fstat(folder.fd(), &st) != 0 || !GetPeerCredentials(s, &peer) ||
        (peer.uid != 0 && peer.uid != st.st_uid)) {
      rc = kRpcAccessDenied;
    }
  }
  if (rc == kRpcOk) *out = std::move(s);
  return rc;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, IPv4 loopback is the only address.
  if (::getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char host[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, host, sizeof host);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // Link-local IPv6 addresses are left out, since text without a scope cannot reach them.
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a scope to be reached
      ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    } else {
      continue;
    }
    bool seen = false;
    // An address met on more than one entry is listed once, and list order is kept.
    for (const std::string& s : out) seen |= s == host;
    if (!seen) out.emplace_back(host);
  }
  ::freeifaddrs(list);
  return out;
}

std::string LocalHostName() {
  char buf[256] = "";
  // The buffer starts zeroed and gethostname is given one byte less, so the name ends in a
  // terminator even when it is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace platform::rpc
