// Brevik when the service layer's process ends with calls pending: a
// waiting DmiInvoke returns 529 and a pending call's response function
// sees 529 in its block.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/clients/dmi1/brevik_client.h"
#include "tests/platform/ipc/child_process.h"

namespace {

constexpr auto kSettle = std::chrono::seconds(10);

std::mutex g_mu;
std::condition_variable g_cv;
uint32_t g_responseStatus = 0;
bool g_responded = false;

uint32_t onResponse(void* block) {
  std::lock_guard<std::mutex> l(g_mu);
  g_responseStatus = bytes::Get32(static_cast<uint8_t*>(block) + shm::kBlkOffStatus);
  g_responded = true;
  g_cv.notify_all();
  return 0;
}

TEST(BrevikFailoverTest, PendingCallsEndWith529WhenTheServiceLayerDies) {
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
  const std::string dmi = std::string(cwd) + "/dmi";
  ::mkdir(dmi.c_str(), 0755);
  ::setenv("WIN32DMIPATH", dmi.c_str(), 1);
  ChildProcess server;
  ASSERT_TRUE(server.Start("dmi1_server_helper", {dmi}));
  ASSERT_EQ("ready", server.ReadLine());

  BrevikApi api;
  ASSERT_TRUE(api.Load());
  std::vector<uint8_t> pending = CommandBlock(0x300);
  bytes::Put32(pending.data() + shm::kBlkOffMgmtHandle, 0);
  // The response function of a call without a registered handle is the
  // one its own block names only for a registration; register one.
  std::vector<uint8_t> reg = CommandBlock(shm::kCodeRegisterMgmt);
  bytes::Put32(reg.data() + shm::kBlkOffRequests,
               api.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onResponse), 0));
  ASSERT_EQ(0u, api.invoke(reg.data()));  // confirmed never: it stays pending

  uint32_t waitingStatus = 0;
  std::thread waiter([&] {
    std::vector<uint8_t> b = CommandBlock(0x400);
    waitingStatus = api.invoke(b.data());
  });
  // The waiting call is sent (or refused) by the time the server is gone;
  // either way it must end.
  server.Kill();
  waiter.join();
  EXPECT_EQ(shm::kStatusServiceGone, waitingStatus);
  std::unique_lock<std::mutex> l(g_mu);
  ASSERT_TRUE(g_cv.wait_for(l, kSettle, [] { return g_responded; }));
  EXPECT_EQ(shm::kStatusServiceGone, g_responseStatus);
  EXPECT_EQ(shm::kStatusServiceGone, bytes::Get32(reg.data() + shm::kBlkOffStatus));
  l.unlock();
  std::vector<uint8_t> later = CommandBlock(0x300);
  EXPECT_EQ(shm::kStatusServiceGone, api.invoke(later.data()));
}

}  // namespace
