// CEventQueue: the WMI events the sinks have received and the event thread
// has not yet handled, first in, first out across all kinds. A post only
// appends and wakes the event thread (CCoreState::WakeEventThread); it
// never waits for that thread, so it returns at once also after the thread
// has ended.
//
// Ownership: a posted QueuedEvent belongs to the queue until Pop hands it
// to the caller; Drain and the destructor release every queued event's
// object and free the record. A post that fails leaves the record the
// caller's.
//
// Thread-safety: every operation may be called from any thread (the list's
// own lock serialises them).
#ifndef MAPPER_WMI_EVENT_QUEUE_H_
#define MAPPER_WMI_EVENT_QUEUE_H_

#include <cstdint>

#include "mapper/core/keyed_list.h"

namespace platform {
class IWbemClassObject;
}  // namespace platform

class CCoreState;

// The kind of a queued event. 0 means none.
enum EventKind : uint32_t {
  kEventNone = 0,
  kEventInstanceCreation = 1,
  kEventInstanceDeletion = 2,
  kEventInstanceModification = 3,
  kEventExtrinsic = 4,
  kEventCompViewCreation = 5,
  kEventCompViewDeletion = 6,
  kEventCompViewModification = 7,
};

struct QueuedEvent {
  uint32_t componentId = 0;  // 0 for component-view and extrinsic events
  uint32_t groupId = 0;
  platform::IWbemClassObject* eventObject = nullptr;  // one reference, owned
};

// The queue's list type.
inline constexpr uint16_t kEventQueueListType = 0xA000;

class CEventQueue {
 public:
  explicit CEventQueue(CCoreState* owner) : owner_(owner) {}
  ~CEventQueue() { Drain(); }
  CEventQueue(const CEventQueue&) = delete;
  CEventQueue& operator=(const CEventQueue&) = delete;

  // Appends `event` under `kind` and wakes the event thread; false (the
  // event stays the caller's) when it could not be appended.
  bool Post(EventKind kind, QueuedEvent* event);
  bool PostInstanceCreation(QueuedEvent* e) { return Post(kEventInstanceCreation, e); }
  bool PostInstanceDeletion(QueuedEvent* e) { return Post(kEventInstanceDeletion, e); }
  bool PostInstanceModification(QueuedEvent* e) { return Post(kEventInstanceModification, e); }
  bool PostExtrinsic(QueuedEvent* e) { return Post(kEventExtrinsic, e); }
  bool PostViewCreation(QueuedEvent* e) { return Post(kEventCompViewCreation, e); }
  bool PostViewDeletion(QueuedEvent* e) { return Post(kEventCompViewDeletion, e); }
  bool PostViewModification(QueuedEvent* e) { return Post(kEventCompViewModification, e); }

  // Takes the head event (the caller's now): its kind, or kEventNone and
  // null when the queue is empty.
  EventKind Pop(QueuedEvent** event);
  // Releases and frees every queued event.
  void Drain();
  [[nodiscard]] uint32_t Count() { return list_.Count(); }

  // Releases the record's event object (when it still holds one) and frees
  // the record. Null is ignored.
  static void FreeEvent(QueuedEvent* event);

 private:
  CCoreState* owner_;
  CKeyedList list_{kEventQueueListType};
};

#endif  // MAPPER_WMI_EVENT_QUEUE_H_
