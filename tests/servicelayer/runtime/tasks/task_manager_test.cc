// The task queue: turn taking, indications first, waits and wake-ups,
// per-component instrumentation calls, cancels, and the database switch
// around the steps of database-changing commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/dispatch/reservations.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "tests/servicelayer/runtime/dispatch/fake_env.h"

namespace {

using fake::Block;
using fake::Put;

std::vector<std::string> gLog;

// Handler 0 for these tests: logs "<component>.<step>" and ends after the
// number of steps in block +68.
uint32_t steppingHandler(BlockView& b, TmData&) {
  int32_t a = 0;
  int32_t c = 0;
  TmGetCursor(&a, &c);
  const int32_t step = a < 0 ? 1 : a + 1;
  TmSetCursor(step, c);
  gLog.push_back(std::to_string(b.component()) + "." + std::to_string(step));
  return step >= static_cast<int32_t>(b.Get32(68)) ? kTmFinished : kTmContinue;
}

uint32_t indicationHandler(BlockView&, TmData&) {
  gLog.push_back("I");
  return kTmFinished;
}

// Queues an indication during its first step.
uint32_t queueingHandler(BlockView& b, TmData& d) {
  int32_t a = 0;
  int32_t c = 0;
  TmGetCursor(&a, &c);
  if (a < 0) {
    CallerInfoPtr ind = fake::Caller(Block(1, 64));
    EXPECT_TRUE(TmAddTask(kTmHandlerIndication, &ind, TmData{}));
  }
  return steppingHandler(b, d);
}

void addTask(uint32_t component, uint32_t steps, uint32_t code = 0x200) {
  std::vector<uint8_t> b = Block(code, 80);
  Put(b, 64, component);
  Put(b, 68, steps);
  CallerInfoPtr c = fake::Caller(b);
  ASSERT_TRUE(TmAddTask(kTmHandlerDb, &c, TmData{}));
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { gLog.clear(); }
  void TearDown() override {
    TmSetHandler(kTmHandlerDb, nullptr);
    TmSetHandler(kTmHandlerIndication, nullptr);
  }
  fake::Scope scope_;
};

TEST_F(TaskTest, RunnableTasksTakeTurnsOneStepEach) {
  TmSetHandler(kTmHandlerDb, &steppingHandler);
  addTask(1, 3);
  addTask(2, 1);
  addTask(3, 2);
  fake::RunAll();
  EXPECT_EQ((std::vector<std::string>{"1.1", "2.1", "3.1", "1.2", "3.2", "1.3"}), gLog);
  EXPECT_EQ(0u, TmGetCount());
}

TEST_F(TaskTest, IndicationQueuedDuringAStepRunsBeforeTheNextStep) {
  TmSetHandler(kTmHandlerDb, &queueingHandler);
  TmSetHandler(kTmHandlerIndication, &indicationHandler);
  addTask(1, 2);
  addTask(2, 1);
  fake::RunAll();
  // Each list step queues an indication; each runs before the next step.
  EXPECT_EQ((std::vector<std::string>{"1.1", "I", "2.1", "I", "1.2"}), gLog);
}

// While clients are held only the service layer's own commands run (its
// own process's, and its internal ones); a held cancel answers nothing;
// released, the held run in the order they came.
TEST_F(TaskTest, HeldClientsWaitForTheServiceLayersOwnCommands) {
  TmSetHandler(kTmHandlerDb, &steppingHandler);
  struct Case {
    uint32_t component;
    uint32_t pid;
    bool ownProcess;
  } cases[] = {{1, 4242, false}, {2, 99, true}, {3, 4243, false}, {4, 0, false}, {5, 4242, false}};
  TmHoldClients(true);
  EXPECT_TRUE(TmHoldingClients());
  for (const Case& k : cases) {
    std::vector<uint8_t> b = Block(0x200, 80, 0x30 + k.component, 0);
    Put(b, 64, k.component);
    Put(b, 68, 1);
    CallerInfoPtr c = fake::Caller(b);
    c->pid = k.pid;
    c->ownProcess = k.ownProcess;
    ASSERT_TRUE(TmAddTask(kTmHandlerDb, &c, TmData{}));
  }
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x150, 0x33, 0));
  fake::RunAll();
  EXPECT_EQ((std::vector<std::string>{"2.1", "4.1"}), gLog);
  EXPECT_EQ(3u, TmGetCount());
  addTask(6, 1);  // internal, after the held ones: still first
  TmHoldClients(false);
  EXPECT_FALSE(TmHoldingClients());
  fake::RunAll();
  EXPECT_EQ(0u, TmGetCount());
  // The cancelled one only completes.
  EXPECT_EQ((std::vector<std::string>{"2.1", "4.1", "6.1", "1.1", "5.1"}), gLog);
}

