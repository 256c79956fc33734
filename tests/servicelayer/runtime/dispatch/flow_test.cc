// A command's way through the entry, its task and its confirm: indications,
// instrumentation calls and their replies, clients that go away or do not
// answer, and the security library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/client_adapters.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "tests/servicelayer/runtime/dispatch/fake_env.h"

namespace {

using fake::Block;
using fake::Put;

// Collects, in send order, pointers into the current fake environment's record of sent messages
// whose kind matches; callers read them before that record is cleared.
std::vector<const fake::Sent*> sentOf(uint32_t kind) {
  std::vector<const fake::Sent*> out;
  for (const fake::Sent& s : fake::CurrentEnv()->sent) {
    if (s.kind() == kind) out.push_back(&s);
  }
  return out;
}

// Each case overwrites one 32-bit word of a 100-byte indication and expects DispMessage to refuse
// it with the case's status, before any task is queued.
TEST(Indication, RefusalTable) {
  struct Case {
    const char* what;
    uint32_t at;
    uint32_t value;
    uint32_t status;
  };
  // Offsets count from the block, which starts 52 bytes into the message. The 4000 case writes a
  // length larger than the whole 100-byte message.
  const Case cases[] = {
      {"level check", 0, 0x444D3232, SLERR_ILLEGAL_DMI_LEVEL},
      {"not kind 1", 4, 2, SLERR_ILLEGAL_COMMAND},
      {"length 51", 8, 51, SLERR_ILLEGAL_COMMAND},
      {"length below +48", 48, 200, SLERR_ILLEGAL_COMMAND},
      {"length past the message", 8, 4000, SLERR_ILLEGAL_COMMAND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scope per case, so each refusal is checked against an empty environment with no
    // queued tasks.
    fake::Scope scope;
    ShmClientRef ci = fake::Client(40);
    ShmMessage m = fake::Indication(100);
    bytes::Put32(m.bytes.get() + 52 + c.at, c.value);
    EXPECT_EQ(c.status, DispMessage(std::move(m), ci));
    // A refused indication must leave the task queue empty.
    EXPECT_EQ(0u, TmGetCount());
  }
}

// Two listeners register; only the one registered with a nonzero second value (0x12) receives
// events, and that value comes back at event offset 40.
TEST(Indication, DeliveredToListenersWithItsDate) {
  fake::Scope scope;
  ShmClientRef listener = fake::Client(10);
  ShmClientRef deaf = fake::Client(11);
  ShmClientRef ci = fake::Client(40);
  (void)fake::RegisterMa(listener, 0x11, 0x12);
  (void)fake::RegisterMa(deaf, 0x11, 0);
  // Drops the registrations' own confirms so that only the indications' traffic is counted.
  fake::CurrentEnv()->sent.clear();
  // One with a date of its own and a completion function, one without.
  ShmMessage dated = fake::Indication(100, 0x77, 5);
  // Gives the first indication its own 25-byte date at block offset 16; the second leaves that
  // field zero for the service layer to fill.
  std::memcpy(dated.bytes.get() + 52 + 16, "19990101000000.000000+000", 25);
  ASSERT_EQ(0u, DispMessage(std::move(dated), ci));
  // Sent while the first is still queued; nothing runs until RunAll below.
  ASSERT_EQ(0u, DispMessage(fake::Indication(100, 0, 6), ci));
  fake::RunAll();
  auto events = sentOf(shm::SHMMSG_EVENT);
  ASSERT_EQ(2u, events.size());
  for (const fake::Sent* e : events) {
    EXPECT_EQ(listener.get(), e->client);
    EXPECT_EQ(0x12u, e->at(40));
    EXPECT_EQ(100u, e->at(44));
    // The event block starts at 48; word 44 of that block, which held 0x77 in the first
    // indication, arrives as zero.
    EXPECT_EQ(0u, e->at(48 + 44));  // the completion function is not passed on
  }
  // Indications run in arrival order at the head of the queue: the second
  // arrived while the first was queued and goes first.
  const std::string d0(reinterpret_cast<const char*>(events[1]->bytes.data() + 48 + 16), 25);
  // The undated indication is delivered with a filled-in date that is neither all zeros nor a copy
  // of the other one.
  const std::string d1(reinterpret_cast<const char*>(events[0]->bytes.data() + 48 + 16), 25);
  EXPECT_EQ("19990101000000.000000+000", d0);
  EXPECT_NE(std::string(25, '\0'), d1);
  EXPECT_NE(d0, d1);
  // Only one indication confirm is sent, with tag 5 and completion word 0x77 from the first
  // indication, which carried both.
  auto done = sentOf(shm::SHMMSG_INDICATE_CONFIRM);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(ci.get(), done[0]->client);
  EXPECT_EQ(5u, done[0]->at(36));
  EXPECT_EQ(0x77u, done[0]->at(44 + 44));
}

// Gives the block's next get request (component 2, group 1) to the
// instrumentation.
uint32_t forwardNext(BlockView& b) {
  // No free space left for the confirm data: the task completes without a call.
  CmdFreeArea free;
  if (!CmdResponseFreeEnd(b, &free)) return kTmComplete;
  // Asks for attribute confirmCount + 1, so the nth forward of a command asks for attribute n, as
  // sendGet numbers them.
  const uint32_t attrs[] = {b.confirmCount() + 1};
  TmData d;
  // Looks up the instrumentation registered for this component, group 1 and the one attribute. If
  // none is found, the block fails with SLERR_UNKNOWN_CI_REGISTRY and the task ends.
  d.ci = CiFindRegistration(b.component(), 1, attrs, 1, 0, nullptr);
  if (d.ci == nullptr) {
    b.setStatus(SLERR_UNKNOWN_CI_REGISTRY);
    return kTmComplete;
  }
  // Parks the task in the instrumentation-wait handler with the found registration; kTmContinue
  // keeps the command alive until the reply.
  TmSetNextHandler(kTmHandlerCiWait, d);
  return kTmContinue;
}

// Handler 0 that gives gets of component 2 to the instrumentation.
uint32_t forwardingHandler(BlockView& b, TmData&) {
  // Forwards only on the first pass of a clean block, so each command makes at most one call.
  if (b.confirmCount() != 0 || b.status() != 0) return kTmComplete;
  return forwardNext(b);
}

// Handler 0 that gives every request of a get of component 2 to the
// instrumentation, one call each.
uint32_t everyRequestHandler(BlockView& b, TmData&) {
  // Keeps forwarding until every request has a confirm. For sendGet(2) that means two calls, each
  // made after the previous reply.
  if (b.status() != 0 || b.confirmCount() >= b.requestCount()) return kTmComplete;
  return forwardNext(b);
}

// Each test starts with one management application (ma_) and one instrumentation (ci_) registered
// for component 2, with the sent record emptied.
class CiFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    TmSetHandler(kTmHandlerDb, &forwardingHandler);
    handle_ = fake::RegisterMa(ma_);
    // An 88-byte registration block naming component 2 at 64, with the remaining fields at 68 to
    // 84.
    std::vector<uint8_t> reg = Block(0x400, 88, 0, 512);
    Put(reg, 64, 2);
    Put(reg, 68, 0x21);
    Put(reg, 72, 0x22);
    Put(reg, 76, 1);
    Put(reg, 80, 0);
    Put(reg, 84, 0);
    ASSERT_EQ(0u, DispMessage(fake::Command(reg, *ci_, "ci"), ci_));
    fake::RunAll();
    // Only the instrumentation registration is counted here; the management application is kept
    // apart.
    ASSERT_EQ(1u, CiCount());
    scope_.env.sent.clear();
  }
  // Handlers are process-wide, so the test removes its own handler to keep later tests from
  // inheriting it.
  void TearDown() override { TmSetHandler(kTmHandlerDb, nullptr); }

