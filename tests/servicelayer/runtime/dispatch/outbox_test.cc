// The clients' outboxes with their own senders (not the direct mode of
// the other dispatch tests): a client whose sends hang or fail holds up no
// one else, keeps its order, is bounded, and runs a failure step once
// under the global lock for what it gave up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/os_locks.h"
#include "platform/ipc/process_handle.h"
#include "servicelayer/runtime/dispatch/outbox.h"

namespace {

constexpr uint32_t kWaitMs = 5000;  // bound of a wait for a sender here
constexpr uint32_t kStopMs = 5000;

// The scripted receive sides: a client's sends block while it is held
// and then succeed or fail as told; every message sent is recorded.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::map<const ShmClientRecord*, bool> held, fails;
  std::map<const ShmClientRecord*, int> failNext;  // sends that fail before `fails` counts
  std::map<const ShmClientRecord*, std::vector<uint32_t>> sent;  // the messages' first words
  std::map<const ShmClientRecord*, int> failureSteps;
  bool stepsUnderLock = true;
  // Clients whose area is not free: the send without a wait takes nothing.
  std::map<const ShmClientRecord*, bool> areaBusy;
  // Clients that do not take what was sent to them at once.
  std::map<const ShmClientRecord*, bool> untaken;
  std::map<const ShmClientRecord*, int> settled;
};
Script* gScript = nullptr;

int send(const ShmClientRef& client, uint8_t* message, uint32_t, uint8_t*, uint32_t) {
  std::unique_lock<std::mutex> g(gScript->mu);
  gScript->cv.wait(g, [&] { return !gScript->held[client.get()]; });
  if (gScript->failNext[client.get()] > 0) {
    --gScript->failNext[client.get()];
    return 0;
  }
  if (gScript->fails[client.get()]) return 0;
  gScript->sent[client.get()].push_back(bytes::Get32(message));
  gScript->cv.notify_all();
  return 1;
}

// The send without a wait a post tries first: it never blocks, whatever
// the sender's sends do.
int trySend(const ShmClientRef& client, uint8_t* message, uint32_t) {
  std::lock_guard<std::mutex> g(gScript->mu);
  if (gScript->areaBusy[client.get()]) return 0;
  gScript->sent[client.get()].push_back(bytes::Get32(message));
  gScript->cv.notify_all();
  return 1;
}

// The sender's wait for a message sent at once to be taken.
int settle(const ShmClientRef& client) {
  std::lock_guard<std::mutex> g(gScript->mu);
  ++gScript->settled[client.get()];
  gScript->cv.notify_all();
  return gScript->untaken[client.get()] ? 0 : 1;
}

void failureStep(const ShmClientRef& client) {
  std::lock_guard<std::mutex> g(gScript->mu);
  gScript->stepsUnderLock = gScript->stepsUnderLock && OsGlobalLockHeld();
  ++gScript->failureSteps[client.get()];
  gScript->cv.notify_all();
}

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

std::vector<uint8_t> message(uint32_t id) {
  std::vector<uint8_t> m(64, 0);
  bytes::Put32(m.data(), id);
  return m;
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = &script_;
    OutboxSetSender(&send, false);
  }
  void TearDown() override {
    Release(a_);
    EXPECT_TRUE(OutboxStopAll(kStopMs));
    OutboxSetSender(nullptr, false);
    gScript = nullptr;
  }
  void Hold(const ShmClientRef& c) {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.held[c.get()] = true;
  }
  void Release(const ShmClientRef& c) {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.held[c.get()] = false;
    script_.cv.notify_all();
  }
  // Waits until `done` holds (under the script's lock) or kWaitMs passed.
  template <typename F>
  bool Until(F done) {
    std::unique_lock<std::mutex> g(script_.mu);
    return script_.cv.wait_for(g, std::chrono::milliseconds(kWaitMs), done);
  }
  bool Post(const ShmClientRef& c, uint32_t id) {
    OsGlobalLockGuard lock;
    return OutboxPost(c, message(id), &failureStep);
  }
  void SetAreaBusy(const ShmClientRef& c, bool busy) {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.areaBusy[c.get()] = busy;
  }
  // Waits until the sender of `c` took every message out of its outbox.
  static bool Emptied(const ShmClientRef& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (OutboxPending(*c) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  Script script_;
  ShmClientRef a_ = std::make_shared<ShmClientRecord>();
  ShmClientRef b_ = std::make_shared<ShmClientRecord>();
};

TEST_F(OutboxTest, AHangingClientHoldsUpNoOneAndKeepsItsOrder) {
  Hold(a_);
  for (uint32_t id = 1; id <= 5; ++id) EXPECT_TRUE(Post(a_, id));  // none waits
  EXPECT_TRUE(Post(b_, 100));
  EXPECT_TRUE(Until([&] { return script_.sent[b_.get()].size() == 1; }));
  Release(a_);
  ASSERT_TRUE(Until([&] { return script_.sent[a_.get()].size() == 5; }));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), script_.sent[a_.get()]);
  EXPECT_EQ(0, script_.failureSteps[a_.get()]);
}

