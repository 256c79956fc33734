/*
 * One process-wide gate decides whether a forwarded call may go on: the two setters change its
 * flags under its lock and wake every waiter, and AwaitForwarding blocks while held is set,
 * counting itself in waiting.
 */
#include "remote/rpcserver/monitor_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "dmi/dmi_api.h"

namespace ruddock {
namespace {

struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool open = true;
  uint32_t waiting = 0;  // calls in AwaitForwarding
};

Gate& TheGate() {
  static Gate* gate = new Gate();  // RPC threads may still wait at unload
  return *gate;
}

}  // namespace

void HoldForwardedCalls(bool hold) {
  Gate& g = TheGate();
  {
    std::lock_guard<std::mutex> l(g.lock);
    g.held = hold;
  }
  g.changed.notify_all();
}

void OpenForwardedCalls(bool open) {
  Gate& g = TheGate();
  {
    std::lock_guard<std::mutex> l(g.lock);
    g.open = open;
  }
  g.changed.notify_all();
}

uint32_t AwaitForwarding() {
  Gate& g = TheGate();
  std::unique_lock<std::mutex> l(g.lock);
  if (!g.held) return 0;
  ++g.waiting;
  // The wait ends on timeout (false) or when the hold lifts or the server closes; a close leaves
  // held true, so only a lifted hold returns 0.
  const bool served = g.changed.wait_for(l, std::chrono::milliseconds(kMonitorWaitMs),
                                         [&] { return !g.held || !g.open; });
  --g.waiting;
  return served && !g.held ? 0 : DMIERR_SP_INACTIVE;
}

uint32_t WaitingForwardedCalls() {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> l(g.lock);
  return g.waiting;
}

}  // namespace ruddock