  // A get of component 2, group 1, attributes 1 to `requests`; returns the
  // tag of the call.
  uint32_t sendGet(uint32_t requests = 1) {
    // Each request takes 16 bytes from offset 68, so sendGet(2) builds a 100-byte block with the
    // count 2 at 36.
    std::vector<uint8_t> b = Block(0x300, 68 + 16 * requests, handle_, 512);
    Put(b, 36, requests);
    Put(b, 64, 2);
    for (uint32_t i = 0; i < requests; ++i) {
      Put(b, 68 + 16 * i, 1);      // group 1, no keys,
      Put(b, 80 + 16 * i, i + 1);  // attribute i + 1
    }
    EXPECT_EQ(0u, DispMessage(fake::Command(b, *ma_), ma_));
    fake::RunAll();
    auto calls = sentOf(shm::SHMMSG_CI_ACCESS);
    // A single call is expected after RunAll whichever handler is set, since both forward only one
    // request per pass.
    EXPECT_EQ(1u, calls.size());
    // The tag is word 36 of the call message; 0 stands for "no call was made".
    return calls.empty() ? 0 : calls.back()->at(36);
  }

  // The instrumentation's answer to the last call: the block it was given
  // with one 0x300 entry and an integer at the top of the free area, the
  // answer's status and, with `claimed` >= 0, a confirm count of its own.
  ShmMessage reply(uint32_t tag, uint32_t level = shm::kLevelCheck, size_t cut = 0,
                   uint32_t status = 0, int64_t claimed = -1) {
    // Starts from a copy of the last call, so the reply carries the same block and confirm area
    // back.
    const fake::Sent* call = sentOf(shm::SHMMSG_CI_ACCESS).back();
    std::vector<uint8_t> m = call->bytes;
    uint8_t* blk = m.data() + 52;
    const uint32_t blkLen = bytes::Get32(m.data() + 44);
    uint8_t* c = blk + blkLen;
    const uint32_t w = bytes::Get32(blk + 56);
    // w + size − 4 is the last word of the confirm area. With sendGet(1) the 84-byte block puts it
    // at 52 + 84 + 508, where ReplyIsMergedAndConfirmed reads 4242.
    const uint32_t at = w + bytes::Get32(blk + 52) - 4;
    bytes::Put32(c + w + 8, 5);
    bytes::Put32(c + w + 12, at);
    bytes::Put32(c + at, 4242);
    // Junk in words 0 and 12 of the block. The confirm must still show the service layer's level
    // and handle, proving these are not copied from the reply.
    bytes::Put32(blk + 0, 0xDEAD);  // fields the service layer keeps
    bytes::Put32(blk + 12, 0xBEEF);
    bytes::Put32(blk + 44, status);
    // Word 40 of the block is the confirm count. It is written only when the caller asks for a
    // claim.
    if (claimed >= 0) bytes::Put32(blk + 40, static_cast<uint32_t>(claimed));
    bytes::Put32(m.data(), shm::SHMMSG_CI_RESPONSE);
    bytes::Put32(m.data() + 36, tag);
    bytes::Put32(m.data() + 40, level);
    bytes::Put32(m.data() + 48, status);
    // A nonzero cut shortens the message to make a truncated reply.
    m.resize(m.size() - cut);
    ShmMessage out;
    out.length = static_cast<uint32_t>(m.size());
    out.size = m.size();
    out.bytes = std::make_unique<uint8_t[]>(m.size());
    std::memcpy(out.bytes.get(), m.data(), m.size());
    return out;
  }

