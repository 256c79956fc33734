/*
 * Checks the environment wrappers: SetEnv, GetEnv and UnsetEnv round-trip a value, and names
 * holding "=" or NUL or values holding NUL are refused with the invalid-parameter error.
 * ExpandEnvironmentStrings is expected to replace only set, exactly spelled %NAME% references, in
 * one pass. The last test gives each of four threads its own variable, so a wrapper that mixed up
 * callers would show up as a wrong value.
 */
#include "platform/os/env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/thread.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

TEST(EnvTest, SetGetUnset) {
  ASSERT_TRUE(SetEnv("DMI_ENV_TEST", "one"));
  EXPECT_EQ("one", GetEnv("DMI_ENV_TEST"));
  // An empty value still counts as set: GetEnv gives "" here, and gives nullopt only after
  // UnsetEnv.
  ASSERT_TRUE(SetEnv("DMI_ENV_TEST", ""));
  EXPECT_EQ("", GetEnv("DMI_ENV_TEST"));
  ASSERT_TRUE(UnsetEnv("DMI_ENV_TEST"));
  EXPECT_EQ(std::nullopt, GetEnv("DMI_ENV_TEST"));
  // Unsetting a variable that is already gone is expected to succeed.
  EXPECT_TRUE(UnsetEnv("DMI_ENV_TEST"));
}

TEST(EnvTest, BadNamesAndValuesAreRefused) {
  // The last name holds an embedded NUL, built with an explicit length of 3 so that the
  // string_view keeps it.
  const std::string_view badNames[] = {"", "A=B", "=", std::string_view("A\0B", 3)};
  for (std::string_view name : badNames) {
    // LastError is reset before each call so that the check after it proves this refusal set the
    // error, not an earlier call.
    SetLastError(kErrorSuccess);
    EXPECT_FALSE(SetEnv(name, "x"));
    EXPECT_EQ(kErrorInvalidParameter, LastError());
    SetLastError(kErrorSuccess);
    EXPECT_FALSE(UnsetEnv(name));
    EXPECT_EQ(kErrorInvalidParameter, LastError());
    EXPECT_EQ(std::nullopt, GetEnv(name));
  }
  SetLastError(kErrorSuccess);
  EXPECT_FALSE(SetEnv("DMI_ENV_TEST", std::string_view("a\0b", 3)));
  EXPECT_EQ(kErrorInvalidParameter, LastError());
  EXPECT_EQ(std::nullopt, GetEnv("DMI_ENV_TEST"));
}

TEST(EnvTest, ExpandEnvironmentStringsTable) {
  ASSERT_TRUE(SetEnv("DMI_ENV_A", "alpha"));
  ASSERT_TRUE(SetEnv("DMI_ENV_EMPTY", ""));
  ASSERT_TRUE(SetEnv("DMI_ENV_PCT", "50%"));
  ASSERT_TRUE(UnsetEnv("DMI_ENV_UNSET"));
  struct Case {
    const char* text;
    const char* expanded;
  };
  // Unset or differently cased names, a lone %, and %% stay as written. For example,
  // "%DMI_ENV_UNSET%/%DMI_ENV_A%" keeps the first reference and gives "%DMI_ENV_UNSET%/alpha".
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%DMI_ENV_A%", "alpha"},
      {"x%DMI_ENV_A%y", "xalphay"},
      {"%DMI_ENV_A%%DMI_ENV_A%", "alphaalpha"},
      {"%DMI_ENV_EMPTY%", ""},
      {"%DMI_ENV_UNSET%", "%DMI_ENV_UNSET%"},
      {"%DMI_ENV_UNSET%/%DMI_ENV_A%", "%DMI_ENV_UNSET%/alpha"},
      {"%%", "%%"},
      {"a%%b", "a%%b"},
      {"100%", "100%"},
      {"%DMI_ENV_A", "%DMI_ENV_A"},
      {"%dmi_env_a%", "%dmi_env_a%"},
      // A value is not expanded again.
      {"%DMI_ENV_PCT%DMI_ENV_A%", "50%DMI_ENV_A%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expanded, ExpandEnvironmentStrings(c.text)) << c.text;
  ASSERT_TRUE(UnsetEnv("DMI_ENV_A"));
  ASSERT_TRUE(UnsetEnv("DMI_ENV_EMPTY"));
  ASSERT_TRUE(UnsetEnv("DMI_ENV_PCT"));
}

TEST(EnvTest, ConcurrentCallersEachSeeTheirOwnValue) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<Thread> threads(kThreads);
  for (int n = 0; n < kThreads; ++n) {
    ASSERT_TRUE(threads[n].Start([n] {
      const std::string name = "DMI_ENV_T" + std::to_string(n);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(i);
        ASSERT_TRUE(SetEnv(name, value));
        ASSERT_EQ(value, GetEnv(name));
        // Expansion must also see this thread's latest value; in round 7 it gives "<7>".
        ASSERT_EQ("<" + value + ">", ExpandEnvironmentStrings("<%" + name + "%>"));
      }
      ASSERT_TRUE(UnsetEnv(name));
    }));
  }
  for (Thread& t : threads) EXPECT_TRUE(t.Join());
}

}  // namespace
}  // namespace platform
