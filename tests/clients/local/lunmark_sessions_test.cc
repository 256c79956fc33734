// What Kestrin keeps of DMI 2.0 programs that come and go: many short
// sessions of the dmi2 tool one after another give back every thread and
// descriptor Kestrin took for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using kestrin_test::dmi2;
using kestrin_test::KestrinProcess;
using kestrin_test::RunResult;

// How long Kestrin is given to notice the end of the last client; far
// above what it takes.
constexpr auto kSettleBound = std::chrono::seconds(20);
constexpr auto kSettlePoll = std::chrono::milliseconds(50);
// What may differ between two looks at an idle Kestrin.
constexpr size_t kIdleSlack = 2;

// The threads and open descriptors of process `pid`.
struct Figures {
  size_t threads = 0, fds = 0;
};
Figures figuresOf(pid_t pid) {
  namespace fs = std::filesystem;
  auto count = [](const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  return Figures{count(proc + "/task"), count(proc + "/fd")};
}

// Waits until Kestrin's figures are back within the slack of `idle`; the
// last figures seen.
Figures settledNear(pid_t pid, const Figures& idle) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
  Figures now = figuresOf(pid);
  while ((now.threads > idle.threads + kIdleSlack || now.fds > idle.fds + kIdleSlack) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettlePoll);
    now = figuresOf(pid);
  }
  return now;
}

class LunmarkSessionsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)UseScratchDmiPath();
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(kestrin_->StartAndWait());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(kestrin_->Stop(), 0);
    delete kestrin_;
    kestrin_ = nullptr;
  }
  static KestrinProcess* kestrin_;
};
KestrinProcess* LunmarkSessionsTest::kestrin_ = nullptr;

TEST_F(LunmarkSessionsTest, SessionsOneAfterAnotherLeaveKestrinAtItsIdleFigures) {
  constexpr int kSessions = 200;
  // Its own component's first attribute: every session registers, reads
  // and unregisters.
  const std::string get = "get 1 1 1";
  // A first session makes what Kestrin makes once, on first need.
  RunResult first = dmi2(get);
  ASSERT_EQ(first.exit, 0) << first.out;
  const Figures idle = settledNear(kestrin_->pid(), figuresOf(kestrin_->pid()));
  for (int i = 0; i < kSessions; ++i) {
    RunResult r = dmi2(get);
    ASSERT_EQ(r.exit, 0) << "session " << i << ": " << r.out;
  }
  const Figures after = settledNear(kestrin_->pid(), idle);
  EXPECT_LE(after.threads, idle.threads + kIdleSlack) << "idle " << idle.threads;
  EXPECT_LE(after.fds, idle.fds + kIdleSlack) << "idle " << idle.fds;
}

}  // namespace