TEST_F(TaskTest, SurplusReleaseRunsNothing) {
  TmSetHandler(kTmHandlerDb, &steppingHandler);
  // A task that waits: nothing is runnable, a step request does nothing.
  TmSetHandler(kTmHandlerDb, [](BlockView&, TmData&) -> uint32_t {
    gLog.push_back("wait");
    TmSetWait(kTmWaitReservation, 7);
    return kTmContinue;
  });
  addTask(1, 1);
  fake::RunAll();
  for (int i = 0; i < 3; ++i) {
    OsGlobalLockGuard lock;
    TmRunOne();
  }
  EXPECT_EQ(std::vector<std::string>{"wait"}, gLog);
  EXPECT_EQ(1u, TmGetCount());
  EXPECT_FALSE(TmHasRunnable());
  EXPECT_TRUE(TmWake(kTmWaitReservation, 7));
  EXPECT_TRUE(TmHasRunnable());
}

std::vector<std::string> gDb;

TEST_F(TaskTest, WriteBackAndCommitExactlyAroundDatabaseChangingSteps) {
  TmDbHooks db{[](bool on) { gDb.push_back(on ? "on" : "off"); },
               []() -> uint32_t {
                 gDb.push_back("commit");
                 return 0;
               }};
  TmSetDbHooks(&db);
  gDb.clear();
  TmSetHandler(kTmHandlerDb, [](BlockView& b, TmData&) -> uint32_t {
    gDb.push_back("step " + std::to_string(b.code()));
    return kTmFinished;
  });
  for (uint32_t code : {0x300u, 0x301u, 0x200u, 0x501u}) {
    CallerInfoPtr c = fake::Caller(Block(code, 80));
    ASSERT_TRUE(TmAddTask(kTmHandlerDb, &c, TmData{}));
  }
  fake::RunAll();
  EXPECT_EQ((std::vector<std::string>{"step 768", "on", "step 769", "commit", "off", "step 512",
                                      "on", "step 1281", "commit", "off"}),
            gDb);
}

// Handler 0 that reserves the component for the block's handle, waits when
// another handle holds it, and completes after two steps.
uint32_t reservingHandler(BlockView& b, TmData&) {
  const int r = CmdIsReserved(b.component(), b.mgmtHandle());
  if (r == 0) {
    gLog.push_back("wait" + std::to_string(b.mgmtHandle()));
    TmSetWait(kTmWaitReservation, b.component());
    return kTmContinue;
  }
  int32_t a = 0;
  int32_t c = 0;
  TmGetCursor(&a, &c);
  const int32_t step = a < 0 ? 1 : a + 1;
  TmSetCursor(step, c);
  gLog.push_back("run" + std::to_string(b.mgmtHandle()) + "." + std::to_string(step));
  return step >= 2 ? kTmComplete : kTmContinue;
}

TEST_F(TaskTest, ReservationWaitsAreWokenByTheOwnersCompletion) {
  TmSetHandler(kTmHandlerDb, &reservingHandler);
  ShmClientRef ma1 = fake::Client(10);
  ShmClientRef ma2 = fake::Client(11);
  const uint32_t h1 = fake::RegisterMa(ma1);
  const uint32_t h2 = fake::RegisterMa(ma2);
  for (uint32_t h : {h1, h2}) {
    std::vector<uint8_t> b = Block(0x300, 68, h, 512);
    Put(b, 64, 1);
    ASSERT_EQ(0u, DispMessage(fake::Command(b, h == h1 ? *ma1 : *ma2), h == h1 ? ma1 : ma2));
  }
  fake::RunAll();
  const std::string w = "wait" + std::to_string(h2);
  EXPECT_EQ((std::vector<std::string>{"run" + std::to_string(h1) + ".1", w,
                                      "run" + std::to_string(h1) + ".2",
                                      "run" + std::to_string(h2) + ".1",
                                      "run" + std::to_string(h2) + ".2"}),
            gLog);
  EXPECT_EQ(0u, CmdReservationOwner(1));
  EXPECT_EQ(0u, TmGetCount());
}

