// Benchmarks' DMI 1.x client side: a response function that counts the
// confirms it is called for, and a DmiInvoke through Brevik that waits for
// the next one. One counter a process; the response function may run on
// Brevik's receiver thread.
#ifndef BENCH_CONFIRM_WAIT_H_
#define BENCH_CONFIRM_WAIT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tests/clients/dmi1/brevik_client.h"

namespace benchdmi1 {

struct Confirmed {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
};
inline Confirmed& confirmed() {
  static Confirmed c;
  return c;
}

// The response function to register.
inline uint32_t OnConfirm(void*) {
  Confirmed& c = confirmed();
  std::lock_guard<std::mutex> g(c.mu);
  ++c.count;
  c.cv.notify_all();
  return 0;
}

// Sends `block` and waits up to `wait` for the response function's call.
inline bool InvokeAndWait(BrevikApi* api, std::vector<uint8_t>& block,
                          std::chrono::milliseconds wait) {
  Confirmed& c = confirmed();
  uint64_t before;
  {
    std::lock_guard<std::mutex> g(c.mu);
    before = c.count;
  }
  if (api->invoke(block.data()) != 0) return false;
  std::unique_lock<std::mutex> g(c.mu);
  return c.cv.wait_for(g, wait, [&] { return c.count > before; });
}

// Sends `block` with the confirm buffer of `confirmToken` (`confirmLength`
// bytes; 0 and 0 for none) and waits up to `wait` for its confirm: the
// block's status, or ~0u when it could not be sent or no confirm came.
inline uint32_t SendWithConfirm(BrevikApi* api, std::vector<uint8_t>& block,
                                uint32_t confirmToken, uint32_t confirmLength,
                                std::chrono::milliseconds wait) {
  bytes::Put32(block.data() + shm::kBlkOffConfirmLength, confirmLength);
  bytes::Put32(block.data() + shm::kBlkOffConfirmBuffer, confirmToken);
  if (!InvokeAndWait(api, block, wait)) return ~0u;
  return bytes::Get32(block.data() + shm::kBlkOffStatus);
}

}  // namespace benchdmi1

#endif  // BENCH_CONFIRM_WAIT_H_
