// The shares of one account and one process: events let through per
// window with a summary of what was held back, and the budget of listener
// time for their chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "servicelayer/runtime/server/client_limits.h"

namespace {

constexpr uint32_t kMember = 54321;
constexpr uint32_t kWindowMs = 200;
constexpr int kSettleMs = 10000;

struct Reported {
  uint32_t event;
  std::string text;
};
std::vector<Reported> gReported;
void record(uint32_t event, const char* text) { gReported.push_back({event, text}); }

class ClientLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReported.clear();
    ShmClientLimitsReset();
    ShmClientLimits limits;
    limits.eventWindowMs = kWindowMs;
    limits.eventsPerWindow = 3;
    limits.accountEventsPerWindow = 5;
    limits.stallBudgetMs = 1000;
    limits.stallRefillPerSecondMs = 0;
    ShmSetClientLimitsForTest(limits);
  }
  void TearDown() override {
    ShmSetClientLimitsForTest(ShmClientLimits{});
    ShmClientLimitsReset();
  }
  static size_t Burst(uint32_t uid, uint32_t pid, bool own, int n) {
    const size_t before = gReported.size();
    for (int i = 0; i < n; ++i) ShmClientEvent(uid, pid, own, 28, "0x12345678", &record);
    return gReported.size() - before;
  }
};

TEST_F(ClientLimitsTest, EventsOfOneProcessAndAccountAreBoundedPerWindow) {
  EXPECT_EQ(3u, Burst(kMember, 10, false, 10));  // the process's share
  EXPECT_EQ(2u, Burst(kMember, 11, false, 10));  // what is left of the account's
  EXPECT_EQ(3u, Burst(kMember + 1, 12, false, 10));  // another account's own
  EXPECT_EQ(10u, Burst(0, 13, false, 10));       // root
  EXPECT_EQ(10u, Burst(kMember, 14, true, 10));  // the service layer's own process
  // After the window the next event comes with one summary line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  size_t got = 0;
  while (got == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs / 4));
    got = Burst(kMember, 10, false, 1);
  }
  ASSERT_EQ(2u, got);
  EXPECT_EQ(28u, gReported[gReported.size() - 2].event);
  // The 7 of the burst and those of the looks before the window ended.
  const std::string& summary = gReported[gReported.size() - 2].text;
  const std::string tail = " more events of process 10 (account 54321) were not logged";
  ASSERT_GT(summary.size(), tail.size());
  EXPECT_EQ(tail, summary.substr(summary.size() - tail.size()));
  EXPECT_LE(7u, std::stoul(summary.substr(0, summary.size() - tail.size())));
  EXPECT_EQ("0x12345678", gReported.back().text);
}

TEST_F(ClientLimitsTest, ChunkWaitsComeOutOfTheProcessAndAccountBudgets) {
  EXPECT_EQ(300u, ShmStallAllowanceMs(kMember, 10, 300));
  EXPECT_FALSE(ShmStallTaken(kMember, 10, 800, true));
  EXPECT_EQ(200u, ShmStallAllowanceMs(kMember, 10, 300));
  EXPECT_EQ(200u, ShmStallAllowanceMs(kMember, 11, 300));  // the account's is spent too
  EXPECT_EQ(300u, ShmStallAllowanceMs(kMember + 1, 12, 300));
  EXPECT_FALSE(ShmStallTaken(kMember, 10, 200, true));
  EXPECT_EQ(0u, ShmStallAllowanceMs(kMember, 10, 300));
  EXPECT_TRUE(ShmStallTaken(kMember, 10, 0, true));  // the third in a row
  EXPECT_EQ(300u, ShmStallAllowanceMs(0, 10, 300));  // root is not bounded
}

}  // namespace
