// A program that makes its first DMI 2.0 call before any service layer has
// laid out its folders: its calls answer 529 while none runs, and it
// registers once Kestrin is up, in the same process (the library does not
// keep the first failed start).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "clients/local/management.h"
#include "clients/local/session.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using namespace lunmark;

// Far above the time a call takes to find a running service layer.
constexpr auto kRegisterBound = std::chrono::seconds(30);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

TEST(LunmarkLateServiceTest, AProgramStartedBeforeKestrinRegistersOnceItIsUp) {
  service_test::UseScratchRuntimeFolder();
  const std::string dmi = std::filesystem::current_path().string() + "/dmi";
  std::filesystem::remove_all(dmi);
  setenv("WIN32DMIPATH", dmi.c_str(), 1);

  DmiHandle handle = 0;
  EXPECT_EQ(Register(&handle), kStatusServiceGone) << "no DMI path yet";
  EXPECT_EQ(Register(&handle), kStatusServiceGone) << "still none";

  ASSERT_EQ(UseScratchDmiPath(), dmi);
  kestrin_test::KestrinProcess kestrin;
  ASSERT_TRUE(kestrin.StartAndWait());
  uint32_t status = kStatusServiceGone;
  const auto deadline = std::chrono::steady_clock::now() + kRegisterBound;
  while ((status = Register(&handle)) == kStatusServiceGone &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRetryPause);
  }
  ASSERT_EQ(status, 0u);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Unregister(handle), 0u);
  EXPECT_EQ(kestrin.Stop(), 0);
}

}  // namespace