TEST_F(TaskTest, UnregisteringWhileWaitingForAReservationCancelsOnlyThatCommand) {
  TmSetHandler(kTmHandlerDb, [](BlockView& b, TmData&) -> uint32_t {
    int32_t a = 0;
    int32_t c = 0;
    TmGetCursor(&a, &c);
    if (a == 1) return kTmContinue;  // the owner keeps running (and holding)
    if (CmdIsReserved(b.component(), b.mgmtHandle()) == 0) {
      TmSetWait(kTmWaitReservation, b.component());
      return kTmContinue;
    }
    TmSetCursor(1, c);
    return kTmContinue;
  });
  ShmClientRef ma1 = fake::Client(10);
  ShmClientRef ma2 = fake::Client(11);
  const uint32_t h1 = fake::RegisterMa(ma1);
  const uint32_t h2 = fake::RegisterMa(ma2);
  std::vector<uint8_t> b1 = Block(0x300, 68, h1, 512);
  Put(b1, 64, 1);
  ASSERT_EQ(0u, DispMessage(fake::Command(b1, *ma1), ma1));
  fake::RunAll(3);
  std::vector<uint8_t> b2 = Block(0x300, 68, h2, 512);
  Put(b2, 64, 1);
  ASSERT_EQ(0u, DispMessage(fake::Command(b2, *ma2), ma2));
  fake::RunAll(3);
  ASSERT_EQ(h1, CmdReservationOwner(1));
  // MA 2 unregisters: its waiting get ends with 522 and MA 1 keeps component 1.
  MaUnregister(h2);
  TmSetHandler(kTmHandlerComplete, [](BlockView& b, TmData& d) -> uint32_t {
    if (b.mgmtHandle() != 0) gLog.push_back("complete " + std::to_string(b.status()));
    return CmdCompleteHandler(b, d);
  });
  fake::RunAll(4);
  EXPECT_NE(std::find(gLog.begin(), gLog.end(), "complete 522"), gLog.end());
  EXPECT_EQ(h1, CmdReservationOwner(1));
  TmSetHandler(kTmHandlerComplete, &CmdCompleteHandler);
}

TEST_F(TaskTest, CancelTable) {
  TmSetHandler(kTmHandlerDb, [](BlockView&, TmData&) -> uint32_t {
    TmSetWait(kTmWaitReservation, 1);
    return kTmContinue;
  });
  ShmClientRef ma = fake::Client(10);
  const uint32_t h = fake::RegisterMa(ma);
  std::vector<uint8_t> b = Block(0x300, 68, h, 512);
  Put(b, 16, 0x55);
  ASSERT_EQ(0u, DispMessage(fake::Command(b, *ma), ma));
  fake::RunAll(2);
  EXPECT_EQ(SLERR_ILLEGAL_HANDLE, TmCancel(0x102, h, 0x56));      // no match
  EXPECT_EQ(SLERR_ILLEGAL_HANDLE, TmCancel(0x150, h + 100, 0));   // other handle
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x150, h, 0));               // every command
  fake::Env& env = fake::CurrentEnv()[0];
  env.sent.clear();
  fake::RunAll();
  ASSERT_EQ(1u, env.sent.size());
  EXPECT_EQ(shm::SHMMSG_CONFIRM, env.sent[0].kind());
  EXPECT_EQ(SLERR_COMMAND_CANCELED, env.sent[0].at(52 + 44));
}

// Instrumentation: a registration serving component 1 for client `ci`.
CiRegistrationPtr ciFor(const ShmClientRef& ci, uint32_t handle = 500) {
  auto r = std::make_shared<CiRegistration>();
  r->handle = handle;
  r->component = 1;
  r->accessFn = 0x21;
  r->cancelFn = 0x22;
  r->items.push_back({0, 0});
  r->client = ci;
  return r;
}