  // Returns the latest confirm, or nullptr while none has been sent.
  const fake::Sent* confirm() {
    auto c = sentOf(shm::SHMMSG_CONFIRM);
    return c.empty() ? nullptr : c.back();
  }

  // Declared first, so it is constructed before the clients below and destroyed after them.
  fake::Scope scope_;
  ShmClientRef ma_ = fake::Client(10);
  ShmClientRef ci_ = fake::Client(40);
  ShmClientRef stranger_ = fake::Client(50);
  uint32_t handle_ = 0;
};

// A complete reply is merged into the waiting command and confirmed to ma_ with count 1. The
// call's user count on component 2 drops to zero.
TEST_F(CiFlow, ReplyIsMergedAndConfirmed) {
  const uint32_t tag = sendGet();
  ASSERT_NE(0u, tag);
  ASSERT_EQ(0u, DispMessage(reply(tag), ci_));
  fake::RunAll();
  const fake::Sent* c = confirm();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(ma_.get(), c->client);
  EXPECT_EQ(shm::kLevelCheck, c->at(52));  // not the reply's
  EXPECT_EQ(handle_, c->at(52 + 12));
  EXPECT_EQ(0u, c->at(52 + 44));
  EXPECT_EQ(1u, c->at(52 + 40));
  EXPECT_EQ(4242u, c->at(52 + 84 + 508));
  EXPECT_EQ(0u, TmCiUsers(2));
}

