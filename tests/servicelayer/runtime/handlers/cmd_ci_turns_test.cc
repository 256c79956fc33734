// Commands on a component whose instrumentation is slow: the ones the
// database answers do not wait behind its calls, and the ones that wait
// for it are served in the order they came.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"

namespace {

using namespace handlertest;

constexpr uint32_t kServed = 1;    // of kScalars: served by the instrumentation
constexpr uint32_t kStored = 2;    // of kScalars: answered by the database
constexpr int kMostSteps = 1000;  // far more than the commands here take

struct Call {
  uint32_t task;
  uint32_t handle;
};
// The calls that went out; none is answered until the test says so (an
// instrumentation blocked in its access function).
std::vector<Call> gCalls;
// The management handles of the commands completed, in order.
std::vector<uint32_t> gCompleted;

uint32_t acceptCall(uint32_t taskId, const CiRegistration &, BlockView &block, bool cancel) {
  if (!cancel) gCalls.push_back({taskId, block.mgmtHandle()});
  return 0;
}

uint32_t recordCompletion(BlockView &block, TmData &data) {
  gCompleted.push_back(block.mgmtHandle());
  return CatchCompletion(block, data);
}

class CmdCiTurnsTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    gCalls.clear();
    gCompleted.clear();
    OsGlobalLockGuard lock;
    TmSetCiTransport(&acceptCall);
    ASSERT_TRUE(TmSetHandler(kTmHandlerCiRegister, &CiRegisterHandler));
    // A plain account's instrumentation serves attribute 1 of the scalars.
    Block reg(0x400);
    reg.Put(64, kFix).Put(68, 0x21).Put(72, 0x22).Put(76, 1).Put(80, kScalars).Put(84, kServed);
    (void)RunAsTask(reg, 512, 65534, false, kMostSteps, false, kTmHandlerCiRegister);
    ASSERT_EQ(1u, CiCount());
    TmSetHandler(kTmHandlerComplete, &recordCompletion);
  }
  void TearDown() override {
    {
      OsGlobalLockGuard lock;
      TmSetCiTransport(nullptr);
      TmSetHandler(kTmHandlerCiRegister, nullptr);
    }
    HandlerTest::TearDown();
  }
  // Queues a get of `attribute` of the scalars for management handle
  // `handle`.
  void Queue(uint32_t handle, uint32_t attribute) {
    Block b(0x300, handle);
    b.Put(64, kFix).Put(36, 1).Put(68, kScalars).Put(80, attribute);
    std::vector<uint8_t> bytes = b.Bytes(512);
    auto caller = std::make_unique<CallerInfo>();
    caller->uid = 0;
    caller->message.bytes = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(caller->message.bytes.get(), bytes.data(), bytes.size());
    caller->message.size = bytes.size();
    caller->message.length = static_cast<uint32_t>(bytes.size());
    caller->block = BlockView(caller->message.bytes.get(),
                              static_cast<uint32_t>(bytes.size() - 512), 512);
    CallerInfoPtr p = std::move(caller);
    ASSERT_TRUE(TmAddTask(kTmHandlerDb, &p, TmData{}));
  }
  // Runs steps until nothing is runnable.
  static void Settle() {
    OsGlobalLockGuard lock;
    for (int i = 0; i < kMostSteps && TmHasRunnable(); ++i) TmRunOne();
  }
  // The instrumentation answers the call of `task`.
  static void Answer(uint32_t task) {
    OsGlobalLockGuard lock;
    EXPECT_EQ(0u, TmCiReplyArrived({shm::kLevelCheck, task, 0}));
  }
};

TEST_F(CmdCiTurnsTest, ADatabaseGetDoesNotWaitBehindTheInstrumentationsCallers) {
  Queue(1, kServed);
  Queue(2, kServed);
  Queue(3, kStored);
  Settle();
  // The first caller's call is out and unanswered, the second waits for
  // it; the get the database answers is done all the same.
  ASSERT_EQ(1u, gCalls.size());
  EXPECT_EQ(1u, gCalls[0].handle);
  ASSERT_EQ(std::vector<uint32_t>{3}, gCompleted);
  EXPECT_EQ(0u, bytes::Get32(LastCompleted().bytes.data() + 44));
  EXPECT_EQ(1u, bytes::Get32(LastCompleted().bytes.data() + 40));
  // Still so while the second caller's call is out.
  Answer(gCalls[0].task);
  Settle();
  ASSERT_EQ(2u, gCalls.size());
  EXPECT_EQ(2u, gCalls[1].handle);
  Queue(4, kStored);
  Settle();
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 4}), gCompleted);
  Answer(gCalls[1].task);
  Settle();
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 4, 2}), gCompleted);
}

TEST_F(CmdCiTurnsTest, CallersOfTheInstrumentationAreServedInTheOrderTheyCame) {
  for (uint32_t handle = 1; handle <= 4; ++handle) Queue(handle, kServed);
  Settle();
  for (uint32_t expected = 1; expected <= 4; ++expected) {
    ASSERT_EQ(expected, gCalls.size());
    EXPECT_EQ(expected, gCalls.back().handle);
    Answer(gCalls.back().task);
    Settle();
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), gCompleted);
}

}  // namespace
