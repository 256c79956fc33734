/*
 * Keeps the live subscriptions, each a parsed query with a delivery queue of its own whose target
 * forwards events to the caller's sink. Repository changes arrive through OnInstanceChange and
 * OnExtrinsicEvent; the first builds an event object only when some subscription wants one. Both
 * pass it to PostToMatching, which collects matching queues under mu_ and posts to them after
 * releasing it. Cancel and CancelAll take entries out under mu_ and cancel their queues only after
 * releasing it, so a sink calling back in cannot block on mu_.
 */
#include "platform/wmi/event_subscriptions.h"

#include <utility>

#include "platform/com/com_ptr.h"
#include "platform/com/utf16.h"
#include "platform/wmi/class_object.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/object_path.h"

namespace platform::wmi {

namespace {

// Hands each event to the sink's Indicate; tells the sink at the end.
class SinkTarget final : public DeliveryTarget {
 public:
  // The sink reference lives as long as the target, which the queue destroys after Finished, so
  // the sink is released only then.
  explicit SinkTarget(ComPtr<IWbemObjectSink> sink) : sink_(std::move(sink)) {}

  void Deliver(IUnknown* event) override {
    ComPtr<IWbemClassObject> object;
    // An event that does not expose IWbemClassObject is dropped without telling the sink.
    if (FAILED(event->QueryInterface(IWbemClassObject::kIid, object.PutVoid()))) return;
    IWbemClassObject* one = object.Get();
    (void)sink_->Indicate(1, &one);
  }
  // The last call to the sink; it reports the call as cancelled.
  void Finished() override {
    (void)sink_->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
  }

 private:
  ComPtr<IWbemObjectSink> sink_;
};

bool sameNamespace(std::u16string_view a, std::u16string_view b) {
  // Both names go through NormaliseNamespace and are then compared without regard to case.
  return U16EqualsNoCase(NormaliseNamespace(a), NormaliseNamespace(b));
}

}  // namespace

EventSubscriptions::~EventSubscriptions() { CancelAll(); }

HRESULT EventSubscriptions::Subscribe(std::u16string_view ns, std::u16string_view language,
                                      std::u16string_view query, int32_t flags,
                                      IWbemObjectSink* sink) {
  // Any flag at all is refused; only 0 is accepted.
  if (sink == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
  NotificationQuery parsed;
  // The query is parsed before any thread starts, so a bad query costs no thread.
  if (HRESULT hr = ParseNotificationQuery(*repo_, ns, language, query, &parsed); FAILED(hr)) {
    return hr;
  }
  std::shared_ptr<DeliveryQueue> queue;
  // The target takes its own reference to the sink; the Subscription keeps only the raw pointer to
  // find it again.
  if (HRESULT hr =
          DeliveryQueue::Start(std::make_unique<SinkTarget>(ComPtr<IWbemObjectSink>::Retain(sink)), &queue);
      FAILED(hr)) {
    return hr;
  }
  // mu_ is taken only once the thread is running, so it is never held across thread creation.
  std::lock_guard<std::mutex> lock(mu_);
  subscriptions_.push_back({std::u16string(ns), std::move(parsed), sink, std::move(queue)});
  return S_OK;
}

HRESULT EventSubscriptions::Cancel(std::u16string_view /*ns*/, IWbemObjectSink* sink) {
  // The sink names the call: it is cancelled whatever services object
  // (namespace) it is cancelled through.
  if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
  std::vector<std::shared_ptr<DeliveryQueue>> ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A sink subscribed several times loses every one of its subscriptions in this one call.
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      if (it->sink == sink) {
        ending.push_back(std::move(it->queue));
        it = subscriptions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ending.empty()) return WBEM_E_NOT_FOUND;
  // Queues are cancelled outside mu_ with no time limit; from inside the sink's own delivery, that
  // queue's Cancel returns at once.
  for (const auto& queue : ending) (void)queue->Cancel(kInfinite);
  return S_OK;
}

void EventSubscriptions::CancelAll() {
  std::vector<Subscription> ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping empties the list in one step; a Subscribe racing with this lands in the new list
    // and is not cancelled here.
    ending.swap(subscriptions_);
  }
  // Each stuck sink can cost up to kDeliveryShutdownWaitMs in turn, so three stuck sinks can hold
  // this up for about 15 s.
  for (const Subscription& s : ending) (void)s.queue->Cancel(kDeliveryShutdownWaitMs);
}

size_t EventSubscriptions::SubscriptionCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return subscriptions_.size();
}