uint32_t queueCiTask(const CiRegistrationPtr& reg, uint32_t handle, uint32_t cmdHandle) {
  std::vector<uint8_t> b = Block(0x300, 84, handle, 512);
  Put(b, 16, cmdHandle);
  Put(b, 64, 1);
  Put(b, 36, 1);
  CallerInfoPtr c = fake::Caller(b);
  TmData d;
  d.ci = reg;
  EXPECT_TRUE(TmAddTask(kTmHandlerCiWait, &c, d));
  return 0;
}

TEST_F(TaskTest, OneInstrumentationCallPerComponentAtATime) {
  ShmClientRef ci = fake::Client(30);
  CiRegistrationPtr reg = ciFor(ci);
  queueCiTask(reg, 1, 1);
  queueCiTask(reg, 2, 2);
  fake::RunAll();
  fake::Env& env = *fake::CurrentEnv();
  // One call went out; the second command waits for the component.
  ASSERT_EQ(1u, env.sent.size());
  EXPECT_EQ(shm::SHMMSG_CI_ACCESS, env.sent[0].kind());
  EXPECT_EQ(1u, TmCiUsers(1));
  EXPECT_FALSE(TmHasRunnable());
  const uint32_t first = TmFindWaiting(1);
  ASSERT_NE(0u, first);
  EXPECT_EQ(first, env.sent[0].at(shm::kHdrOffTag));
  TmSetHandler(kTmHandlerDb, [](BlockView&, TmData&) -> uint32_t { return kTmComplete; });
  // The reply lets the second call go out.
  EXPECT_EQ(0u, TmCiReplyArrived({shm::kLevelCheck, first, 0}));
  fake::RunAll();
  ASSERT_EQ(2u, env.sent.size());
  EXPECT_EQ(shm::SHMMSG_CI_ACCESS, env.sent[1].kind());
  EXPECT_NE(first, env.sent[1].at(shm::kHdrOffTag));
  EXPECT_EQ(1u, TmCiUsers(1));
  EXPECT_EQ(0u, TmCiReplyArrived({shm::kLevelCheck, env.sent[1].at(shm::kHdrOffTag), 0}));
  fake::RunAll();
  EXPECT_EQ(0u, TmCiUsers(1));
  EXPECT_EQ(0u, TmGetCount());
}

TEST_F(TaskTest, AnAccessFunctionRefusingAtOnceEndsTheCommandWithItsValue) {
  ShmClientRef ci = fake::Client(30);
  fake::CurrentEnv()->ciAnswers.push_back(0x10002);
  queueCiTask(ciFor(ci), 1, 1);
  uint32_t seen = 0;
  static uint32_t* gSeen = nullptr;
  gSeen = &seen;
  TmSetHandler(kTmHandlerComplete, [](BlockView& b, TmData&) -> uint32_t {
    *gSeen = b.status();
    return kTmFinished;
  });
  fake::RunAll();
  EXPECT_EQ(0x10002u, seen);
  EXPECT_EQ(0u, TmCiUsers(1));
  TmSetHandler(kTmHandlerComplete, &CmdCompleteHandler);
}

TEST_F(TaskTest, CancelDuringAnOutstandingCallThenTheLateReply) {
  ShmClientRef ci = fake::Client(30);
  CiRegistrationPtr reg = ciFor(ci);
  queueCiTask(reg, 1, 7);
  queueCiTask(reg, 1, 8);
  fake::RunAll();
  const uint32_t first = TmFindWaiting(1);
  ASSERT_NE(0u, first);
  // Cancel the waiting second command, then every command of handle 1.
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x102, 1, 8));
  const int steps = fake::RunAll();
  EXPECT_LE(steps, 2);
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x150, 1, 0));
  EXPECT_EQ(0, fake::RunAll());  // the call is still outstanding: nothing spins
  EXPECT_EQ(1u, TmCiUsers(1));
  static uint32_t gStatus = 0;
  TmSetHandler(kTmHandlerComplete, [](BlockView& b, TmData&) -> uint32_t {
    gStatus = b.status();
    return kTmFinished;
  });
  EXPECT_EQ(0u, TmCiReplyArrived({shm::kLevelCheck, first, 0}));
  EXPECT_LE(fake::RunAll(), 2);
  TmSetHandler(kTmHandlerComplete, &CmdCompleteHandler);
  EXPECT_EQ(SLERR_COMMAND_CANCELED, gStatus);  // the late answer does not undo the cancel
  EXPECT_EQ(0u, TmCiUsers(1));
  EXPECT_FALSE(TmCiBusy(1));
  EXPECT_EQ(0u, TmGetCount());
  // A reply for a task that has gone is ignored.
  EXPECT_EQ(0u, TmCiReplyArrived({shm::kLevelCheck, first, 0}));
}