// With the send without a wait in place, as Kestrin has it.
class OutboxTryTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    OutboxSetSender(&send, false, &trySend, &settle);
  }
};

TEST_F(OutboxTryTest, APostToAnIdleOutboxLeavesInThePostersCall) {
  Hold(a_);  // the sender's sends would hang
  EXPECT_TRUE(Post(a_, 1));
  {
    std::lock_guard<std::mutex> g(script_.mu);
    EXPECT_EQ((std::vector<uint32_t>{1}), script_.sent[a_.get()]);
  }
  // An area that is not free: queued for the sender, in order.
  SetAreaBusy(a_, true);
  EXPECT_TRUE(Post(a_, 2));
  EXPECT_TRUE(Post(a_, 3));
  Release(a_);
  ASSERT_TRUE(Until([&] { return script_.sent[a_.get()].size() == 3; }));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), script_.sent[a_.get()]);
}

// What left at once is seen taken by the sender; one that is not taken
// runs its failure step, as a message the sender sent.
TEST_F(OutboxTryTest, AMessageSentAtOnceAndNotTakenRunsItsFailureStep) {
  {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.untaken[a_.get()] = true;
  }
  EXPECT_TRUE(Post(a_, 1));
  ASSERT_TRUE(Until([&] { return script_.failureSteps[a_.get()] == 1; }));
  {
    std::lock_guard<std::mutex> g(script_.mu);
    EXPECT_TRUE(script_.stepsUnderLock);
    script_.untaken[a_.get()] = false;
  }
  ASSERT_TRUE(Emptied(a_));
  EXPECT_TRUE(Post(a_, 2));
  ASSERT_TRUE(Until([&] { return script_.settled[a_.get()] == 2; }));
  std::lock_guard<std::mutex> g(script_.mu);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), script_.sent[a_.get()]);
  EXPECT_EQ(1, script_.failureSteps[a_.get()]);
}

// A post never overtakes what the sender has in hand, even when the
// client's area is free by then.
TEST_F(OutboxTryTest, APostWhileTheSenderSendsWaitsBehindIt) {
  Hold(a_);
  SetAreaBusy(a_, true);
  EXPECT_TRUE(Post(a_, 1));
  ASSERT_TRUE(Emptied(a_));  // 1 is in the sender's hands, its send hanging
  SetAreaBusy(a_, false);
  EXPECT_TRUE(Post(a_, 2));
  Release(a_);
  ASSERT_TRUE(Until([&] { return script_.sent[a_.get()].size() == 2; }));
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), script_.sent[a_.get()]);
  EXPECT_EQ(0, script_.failureSteps[a_.get()]);
}

// One failed send loses that message alone: the ones behind it (the
// confirm of a registration made again after the drop) still go, in order.
TEST_F(OutboxTest, AFailedSendKeepsTheMessagesBehindIt) {
  Hold(a_);
  {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.failNext[a_.get()] = 1;
  }
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(Post(a_, id));
  Release(a_);
  EXPECT_TRUE(Until([&] { return script_.sent[a_.get()].size() == 3; }));
  std::lock_guard<std::mutex> g(script_.mu);
  EXPECT_EQ((std::vector<uint32_t>{2, 3, 4}), script_.sent[a_.get()]);
  EXPECT_EQ(1, script_.failureSteps[a_.get()]);
  EXPECT_TRUE(script_.stepsUnderLock);
}

TEST_F(OutboxTest, FailuresInARowRunTheirStepOnce) {
  Hold(a_);
  {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.fails[a_.get()] = true;
  }
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(Post(a_, id));
  Release(a_);
  ASSERT_TRUE(Until([&] { return script_.failureSteps[a_.get()] == 1; }));
  EXPECT_TRUE(Until([&] { return OutboxPending(*a_) == 0; }));
  {
    std::lock_guard<std::mutex> g(script_.mu);
    EXPECT_EQ(1, script_.failureSteps[a_.get()]);
    EXPECT_TRUE(script_.stepsUnderLock);
    script_.fails[a_.get()] = false;
  }
  // A later message is tried again.
  EXPECT_TRUE(Post(a_, 9));
  ASSERT_TRUE(Until([&] { return script_.sent[a_.get()].size() == 1; }));
  EXPECT_EQ(9u, script_.sent[a_.get()][0]);
}

