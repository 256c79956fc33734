// Stopping the server: the calls in progress finish and are answered,
// RpcMgmtWaitServerListen returns only after them, no new call is taken,
// and the server can listen again. Its own process because the server is
// one per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;

constexpr auto kConditionTimeout = std::chrono::seconds(30);

TEST(RpcServerStop, WaitsForCallsInProgressThenRefusesNewOnes) {
  char* cwd = ::getcwd(nullptr, 0);
  ::setenv("DMI_RPC_DIR", (std::string(cwd) + "/rpc").c_str(), 1);
  std::free(cwd);
  TestState state;
  EXPECT_EQ(kRpcNotListening, RpcMgmtWaitServerListen());
  EXPECT_EQ(kRpcNoProtseqsRegistered, RpcServerListen(1, 10, true));
  ASSERT_EQ(kRpcOk, RpcServerUseAllProtseqs(10, nullptr));
  ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&TestInterface(), &state));
  ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
  EXPECT_EQ(kRpcAlreadyListening, RpcServerListen(1, 10, true));

  RpcBindingVector* v = nullptr;
  ASSERT_EQ(kRpcOk, RpcServerInqBindings(&v));
  std::string text;
  for (RpcBinding* b : v->binding) {
    if (b->protseq == kProtseqLocal) {
      ASSERT_EQ(kRpcOk, RpcBindingToStringBindingA(b, &text));
    }
  }
  (void)RpcBindingVectorFree(&v);
  ASSERT_FALSE(text.empty());

  std::atomic<uint64_t> held{0};
  std::thread caller([&] {
    RpcBinding* b = nullptr;
    ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &b));
    try {
      held = CallHold(b, 42);
    } catch (const RpcException& e) {
      ADD_FAILURE() << "held call failed with " << e.status();
    }
    (void)RpcBindingFree(&b);
  });
  {
    std::unique_lock<std::mutex> lock(state.mu);
    ASSERT_TRUE(state.cv.wait_for(lock, kConditionTimeout, [&] { return state.held == 1; }));
  }

  ASSERT_EQ(kRpcOk, RpcMgmtStopServerListening(nullptr));
  EXPECT_EQ(kRpcNotListening, RpcMgmtIsServerListening(nullptr));
  EXPECT_EQ(kRpcNotListening, RpcMgmtStopServerListening(nullptr));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_EQ(kRpcOk, RpcMgmtWaitServerListen());
    waited = true;
  });
  // The wait cannot end while the call is held: only the release below
  // lets the call finish.
  EXPECT_FALSE(waited.load());

  RpcBinding* late = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &late));
  EXPECT_FALSE(waited.load());
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.release = true;
    state.cv.notify_all();
  }
  waiter.join();
  caller.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(42u, held.load());  // the call in progress was answered

  // Not listening: a new call does not run.
  state.release = false;
  try {
    platform::rpc::testing::SetComTimeoutUnitMs(50);
    (void)RpcMgmtSetComTimeout(late, 1);
    CallHold(late, 1);
    ADD_FAILURE() << "a call ran while the server was stopped";
  } catch (const RpcException&) {
  }
  platform::rpc::testing::SetComTimeoutUnitMs(0);
  (void)RpcBindingFree(&late);

  // And it listens again.
  ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
  RpcBinding* again = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &again));
  EXPECT_EQ(kRpcOk, RpcMgmtIsServerListening(again));
  (void)RpcBindingFree(&again);
  ASSERT_EQ(kRpcOk, RpcMgmtStopServerListening(nullptr));
  EXPECT_EQ(kRpcOk, RpcMgmtWaitServerListen());
}

}  // namespace