// A reply is accepted only from the client registered as the instrumentation. The same message
// from another client changes nothing, and the call still waits.
TEST_F(CiFlow, ReplyFromAnotherClientIsIgnored) {
  const uint32_t tag = sendGet();
  ASSERT_EQ(0u, DispMessage(reply(tag), stranger_));
  ASSERT_EQ(0u, DispMessage(reply(tag), ma_));
  fake::RunAll();
  EXPECT_EQ(nullptr, confirm());
  EXPECT_EQ(1u, TmCiUsers(2));
  ASSERT_EQ(0u, DispMessage(reply(tag), ci_));
  fake::RunAll();
  ASSERT_NE(nullptr, confirm());
}

// Variant 0 cuts 8 bytes and ends the call as terminated; variant 1 sends an unknown level and
// ends it with SLERR_ILLEGAL_DMI_LEVEL.
TEST_F(CiFlow, ShortReplyOrBadLevelAbortsTheCall) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    scope_.env.sent.clear();
    const uint32_t tag = sendGet();
    ShmMessage r = variant == 0 ? reply(tag, shm::kLevelCheck, 8) : reply(tag, 0x1234);
    ASSERT_EQ(0u, DispMessage(std::move(r), ci_));
    fake::RunAll();
    const fake::Sent* c = confirm();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(variant == 0 ? CPERR_CI_TERMINATED : SLERR_ILLEGAL_DMI_LEVEL, c->at(52 + 44));
    EXPECT_EQ(0u, TmCiUsers(2));
  }
}

