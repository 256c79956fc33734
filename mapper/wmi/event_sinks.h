// CEventSink: the mapper's WMI event sink. One class serves the seven
// subscriptions (instance creation, deletion and modification of a group,
// a group's extrinsic events, and creation, deletion and modification of
// component views); they differ only in the kind under which Indicate
// queues what WMI delivers.
//
// Ownership: a sink starts with one reference, the creator's; WMI holds
// its own while the subscription lasts. Once a subscription is accepted
// the sink holds one reference to the services it was made on
// (HoldServices); TakeServices hands that reference to whoever ends the
// subscription (CToolBox::DeleteGroupInfo for a group's sinks,
// CSarnowMA::TermEnvironment for the others).
//
// Thread-safety: Indicate, AddRef, Release, QueryInterface and SetStatus
// may run on any thread at once; the services reference is guarded.
#ifndef MAPPER_WMI_EVENT_SINKS_H_
#define MAPPER_WMI_EVENT_SINKS_H_

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"
#include "mapper/core/toolbox_links.h"
#include "mapper/wmi/event_queue.h"
#include "platform/os/sync.h"
#include "platform/wmi/wbem_interfaces.h"

class CEventSink final : public platform::IWbemObjectSink, public IGroupEventSink {
 public:
  // `kind` is one of kEventInstanceCreation .. kEventCompViewModification;
  // the ids are copied into every event queued.
  CEventSink(EventKind kind, uint32_t component, uint32_t group, CEventQueue* queue);
  CEventSink(const CEventSink&) = delete;
  CEventSink& operator=(const CEventSink&) = delete;

  // IUnknown: IUnknown, IWbemObjectSink and IGroupEventSink answer with the
  // sink; anything else E_NOINTERFACE and null.
  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  uint32_t AddRef() override;
  // Deletes the sink when the count reaches 0 (a count of 0 stays 0).
  uint32_t Release() override;

  // Each object in order: a clone queued with the sink's kind and ids; an
  // object that does not clone is dropped. Always 0.
  platform::HRESULT Indicate(int32_t count, platform::IWbemClassObject** objects) override;
  platform::HRESULT SetStatus(int32_t, platform::HRESULT, platform::BSTR,
                              platform::IWbemClassObject*) override {
    return platform::S_OK;
  }

  // The subscription was accepted on `services`: the sink keeps a
  // reference to it.
  void HoldServices(platform::IWbemServices* services);
  // IGroupEventSink: the services reference wrapped for CancelAsyncCall
  // (the caller's), or null when the sink holds none.
  IWmiAsyncCalls* TakeServices() override;
  // Ends the subscription on the services the sink holds and lets go of
  // them; nothing when it holds none.
  void Cancel();

  [[nodiscard]] EventKind Kind() const { return kind_; }
  [[nodiscard]] platform::IWbemObjectSink* AsWbemSink() { return this; }
  // Sinks alive in the process (for tests).
  [[nodiscard]] static int Live() { return live_.load(); }

 private:
  ~CEventSink() override;

  const EventKind kind_;
  const uint32_t component_;
  const uint32_t group_;
  CEventQueue* const queue_;
  std::atomic<uint32_t> refs_{1};
  platform::CriticalSection mu_;
  platform::IWbemServices* services_ GUARDED_BY(mu_) = nullptr;  // one reference
  static std::atomic<int> live_;
};

#endif  // MAPPER_WMI_EVENT_SINKS_H_
