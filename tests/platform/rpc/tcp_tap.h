// Test helper: a relay on a TCP port of 127.0.0.1 the kernel picks, to a
// server's port of 127.0.0.1, that keeps every byte passing either way. It
// relays the first connection made to it.
#ifndef TESTS_PLATFORM_RPC_TCP_TAP_H_
#define TESTS_PLATFORM_RPC_TCP_TAP_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace rpctest {

// Only the first connection made to port() is relayed; both directions append to one buffer, so
// Captured() returns the bytes of both sides mixed in the order they arrived.
class TcpTap {
 public:
  explicit TcpTap(std::string serverPort) : serverPort_(std::move(serverPort)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(listener_, 4);
    // The bind above left the port at 0, so the kernel chose it; getsockname reads that port back
    // into `a` for port().
    socklen_t n = sizeof a;
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting the listener down ends an accept still waiting in Run, so the join can return; while
  // a connection is relayed, the join waits until both pumps end.
  ~TcpTap() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& port() const { return port_; }
  std::string Captured() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  void Run() {
    int in = ::accept(listener_, nullptr, nullptr);
    if (in < 0) return;
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(serverPort_)));
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The reverse direction runs on its own thread; capturing `in` and `out` by reference holds
      // because back is joined before Run returns.
      std::thread back([&] { Pump(out, in); });
      Pump(in, out);
      back.join();
    }
    ::close(in);
    ::close(out);
  }
  void Pump(int from, int to) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // Stops on end of stream, a receive error or a short send; MSG_NOSIGNAL turns a send to a
      // closed peer into an error rather than SIGPIPE.
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      // The bytes are recorded only after they were sent on.
      std::lock_guard<std::mutex> lock(mu_);
      bytes_.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  const std::string serverPort_;
  int listener_;
  std::string port_;
  std::thread thread_;
  std::mutex mu_;
  std::string bytes_;
};

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_TCP_TAP_H_
