// Churn for the tests: from each of `addresses` loopback addresses
// (127.0.0.1 on), `each` connections bound to an interface and left
// unauthenticated, every one reopened as soon as the server closes it, on
// a thread per address until the object goes.
#ifndef TESTS_PLATFORM_RPC_CHURN_H_
#define TESTS_PLATFORM_RPC_CHURN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/uuid.h"
#include "tests/platform/rpc/raw_peer.h"

namespace rpctest {

class Churn {
 public:
  Churn(const std::string& port, const platform::rpc::SyntaxId& iface, int addresses, int each) {
    for (int a = 1; a <= addresses; ++a) {
      threads_.emplace_back([this, port, iface, a, each] {
        const std::string from = "127.0.0." + std::to_string(a);
        std::vector<RawPeer> held(static_cast<size_t>(each));
        while (!stop_.load()) {
          bool any = false;
          for (RawPeer& p : held) {
            if (p.socket().valid() && !p.Closed(0)) continue;
            p = RawPeer::Tcp(port, from);
            (void)p.Bind(iface);
            reopened_.fetch_add(1);
            any = true;
          }
          if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~Churn() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  // Connections opened so far (the first ones included).
  [[nodiscard]] uint64_t reopened() const { return reopened_.load(); }
  // Waits until `n` were opened.
  void WaitFor(uint64_t n) const {
    while (reopened_.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reopened_{0};
  std::vector<std::thread> threads_;
};

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_CHURN_H_