// An entry the service layer placed before the call: an integer whose
// value lies at the top of the 512-byte confirm area.
constexpr uint32_t kPlacedValueAt = 508;
const uint8_t kPlacedValue[4] = {1, 2, 3, 4};
std::vector<uint8_t> gConfirmSeen;
uint32_t gStatusSeen = 0;
CiRegistrationPtr gPlacingFor;

// Places the entry, then hands the command to the instrumentation.
uint32_t placingHandler(BlockView& b, TmData&) {
  uint8_t* c = b.confirm();
  bytes::Put32(c + 8, 5);  // integer
  bytes::Put32(c + 12, kPlacedValueAt);
  std::memcpy(c + kPlacedValueAt, kPlacedValue, sizeof(kPlacedValue));
  b.setConfirmCount(1);
  TmData data;
  data.ci = gPlacingFor;
  TmSetNextHandler(kTmHandlerCiWait, data);
  return kTmContinue;
}

uint32_t seeingCompleteHandler(BlockView& b, TmData&) {
  gStatusSeen = b.status();
  gConfirmSeen.assign(b.confirm(), b.confirm() + b.confirmLength());
  return kTmFinished;
}

// An answer that is not a success carries nothing to take: entries the
// instrumentation rewrote over the placed one are not checked, packed or
// handed on in its place.
TEST_F(TaskTest, ARewrittenConfirmAreaIsTakenOnlyWithSuccess) {
  struct Case {
    const char* what;
    uint32_t status;
    uint32_t wantStatus;
  };
  const Case cases[] = {
      {"buffer full", SLERR_BUFFER_FULL, SLERR_NO_ERROR_MORE_DATA},
      {"more data", SLERR_NO_ERROR_MORE_DATA, SLERR_NO_ERROR_MORE_DATA},
      {"an error", CPERR_GET_ERROR, CPERR_GET_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShmClientRef ci = fake::Client(30);
    gPlacingFor = ciFor(ci);
    TmSetHandler(kTmHandlerDb, &placingHandler);
    TmSetHandler(kTmHandlerComplete, &seeingCompleteHandler);
    gConfirmSeen.clear();
    std::vector<uint8_t> b = Block(0x300, 84, 1, 512);
    Put(b, 16, 1);
    Put(b, 64, 1);
    CallerInfoPtr caller = fake::Caller(b);
    ASSERT_TRUE(TmAddTask(kTmHandlerDb, &caller, TmData{}));
    fake::RunAll();
    const uint32_t task = TmFindWaiting(1);
    ASSERT_NE(0u, task);
    // The hostile answer: two entries of its own, values in the middle.
    std::vector<uint8_t> answer(84 + 512, 0);
    uint8_t* a = answer.data() + 84;
    for (uint32_t i = 0; i < 2; ++i) {
      bytes::Put32(a + i * 16 + 8, 5);
      bytes::Put32(a + i * 16 + 12, 200 + i * 4);
    }
    std::memset(a + 200, 0xEE, 8);
    EXPECT_EQ(0u, TmCiReplyArrived({shm::kLevelCheck, task, c.status, answer.data(),
                                    answer.size()}));
    fake::RunAll();
    TmSetHandler(kTmHandlerComplete, &CmdCompleteHandler);
    gPlacingFor.reset();
    EXPECT_EQ(c.wantStatus, gStatusSeen);
    ASSERT_EQ(512u, gConfirmSeen.size());
    EXPECT_EQ(5u, bytes::Get32(gConfirmSeen.data() + 8));
    EXPECT_EQ(kPlacedValueAt, bytes::Get32(gConfirmSeen.data() + 12));
    EXPECT_EQ(0, std::memcmp(gConfirmSeen.data() + kPlacedValueAt, kPlacedValue, 4));
    EXPECT_EQ(0u, bytes::Get32(gConfirmSeen.data() + 16 + 12));  // no second entry
    EXPECT_EQ(0u, TmGetCount());
  }
}

TEST_F(TaskTest, AHandlerNumberWithoutAHandlerEndsItsCommand) {
  static uint32_t status = 0;
  TmSetHandler(kTmHandlerComplete, [](BlockView& b, TmData&) -> uint32_t {
    status = b.status();
    return kTmFinished;
  });
  for (uint32_t number : {1u, 2u, 7u, 42u}) {
    SCOPED_TRACE(number);
    status = 0;
    CallerInfoPtr c = fake::Caller(Block(0x200, 80));
    ASSERT_TRUE(TmAddTask(number, &c, TmData{}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, fake::RunAll());
    const std::string out = testing::internal::GetCapturedStdout();
    if (number < kTmHandlerCount) {
      EXPECT_EQ(" **** NOTICE! - a call to a non existent entry in the task list was made in SL_TM\n",
                out);
    }
    EXPECT_EQ(SLERR_ILLEGAL_COMMAND, status);
    EXPECT_EQ(0u, TmGetCount());
  }
  TmSetHandler(kTmHandlerComplete, &CmdCompleteHandler);
}

TEST_F(TaskTest, AWokenWaiterThatIsCancelledPassesTheReservationOn) {
  TmSetHandler(kTmHandlerDb, &reservingHandler);
  ShmClientRef c1 = fake::Client(10);
  ShmClientRef c2 = fake::Client(11);
  ShmClientRef c3 = fake::Client(12);
  const uint32_t h1 = fake::RegisterMa(c1);
  const uint32_t h2 = fake::RegisterMa(c2);
  const uint32_t h3 = fake::RegisterMa(c3);
  auto get = [](uint32_t h, const ShmClientRef& c) {
    std::vector<uint8_t> b = Block(0x300, 68, h, 512);
    Put(b, 64, 1);
    ASSERT_EQ(0u, DispMessage(fake::Command(b, *c), c));
  };
  get(h1, c1);
  {
    OsGlobalLockGuard lock;
    TmRunOne();  // 1 reserves the component
  }
  get(h3, c3);
  get(h2, c2);
  {
    OsGlobalLockGuard lock;
    TmRunOne();  // 1 takes its second step
    TmRunOne();  // 3 waits
    TmRunOne();  // 2 waits (in front of 3)
    TmRunOne();  // 1's completion releases the component and wakes 2
  }
  ASSERT_EQ(0u, CmdReservationOwner(1));
  ASSERT_TRUE(TmHasRunnable());
  // 2 is cancelled before it ran: its completion passes the turn to 3.
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x150, h2, 0));
  fake::RunAll();
  EXPECT_EQ(0u, TmGetCount());
  EXPECT_NE(std::find(gLog.begin(), gLog.end(), "run" + std::to_string(h3) + ".2"), gLog.end());
}

