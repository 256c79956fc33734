// CEventSink: WMI's deliveries into the event queue.
#include "mapper/wmi/event_sinks.h"

#include <new>
#include <utility>

using platform::HRESULT;
using platform::IWbemClassObject;
using platform::IWbemServices;

// The number of sinks constructed and not yet destroyed.
std::atomic<int> CEventSink::live_{0};

namespace {

// The services of an ended sink as IWmiAsyncCalls: CancelAsyncCall asks the
// sink given for its IWbemObjectSink and cancels that.
class CAsyncCallsOf final : public platform::ComObject<IWmiAsyncCalls> {
 public:
  explicit CAsyncCallsOf(IWbemServices* services) : services_(services) {}
  // The held services cancel the call through the sink's IWbemObjectSink interface. The reference
  // from QueryInterface is released whatever the result.
  HRESULT CancelAsyncCall(platform::IUnknown* sink) override {
    if (sink == nullptr) return platform::E_POINTER;
    platform::IWbemObjectSink* wbem = nullptr;
    HRESULT hr = sink->QueryInterface(platform::IWbemObjectSink::kIid, reinterpret_cast<void**>(&wbem));
    if (platform::FAILED(hr)) return hr;
    hr = services_->CancelAsyncCall(wbem);
    wbem->Release();
    return hr;
  }

 private:
  // Releases the one reference that TakeServices handed over.
  ~CAsyncCallsOf() override { services_->Release(); }
  IWbemServices* services_;  // one reference
};

}  // namespace

CEventSink::CEventSink(EventKind kind, uint32_t component, uint32_t group, CEventQueue* queue)
    : kind_(kind), component_(component), group_(group), queue_(queue) {
  ++live_;
}

CEventSink::~CEventSink() {
  platform::IWbemServices* services = nullptr;
  {
    platform::CriticalSectionGuard lock(mu_);
    // services_ is swapped out under mu_, so only one of the destructor, Cancel and TakeServices
    // gets it. Release then happens outside the lock.
    services = std::exchange(services_, nullptr);
  }
  if (services != nullptr) services->Release();
  --live_;
}

HRESULT CEventSink::QueryInterface(const platform::IID& iid, void** out) {
  if (out == nullptr) return platform::E_POINTER;
  if (iid == platform::IID_IUnknown || iid == platform::IWbemObjectSink::kIid) {
    AddRef();
    *out = static_cast<platform::IWbemObjectSink*>(this);
    return platform::S_OK;
  }
  if (iid == IGroupEventSink::kIid) {
    AddRef();
    *out = static_cast<IGroupEventSink*>(this);
    return platform::S_OK;
  }
  *out = nullptr;
  return platform::E_NOINTERFACE;
}

uint32_t CEventSink::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The compare-exchange loop never takes the count below zero: a Release at 0 returns 0 and deletes
// nothing. The call that moves the count from 1 to 0 deletes the sink.
uint32_t CEventSink::Release() {
  uint32_t count = refs_.load(std::memory_order_relaxed);
  while (count != 0 &&
         !refs_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count == 0) return 0;
  if (count == 1) delete this;
  return count - 1;
}

HRESULT CEventSink::Indicate(int32_t count, IWbemClassObject** objects) {
  // Always returns S_OK. A clone of each object is queued, because the queued event is handled
  // after this call returns.
  if (objects == nullptr || queue_ == nullptr) return platform::S_OK;
  for (int32_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) continue;
    auto* event = new (std::nothrow) QueuedEvent;
    if (event == nullptr) continue;
    event->componentId = component_;
    event->groupId = group_;
    // On any failure the record and any clone it holds are freed, and that event is dropped.
    if (platform::FAILED(objects[i]->Clone(&event->eventObject)) || event->eventObject == nullptr ||
        !queue_->Post(kind_, event)) {
      CEventQueue::FreeEvent(event);
    }
  }
  return platform::S_OK;
}

void CEventSink::HoldServices(IWbemServices* services) {
  // The new reference is taken before the lock and the previous one is released. Passing null just
  // drops the services held.
  if (services != nullptr) services->AddRef();
  platform::CriticalSectionGuard lock(mu_);
  if (services_ != nullptr) services_->Release();
  services_ = services;
}

// Moves the held reference into a CAsyncCallsOf. Returns null when nothing is held or the
// allocation fails; the reference is then released.
IWmiAsyncCalls* CEventSink::TakeServices() {
  IWbemServices* services = nullptr;
  {
    platform::CriticalSectionGuard lock(mu_);
    services = std::exchange(services_, nullptr);
  }
  if (services == nullptr) return nullptr;
  auto* calls = new (std::nothrow) CAsyncCallsOf(services);
  if (calls == nullptr) services->Release();
  return calls;
}

void CEventSink::Cancel() {
  IWbemServices* services = nullptr;
  {
    platform::CriticalSectionGuard lock(mu_);
    services = std::exchange(services_, nullptr);
  }
  if (services == nullptr) return;
  (void)services->CancelAsyncCall(this);
  services->Release();
}
