/*
 * Runs this process's indication server. IndicationListen builds an immutable Session holding the
 * protocol sequences, forwarders, admission rules and endpoints, publishes it through a shared
 * pointer, and then registers and listens. Each call, on the runtime's threads, takes its own
 * snapshot of the current Session, is checked by refuseCall and again by serveCall, and is counted
 * while it reaches the forwarders. StopIndicationListening clears the Session first so that new
 * calls are refused, then waits on the counter before unregistering. The control mutex orders
 * start and stop, while sessionMu and callsMu guard only the pointer and the counter.
 */
#include "clients/dce/indication_listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "clients/dce/indication_calls.h"
#include "clients/dce/listener_admission.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"

namespace dunholt {
namespace {

using namespace platform::rpc;
using dmirpc::MapRpcStatus;

// What a call is checked against and handed to; replaced by slots 3 and 4.
struct Session {
  DmiIndicationCallbacks forwarders{};
  std::vector<std::string> protseqs;
  AdmissionRules rules;
  std::vector<ListenerEndpoint> endpoints;
};

struct ListenerState {
  std::mutex control;  // serialises slots 3 and 4
  bool listening = false;              // guarded by control
  std::string name;                    // guarded by control
  RpcBindingVector* registered = nullptr;  // guarded by control
  bool startedServer = false;          // guarded by control

  std::mutex sessionMu;
  // Replaced whole and never changed in place. A call holds its own reference, so the forwarders
  // and rules it uses stay alive even if slot 4 clears this pointer meanwhile.
  std::shared_ptr<const Session> session;  // guarded by sessionMu

