// Delivery of events to one subscriber on a thread of the stand-in.
//
// Every subscription owns a DeliveryQueue: an ordered queue of event objects
// and one thread that hands them, one at a time and in the order posted, to
// the subscription's DeliveryTarget (the sink). The thread is the
// subscription's own, so a sink that blocks holds up only its own
// subscription, and the sinks of different subscriptions run at once. Posting
// never waits for a sink: the change that raised an event has returned long
// before a slow sink sees it.
//
// Cancel stops the queue: what is still queued is dropped, an event being
// delivered on the queue's thread is waited for (unless Cancel is called on
// that very thread, from inside the target: then it only marks the queue and
// returns, and the thread ends once the target returns), then the target's
// Finished runs on the queue's thread and the target is destroyed, releasing
// what it holds. Once Cancel returns (from another thread) no call into the
// target is in flight or will ever be made again.
//
//   state        event                      next
//   running      Post                       running (event queued)
//   running      Cancel                     cancelled: queue dropped, thread told
//   cancelled    thread sees it             finished: Finished(), target gone
//   finished     -                          the thread ends
//
// Thread-safety: every method may be called on any thread, concurrently.
// Lock order: a queue's own lock is innermost; no call into the target is
// made while it is held.
#ifndef PLATFORM_WMI_EVENT_DELIVERY_H_
#define PLATFORM_WMI_EVENT_DELIVERY_H_

#include <cstdint>
#include <memory>

#include "platform/com/com_ptr.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/os/sync.h"

namespace platform::wmi {

// How long the owner of a queue waits for a sink still delivering at
// shutdown before it leaves the thread running on its own.
inline constexpr uint32_t kDeliveryShutdownWaitMs = 5000;
// Events a subscription holds for a sink that is slow or blocked; Post
// refuses (false) beyond it, so one stuck sink cannot take the memory.
inline constexpr size_t kDeliveryQueueMax = 10000;

// The receiving end of one subscription. Its methods run only on the
// subscription's delivery thread, one at a time.
class DeliveryTarget {
 public:
  virtual ~DeliveryTarget() = default;
  // One event; the target takes its own reference to keep it.
  virtual void Deliver(IUnknown* event) = 0;
  // The last call, once the subscription is cancelled.
  virtual void Finished() = 0;
};

class DeliveryQueue {
 public:
  // Starts the queue's thread for `target`. On failure (E_OUTOFMEMORY when
  // no thread can be started) *out is empty and `target` is destroyed.
  [[nodiscard]] static HRESULT Start(std::unique_ptr<DeliveryTarget> target,
                                     std::shared_ptr<DeliveryQueue>* out);

  // Cancels with kInfinite (see the top of this file).
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Appends `event` to the queue. False (and nothing queued) once the queue
  // is cancelled.
  bool Post(ComPtr<IUnknown> event);

  // Stops the queue. Waits up to `waitMs` for the thread to finish; true when
  // it did, or when called on the queue's own thread (which finishes as soon
  // as the target returns). False on time-out: the thread runs on and
  // finishes by itself. A second call only waits again.
  bool Cancel(uint32_t waitMs = kInfinite);

  // True when the calling thread is this queue's delivery thread.
  [[nodiscard]] bool OnDeliveryThread() const;

 private:
  struct State;
  explicit DeliveryQueue(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_EVENT_DELIVERY_H_