// A command cancelled during its call keeps 522 whatever its instrumentation
// answers late: a whole answer, a short one, one with a bad level.
TEST_F(CiFlow, ALateAnswerToACancelledCommandLeavesIt522) {
  struct Case {
    const char* what;
    uint32_t level;
    size_t cut;
    uint32_t status;
  };
  const Case cases[] = {
      {"whole answer", shm::kLevelCheck, 0, 0},
      {"buffer full", shm::kLevelCheck, 0, SLERR_BUFFER_FULL},
      {"short answer", shm::kLevelCheck, 8, 0},
      {"bad level", 0x1234, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scope_.env.sent.clear();
    const uint32_t tag = sendGet();
    ASSERT_NE(0u, tag);
    // Every late answer claims one confirm, which the cancelled command must not show.
    ShmMessage r = reply(tag, c.level, c.cut, c.status, 1);
    // The 64-byte 0x102 block cancels the command. No confirm appears while its call is still
    // outstanding.
    ASSERT_EQ(0u, DispMessage(fake::Command(Block(0x102, 64, handle_), *ma_), ma_));
    fake::RunAll();
    ASSERT_EQ(nullptr, confirm());
    ASSERT_EQ(0u, DispMessage(std::move(r), ci_));
    fake::RunAll();
    const fake::Sent* done = confirm();
    ASSERT_NE(nullptr, done);
    EXPECT_EQ(SLERR_COMMAND_CANCELED, done->at(52 + 44));
    // The claimed count of 1 is discarded along with the rest of the answer.
    EXPECT_EQ(0u, done->at(52 + 40));
    EXPECT_EQ(0u, TmCiUsers(2));
    EXPECT_EQ(0u, TmGetCount());
  }
}

// The confirm count of an answer is the instrumentation's claim: a get of
// two requests asks for both whatever the first answer counts, and a
// "more data" answer with nothing placed ends with 0x200, not with entries
// nobody placed (which the application would take as a reason to ask
// again).
TEST_F(CiFlow, TheAnswersCountIsNotTakenOver) {
  // Two requests mean two calls, so the claims of the first answer can be tested.
  TmSetHandler(kTmHandlerDb, &everyRequestHandler);
  {
    SCOPED_TRACE("claims the get done");
    const uint32_t first = sendGet(2);
    ASSERT_NE(0u, first);
    ASSERT_EQ(0u, DispMessage(reply(first, shm::kLevelCheck, 0, 0, 2), ci_));
    fake::RunAll();
    auto calls = sentOf(shm::SHMMSG_CI_ACCESS);
    ASSERT_EQ(2u, calls.size());
    // The second call carries the service layer's own count of 1, not the 2 the first answer
    // claimed.
    EXPECT_EQ(1u, calls[1]->at(52 + 40));
    ASSERT_EQ(0u, DispMessage(reply(calls[1]->at(36), shm::kLevelCheck, 0, 0, 0), ci_));
    fake::RunAll();
    const fake::Sent* c = confirm();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0u, c->at(52 + 44));
    // The final count is 2 even though the last answer claimed 0.
    EXPECT_EQ(2u, c->at(52 + 40));
  }
  // Both statuses, with a claim of 2 and nothing placed, end as SLERR_BUFFER_FULL with count 0.
  for (uint32_t status : {SLERR_NO_ERROR_MORE_DATA, SLERR_BUFFER_FULL}) {
    SCOPED_TRACE(status);
    scope_.env.sent.clear();
    const uint32_t tag = sendGet(2);
    ASSERT_EQ(0u, DispMessage(reply(tag, shm::kLevelCheck, 0, status, 2), ci_));
    fake::RunAll();
    const fake::Sent* c = confirm();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(SLERR_BUFFER_FULL, c->at(52 + 44));
    EXPECT_EQ(0u, c->at(52 + 40));
  }
}

// Dropping the instrumentation's connection ends its waiting command as terminated and removes its
// registration and task.
TEST_F(CiFlow, InstrumentationThatGoesAwayAbortsTheWaitingCommand) {
  (void)sendGet();
  ASSERT_EQ(nullptr, confirm());
  DispDropConnection(ci_);
  fake::RunAll();
  const fake::Sent* c = confirm();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(CPERR_CI_TERMINATED, c->at(52 + 44));
  EXPECT_EQ(0u, CiCount());
  EXPECT_EQ(0u, TmGetCount());
}

// An instrumentation that goes away ends every call waiting for it, on each
// of its components; another instrumentation's call goes on.
TEST_F(CiFlow, AnInstrumentationThatGoesAwayEndsEveryCallWaitingForIt) {
  ShmClientRef other = fake::Client(41);
  // Gives this client uid 0 so that its registration for component 1 is accepted.
  other->uid = 0;  // component 1 is instrumented by root only
  auto registerCi = [](const ShmClientRef& c, uint32_t component) {
    std::vector<uint8_t> reg = Block(0x400, 88, 0, 512);
    Put(reg, 64, component);
    Put(reg, 68, 0x21);
    Put(reg, 72, 0x22);
    Put(reg, 76, 1);
    ASSERT_EQ(0u, DispMessage(fake::Command(reg, *c, "ci"), c));
    fake::RunAll();
  };
  registerCi(ci_, 3);
  registerCi(other, 1);
  // Three registrations: ci_ for components 2 and 3, other for component 1.
  ASSERT_EQ(3u, CiCount());
  scope_.env.sent.clear();
  for (uint32_t component : {2u, 3u, 1u}) {
    std::vector<uint8_t> b = Block(0x300, 84, handle_, 512);
    // A distinct word at 16 per command (0x102, 0x103, 0x101), so confirms can be traced to their
    // component.
    Put(b, 16, 0x100 + component);
    Put(b, 36, 1);
    Put(b, 64, component);
    Put(b, 68, 1);
    Put(b, 80, 1);
    ASSERT_EQ(0u, DispMessage(fake::Command(b, *ma_), ma_));
  }
  fake::RunAll();
  ASSERT_EQ(3u, sentOf(shm::SHMMSG_CI_ACCESS).size());
  DispDropConnection(ci_);
  fake::RunAll();
  auto confirms = sentOf(shm::SHMMSG_CONFIRM);
  // Only the two commands waiting on ci_ end; none of them is the component 1 command (0x101).
  ASSERT_EQ(2u, confirms.size());
  for (const fake::Sent* c : confirms) {
    EXPECT_EQ(CPERR_CI_TERMINATED, c->at(52 + 44));
    EXPECT_NE(0x101u, c->at(52 + 16));
  }
  EXPECT_EQ(0u, TmCiUsers(2));
  EXPECT_EQ(0u, TmCiUsers(3));
  EXPECT_EQ(1u, TmCiUsers(1));
  EXPECT_EQ(1u, CiCount());
  // The component 1 call still waits with its task queued, and only other's registration remains.
  EXPECT_EQ(1u, TmGetCount());
}

