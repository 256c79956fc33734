/*
 * Keeps every script, recorded call, issued handle, module count and hold flag in one
 * heap-allocated State reached through state(). Each function takes that State's mutex, so module
 * threads and the test thread can call in at the same time. Getters return copies taken under the
 * lock, so callers read a snapshot. Hold, WaitHeld and ReleaseHeld form a handshake over the
 * condition variable: Hold sets held and waits for released, WaitHeld waits for held, and
 * ReleaseHeld sets released.
 */
#include "tests/clients/dmi2/mip_recorder.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace miptest {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Script> scripts;
  std::vector<Call> calls;
  std::vector<InfoCall> infoCalls;
  std::map<DmiHandle, std::string> handles;
  // Pre-incremented by IssueHandle, so the first handle issued is 0x101; Reset leaves it alone, so
  // numbering keeps rising across tests.
  DmiHandle lastHandle = 0x100;
  DmiIndicationCallbacks* forwarders = nullptr;
  // Net instances: +1 per load, -1 per unload; loads below only ever grows.
  std::map<std::string, int> loaded;
  std::map<std::string, int> loads;
  bool held = false;
  bool released = false;
};

// Built on first call; a function-local static is initialised once even when several threads
// arrive together.
State& state() {
  static State* s = new State();  // outlives every module's unload
  return *s;
}

}  // namespace

// loaded and lastHandle are left as they are. Clearing loaded would let a module still mapped from
// an earlier test drop its count below zero when it unloads. A handle from an earlier test now
// maps to "".
void Reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.scripts.clear();
  s.calls.clear();
  s.infoCalls.clear();
  s.handles.clear();
  s.forwarders = nullptr;
  s.loads.clear();
  s.held = false;
  s.released = false;
}

void SetScript(const std::string& transport, const Script& script) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().scripts[transport] = script;
}

Script GetScript(const std::string& transport) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto it = state().scripts.find(transport);
  // A transport with no script gets the defaults: version 2.2, every slot filled, all statuses 0
  // and no held slot.
  return it != state().scripts.end() ? it->second : Script{};
}

void RecordCall(const Call& call) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().calls.push_back(call);
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().calls;
}

void RecordInfo(const InfoCall& call) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().infoCalls.push_back(call);
}

std::vector<InfoCall> InfoCalls() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().infoCalls;
}

DmiHandle IssueHandle(const std::string& transport) {
  std::lock_guard<std::mutex> lock(state().mu);
  DmiHandle h = ++state().lastHandle;
  state().handles[h] = transport;
  return h;
}

std::string TransportOfHandle(DmiHandle handle) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto it = state().handles.find(handle);
  return it != state().handles.end() ? it->second : std::string();
}

void SetForwarders(DmiIndicationCallbacks* forwarders) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().forwarders = forwarders;
}

DmiIndicationCallbacks* Forwarders() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().forwarders;
}

void CountModule(const std::string& module, int delta) {
  std::lock_guard<std::mutex> lock(state().mu);
  // operator[] starts an unseen module at 0; only positive deltas add to loads.
  state().loaded[module] += delta;
  if (delta > 0) state().loads[module] += delta;
}

int LoadedModules(const std::string& module) {
  std::lock_guard<std::mutex> lock(state().mu);
  // operator[] inserts a zero entry for a module never counted, so the answer is 0 rather than a
  // failure.
  return state().loaded[module];
}

int Loads(const std::string& module) {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().loads[module];
}

void Hold() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  s.held = true;
  // Notifies before waiting so a WaitHeld already asleep wakes. wait_for drops the mutex while
  // waiting. Its result is ignored, so the call goes on after kHoldTimeoutMs even without a
  // release. released stays true until Reset, so any later Hold returns at once.
  s.cv.notify_all();
  s.cv.wait_for(lock, std::chrono::milliseconds(kHoldTimeoutMs), [&] { return s.released; });
}

bool WaitHeld() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  // Returns the predicate's value. It is true at once when a call has already entered Hold, since
  // held is only cleared by Reset.
  return s.cv.wait_for(lock, std::chrono::milliseconds(kWaitTimeoutMs), [&] { return s.held; });
}

void ReleaseHeld() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.released = true;
  s.cv.notify_all();
}

}  // namespace miptest
