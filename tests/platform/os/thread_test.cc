/*
 * Tests the Thread wrapper and CurrentThreadId against Win32-style results. A timed Join fails
 * with the wait-timeout code while the thread runs, and misuse sets the invalid-handle or
 * invalid-parameter code that LastError reads back. A thread keeps running after its owner is
 * destroyed or detaches, and a move hands the running thread to the new owner. Most tests block
 * the started thread on an Event so the main thread can check states while the thread is known to
 * be running, then Set the event before the final Join.
 */
#include "platform/os/thread.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/os/win32_error.h"

namespace platform {
namespace {

// Long enough that a timed Join really waits; the thread cannot end before release is set, so the
// timeout is certain.
constexpr uint32_t kShortWaitMs = 20;

TEST(ThreadTest, TimedJoinOfARunningThreadFailsUntilItEnds) {
  Event release(true, false);
  Thread t;
  ASSERT_TRUE(t.Start([&] { ASSERT_EQ(kWaitObject0, release.Wait(kInfinite)); }));
  // Cleared first so the next check proves that Join itself set the timeout code.
  SetLastError(kErrorSuccess);
  EXPECT_FALSE(t.Join(kShortWaitMs));
  EXPECT_EQ(kErrorWaitTimeout, LastError());
  // A zero wait only polls, and a failed Join leaves the Thread joinable.
  EXPECT_FALSE(t.Join(0));
  EXPECT_TRUE(t.joinable());
  release.Set();
  EXPECT_TRUE(t.Join(kInfinite));
  EXPECT_FALSE(t.joinable());
}

TEST(ThreadTest, MisuseFailsWithTheWin32Number) {
  Thread empty;
  SetLastError(kErrorSuccess);
  EXPECT_FALSE(empty.Join(0));
  EXPECT_EQ(kErrorInvalidHandle, LastError());

  // An empty function is refused as a parameter error and nothing is started.
  EXPECT_FALSE(empty.Start(std::function<void()>()));
  EXPECT_EQ(kErrorInvalidParameter, LastError());

  Event release(true, false);
  Thread t;
  ASSERT_TRUE(t.Start([&] { EXPECT_EQ(kWaitObject0, release.Wait(kInfinite)); }));
  SetLastError(kErrorSuccess);
  // Starting a Thread that already runs is refused and leaves the first thread in place.
  EXPECT_FALSE(t.Start([] {}));
  EXPECT_EQ(kErrorInvalidParameter, LastError());
  release.Set();
  EXPECT_TRUE(t.Join());
  // After a successful Join the Thread holds no handle, so a second Join reports an invalid
  // handle.
  EXPECT_FALSE(t.Join(0));
  EXPECT_EQ(kErrorInvalidHandle, LastError());
}

TEST(ThreadTest, JoinFromTheThreadItselfFailsInsteadOfHanging) {
  Event started(true, false);
  // Starts true so that the check fails if the thread never records its Join result.
  std::atomic<bool> joined{true};
  std::atomic<uint32_t> error{0};
  Thread t;
  ASSERT_TRUE(t.Start([&] {
    // Waiting here means Start has returned and t is set up before the thread uses it.
    ASSERT_EQ(kWaitObject0, started.Wait(kInfinite));
    joined = t.Join(kInfinite);
    error = LastError();
  }));
  started.Set();
  EXPECT_TRUE(t.Join());
  EXPECT_FALSE(joined);
  EXPECT_EQ(kErrorInvalidParameter, error);
}

// Threads are never killed: a Thread destroyed (or detached) while its
// thread runs lets it run to its end.
TEST(ThreadTest, ThreadOutlivesItsOwner) {
  for (bool detachFirst : {false, true}) {
    // The lambda keeps its own copies of the pointers, so the events live as long as the thread
    // needs them.
    auto release = std::make_shared<Event>(true, false);
    auto finished = std::make_shared<Event>(true, false);
    {
      Thread t;
      ASSERT_TRUE(t.Start([release, finished] {
        EXPECT_EQ(kWaitObject0, release->Wait(kInfinite));
        finished->Set();
      }));
      if (detachFirst) {
        t.Detach();
        EXPECT_FALSE(t.joinable());
      }
    }
    release->Set();
    // release is set only after t is gone, so a destructor that joined would hang, and one that
    // killed the thread would leave finished unset.
    EXPECT_EQ(kWaitObject0, finished->Wait(kInfinite)) << detachFirst;
  }
}

TEST(ThreadTest, MoveHandsTheThreadOver) {
  std::atomic<int> runs{0};
  Thread a;
  ASSERT_TRUE(a.Start([&] { ++runs; }));
  Thread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  EXPECT_TRUE(b.Join());

  Thread c;
  ASSERT_TRUE(c.Start([&] { ++runs; }));
  // b's own thread was already joined, so the move assignment only takes over c's thread.
  b = std::move(c);
  EXPECT_TRUE(b.Join());
  EXPECT_EQ(2, runs);
}

TEST(ThreadTest, ThreadIdsAreNonzeroStableAndDistinct) {
  const uint32_t mine = CurrentThreadId();
  EXPECT_NE(0u, mine);
  EXPECT_EQ(mine, CurrentThreadId());
  std::atomic<uint32_t> other{0};
  Thread t;
  ASSERT_TRUE(t.Start([&] { other = CurrentThreadId(); }));
  EXPECT_TRUE(t.Join());
  EXPECT_NE(0u, other);
  EXPECT_NE(mine, other);
}

TEST(ThreadTest, AForkedChildHasAnIdOfItsOwn) {
  const uint32_t parent = CurrentThreadId();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's id must equal the kernel thread id and differ from the parent's, so an id cached
    // before the fork fails; the result leaves through the exit code.
    const uint32_t id = CurrentThreadId();
    ::_exit(id == static_cast<uint32_t>(::gettid()) && id != parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(parent, CurrentThreadId());
}

}  // namespace
}  // namespace platform