TEST_F(OutboxTest, AFullOutboxFailsTheNextMessageAtOnce) {
  Hold(a_);
  // The first is taken out by the sender (and hangs there).
  ASSERT_TRUE(Post(a_, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (OutboxPending(*a_) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t queued = 0;
  while (Post(a_, 1)) ASSERT_LE(++queued, kOutboxMaxMessages);
  EXPECT_EQ(kOutboxMaxMessages, queued);
  std::lock_guard<std::mutex> g(script_.mu);
  EXPECT_EQ(1, script_.failureSteps[a_.get()]);  // the refused one, in our call
}

// What waits for the clients of one process, and of one account, is
// bounded however many identities it opens: a client that never reads
// (here: whose sends hang) keeps no more than the shares.
TEST_F(OutboxTest, OneProcessAndOneAccountKeepNoMoreThanTheirShares) {
  constexpr size_t kBig = size_t{4} << 20;
  constexpr uint32_t kMember = 54321;
  struct Client {
    uint32_t pid;
    bool refusedAtOnce;  // its share is spent before its first message
  } const clients[] = {
      {100, false}, {100, false}, {100, true},  // the process's share
      {101, false}, {101, false}, {102, true},  // the account's
  };
  static_assert(2 * kOutboxMaxBytes == kOutboxMaxBytesPerProcess);
  static_assert(2 * kOutboxMaxBytesPerProcess == kOutboxMaxBytesPerAccount);
  std::vector<ShmClientRef> made;
  for (const Client& c : clients) {
    auto client = std::make_shared<ShmClientRecord>();
    client->uid = kMember;
    client->pid = c.pid;
    made.push_back(client);
    Hold(client);
    auto post = [&] {
      OsGlobalLockGuard lock;
      return OutboxPost(client, std::vector<uint8_t>(kBig, 1), &failureStep);
    };
    if (c.refusedAtOnce) {
      EXPECT_FALSE(post()) << c.pid;
      continue;
    }
    // The first goes out and hangs there; then its own outbox fills.
    ASSERT_TRUE(post());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (OutboxPending(*client) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t queued = 0;
    while (post()) ASSERT_LE(++queued, kOutboxMaxMessages);
    EXPECT_EQ(kOutboxMaxBytes / kBig, queued) << c.pid;
  }
  // A client of root, or of another account, is not held to them.
  auto other = std::make_shared<ShmClientRecord>();
  other->uid = kMember + 1;
  other->pid = 103;
  made.push_back(other);
  Hold(other);
  EXPECT_TRUE(Post(other, 1));
  for (const ShmClientRef& c : made) {
    OsGlobalLockGuard lock;
    OutboxClose(*c);
    Release(c);
  }
}

TEST_F(OutboxTest, ADroppedClientsMessagesAreDiscardedWithoutAStep) {
  Hold(a_);
  {
    std::lock_guard<std::mutex> g(script_.mu);
    script_.fails[a_.get()] = true;
  }
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(Post(a_, id));
  {
    OsGlobalLockGuard lock;
    OutboxClose(*a_);
  }
  EXPECT_EQ(0u, OutboxPending(*a_));
  Release(a_);
  EXPECT_TRUE(OutboxStopAll(kStopMs));
  std::lock_guard<std::mutex> g(script_.mu);
  EXPECT_EQ(0, script_.failureSteps[a_.get()]);
}

// A client whose end nobody told (its record let go with no drop, as by
// a holder that forgot it) does not keep its sender waiting for ever.
TEST_F(OutboxTest, ASenderWhoseClientIsGoneEnds) {
  const size_t before = threadCount();
  auto gone = std::make_shared<ShmClientRecord>();
  ASSERT_TRUE(Post(gone, 1));
  ASSERT_TRUE(Until([&] { return script_.sent[gone.get()].size() == 1; }));
  gone.reset();
  bool ended = false;
  for (uint32_t waited = 0; waited < 5 * kOutboxIdleCheckMs && !ended; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = threadCount() <= before;
  }
  EXPECT_TRUE(ended) << threadCount() << " threads, " << before << " before";
}

// A client whose process ended takes nothing: its message fails at once,
// with its failure step, and no sender is started for it.
TEST_F(OutboxTest, AClientWhoseProcessEndedGetsNoSender) {
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    ::close(gate[1]);
    (void)!::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(gate[0]);
  auto ended = std::make_shared<ShmClientRecord>();
  ASSERT_TRUE(platform::ProcessHandle::Open(static_cast<uint32_t>(child), &ended->process));
  ::close(gate[1]);
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
  const size_t before = threadCount();
  EXPECT_FALSE(Post(ended, 1));
  EXPECT_EQ(before, threadCount());
  std::lock_guard<std::mutex> g(script_.mu);
  EXPECT_EQ(1, script_.failureSteps[ended.get()]);
  EXPECT_TRUE(script_.sent[ended.get()].empty());
}

}  // namespace
