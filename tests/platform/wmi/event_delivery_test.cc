// Delivery queues: order, the delivery thread, sinks that block, and
// cancelling around an event in flight.
#include "platform/wmi/event_delivery.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/unknown.h"
#include "platform/os/thread.h"

namespace platform::wmi {
namespace {

// Bound of every wait of these tests for something that must happen.
constexpr auto kMustHappen = std::chrono::seconds(20);

// Events whose only content is a number. TestTarget casts each IUnknown* back to TestEvent, which
// holds because every event posted in these tests comes from Ev.
class TestEvent final : public ComObject<IUnknown> {
 public:
  explicit TestEvent(int n) : n_(n) {}
  int n() const { return n_; }

 private:
  int n_;
};

ComPtr<IUnknown> Ev(int n) { return ComPtr<IUnknown>(new TestEvent(n)); }

// What a target saw, shared with the test. A target may be told to hold its
// next delivery until the test lets it go.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;        // event numbers, in delivery order
  // Thread id of each delivery, in the same order as seen.
  std::vector<uint32_t> threads;
  bool holding = false;         // the target waits in Deliver while set
  // True while a target is inside Deliver, so a test can wait until a delivery has really started
  // or has fully ended.
  bool inDeliver = false;
  bool finished = false;
  // Set by the target's destructor, so tests can see when the queue has let go of the target.
  bool destroyed = false;
  std::function<void(int)> onDeliver;  // runs inside Deliver, unlocked

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kMustHappen, pred);
  }
  // No notify is needed, since setting holding only makes the waiters in Deliver keep waiting.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu);
    holding = true;
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> lock(mu);
      holding = false;
    }
    // Wakes a target blocked in Deliver on holding.
    cv.notify_all();
  }
};

// Shares the Log with the test through shared_ptr, so the log stays alive after the queue destroys
// the target.
class TestTarget final : public DeliveryTarget {
 public:
  explicit TestTarget(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~TestTarget() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->destroyed = true;
    log_->cv.notify_all();
  }
  // Records the event, then blocks while holding is set. It copies the hook under the lock and
  // runs it unlocked, so a hook may wait on other locks or call into the queue without holding mu.
  void Deliver(IUnknown* event) override {
    int n = static_cast<TestEvent*>(event)->n();
    std::function<void(int)> hook;
    {
      std::unique_lock<std::mutex> lock(log_->mu);
      log_->seen.push_back(n);
      log_->threads.push_back(CurrentThreadId());
      log_->inDeliver = true;
      log_->cv.notify_all();
      log_->cv.wait(lock, [&] { return !log_->holding; });
      hook = log_->onDeliver;
    }
    if (hook) hook(n);
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->inDeliver = false;
    log_->cv.notify_all();
  }
  void Finished() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->finished = true;
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<Log> log_;
};

std::shared_ptr<DeliveryQueue> StartQueue(const std::shared_ptr<Log>& log) {
  std::shared_ptr<DeliveryQueue> q;
  // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void. On
  // failure the returned pointer is null.
  EXPECT_EQ(S_OK, DeliveryQueue::Start(std::make_unique<TestTarget>(log), &q));
  return q;
}

