// Event subscriptions of the WMI stand-in: the notification provider behind
// IWbemServices::ExecNotificationQueryAsync and CancelAsyncCall, and the
// repository observer that turns every change into the events the
// subscriptions select.
//
// A subscription holds its sink (one reference, taken at Subscribe, given
// back once it is cancelled) and a DeliveryQueue of its own
// (event_delivery.h), so events reach each sink on a thread of the
// stand-in, after the change that raised them was made, in the order of the
// changes; sinks of different subscriptions run at once.
//
// Events: an instance created, changed or deleted in namespace N gives an
// __InstanceCreationEvent, __InstanceModificationEvent (with
// PreviousInstance) or __InstanceDeletionEvent whose TargetInstance is the
// instance (for a deletion: as it was), to every subscription of N whose
// query selects the instance's class or a superclass of it. An extrinsic
// event goes to the subscriptions of N whose FROM class it is or derives
// from. Each sink gets a class object of its own over the event.
//
// Cancel(sink) ends every subscription of that sink: what is queued is
// dropped, a delivery in flight on another thread is waited for (from
// inside the sink's own Indicate it is not: the delivery ends once Indicate
// returns), the sink hears SetStatus(WBEM_STATUS_COMPLETE,
// WBEM_E_CALL_CANCELLED) and is released. WBEM_E_NOT_FOUND for a sink with
// no subscription.
//
// Thread-safety: every method may be called on any thread, also from
// inside a sink's Indicate. Lock order: the repository's writers' lock (held
// around the observer calls) before mu_; mu_ before a delivery queue's lock;
// no sink is called and no queue is cancelled while mu_ is held.
#ifndef PLATFORM_WMI_EVENT_SUBSCRIPTIONS_H_
#define PLATFORM_WMI_EVENT_SUBSCRIPTIONS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/wmi/event_delivery.h"
#include "platform/wmi/notification_query.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/wbem_interfaces.h"

namespace platform::wmi {

// SetStatus's flag for the end of an asynchronous call.
inline constexpr int32_t WBEM_STATUS_COMPLETE = 0;

class EventSubscriptions final : public NotificationProvider, public RepositoryObserver {
 public:
  // Serves `repo`, which must outlive this object; the owner makes it the
  // repository's notification provider and observer (event_service.h).
  explicit EventSubscriptions(Repository* repo) : repo_(repo) {}
  ~EventSubscriptions() override;
  EventSubscriptions(const EventSubscriptions&) = delete;
  EventSubscriptions& operator=(const EventSubscriptions&) = delete;

  // NotificationProvider. Subscribe: the errors of ParseNotificationQuery,
  // WBEM_E_INVALID_PARAMETER for a null sink or flags other than 0,
  // E_OUTOFMEMORY when no delivery thread can be started.
  HRESULT Subscribe(std::u16string_view ns, std::u16string_view language, std::u16string_view query,
                    int32_t flags, IWbemObjectSink* sink) override;
  HRESULT Cancel(std::u16string_view ns, IWbemObjectSink* sink) override;

  // RepositoryObserver.
  void OnInstanceChange(const InstanceChange& change) override;
  void OnExtrinsicEvent(std::u16string_view ns, const ObjectRef& event) override;

  // Cancels every subscription, waiting up to kDeliveryShutdownWaitMs for
  // each sink still delivering (one that does not return is left to finish
  // on its own thread).
  void CancelAll();

  [[nodiscard]] size_t SubscriptionCount();

 private:
  struct Subscription {
    std::u16string ns;  // as the services named it
    NotificationQuery query;
    IWbemObjectSink* sink;  // identity only; the queue's target holds the reference
    std::shared_ptr<DeliveryQueue> queue;
  };

  void PostToMatching(std::u16string_view ns, NotificationKind kind, const ClassDef& cls,
                      const ObjectRef& event);

  Repository* const repo_;
  std::mutex mu_;
  std::vector<Subscription> subscriptions_;  // guarded by mu_
};

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_EVENT_SUBSCRIPTIONS_H_