// The block is validated once per command (a set request's value is
// checked through its attribute's type: one lookup).
TEST(Flow, ABlockIsValidatedOnce) {
  fake::Scope scope;
  // Static, because a lambda without captures is needed to fit the hook's function pointer.
  static int lookups = 0;
  DispObjectHooks objects{&fake::ComponentExists, &fake::GroupExists, &fake::AttributeExists,
                          [](uint32_t c, uint32_t g, uint32_t a) {
                            ++lookups;
                            return fake::AttributeType(c, g, a);
                          }};
  DispSetObjectHooks(&objects);
  TmSetHandler(kTmHandlerDb, [](BlockView&, TmData&) -> uint32_t { return kTmComplete; });
  ShmClientRef ma = fake::Client(10);
  const uint32_t handle = fake::RegisterMa(ma);
  // A 96-byte set block: one request for component 1, group 1, attribute 1, with its value offset
  // 92 written at 84.
  std::vector<uint8_t> b = Block(0x301, 96, handle, 0);
  Put(b, 36, 1);
  Put(b, 64, 1);
  Put(b, 68, 1);  // group 1, no keys, attribute 1 (an integer) at 92
  Put(b, 80, 1);
  Put(b, 84, 92);
  lookups = 0;
  EXPECT_EQ(0u, DispMessage(fake::Command(b, *ma), ma));
  // Counted right after entry, before any task runs: the value check costs exactly one type
  // lookup.
  EXPECT_EQ(1, lookups);
  fake::RunAll();
  TmSetHandler(kTmHandlerDb, nullptr);
}

TEST(Flow, ManagementApplicationThatDoesNotTakeItsConfirmIsDropped) {
  fake::Scope scope;
  static std::vector<uint32_t> events;
  events.clear();
  SlRuntimeHooks h = SlRuntime();
  // Records event indexes; the lambda has no captures, so the vector is static.
  h.pfnReportEvent = [](uint32_t index, const char*) { events.push_back(index); };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  ShmClientRef ma = fake::Client(10);
  const uint32_t handle = fake::RegisterMa(ma);
  TmSetHandler(kTmHandlerDb, [](BlockView&, TmData&) -> uint32_t { return kTmComplete; });
  // Deliveries to ma fail, so its confirm cannot be delivered. The test expects event 38 and the
  // removal of the registration.
  scope.env.unreachable.push_back(ma.get());
  ASSERT_EQ(0u, DispMessage(fake::Command(Block(0x200, 80, handle, 512), *ma), ma));
  fake::RunAll();
  EXPECT_EQ(std::vector<uint32_t>{38}, events);
  EXPECT_EQ(0u, MaCount());
  TmSetHandler(kTmHandlerDb, nullptr);
}

