/*
 * Checks Event, Semaphore, CriticalSection and WaitAny against Win32-style results: waits return
 * kWaitObject0 plus an index, kWaitTimeout or kWaitFailed, and failures set LastError. Table tests
 * pin the single-thread behaviour, and the other tests use Thread with Start and Join to show
 * wake-ups across threads. The producer and consumer test shows a bounded queue built from two
 * semaphores and a critical section.
 */
#include "platform/os/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "platform/os/thread.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

// Short enough to keep the suite quick; a wait that must time out only
// needs to give up at some point.
constexpr uint32_t kShortWaitMs = 20;

// One row of the event table: how the event is built, whether Reset runs first, and the expected
// results of a zero wait and then a short wait.
struct EventCase {
  const char* name;
  bool manualReset;
  bool initialState;
  bool resetFirst;
  uint32_t firstWait;
  uint32_t secondWait;
};

class EventStateTest : public ::testing::TestWithParam<EventCase> {};

// A successful wait on an auto-reset event clears it, so the second wait times out; a manual-reset
// event stays signalled for both waits.
TEST_P(EventStateTest, WaitsConsumeOnlyAnAutoResetSignal) {
  const EventCase& c = GetParam();
  Event event(c.manualReset, c.initialState);
  if (c.resetFirst) event.Reset();
  EXPECT_EQ(c.firstWait, event.Wait(0));
  EXPECT_EQ(c.secondWait, event.Wait(kShortWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventStateTest,
    ::testing::Values(EventCase{"AutoSet", false, true, false, kWaitObject0, kWaitTimeout},
                      EventCase{"AutoUnset", false, false, false, kWaitTimeout, kWaitTimeout},
                      EventCase{"ManualSet", true, true, false, kWaitObject0, kWaitObject0},
                      EventCase{"ManualUnset", true, false, false, kWaitTimeout, kWaitTimeout},
                      EventCase{"ManualReset", true, true, true, kWaitTimeout, kWaitTimeout},
                      EventCase{"AutoReset", false, true, true, kWaitTimeout, kWaitTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventTest, AutoResetSetReleasesOneWaiterAtATime) {
  Event event(false, false);
  // Counts wake-ups: it starts at zero and can hold up to two, one per waiter.
  Semaphore woke(0, 2);
  std::vector<Thread> waiters(2);
  for (Thread& t : waiters) {
    ASSERT_TRUE(t.Start([&] {
      ASSERT_EQ(kWaitObject0, event.Wait(kInfinite));
      ASSERT_TRUE(woke.Release());
    }));
  }
  event.Set();
  // Waiting for exactly one wake-up shows a single Set released one waiter.
  ASSERT_EQ(kWaitObject0, woke.Wait(kInfinite));
  // The one release consumed the signal: nothing is left for a third waiter.
  EXPECT_EQ(kWaitTimeout, event.Wait(0));
  // The second Set releases the waiter still blocked.
  event.Set();
  ASSERT_EQ(kWaitObject0, woke.Wait(kInfinite));
  for (Thread& t : waiters) EXPECT_TRUE(t.Join());
  // Both signals were used up by the waiters, so the event is unsignalled at the end.
  EXPECT_EQ(kWaitTimeout, event.Wait(0));
}

TEST(EventTest, ManualResetSetReleasesEveryWaiterAndStaysSet) {
  Event event(true, false);
  std::vector<Thread> waiters(3);
  for (Thread& t : waiters) {
    ASSERT_TRUE(t.Start([&] { EXPECT_EQ(kWaitObject0, event.Wait(kInfinite)); }));
  }
  event.Set();
  for (Thread& t : waiters) EXPECT_TRUE(t.Join());
  // A manual-reset event stays set after it released all three waiters.
  EXPECT_EQ(kWaitObject0, event.Wait(0));
}

// One row of the release table: a semaphore built with initial and maximum, one Release of count,
// and the expected outcome.
struct ReleaseCase {
  const char* name;
  uint32_t initial;
  uint32_t maximum;
  uint32_t count;
  bool ok;
  uint32_t error;      // LastError on failure
  uint32_t available;  // units a caller can take afterwards
};

class SemaphoreReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(SemaphoreReleaseTest, HonoursTheMaximum) {
  const ReleaseCase& c = GetParam();
  Semaphore sem(c.initial, c.maximum);
  // The sentinel shows that a failed Release leaves previous unwritten.
  constexpr uint32_t kUntouched = 0xDEADBEEF;
  uint32_t previous = kUntouched;
  SetLastError(kErrorSuccess);
  ASSERT_EQ(c.ok, sem.Release(c.count, &previous));
  if (c.ok) {
    EXPECT_EQ(c.initial, previous);
  } else {
    EXPECT_EQ(kUntouched, previous);
    EXPECT_EQ(c.error, LastError());
  }
  // Exactly available units can be taken, and the next wait times out. For example, in UpToMaximum
  // 1 plus 2 reaches the maximum of 3, so three waits succeed.
  for (uint32_t i = 0; i < c.available; ++i) ASSERT_EQ(kWaitObject0, sem.Wait(0)) << i;
  EXPECT_EQ(kWaitTimeout, sem.Wait(0));
}

// CountWouldWrap: 1 plus 0xFFFFFFFF wraps to 0 in 32 bits, yet the Release must still be refused
// as too many posts. InitialAboveMaximumIsCut: an initial count of 5 is held to the maximum of 2,
// so releasing 1 more fails.
INSTANTIATE_TEST_SUITE_P(
    Table, SemaphoreReleaseTest,
    ::testing::Values(
        ReleaseCase{"UpToMaximum", 1, 3, 2, true, 0, 3},
        ReleaseCase{"OnePastMaximum", 1, 2, 2, false, kErrorTooManyPosts, 1},
        ReleaseCase{"AtMaximum", 2, 2, 1, false, kErrorTooManyPosts, 2},
        ReleaseCase{"ZeroCount", 1, 2, 0, false, kErrorInvalidParameter, 1},
        ReleaseCase{"CountWouldWrap", 1, 0xFFFFFFFF, 0xFFFFFFFF, false, kErrorTooManyPosts, 1},
        ReleaseCase{"InitialAboveMaximumIsCut", 5, 2, 1, false, kErrorTooManyPosts, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SemaphoreTest, WaitOnEmptySemaphoreTimesOut) {
  Semaphore sem(0, 1);
  EXPECT_EQ(kWaitTimeout, sem.Wait(kShortWaitMs));
  ASSERT_TRUE(sem.Release());
  EXPECT_EQ(kWaitObject0, sem.Wait(kShortWaitMs));
}

// A bounded queue: a slot semaphore, an item semaphore and a critical
// section around the deque, the shape the task queue has.
TEST(SemaphoreTest, ProducerAndConsumerPassEveryItemInOrder) {
  // The slots semaphore lets the producer run at most four items ahead, and items counts the items
  // ready to take.
  constexpr uint32_t kSlots = 4;
  constexpr int kItems = 2000;
  Semaphore slots(kSlots, kSlots);
  // At most kSlots items can be outstanding at once, so kSlots is also a big enough maximum for
  // items.
  Semaphore items(0, kSlots);
  CriticalSection lock;
  std::deque<int> queue;

  Thread producer;
  ASSERT_TRUE(producer.Start([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(kWaitObject0, slots.Wait(kInfinite));
      {
        CriticalSectionGuard guard(lock);
        queue.push_back(i);
      }
      ASSERT_TRUE(items.Release());
    }
  }));
  for (int expected = 0; expected < kItems; ++expected) {
    ASSERT_EQ(kWaitObject0, items.Wait(kInfinite));
    int item;
    {
      CriticalSectionGuard guard(lock);
      // A successful wait on items means at least one pushed item is in the deque.
      ASSERT_FALSE(queue.empty());
      item = queue.front();
      queue.pop_front();
    }
    // Items must come out in the order they were pushed.
    ASSERT_EQ(expected, item);
    // Giving the slot back lets the producer push again.
    ASSERT_TRUE(slots.Release());
  }
  EXPECT_TRUE(producer.Join());
  EXPECT_TRUE(queue.empty());
}

// Probes the lock from a new thread, which leaves at once when TryEnter succeeds, so the probe
// never changes who owns the lock; returns whether the probe got in.
bool TryEnterOnOtherThread(CriticalSection& cs) {
  std::atomic<bool> entered{false};
  Thread t;
  EXPECT_TRUE(t.Start([&]() NO_THREAD_SAFETY_ANALYSIS {
    if (cs.TryEnter()) {
      entered = true;
      cs.Leave();
    }
  }));
  EXPECT_TRUE(t.Join());
  return entered;
}

TEST(CriticalSectionTest, OwnerEntersAgainAndHoldsUntilTheLastLeave)
NO_THREAD_SAFETY_ANALYSIS {
  // The lock is recursive: two Enters and a successful TryEnter give three entries, so it takes
  // three Leaves before another thread can get in.
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  ASSERT_TRUE(cs.TryEnter());
  EXPECT_FALSE(TryEnterOnOtherThread(cs));
  cs.Leave();
  cs.Leave();
  EXPECT_FALSE(TryEnterOnOtherThread(cs));
  cs.Leave();
  EXPECT_TRUE(TryEnterOnOtherThread(cs));
}

TEST(CriticalSectionTest, GuardExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  CriticalSection cs;
  long counter = 0;
  std::vector<Thread> threads(kThreads);
  for (Thread& t : threads) {
    ASSERT_TRUE(t.Start([&] {
      for (int i = 0; i < kRounds; ++i) {
        CriticalSectionGuard guard(cs);
        // A read and a write apart: without exclusion increments get lost.
        const long seen = counter;
        counter = seen + 1;
      }
    }));
  }
  for (Thread& t : threads) EXPECT_TRUE(t.Join());
  // With exclusion no increment is lost, so the total is 4 times 20000, or 80000.
  EXPECT_EQ(kThreads * kRounds, counter);
}

TEST(WaitAnyTest, ReturnsTheLowestSignalledIndexAndConsumesOnlyThatObject) {
  Event manual(true, false);
  Event automatic(false, true);
  Semaphore sem(1, 1);
  Waitable* objects[] = {&manual, &automatic, &sem};
  // Only index 1, the auto-reset event, is signalled; the wait takes its signal and leaves the
  // semaphore alone.
  EXPECT_EQ(kWaitObject0 + 1, WaitAny(objects, 0));
  // Index 1 is now clear, so index 2, the semaphore, wins and its single unit is taken.
  EXPECT_EQ(kWaitObject0 + 2, WaitAny(objects, 0));
  EXPECT_EQ(kWaitTimeout, WaitAny(objects, kShortWaitMs));
  manual.Set();
  // Once the manual event is set, index 0 wins each time, and a manual-reset event is not cleared
  // by the wait.
  EXPECT_EQ(kWaitObject0, WaitAny(objects, 0));
  EXPECT_EQ(kWaitObject0, WaitAny(objects, 0));
}

TEST(WaitAnyTest, WakesWhenAnotherThreadSignals) {
  Event stop(true, false);
  Semaphore work(0, 10);
  Waitable* objects[] = {&stop, &work};
  Thread signaller;
  // Two work units are released before stop is set, but the waiting loop may see them in any mix
  // before stop.
  ASSERT_TRUE(signaller.Start([&] {
    ASSERT_TRUE(work.Release(2));
    stop.Set();
  }));
  int workSeen = 0;
  for (;;) {
    const uint32_t rc = WaitAny(objects, kInfinite);
    // Stop has index 0, so once it is set it wins over any work still pending.
    if (rc == kWaitObject0) break;
    ASSERT_EQ(kWaitObject0 + 1, rc);
    ++workSeen;
  }
  EXPECT_TRUE(signaller.Join());
  // The stop event may win before the work is drained; what is left stays.
  while (work.Wait(0) == kWaitObject0) ++workSeen;
  // Work seen in the loop and work drained afterwards add up to the two units released.
  EXPECT_EQ(2, workSeen);
}

TEST(WaitAnyTest, RefusesBadObjectLists) {
  Event event(true, true);
  std::vector<Waitable*> tooMany(kMaxWaitObjects + 1, &event);
  Waitable* withNull[] = {&event, nullptr};
  // An empty list, one more than kMaxWaitObjects, and a list containing null each give kWaitFailed
  // with kErrorInvalidParameter.
  for (std::span<Waitable* const> objects :
       {std::span<Waitable* const>(), std::span<Waitable* const>(tooMany),
        std::span<Waitable* const>(withNull)}) {
    SetLastError(kErrorSuccess);
    EXPECT_EQ(kWaitFailed, WaitAny(objects, 0));
    EXPECT_EQ(kErrorInvalidParameter, LastError());
  }
}

}  // namespace
}  // namespace platform