  std::mutex callsMu;
  std::condition_variable callsDone;
  uint32_t calls = 0;  // guarded by callsMu: calls past admission
};

ListenerState& state() {
  static ListenerState* s = new ListenerState;  // outlives the runtime's threads
  return *s;
}

std::shared_ptr<const Session> currentSession() {
  ListenerState& s = state();
  std::lock_guard<std::mutex> lock(s.sessionMu);
  return s.session;
}

void setSession(std::shared_ptr<const Session> next) {
  ListenerState& s = state();
  std::lock_guard<std::mutex> lock(s.sessionMu);
  s.session = std::move(next);
}

bool admitted(const RpcCall& call, const Session& s) {
  // Refuses calls over a sequence this session did not ask for, such as a TCP endpoint left open
  // by an earlier session when the new one chose only ncalrpc.
  if (std::find(s.protseqs.begin(), s.protseqs.end(), call.protseq()) == s.protseqs.end()) return false;
  // Without a binding the address is empty, and Admitted refuses an empty address over TCP.
  const std::string& address = call.binding() != nullptr ? call.binding()->netaddr : std::string();
  return Admitted(s.rules, call.protseq(), call.peer(), address);
}

// Counts a call in progress for slot 4's wait.
class CallInProgress {
 public:
  CallInProgress() {
    std::lock_guard<std::mutex> lock(state().callsMu);
    ++state().calls;
  }
  ~CallInProgress() {
    ListenerState& s = state();
    std::lock_guard<std::mutex> lock(s.callsMu);
    // Only the last call to finish wakes the waiter in stopListening.
    if (--s.calls == 0) s.callsDone.notify_all();
  }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;
};

// Returns true, with the refusal code in result, when no session admits the caller; false lets the
// call go on.
bool refuseCall(RpcCall& call, std::span<NdrValue> /*args*/, NdrValue* result) {
  std::shared_ptr<const Session> s = currentSession();
  if (s != nullptr && admitted(call, *s)) return false;
  result->u = kCallerRefused;
  return true;
}

RpcStatus serveCall(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  std::shared_ptr<const Session> s = currentSession();
  // Checked again because the session may have been replaced or cleared since refuseCall ran.
  if (s == nullptr || !admitted(call, *s)) {
    result->u = kCallerRefused;
    return kRpcOk;
  }
  // Counted only after admission, so refused calls never hold up slot 4's wait.
  CallInProgress counted;
  uint32_t status = 0;
  const RpcStatus rc = DeliverIndication(call.opnum(), args, s->forwarders, DmiGetSysMemDsc(nullptr), &status);
  // A decoding fault becomes the call's status, and result is left unset.
  if (rc != kRpcOk) return rc;
  result->u = status;
  return kRpcOk;
}

const RpcInterface& servedInterface() {
  // Built once on first use. Every procedure shares serveCall and refuseCall and answers a single
  // u32; only the opnum tells them apart.
  static const auto procs = [] {
    std::array<RpcProcedure, dmirpc::kIndicationProcedureCount> out{};
    const auto decl = dmirpc::IndicationProcedures();
    for (size_t i = 0; i < out.size(); ++i) out[i] = {decl[i].name, decl[i].params, &kNdrU32, serveCall, refuseCall};
    return out;
  }();
  static const RpcInterface iface = {dmirpc::IndicationInterfaceId(), procs};
  return iface;
}

std::string textOf(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  // strnlen stops at the first zero within size, so a counted terminator or any text after it is
  // dropped.
  return std::string(s->body, strnlen(s->body, s->size));
}

// The protocol sequences asked for, without repeats; ncalrpc when none.
uint32_t chosenProtseqs(const DmiStringList* asked, std::vector<std::string>* out) {
  for (uint32_t i = 0; asked != nullptr && asked->list != nullptr && i < asked->size; ++i) {
    const std::string seq = textOf(asked->list[i]);
    // Any other sequence fails the whole request even if valid ones came before it. For example,
    // [ncacn_ip_tcp, ncalrpc, ncacn_ip_tcp] gives {ncacn_ip_tcp, ncalrpc}.
    if (seq != kProtseqLocal && seq != kProtseqTcp) return dmirpc::RPCERR_NO_PROTSEQ;
    if (std::find(out->begin(), out->end(), seq) == out->end()) out->push_back(seq);
  }
  if (out->empty()) out->push_back(kProtseqLocal);
  return 0;
}

// The runtime's bindings of the sequences in `protseqs`; RPCERR_NO_PROTSEQ
// when none.
uint32_t listenerBindings(const std::vector<std::string>& protseqs, RpcBindingVector** out) {
  *out = nullptr;
  RpcBindingVector* v = nullptr;
  RpcStatus rc = RpcServerInqBindings(&v);
  if (rc != kRpcOk) return MapRpcStatus(rc);
  bool kept = false;
  // Only bindings whose sequence was asked for are kept. The others are freed through their slot
  // in the vector, and null entries are skipped here and in IndicationListen.
  for (RpcBinding*& b : v->binding) {
    if (b == nullptr) continue;
    if (std::find(protseqs.begin(), protseqs.end(), b->protseq) == protseqs.end()) {
      (void)RpcBindingFree(&b);
    } else {
      kept = true;
    }
  }
  if (!kept) {
    (void)RpcBindingVectorFree(&v);
    return dmirpc::RPCERR_NO_PROTSEQ;
  }
  *out = v;
  return 0;
}

// Undoes what a slot 3 did, in the reverse order.
void stopListening(ListenerState& s) {
  if (s.registered != nullptr) (void)RpcEpUnregister(servedInterface(), s.registered, nullptr);
  if (s.startedServer) (void)RpcMgmtStopServerListening(nullptr);
  setSession(nullptr);  // a call that comes now is refused
  {
    std::unique_lock<std::mutex> lock(s.callsMu);
    (void)s.callsDone.wait_for(lock, std::chrono::milliseconds(kListenerStopWaitMs), [&] { return s.calls == 0; });
  }
  (void)RpcServerUnregisterIf(&servedInterface());
  (void)RpcBindingVectorFree(&s.registered);
  s.startedServer = false;
  s.listening = false;
  s.name.clear();
}

}  // namespace

uint32_t IndicationListen(DmiString* name, DmiStringList* protseqs, DmiIndicationCallbacks* forwarders) {
  // Checked before anything is opened or any state is touched.
  if (forwarders == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  auto session = std::make_shared<Session>();
  uint32_t st = chosenProtseqs(protseqs, &session->protseqs);
  if (st != 0) return st;
  session->forwarders = *forwarders;
  ListenerState& s = state();
  std::lock_guard<std::mutex> lock(s.control);
  // The sequences are validated before this check, so a bad list answers RPCERR_NO_PROTSEQ even
  // while already listening.
  if (s.listening) return CLERR_ALREADY_LISTENING;
  for (const std::string& seq : session->protseqs) {
    const RpcStatus rc = RpcServerUseProtseqA(seq, kListenerMaxCalls, nullptr);
    // Returns with listening unset; endpoints already opened for earlier sequences stay in the
    // runtime.
    if (rc != kRpcOk) return MapRpcStatus(rc);
  }
  st = listenerBindings(session->protseqs, &s.registered);
  // listenerBindings clears s.registered first, so it stays null on this path.
  if (st != 0) return st;
  for (const RpcBinding* b : s.registered->binding) {
    if (b != nullptr) session->endpoints.push_back({b->protseq, b->netaddr, b->endpoint});
  }
  session->rules = CurrentAdmissionRules();
  // Listening and the session are set before registration. This lets a failure below go through
  // stopListening, which clears both again, and lets a call arriving just after registration find
  // its session.
  s.listening = true;
  s.name = textOf(name);
  setSession(std::move(session));
  RpcStatus rc = RpcServerRegisterIf(&servedInterface(), nullptr);
  if (rc == kRpcOk) rc = RpcEpRegisterNoReplace(servedInterface(), s.registered, nullptr, kListenerAnnotation);
  if (rc == kRpcOk) {
    rc = RpcServerListen(1, kListenerMaxCalls, true);
    // When the server was already listening, startedServer stays false, so slot 4 will not stop
    // the process's existing server.
    s.startedServer = rc == kRpcOk;
    if (rc == kRpcAlreadyListening) rc = kRpcOk;  // the process serves already: its server takes the calls
  }
  if (rc != kRpcOk) {
    // The mapper may hold what was registered before the failure.
    stopListening(s);
    return MapRpcStatus(rc);
  }
  return 0;
}

uint32_t StopIndicationListening(DmiString* name) {
  ListenerState& s = state();
  std::lock_guard<std::mutex> lock(s.control);
  // When not listening, or when the name differs, nothing is stopped and the answer is still 0.
  if (!s.listening || textOf(name) != s.name) return 0;
  stopListening(s);
  return 0;
}

std::vector<ListenerEndpoint> ListenerEndpoints() {
  std::shared_ptr<const Session> s = currentSession();
  // Returns a copy taken from the snapshot, so it stays valid after a later slot 4.
  return s != nullptr ? s->endpoints : std::vector<ListenerEndpoint>();
}

}  // namespace dunholt