void EventSubscriptions::OnInstanceChange(const InstanceChange& change) {
  // For a deletion the instance as it was comes from change.previous; for the other kinds from
  // change.object.
  const ObjectRef& target = change.kind == InstanceChangeKind::kDeleted ? change.previous : change.object;
  if (target == nullptr || target->cls == nullptr) return;
  // Any kind other than modified or deleted is treated as a creation.
  NotificationKind kind = NotificationKind::kCreation;
  const char16_t* eventClass = kInstanceCreationEvent;
  if (change.kind == InstanceChangeKind::kModified) {
    kind = NotificationKind::kModification;
    eventClass = kInstanceModificationEvent;
  } else if (change.kind == InstanceChangeKind::kDeleted) {
    kind = NotificationKind::kDeletion;
    eventClass = kInstanceDeletionEvent;
  }
  {
    // Most changes interest nobody: build no event for them.
    std::lock_guard<std::mutex> lock(mu_);
    // The check runs under mu_ before anything is built.
    bool wanted = false;
    for (const Subscription& s : subscriptions_) {
      wanted = wanted || (s.query.kind == kind && sameNamespace(s.ns, change.ns) &&
                          SelectsInstanceOf(s.query, *target->cls));
    }
    if (!wanted) return;
  }
  std::shared_ptr<Object> event;
  // The event is spawned from the class in the change's own namespace, so that namespace must have
  // the event classes; if it does not, nothing is sent.
  if (FAILED(repo_->SpawnInstance(change.ns, eventClass, &event)) || event == nullptr) return;
  (void)event->Set(kTargetInstance, CimValue::Scalar(target));
  // PreviousInstance is filled only for modifications that carry an earlier copy.
  if (kind == NotificationKind::kModification && change.previous != nullptr) {
    (void)event->Set(kPreviousInstance, CimValue::Scalar(change.previous));
  }
  (void)event->Set(kTimeCreated, CimValue::Scalar(EventTimeNow()));
  // The subscription list may have changed since the check above; PostToMatching matches again
  // under mu_.
  PostToMatching(change.ns, kind, *target->cls, event);
}

void EventSubscriptions::OnExtrinsicEvent(std::u16string_view ns, const ObjectRef& event) {
  // An extrinsic event goes out as given and is matched by its own class.
  if (event == nullptr || event->cls == nullptr) return;
  PostToMatching(ns, NotificationKind::kExtrinsic, *event->cls, event);
}

void EventSubscriptions::PostToMatching(std::u16string_view ns, NotificationKind kind,
                                        const ClassDef& cls, const ObjectRef& event) {
  // Queues are copied as shared pointers, so one cancelled meanwhile stays alive while it is
  // posted to.
  std::vector<std::shared_ptr<DeliveryQueue>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Subscription& s : subscriptions_) {
      if (s.query.kind == kind && sameNamespace(s.ns, ns) && SelectsInstanceOf(s.query, cls)) {
        targets.push_back(s.queue);
      }
    }
  }
  // Each sink gets its own class object, so one sink's Put never shows in
  // another's event.
  for (const auto& queue : targets) {
    IWbemClassObject* object = nullptr;
    // A failed build skips only this sink. Post refuses when the queue is full or cancelled, and
    // the event is then dropped for that sink.
    if (FAILED(NewClassObject(event, &object)) || object == nullptr) continue;
    (void)queue->Post(ComPtr<IUnknown>(object));
  }
}

}  // namespace platform::wmi
