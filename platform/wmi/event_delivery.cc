#include "platform/wmi/event_delivery.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/os/thread.h"

namespace platform::wmi {

// What the delivery thread and the owners of the queue share. The thread
// holds its own reference, so a queue destroyed from inside its target (or
// left behind after a shutdown time-out) never pulls the state away from a
// thread still running.
struct DeliveryQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ComPtr<IUnknown>> queue;  // guarded by mu
  bool cancelled = false;              // guarded by mu
  std::atomic<uint32_t> threadId{0};   // the delivery thread's id, once it runs
  std::atomic<bool> abandoned{false};  // a Cancel gave up waiting for the thread
  // Touched only by the delivery thread (and by Start before it runs).
  std::unique_ptr<DeliveryTarget> target;
  Event finished{true, false};  // set by the thread as its last act
  std::mutex threadMu;          // serialises the owners' use of `thread`
  Thread thread;                // guarded by threadMu

  void Run() {
    threadId.store(CurrentThreadId(), std::memory_order_release);
    for (;;) {
      ComPtr<IUnknown> event;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return cancelled || !queue.empty(); });
        if (cancelled) break;
        event = std::move(queue.front());
        queue.pop_front();
      }
      target->Deliver(event.Get());
    }
    target->Finished();
    target.reset();
    finished.Set();
  }
};

DeliveryQueue::DeliveryQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

HRESULT DeliveryQueue::Start(std::unique_ptr<DeliveryTarget> target,
                             std::shared_ptr<DeliveryQueue>* out) {
  out->reset();
  auto state = std::make_shared<State>();
  state->target = std::move(target);
  std::shared_ptr<DeliveryQueue> queue(new DeliveryQueue(state));
  {
    std::lock_guard<std::mutex> lock(state->threadMu);
    if (!state->thread.Start([state] { state->Run(); })) {
      // No thread will ever finish: say so, or the queue's destructor
      // would wait for it for ever.
      state->target.reset();
      state->finished.Set();
      return E_OUTOFMEMORY;
    }
  }
  *out = std::move(queue);
  return S_OK;
}

// After a Cancel that timed out, the stuck thread keeps the state alive on
// its own; the owner's last reference then only lets go of it.
DeliveryQueue::~DeliveryQueue() { Cancel(state_->abandoned.load() ? 0 : kInfinite); }

bool DeliveryQueue::Post(ComPtr<IUnknown> event) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled || state_->queue.size() >= kDeliveryQueueMax) return false;
    state_->queue.push_back(std::move(event));
  }
  state_->cv.notify_one();
  return true;
}

bool DeliveryQueue::Cancel(uint32_t waitMs) {
  std::deque<ComPtr<IUnknown>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled = true;
    dropped.swap(state_->queue);
  }
  state_->cv.notify_one();
  dropped.clear();  // the events go outside the lock
  if (OnDeliveryThread()) return true;
  if (state_->finished.Wait(waitMs) != kWaitObject0) {
    state_->abandoned.store(true);
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->threadMu);
  // The thread has set `finished` as its last act: the join is immediate.
  if (state_->thread.joinable()) (void)state_->thread.Join(kInfinite);
  return true;
}

bool DeliveryQueue::OnDeliveryThread() const {
  return state_->threadId.load(std::memory_order_acquire) == CurrentThreadId();
}

}  // namespace platform::wmi
