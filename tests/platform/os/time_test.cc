/*
 * Tests the time helpers. LocalOffsetMinutesWest and LocalBreakdown are checked against zones set
 * through TZ, and UtcBreakdown against a table of known instants. Both breakdowns must fail on a
 * year they cannot hold, and the 32-bit TimeNow and TickCountMs must match the low bits of their
 * 64-bit forms. TimeZoneTest saves TZ in SetUp and restores or unsets it in TearDown, so a zone
 * set by SetZone does not reach later tests.
 */
#include "platform/os/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "platform/os/env.h"

namespace platform {
namespace {

// Sets TZ for one test and puts the old value back.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetEnv("TZ"); }
  void TearDown() override {
    if (saved_) {
      ASSERT_TRUE(SetEnv("TZ", *saved_));
    } else {
      ASSERT_TRUE(UnsetEnv("TZ"));
    }
  }
  // An ASSERT inside a helper returns only from the helper, so the calling test goes on after a
  // failed SetEnv.
  static void SetZone(const char* zone) { ASSERT_TRUE(SetEnv("TZ", zone)); }

 private:
  // Empty when TZ was unset, so TearDown unsets it again instead of setting a value.
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, OffsetIsMinutesWestWithoutDaylightSaving) {
  struct Case {
    const char* zone;
    // Minutes west of UTC, so zones east of it are negative; for example, JST-9 gives -9 × 60 =
    // -540. Daylight time is left out, so EST5EDT gives 300 in any season.
    int32_t minutesWest;
    bool needsTzdata;
  };
  const Case cases[] = {
      {"UTC", 0, false},           {"UTC0", 0, false},
      {"EST5EDT", 300, false},     {"JST-9", -540, false},
      {"IST-5:30", -330, false},   {"America/New_York", 300, true},
      {"Europe/Paris", -60, true}, {"Australia/Adelaide", -570, true},
  };
  for (const Case& c : cases) {
    // Named zones need their tz database file, and a case is skipped when that file is absent; the
    // other cases are POSIX TZ strings that carry their own offset.
    if (c.needsTzdata && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      continue;
    }
    SetZone(c.zone);
    EXPECT_EQ(c.minutesWest, LocalOffsetMinutesWest()) << c.zone;
  }
}

TEST_F(TimeZoneTest, LocalBreakdownFollowsTheZoneSetAtCallTime) {
  // 2020-07-15 12:00:00 UTC, in summer time on the east coast.
  constexpr int64_t kJuly2020Noon = 1594814400;
  std::tm parts{};
  SetZone("JST-9");
  ASSERT_TRUE(LocalBreakdown(kJuly2020Noon, &parts));
  // 12:00 UTC plus nine hours.
  EXPECT_EQ(21, parts.tm_hour);
  SetZone("EST5EDT");
  ASSERT_TRUE(LocalBreakdown(kJuly2020Noon, &parts));
  // In July EST5EDT is on daylight time, UTC-4, so noon UTC is 08:00, while the offset still
  // reports the standard 300.
  EXPECT_EQ(8, parts.tm_hour);
  EXPECT_EQ(1, parts.tm_isdst);
  EXPECT_EQ(300, LocalOffsetMinutesWest());
}

TEST(TimeTest, UtcBreakdownTable) {
  struct Case {
    int64_t t;
    int year, month, day, hour, minute, second, weekday;
  };
  // tm_wday counts from Sunday as 0, so 1970-01-01 is a Thursday (4); the last case is the largest
  // unsigned 32-bit second count.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {-1, 1969, 12, 31, 23, 59, 59, 3},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},
      {86400 + 19 * 3600, 1970, 1, 2, 19, 0, 0, 5},
      {0xFFFFFFFF, 2106, 2, 7, 6, 28, 15, 0},
  };
  for (const Case& c : cases) {
    std::tm parts{};
    ASSERT_TRUE(UtcBreakdown(c.t, &parts)) << c.t;
    // tm_year counts from 1900 and tm_mon from 0.
    EXPECT_EQ(c.year, parts.tm_year + 1900) << c.t;
    EXPECT_EQ(c.month, parts.tm_mon + 1) << c.t;
    EXPECT_EQ(c.day, parts.tm_mday) << c.t;
    EXPECT_EQ(c.hour, parts.tm_hour) << c.t;
    EXPECT_EQ(c.minute, parts.tm_min) << c.t;
    EXPECT_EQ(c.second, parts.tm_sec) << c.t;
    EXPECT_EQ(c.weekday, parts.tm_wday) << c.t;
  }
}

TEST(TimeTest, BreakdownOfAnUnrepresentableYearFailsAndLeavesTheOutputAlone) {
  for (bool local : {false, true}) {
    std::tm parts{};
    // A marker: if a failed call wrote into parts, tm_year would no longer be 77.
    parts.tm_year = 77;
    const int64_t t = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(local ? LocalBreakdown(t, &parts) : UtcBreakdown(t, &parts));
    EXPECT_EQ(77, parts.tm_year);
  }
}

TEST(TimeTest, NarrowFormsAreTheLowBitsOfTheWideOnes) {
  const int64_t before = TimeNow64();
  const uint32_t now = TimeNow();
  const int64_t after = TimeNow64();
  EXPECT_LE(before, after);
  // The clock moves at most one second across these calls, so now matches the truncation of one of
  // the two readings around it.
  EXPECT_TRUE(now == static_cast<uint32_t>(before) || now == static_cast<uint32_t>(after));

  const uint64_t tickBefore = TickCountMs64();
  const uint32_t tick = TickCountMs();
  const uint64_t tickAfter = TickCountMs64();
  EXPECT_LE(tickBefore, tickAfter);
  // Unsigned 32-bit subtraction survives a wrap of the narrow counter: tick minus the low bits of
  // tickBefore is the time since tickBefore, and it cannot exceed the span of the wide readings.
  EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(tickBefore)),
            static_cast<uint32_t>(tickAfter - tickBefore));
}

}  // namespace
}  // namespace platform