TEST(EventDelivery, InOrderOnTheQueuesThreadAfterPostReturned) {
  auto log = std::make_shared<Log>();
  auto q = StartQueue(log);
  log->Hold();  // nothing is delivered until every Post has returned
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q->Post(Ev(i)));
  log->LetGo();
  // Waiting for inDeliver to clear as well means the 100th Deliver has finished its bookkeeping
  // before the log is read.
  ASSERT_TRUE(log->WaitFor([&] { return log->seen.size() == 100 && !log->inDeliver; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, log->seen[i]);
  // Every delivery ran on one thread, and that thread is not the test's.
  for (uint32_t t : log->threads) {
    EXPECT_NE(CurrentThreadId(), t);
    EXPECT_EQ(log->threads[0], t);
  }
  EXPECT_TRUE(q->Cancel());
  // Read without the lock: once Cancel has returned true, Finished has run and the target is
  // already gone.
  EXPECT_TRUE(log->finished);
  EXPECT_TRUE(log->destroyed);
}

TEST(EventDelivery, ABlockedSinkDelaysOnlyItsOwnQueue) {
  auto blocked = std::make_shared<Log>();
  auto other = std::make_shared<Log>();
  auto qBlocked = StartQueue(blocked);
  auto qOther = StartQueue(other);
  blocked->Hold();
  ASSERT_TRUE(qBlocked->Post(Ev(1)));
  // Waits until the sink is really stuck inside Deliver before the other queue is used.
  ASSERT_TRUE(blocked->WaitFor([&] { return blocked->inDeliver; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(qOther->Post(Ev(i)));
  EXPECT_TRUE(other->WaitFor([&] { return other->seen.size() == 10; }));
  // Lets the stuck delivery end so both queues can be cancelled when they go out of scope.
  blocked->LetGo();
}

TEST(EventDelivery, SinksOfDifferentQueuesRunAtOnce) {
  // Each target waits inside Deliver until both are inside: only parallel
  // delivery gets them both there.
  auto a = std::make_shared<Log>();
  auto b = std::make_shared<Log>();
  std::atomic<int> inside{0};
  std::mutex mu;
  std::condition_variable cv;
  // Each sink counts itself in, then waits, bounded, until both sinks are inside at once.
  auto meet = [&](int) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, kMustHappen, [&] { return inside.load() == 2; });
  };
  a->onDeliver = meet;
  b->onDeliver = meet;
  auto qa = StartQueue(a);
  auto qb = StartQueue(b);
  ASSERT_TRUE(qa->Post(Ev(1)));
  ASSERT_TRUE(qb->Post(Ev(2)));
  ASSERT_TRUE(a->WaitFor([&] { return a->seen.size() == 1 && !a->inDeliver; }));
  ASSERT_TRUE(b->WaitFor([&] { return b->seen.size() == 1 && !b->inDeliver; }));
  EXPECT_EQ(2, inside.load());
  EXPECT_NE(a->threads[0], b->threads[0]);
}

TEST(EventDelivery, CancelWaitsForTheEventInFlight) {
  auto log = std::make_shared<Log>();
  auto q = StartQueue(log);
  log->Hold();
  ASSERT_TRUE(q->Post(Ev(1)));
  ASSERT_TRUE(log->WaitFor([&] { return log->inDeliver; }));
  for (int i = 2; i < 6; ++i) ASSERT_TRUE(q->Post(Ev(i)));  // dropped by the cancel

  std::atomic<bool> returned{false};
  bool deliverDoneAtReturn = false, destroyedAtReturn = false;
  // Takes its snapshot under mu right as Cancel returns, so it shows the state Cancel left behind.
  std::thread canceller([&] {
    EXPECT_TRUE(q->Cancel());
    std::lock_guard<std::mutex> lock(log->mu);
    deliverDoneAtReturn = !log->inDeliver;
    destroyedAtReturn = log->destroyed;
    returned = true;
  });
  // Once Post fails the cancel has begun; only then is the sink let go.
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (q->Post(Ev(99)) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Cancel must still be waiting while the sink is held.
  EXPECT_FALSE(returned.load());
  log->LetGo();
  canceller.join();
  EXPECT_TRUE(deliverDoneAtReturn);
  EXPECT_TRUE(destroyedAtReturn);
  // Events 2 to 5, queued behind the one in flight, are never delivered.
  EXPECT_EQ(std::vector<int>{1}, log->seen);
  EXPECT_TRUE(log->finished);
}

TEST(EventDelivery, CancelFromInsideTheSinkDoesNotDeadlock) {
  auto log = std::make_shared<Log>();
  std::shared_ptr<DeliveryQueue> q = StartQueue(log);
  std::atomic<bool> cancelResult{false};
  // A weak reference keeps the hook from holding the queue alive. Cancel is called from the
  // delivery thread itself, and the queued event 2 is dropped.
  std::weak_ptr<DeliveryQueue> weak = q;
  log->onDeliver = [&](int) {
    if (auto self = weak.lock()) cancelResult = self->Cancel();
  };
  log->Hold();  // both are queued before the first delivery cancels
  ASSERT_TRUE(q->Post(Ev(1)));
  ASSERT_TRUE(q->Post(Ev(2)));
  log->LetGo();
  ASSERT_TRUE(log->WaitFor([&] { return log->destroyed; }));
  EXPECT_TRUE(cancelResult.load());
  EXPECT_TRUE(log->finished);
  EXPECT_EQ(std::vector<int>{1}, log->seen);
  // Once the queue is cancelled, Post refuses new events.
  EXPECT_FALSE(q->Post(Ev(3)));
}

TEST(EventDelivery, LastReferenceDroppedInsideTheSink) {
  auto log = std::make_shared<Log>();
  auto holder = std::make_shared<std::shared_ptr<DeliveryQueue>>(StartQueue(log));
  // The hook drops the only reference the test holds, from inside Deliver on the queue's own
  // thread.
  log->onDeliver = [holder](int) { holder->reset(); };
  // A raw pointer is used only for the Post, which happens before LetGo and so before the reset.
  DeliveryQueue* q = holder->get();
  log->Hold();  // the sink drops the queue only after Post has returned
  ASSERT_TRUE(q->Post(Ev(1)));
  log->LetGo();
  EXPECT_TRUE(log->WaitFor([&] { return log->destroyed; }));
  EXPECT_TRUE(log->finished);
}

TEST(EventDelivery, CancelGivesUpAfterItsWaitAndFinishesLater) {
  auto log = std::make_shared<Log>();
  auto q = StartQueue(log);
  log->Hold();
  ASSERT_TRUE(q->Post(Ev(1)));
  ASSERT_TRUE(log->WaitFor([&] { return log->inDeliver; }));
  // With a zero wait, Cancel gives up while the delivery is held, yet Post is already refused
  // after that. A later Cancel with its default wait completes, and the target is destroyed.
  EXPECT_FALSE(q->Cancel(0));
  EXPECT_FALSE(q->Post(Ev(2)));
  log->LetGo();
  EXPECT_TRUE(q->Cancel());
  EXPECT_TRUE(log->destroyed);
}

TEST(EventDelivery, DestroyingTheQueueCancelsIt) {
  auto log = std::make_shared<Log>();
  {
    auto q = StartQueue(log);
    ASSERT_TRUE(q->Post(Ev(1)));
    ASSERT_TRUE(log->WaitFor([&] { return log->seen.size() == 1; }));
  }
  EXPECT_TRUE(log->finished);
  EXPECT_TRUE(log->destroyed);
}

}  // namespace
}  // namespace platform::wmi
