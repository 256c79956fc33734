// The hold of forwarded calls while Kestrin's monitor starts. The calls the
// server forwards reach the service layer as Kestrin's own, which the
// service layer's hold of other processes' commands lets pass; so Kestrin
// holds them here too (DmiHoldRemoteCalls(1) before it starts the server,
// when its monitor is to start) and serves them once the monitor's start
// ended, up or failed (DmiHoldRemoteCalls(0)). Until then every manager
// routine waits before it does anything, so that no remote call is served,
// refused or audited before the monitor is there. The monitor's own reads
// go through the local API, not through this server, and never wait here.
//
// A wait lasts at most kMonitorWaitMs; past it, or when the server stops
// while the call waits, the call is answered DMIERR_SP_INACTIVE (529) and
// nothing is forwarded.
//
// Thread-safety: every function may be called from any thread; the gate's
// lock is held only over its own state, never across a call out.
#ifndef REMOTE_RPCSERVER_MONITOR_GATE_H_
#define REMOTE_RPCSERVER_MONITOR_GATE_H_

#include <cstdint>

namespace ruddock {

// The longest a forwarded call waits for the monitor's start: below the
// DMI 1.x clients' 130 s wait for a confirm, which the held DMI 1.x
// commands of the same start are bound by.
inline constexpr uint32_t kMonitorWaitMs = 120000;

// Holds the calls from now on (true) or serves them, the waiting ones
// first in no set order (false).
void HoldForwardedCalls(bool hold);

// The server starts (open) or stops (closed): a stop answers the calls
// that wait and those that come while it lasts.
void OpenForwardedCalls(bool open);

// 0 when the call may go on (at once when nothing is held), else
// DMIERR_SP_INACTIVE: the server stopped or kMonitorWaitMs passed.
[[nodiscard]] uint32_t AwaitForwarding();

// The calls waiting in AwaitForwarding now (test builds export it).
[[nodiscard]] uint32_t WaitingForwardedCalls();

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_MONITOR_GATE_H_