TEST_F(TaskTest, AWokenInstrumentationWaiterThatIsCancelledPassesTheTurnOn) {
  ShmClientRef ci = fake::Client(30);
  CiRegistrationPtr reg = ciFor(ci);
  TmSetHandler(kTmHandlerDb, [](BlockView&, TmData&) -> uint32_t { return kTmComplete; });
  queueCiTask(reg, 1, 1);
  queueCiTask(reg, 1, 3);
  queueCiTask(reg, 1, 2);
  {
    OsGlobalLockGuard lock;
    TmRunOne();  // 1 holds the component's entry, about to call
    TmRunOne();  // 3 waits
    TmRunOne();  // 2 waits in front of it
  }
  EXPECT_EQ(1u, TmCiUsers(1));
  // 1 is cancelled before its call (which wakes 2), then 2 before it runs.
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x102, 1, 1));
  EXPECT_EQ(SLERR_NO_ERROR, TmCancel(0x102, 1, 2));
  fake::RunAll();
  fake::Env& env = *fake::CurrentEnv();
  ASSERT_EQ(1u, env.sent.size());
  EXPECT_EQ(shm::SHMMSG_CI_ACCESS, env.sent[0].kind());
  EXPECT_EQ(TmFindWaiting(1), env.sent[0].at(shm::kHdrOffTag));
  EXPECT_EQ(1u, TmCiUsers(1));
  EXPECT_EQ(1u, TmGetCount());
}

}  // namespace
