/*
 * Keeps this process's registrations in one table under handles counted up from 1, and lends each
 * registration's bindings to one call at a time. Callers find a registration, Acquire a binding,
 * make the call and Release it. Shared pointers keep a removed registration alive until its last
 * holder drops it.
 */
#include "clients/dce/registrations.h"

#include <unordered_map>

#include "clients/dce/host_addresses.h"
#include "dmi/dmi_api.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"

namespace dunholt {

using platform::rpc::RpcBinding;

// serverAddresses_ reads target_.host. That works because target_ is declared first and so is
// initialized first. Only a TCP target resolves its host.
Registration::Registration(NodeTarget target, RpcBinding* primary, uint32_t serverHandle)
    : target_(std::move(target)),
      serverHandle_(serverHandle),
      serverAddresses_(target_.protseq == platform::rpc::kProtseqTcp ? NumericAddressesOf(target_.host)
                                                                     : std::vector<std::string>()) {
  slots_.push_back({primary, false});
}

Registration::~Registration() {
  for (Slot& s : slots_) (void)platform::rpc::RpcBindingFree(&s.binding);
}

bool Registration::primaryLost() {
  // Once the primary is seen disconnected, lost_ stays set for good.
  if (!lost_ && !platform::rpc::RpcBindingIsConnected(slots_[0].binding)) lost_ = true;
  return lost_;
}

uint32_t Registration::Acquire(RpcBinding** out) {
  *out = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (lost_) return DMIERR_ILLEGAL_HANDLE;
    if (!slots_[0].busy) {
      if (primaryLost()) return DMIERR_ILLEGAL_HANDLE;
      slots_[0].busy = true;
      *out = slots_[0].binding;
      return 0;
    }
    for (size_t i = 1; i < slots_.size(); ++i) {
      if (!slots_[i].busy) {
        slots_[i].busy = true;
        *out = slots_[i].binding;
        return 0;
      }
    }
    // slots_ counts the primary, so with kMaxExtraConnections 3 this adds a binding at sizes 1, 2
    // and 3, for at most 4 slots.
    if (slots_.size() <= kMaxExtraConnections) {
      RpcBinding* b = nullptr;
      const uint32_t st = NewBinding(target_, &b);
      if (st != 0) return st;
      slots_.push_back({b, true});
      *out = b;
      return 0;
    }
    // When every slot is busy at the limit, this waits for a Release and rescans from the top,
    // checking lost_ again.
    idle_.wait(lock);
  }
}

uint32_t Registration::AcquirePrimary(RpcBinding** out) {
  *out = nullptr;
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return !slots_[0].busy; });
  if (primaryLost()) return DMIERR_ILLEGAL_HANDLE;
  slots_[0].busy = true;
  *out = slots_[0].binding;
  return 0;
}

void Registration::Release(RpcBinding* binding) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Slot& s : slots_) {
      // An unknown binding changes nothing. The notify comes after unlocking, so woken waiters can
      // take the lock at once.
      if (s.binding == binding) s.busy = false;
    }
  }
  idle_.notify_all();
}

namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Registration>> byHandle;  // guarded by mu
  uint32_t last = 0;                                                     // guarded by mu
};

Table& table() {
  static Table* t = new Table;  // outlives every thread's last call
  return *t;
}

}  // namespace

uint32_t AddRegistration(std::shared_ptr<Registration> r) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Handles are never reused: past UINT32_MAX the table answers 0, and the registration passed in
  // is freed on return.
  if (t.last == UINT32_MAX) return 0;
  const uint32_t handle = ++t.last;
  t.byHandle.emplace(handle, std::move(r));
  return handle;
}

std::shared_ptr<Registration> FindRegistration(uint32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.byHandle.find(handle);
  return it == t.byHandle.end() ? nullptr : it->second;
}

void RemoveRegistration(uint32_t handle) {
  // Declared before the lock guard, gone is destroyed after it, so a registration whose last
  // holder was the table is freed outside the table lock.
  std::shared_ptr<Registration> gone;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.byHandle.find(handle);
  if (it == t.byHandle.end()) return;
  gone = std::move(it->second);
  t.byHandle.erase(it);
}

std::vector<std::shared_ptr<Registration>> AllRegistrations() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::vector<std::shared_ptr<Registration>> out;
  out.reserve(t.byHandle.size());
  for (const auto& [handle, r] : t.byHandle) out.push_back(r);
  return out;
}

}  // namespace dunholt