TEST(Flow, SecurityLibraryRunsOnlyForCheckedBlocks) {
  fake::Scope scope;
  static int calls = 0;
  calls = 0;
  SlRuntimeHooks h = SlRuntime();
  h.pfnCommandSecurity = [](uint32_t, BlockView&) {
    ++calls;
    return 0;
  };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  ShmClientRef ma = fake::Client(10);
  std::vector<uint8_t> reg = Block(0x100, 72, 0, 512);
  Put(reg, 64, 0x11);
  // With this hook the well-formed registration is refused as failing security after one hook
  // call.
  EXPECT_EQ(SLERR_COMMAND_FAILED_SECURITY, DispMessage(fake::Command(reg, *ma, "ma"), ma));
  EXPECT_EQ(1, calls);
  // The 64-byte block is refused as ill-formed before the hook runs, so the call count stays 1.
  EXPECT_EQ(SLERR_ILL_FORMED_COMMAND, DispMessage(fake::Command(Block(0x100, 64), *ma), ma));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0u, MaCount());
}

TEST(Flow, UnregisterAndVersionAreConfirmedAtOnce) {
  fake::Scope scope;
  SlRuntimeHooks h = SlRuntime();
  h.pfnGetVersion = [](BlockView& b) -> uint32_t {
    (void)b.ConfirmPut32(0, 0x1234);
    return 0;
  };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  ShmClientRef ma = fake::Client(10);
  const uint32_t handle = fake::RegisterMa(ma);
  scope.env.sent.clear();
  // The version command (0x50C, tag 31) is confirmed inside DispMessage: one message, with no task
  // queued.
  ASSERT_EQ(0u, DispMessage(fake::Command(Block(0x50C, 64, handle, 512), *ma, "", 31), ma));
  ASSERT_EQ(1u, scope.env.sent.size());
  EXPECT_EQ(31u, scope.env.sent[0].at(36));
  EXPECT_EQ(0x11u, scope.env.sent[0].at(40));
  // ConfirmPut32(0, ...) writes right after the 64-byte block, hence 52 + 64.
  EXPECT_EQ(0x1234u, scope.env.sent[0].at(52 + 64));
  EXPECT_EQ(0u, TmGetCount());
  // DmiUnregisterMgmtCmd: confirmed through the copy once the registration is gone.
  ASSERT_EQ(0u, DispMessage(fake::Command(Block(0x101, 64, handle), *ma, "", 32), ma));
  // The unregister command removes the registration during DispMessage, and its confirm (tag 32)
  // goes out only when the task runs.
  EXPECT_EQ(0u, MaCount());
  fake::RunAll();
  ASSERT_EQ(2u, scope.env.sent.size());
  EXPECT_EQ(32u, scope.env.sent[1].at(36));
  EXPECT_EQ(0x11u, scope.env.sent[1].at(40));
}

TEST(Flow, TaskThreadRunsQueuedCommands) {
  fake::Scope scope;
  ShmClientRef ma = fake::Client(10);
  ASSERT_TRUE(DispStartTaskThread());
  std::vector<uint8_t> reg = Block(0x100, 72, 0, 512);
  Put(reg, 64, 0x11);
  ASSERT_EQ(0u, DispMessage(fake::Command(reg, *ma, "ma"), ma));
  // Stopping the thread runs what was still queued.
  EXPECT_TRUE(DispStopTaskThread());
  // The stop ran what was queued: the confirm went out.
  OsGlobalLockGuard lock;
  EXPECT_EQ(0u, TmGetCount());
  EXPECT_EQ(1u, sentOf(shm::SHMMSG_CONFIRM).size());
}

