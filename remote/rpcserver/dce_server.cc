/*
 * Starts and stops the DCE RPC server that carries the management interface, along with indication
 * forwarding and the memory descriptor that calls allocate through. StartServer, under the state's
 * recursive lock, creates a descriptor backed by the RPC runtime's allocator, starts the server
 * (protocol sequences from the configured transports, endpoint mapper registration, interface
 * registration, listening), then forwarding; any failure unwinds through ShutdownServer.
 * ShutdownServer stops these in reverse. When calls in progress outlast the stop's wait, it keeps
 * the descriptor, the binding vector and the waiter thread in ServerState until unload. The
 * registered binding vector is published atomically for readers that do not take the lock.
 */
#include "remote/rpcserver/dce_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/dmirpc/status_map.h"
#include "common/remoting_transports.h"
#include "datatypes/dmi_memory.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/platform_events.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "remote/rpcserver/indication_forwarding.h"
#include "remote/rpcserver/management_interface.h"
#include "remote/rpcserver/monitor_gate.h"
#include "remote/rpcserver/registrations.h"
#include "remote/rpcserver/security_settings.h"

namespace ruddock {
namespace {

using namespace platform::rpc;
using dmirpc::MapRpcStatus;

constexpr char kServiceProviderKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider";

// Atomic so the test hook can change the stop's wait from any thread while a stop reads it.
std::atomic<uint32_t> g_stopWaitMs{kStopWaitMs};

// serverOn and forwardingOn record which parts started, so ShutdownServer stops only those;
// startCount is only ever 0 or 1.
struct ServerState {
  std::recursive_mutex lock;
  uint32_t startCount = 0;
  DmiMemDsc* dsc = nullptr;
  bool serverOn = false;
  bool forwardingOn = false;
  // Published by exchange so RegisteredBindings can read it without the lock.
  std::atomic<RpcBindingVector*> registered{nullptr};
  // What a stop past its limit left to the calls still running: joined
  // and freed when the library unloads.
  std::vector<std::thread> lateWaits;
  std::vector<DmiMemDsc*> keptDescriptors;
  std::vector<RpcBindingVector*> keptVectors;
  // The late waiters are joined before the descriptors and vectors those calls used are freed.
  ~ServerState() {
    for (std::thread& t : lateWaits) t.join();
    for (DmiMemDsc* d : keptDescriptors) (void)DmiDestroyMemDsc(d);
    for (RpcBindingVector* v : keptVectors) (void)RpcBindingVectorFree(&v);
  }
};

// Function-local static: built on first use and destroyed at exit, which runs the late cleanup
// above.
ServerState& State() {
  static ServerState state;
  return state;
}

// Adapts the RPC runtime's allocator to the descriptor's allocate signature, mapping its status
// into a DMI status when the caller asks for one.
void* RpcMemDscAllocate(uint32_t size, void*, uint32_t* status) {
  RpcStatus st = kRpcOk;
  void* p = RpcSmAllocate(size, &st);
  if (status != nullptr) *status = MapRpcStatus(st);
  return p;
}

// A null pointer is freed as a success without calling the runtime.
uint32_t RpcMemDscFree(void* p, void*) { return p == nullptr ? 0 : MapRpcStatus(RpcSmFree(p)); }

// Case-insensitive compare with equal lengths required: "NCACN_IP_TCP" matches "ncacn_ip_tcp",
// "ncacn" does not.
bool SameText(const std::string& a, const char* b) {
  if (a.size() != std::char_traits<char>::length(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A configured list counts only when it has at least one item.
bool Usable(const CfgStringList* list) { return list != nullptr && list->count != 0 && list->items != nullptr; }

uint32_t UseProtseqs(const CfgStringList* list) {
  // With no usable configuration, every protocol sequence the runtime supports is used.
  if (!Usable(list)) return MapRpcStatus(RpcServerUseAllProtseqs(kMaxConcurrentCalls, nullptr));
  bool used = false;
  for (uint32_t i = 0; i < list->count; ++i) {
    const CfgString* s = list->items[i];
    if (s == nullptr || s->size == 0 || s->text == nullptr) continue;
    if (RpcServerUseProtseqA(s->text, kMaxConcurrentCalls, nullptr) == kRpcOk) used = true;
  }
  // Succeeds when at least one listed sequence was taken; failures of the others are ignored.
  return used ? 0 : dmirpc::RPCERR_NO_PROTSEQ;
}

// Expects a usable list; an empty protseq never matches.
bool Listed(const CfgStringList* list, const std::string& protseq) {
  for (uint32_t i = 0; i < list->count; ++i) {
    const CfgString* s = list->items[i];
    if (s != nullptr && s->text != nullptr && !protseq.empty() && SameText(protseq, s->text)) return true;
  }
  return false;
}

// 0, or the mapped status with the cause in words in *why.
uint32_t RegisterServerInterface(const CfgStringList* list, std::string* why) {
  RpcBindingVector* vector = nullptr;
  RpcStatus rc = RpcServerInqBindings(&vector);
  if (rc != kRpcOk) return MapRpcStatus(rc);
  bool kept = false;
  // A binding whose protocol sequence is not listed is freed in place, leaving a null slot; with
  // no usable list every binding is kept.
  for (RpcBinding*& b : vector->binding) {
    if (b == nullptr) continue;
    if (Usable(list) && !Listed(list, b->protseq)) {
      (void)RpcBindingFree(&b);
      continue;
    }
    kept = true;
  }
  // Also reached when the runtime returned no non-null bindings.
  if (!kept) {
    (void)RpcBindingVectorFree(&vector);
    *why = "none of the protocol sequences of its transports can be used";
    return MapRpcStatus(kRpcNoBindings);
  }
  const RpcInterface& iface = ManagementInterface();
  // Registered with the endpoint mapper before the interface, and unregistered there again if
  // interface registration fails.
  rc = RpcEpRegister(iface, vector, nullptr, "");
  if (rc != kRpcOk) {
    (void)RpcBindingVectorFree(&vector);
    *why = rc == kRpcServerUnavailable
               ? "no endpoint mapper at " + platform::rpc::LocalRpcFolder() + "/" +
                     platform::rpc::kEpmapperLocalEndpoint + " (port " +
                     std::to_string(platform::rpc::ConfiguredEpmapperPort()) + " for other hosts)"
               : "the endpoint mapper refused the registration (RPC status " + std::to_string(rc) +
                     ")";
    return MapRpcStatus(rc);
  }
  if (Settings().remoteSecurity) (void)RpcServerRegisterAuthInfoA(kServerPrincipal, kAuthnWinNt);
  // Unauthenticated callers are refused every call then: their connections
  // get a budget of their own, away from the authenticated callers' slots.
  RpcServerRequireAuthentication(Settings().remoteSecurity && Settings().minLevel > 1);
  // Administrators keep slots of their own beside every account's budget.
  RpcServerSetAdministratorGroup(Settings().adminGroup);
  rc = RpcServerRegisterIf(&iface, nullptr);
  if (rc != kRpcOk) {
    (void)RpcEpUnregister(iface, vector, nullptr);
    (void)RpcBindingVectorFree(&vector);
    return MapRpcStatus(rc);
  }
  // Published only after every step succeeded; each earlier failure frees the vector itself.
  State().registered.exchange(vector);
  return 0;
}

// 0, or the mapped status of the stop call; false in *done when the calls
// in progress outlasted the limit.
uint32_t StopServerListening(bool* done) {
  *done = true;
  // A server that is not listening needs no stop and reports success.
  RpcStatus rc = RpcMgmtIsServerListening(nullptr);
  if (rc == kRpcNotListening) return 0;
  if (rc != kRpcOk) return MapRpcStatus(rc);
  // The wait for listening to end runs on its own thread so the stop can give up after
  // g_stopWaitMs; the shared promise stays alive for a waiter that outlives this function.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> waited = finished->get_future();
  std::thread waiter([finished] {
    (void)RpcMgmtWaitServerListen();
    finished->set_value();
  });
  rc = RpcMgmtStopServerListening(nullptr);
  // Only a successful stop is timed; otherwise the waiter is joined below.
  if (rc == kRpcOk &&
      waited.wait_for(std::chrono::milliseconds(g_stopWaitMs.load())) != std::future_status::ready) {
    std::fprintf(stderr, "Ruddock: calls in progress outlasted the stop's %u ms; their memory is kept\n",
                 g_stopWaitMs.load());
    *done = false;
    // The still-running waiter moves into the state instead of being joined, so this call returns;
    // it is joined at unload.
    State().lateWaits.push_back(std::move(waiter));
    return MapRpcStatus(rc);
  }
  waiter.join();
  return MapRpcStatus(rc);
}

void StopDceServer(bool* callsDone) {
  (void)StopServerListening(callsDone);
  // Exchanging with null makes RegisteredBindings return null from here on.
  RpcBindingVector* vector = State().registered.exchange(nullptr);
  if (vector != nullptr) {
    const RpcInterface& iface = ManagementInterface();
    (void)RpcServerUnregisterIf(&iface);
    (void)RpcEpUnregister(iface, vector, nullptr);
    // Past the limit the vector stays with the calls still running.
    if (*callsDone) {
      (void)RpcBindingVectorFree(&vector);
    } else {
      // Kept until unload, since the calls still running may read it.
      State().keptVectors.push_back(vector);
    }
  }
  DrainRundowns();
  State().serverOn = false;
}

uint32_t StartDceServer() {
  CfgStringList* list = nullptr;
  CfgKey root = 0;
  // Without the key, or with no transports under it, list stays null and UseProtseqs uses every
  // protocol sequence.
  if (CfgOpenRootKey(kServiceProviderKey, &root) == 0 && root != 0) {
    static const CfgString kType = {4, const_cast<char*>("DCE")};
    (void)CfgGetRemotingTransports(root, &kType, &list);
    (void)CfgCloseKey(root);
  }
  std::string why;
  // Each step runs only when the previous one succeeded, and each failure leaves its cause in why.
  uint32_t status = UseProtseqs(list);
  if (status != 0) why = "its protocol sequences cannot be used (status " + std::to_string(status) + ")";
  if (status == 0) status = RegisterServerInterface(list, &why);
  if (status == 0) {
    status = MapRpcStatus(RpcServerListen(1, kMaxConcurrentCalls, true));
    if (status != 0) why = "it cannot listen (status " + std::to_string(status) + ")";
  }
  // Freed whether or not the start succeeded.
  CfgFreeStringList(list);
  if (status != 0) {
    // Said in words on standard error and in the event log: the service
    // layer's own event names no cause.
    std::fprintf(stderr, "Ruddock: remote server not started: %s\n", why.c_str());
    platform::ReportPlatformEvent(platform::kEventError, platform::kEventRpcServerNotStarted,
                                  {"DMI remote server", why});
    bool done = true;
    // A failed start runs the full stop so whatever was registered so far is withdrawn; serverOn
    // stays false.
    StopDceServer(&done);
    return status;
  }
  State().serverOn = true;
  return 0;
}

}  // namespace

// Null while no vector is registered; read without the lock.
const RpcBindingVector* RegisteredBindings() { return State().registered.load(); }

bool StartServer() {
  ServerState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  // A start while already running succeeds without doing anything.
  if (s.startCount != 0) return true;
  OpenForwardedCalls(true);
  uint32_t status = 0;
  // On failure ShutdownServer undoes the forwarded-calls opening done just above.
  s.dsc = DmiCreateMemDsc(RpcMemDscAllocate, RpcMemDscFree, nullptr, nullptr, &status);
  if (s.dsc == nullptr) {
    ShutdownServer();
    return false;
  }
  // Set before the server starts listening, so it is in place when the first call arrives.
  SetCallDescriptor(s.dsc);
  if (StartDceServer() != 0) {
    ShutdownServer();
    return false;
  }
  if (StartIndicationForwarding() != 0) {
    ShutdownServer();
    return false;
  }
  // Set only after a successful start, so ShutdownServer never stops forwarding that did not
  // start.
  s.forwardingOn = true;
  s.startCount = 1;
  return true;
}

// Works on a partly started state: each part is stopped only if its flag or pointer shows it
// started, so the failure paths of StartServer can call it.
void ShutdownServer() {
  ServerState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  bool callsDone = true;
  // The calls that wait for the monitor are answered, so that the wait
  // for the calls in progress below is not spent on them.
  OpenForwardedCalls(false);
  // No sender runs after this, so the binding vector they read may go.
  if (s.forwardingOn) StopIndicationForwarding();
  s.forwardingOn = false;
  if (s.serverOn) StopDceServer(&callsDone);
  // Destroyed only when the calls finished within the wait; otherwise it moves to keptDescriptors
  // until unload.
  if (s.dsc != nullptr && callsDone) {
    SetCallDescriptor(nullptr);
    (void)DmiDestroyMemDsc(s.dsc);
  } else if (s.dsc != nullptr) {
    s.keptDescriptors.push_back(s.dsc);  // the running calls still use it
  }
  s.dsc = nullptr;
  // Back to 0 so the next StartServer starts from scratch.
  s.startCount = 0;
}

}  // namespace ruddock

#ifdef RUDDOCK_TEST_HOOKS
// Shortens the stop's wait for calls in progress; 0 restores kStopWaitMs.
DMI_EXPORT void RuddockTestSetStopWaitMs(uint32_t ms) {
  ruddock::g_stopWaitMs.store(ms == 0 ? ruddock::kStopWaitMs : ms);
}
#endif
