// Arbitrary bytes sent to a server connection: every input must end with
// the connection served to its end or closed, never a crash, a hang or an
// allocation beyond what the caps allow.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "fuzz/fuzz_rpc_interface.h"
#include "platform/rpc/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = platform::rpc::RpcServerRegisterIf(&fuzz::FuzzInterface(), nullptr) == platform::rpc::kRpcOk;
  if (!registered) __builtin_trap();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The peer: sends the input, then reads whatever the server answers.
  std::thread peer([fd = fds[1], data, size] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  platform::rpc::testing::ServeStreamForTest(platform::rpc::Socket(fds[0]));
  peer.join();
  return 0;
}