TEST(Flow, InstallCommandsAreConfirmedToTheirClientAfterTheAudit) {
  fake::Scope scope;
  static std::vector<std::string> order;
  order.clear();
  SlRuntimeHooks h = SlRuntime();
  h.pfnAuditCommand = [](BlockView& b, const CallerInfo*) {
    order.push_back("audit " + std::to_string(b.code()));
  };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  TmSetHandler(kTmHandlerInstall, [](BlockView& b, TmData&) -> uint32_t {
    // Logs whether the block is local, then confirms it directly from the handler and logs whether
    // that was sent.
    order.push_back(OsIsLocalCommand(b) ? "local" : "foreign");
    b.setStatus(0);
    order.push_back(OsConfirmCommandToClient(b) == 1 ? "sent" : "not sent");
    return kTmFinished;
  });
  ShmClientRef installer = fake::Client(60);
  std::vector<uint8_t> b = Block(0x402, 88);
  Put(b, 68, 1);
  Put(b, 72, 1);
  Put(b, 76, 80);
  Put(b, 80, 4);  // the file name "a.mi"
  Put(b, 84, 0x696D2E61);
  ASSERT_EQ(0u, DispMessage(fake::Command(b, *installer, "inst", 44), installer));
  fake::RunAll();
  // The audit of code 1026 (0x402) comes between the locality check and the confirm sent by the
  // handler.
  EXPECT_EQ((std::vector<std::string>{"foreign", "audit 1026", "sent"}), order);
  ASSERT_EQ(1u, scope.env.sent.size());
  EXPECT_EQ(installer.get(), scope.env.sent[0].client);
  EXPECT_EQ(44u, scope.env.sent[0].at(36));
  EXPECT_EQ(0u, scope.env.sent[0].at(40));
  // The confirm is the 52-byte header plus the 88-byte block, with no data appended.
  EXPECT_EQ(52u + 88u, scope.env.sent[0].bytes.size());  // no confirm data
  TmSetHandler(kTmHandlerInstall, nullptr);
}

TEST(Flow, AcceptedAndRefusedCommandsAreCounted) {
  fake::Scope scope;
  static int32_t counts[5] = {};
  for (int32_t& c : counts) c = 0;
  SlRuntimeHooks h = SlRuntime();
  // Sums each counter's deltas; static for the same reason as the other hooks here.
  h.pfnCount = [](SlCounter c, int32_t delta) { counts[static_cast<int>(c)] += delta; };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  ShmClientRef ma = fake::Client(10);
  const uint32_t handle = fake::RegisterMa(ma);
  (void)DispMessage(fake::Command(Block(0x200, 80, handle + 1, 512), *ma), ma);
  (void)DispMessage(fake::Command(Block(0x600, 80, handle, 512), *ma), ma);
  // Both commands sent here, one with an unregistered handle and one with code 0x600, are counted
  // as refused; the accepted count stays at one.
  EXPECT_EQ(1, counts[static_cast<int>(SlCounter::kAccepted)]);
  EXPECT_EQ(2, counts[static_cast<int>(SlCounter::kRefused)]);
  EXPECT_EQ(1, counts[static_cast<int>(SlCounter::kMaCount)]);
  MaUnregister(handle);
  // Unregistering counts the management application count back down to 0.
  EXPECT_EQ(0, counts[static_cast<int>(SlCounter::kMaCount)]);
}

TEST(Flow, UnknownMessageKindsAreReported) {
  fake::Scope scope;
  static std::vector<std::string> events;
  events.clear();
  SlRuntimeHooks h = SlRuntime();
  h.pfnReportEvent = [](uint32_t index, const char* text) {
    events.push_back(std::to_string(index) + " " + (text != nullptr ? text : ""));
  };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  ShmClientRef c = fake::Client(10);
  // An unknown kind and the discard kind are both taken without error. Only the unknown one is
  // reported, as event 28 with its kind in hex.
  for (uint32_t kind : {0x77000077u, static_cast<uint32_t>(shm::SHMMSG_DISCARD)}) {
    ShmMessage m = fake::Indication(60);
    bytes::Put32(m.bytes.get(), kind);
    EXPECT_EQ(0u, DispMessage(std::move(m), c));
  }
  EXPECT_EQ(std::vector<std::string>{"28 0x77000077"}, events);
  // Neither message queues a task.
  EXPECT_EQ(0u, TmGetCount());
}

}  // namespace
