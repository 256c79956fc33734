/*
 * Implements the recording forwarder behind one mutex. Each ordinal entry point appends a
 * ForwarderCall through Record, which also counts down the scripted failure. 502 stores a sender
 * table per rpc name once 500 has succeeded. 503 and 501 erase tables and then block on g_idle
 * until RunSend has no send of that name in flight. Tests read the calls and tables back through
 * ForwarderCalls and SendersOf.
 */
#include "tests/remote/rpcserver/recording_forwarder.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace rtp {
namespace {

std::mutex g_mu;
std::condition_variable g_idle;
std::vector<ForwarderCall> g_calls;
std::map<std::string, DmiIndicationCallbacks> g_senders;
// Sends in progress per name, raised and lowered by RunSend; StopLocked waits for the count to
// reach 0.
std::map<std::string, int> g_running;
bool g_started = false;
struct Failure {
  uint32_t ordinal = 0;
  uint32_t nth = 0;
  uint32_t status = 0;
} g_fail;

// Records the call; the scripted status when it is the one to fail.
uint32_t Record(uint32_t ordinal, const char* rpc, const char* transport) {
  g_calls.push_back({ordinal, rpc != nullptr ? rpc : "", transport != nullptr ? transport : ""});
  // nth counts down on each matching call. With nth 2 the first 502 passes and the second fails,
  // and after that no further call fails. nth 0 never fails.
  if (g_fail.ordinal == ordinal && g_fail.nth != 0 && --g_fail.nth == 0) return g_fail.status;
  return 0;
}

// Erases first so no new RunSend finds the name, then waits; wait releases the caller's lock while
// blocked, so running sends can finish.
uint32_t StopLocked(std::unique_lock<std::mutex>& lock, const std::string& rpc) {
  g_senders.erase(rpc);
  g_idle.wait(lock, [&] { return g_running[rpc] == 0; });
  return 0;
}

}  // namespace

std::vector<ForwarderCall> ForwarderCalls() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_calls;
}

void FailForwarderCall(uint32_t ordinal, uint32_t nth, uint32_t status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fail = {ordinal, nth, status};
}

void ResetForwarder() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_calls.clear();
  g_fail = {};
}

bool SendersOf(const std::string& rpcName, DmiIndicationCallbacks* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_senders.find(rpcName);
  if (it == g_senders.end()) return false;
  if (out != nullptr) *out = it->second;
  return true;
}

bool RunSend(const std::string& rpcName, uint32_t (*send)(const DmiIndicationCallbacks&, void*), void* arg,
             uint32_t* status) {
  DmiIndicationCallbacks senders;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_senders.find(rpcName);
    if (it == g_senders.end()) return false;
    senders = it->second;
    // Counted under the lock, while the send itself runs unlocked so a concurrent 503 can reach
    // its wait.
    ++g_running[rpcName];
  }
  *status = send(senders, arg);
  std::lock_guard<std::mutex> lock(g_mu);
  --g_running[rpcName];
  g_idle.notify_all();
  return true;
}

uint32_t RtpStartUpIndicationForwarder() {
  std::lock_guard<std::mutex> lock(g_mu);
  uint32_t status = Record(500, nullptr, nullptr);
  if (status == 0) g_started = true;
  return status;
}

void RtpShutDownIndicationForwarder() {
  std::unique_lock<std::mutex> lock(g_mu);
  (void)Record(501, nullptr, nullptr);
  std::vector<std::string> names;
  // Names are copied first because StopLocked erases from g_senders, which would invalidate a live
  // iteration.
  for (const auto& [name, senders] : g_senders) names.push_back(name);
  for (const std::string& name : names) (void)StopLocked(lock, name);
  g_started = false;
}

uint32_t RtpStartForwardingIndication(DmiIndicationCallbacks* senders, const char* rpcName,
                                      const char* transportName) {
  std::lock_guard<std::mutex> lock(g_mu);
  uint32_t status = Record(502, rpcName, transportName);
  if (status != 0) return status;
  // The call is already recorded even when its arguments are rejected; 529 means start-up has not
  // succeeded.
  if (senders == nullptr || rpcName == nullptr) return 513;
  if (!g_started) return 529;
  g_senders[rpcName] = *senders;
  return 0;
}

uint32_t RtpStopForwardingIndication(const char* rpcName) {
  std::unique_lock<std::mutex> lock(g_mu);
  uint32_t status = Record(503, rpcName, nullptr);
  if (status != 0 || rpcName == nullptr) return status;
  return StopLocked(lock, rpcName);
}

}  // namespace rtp
