/*
 * A keyed list holds the queued events, and each entry's key is its event kind. Post appends and
 * wakes the event thread, Pop removes the head under the list's lock, and Drain pops and frees
 * until nothing is left.
 */
#include "mapper/wmi/event_queue.h"

#include "mapper/core/core_links.h"
#include "platform/wmi/wbem_interfaces.h"

bool CEventQueue::Post(EventKind kind, QueuedEvent* event) {
  if (event == nullptr || list_.Append(kind, event) == 0) return false;
  if (owner_ != nullptr) owner_->WakeEventThread();
  return true;
}

EventKind CEventQueue::Pop(QueuedEvent** event) {
  *event = nullptr;
  list_.Lock();
  uint32_t key = 0;
  void* head = list_.First(&key);
  // Removing inside the lock keeps two concurrent Pops from taking the same head.
  if (head != nullptr) (void)list_.Remove(key);
  list_.Unlock();
  if (head == nullptr) return kEventNone;
  *event = static_cast<QueuedEvent*>(head);
  return static_cast<EventKind>(key);
}

void CEventQueue::Drain() {
  for (;;) {
    QueuedEvent* event = nullptr;
    (void)Pop(&event);
    if (event == nullptr) return;
    FreeEvent(event);
  }
}

void CEventQueue::FreeEvent(QueuedEvent* event) {
  if (event == nullptr) return;
  if (event->eventObject != nullptr) event->eventObject->Release();
  delete event;
}
