// A raw connection to an RPC server for the tests: what a well-behaved
// client never sends, and floods. Connects over TCP from a chosen loopback
// address (the server tells peers apart by address) or over ncalrpc, sends
// bytes as given, reads the next PDU. Nothing here raises or asserts: a
// flood expects refusals.
#ifndef TESTS_PLATFORM_RPC_RAW_PEER_H_
#define TESTS_PLATFORM_RPC_RAW_PEER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rpc/pdu.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/uuid.h"

namespace rpctest {

using namespace platform::rpc;

// How long the tests wait for a server's answer at most.
inline constexpr uint32_t kRawReplyTimeoutMs = 30000;

class RawPeer {
 public:
  RawPeer() = default;
  // TCP to 127.0.0.1:`port` from the loopback address `from`; not
  // connected() when the connection could not be made in time.
  static RawPeer Tcp(const std::string& port, const std::string& from = "127.0.0.1",
                     uint32_t timeoutMs = 5000) {
    RawPeer p;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return p;
    Socket s(fd);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1) return p;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return p;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::stoul(port)));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!Finish(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), timeoutMs)) return p;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    p.s_ = std::move(s);
    return p;
  }
  // ncalrpc to the socket at `path`.
  static RawPeer Local(const std::string& path) {
    RawPeer p;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return p;
    Socket s(fd);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return p;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return p;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    p.s_ = std::move(s);
    return p;
  }

  [[nodiscard]] bool connected() const { return s_.valid(); }
  Socket& socket() { return s_; }

  bool Send(const std::vector<uint8_t>& b) { return s_.valid() && s_.WriteAll(b.data(), b.size()) == kRpcOk; }
  // Sends without waiting; how much went (0 when the socket is full or gone).
  size_t SendSome(const uint8_t* data, size_t n) {
    ssize_t put = ::send(s_.fd(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return put > 0 ? static_cast<size_t>(put) : 0;
  }

  // The next PDU, or an empty vector when the server closed or sent nothing
  // in time.
  std::vector<uint8_t> Next(uint32_t timeoutMs = kRawReplyTimeoutMs) {
    std::vector<uint8_t> pdu(kPduHeaderSize);
    if (s_.ReadExact(pdu.data(), pdu.size(), timeoutMs) != kRpcOk) return {};
    PduHeader h;
    if (!ParsePduHeader(pdu, &h)) return {};
    pdu.resize(h.fragLength);
    if (s_.ReadExact(pdu.data() + kPduHeaderSize, pdu.size() - kPduHeaderSize, timeoutMs) != kRpcOk) return {};
    return pdu;
  }

  // True when the server closed the connection within `timeoutMs` (any
  // bytes it sent before are read and dropped); false when it is still
  // open then.
  bool Closed(uint32_t timeoutMs = kRawReplyTimeoutMs) {
    for (;;) {
      if (s_.WaitReadable(timeoutMs) != kRpcOk) return false;
      uint8_t sink[4096];
      ssize_t got = ::recv(s_.fd(), sink, sizeof sink, 0);
      if (got == 0) return true;
      if (got < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
  }

  // Binds `iface`: the type of the answer (PduType::kBindAck or kBindNak as
  // a number), 0 when none came.
  uint8_t Bind(const SyntaxId& iface, uint32_t callId = 1, PduType type = PduType::kBind) {
    BindBody body;
    ContextElem e;
    e.abstractSyntax = iface;
    e.transferSyntaxes.push_back(NdrTransferSyntax());
    body.contexts.push_back(e);
    if (!Send(BuildBind(type, callId, body))) return 0;
    last_ = Next();
    return last_.size() > 2 ? last_[2] : 0;
  }
  // The last answer Bind read.
  const std::vector<uint8_t>& last() const { return last_; }

  // One request fragment of `stub` on context 0.
  static std::vector<uint8_t> Request(uint32_t callId, uint8_t flags, uint16_t opnum,
                                      std::span<const uint8_t> stub, uint32_t allocHint = 0) {
    RequestBody q;
    q.opnum = opnum;
    q.stub = stub;
    q.allocHint = allocHint;
    return BuildRequest(callId, flags, q);
  }

 private:
  static bool Finish(int fd, int rc, uint32_t timeoutMs) {
    if (rc == 0) return true;
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeoutMs)) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }

  Socket s_;
  std::vector<uint8_t> last_;
};

// The status of a fault PDU, 0 for anything else.
inline uint32_t FaultStatusOf(const std::vector<uint8_t>& pdu) {
  PduHeader h;
  FaultBody f;
  if (!ParsePduHeader(pdu, &h) || h.type != PduType::kFault || !ParseFault(pdu, h, &f)) return 0;
  return f.status;
}

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_RAW_PEER_H_
