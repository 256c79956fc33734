// Brevik against the server in this process, with a test dispatcher that
// confirms commands the way the command entry does (in the bytes in front
// of the block in its copy).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/ipc_name.h"
#include "servicelayer/runtime/server/shm_message.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/runtime/server/test_server.h"
#include "tests/clients/dmi1/brevik_client.h"

namespace {

// Bound of a wait for something the test caused.
constexpr auto kSettle = std::chrono::seconds(10);
// Request fields of the test blocks (+48 and on are free in a DMI 1.x
// block): what the test dispatcher is asked to do.
constexpr size_t kOffAction = 48;
// The status the test dispatcher gives a command: returned as its direct reply under
// kActionAnswerNow, otherwise written into the block's status field of the confirm it sends.
constexpr size_t kOffStatus = 52;
constexpr uint32_t kActionAnswerNow = 0xA0;   // reply with the status, no confirm
constexpr uint32_t kActionNoConfirm = 0xA1;   // reply 0, never confirm
// Goes into the requests field of each access block; a second access for the same number while the
// first is still open is answered kStatusCiBusy.
constexpr uint32_t kComponent = 7;

// State shared between the test thread and the callbacks, which run on other threads; every field
// is read and written under mu, and cv wakes the test when a count or the copied response changes.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> ciResponse;
  uint32_t responses = 0;
  uint32_t nestedStatus = 0;
  uint8_t* ciBlock = nullptr;
  uint32_t completions = 0;
};
// Globals because the callbacks receive only a block pointer, so this is where they find the
// test's state and library.
State g;
BrevikApi* g_api = nullptr;
uint32_t g_markerSecond = 0;
std::string g_dmiPath;

// Fill byte for confirm data, truncated to 8 bits: i=0 gives 1, i=1 gives 4, i=85 gives 256, which
// wraps to 0.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 3 + 1); }

// Handles three message kinds and refuses the rest: it copies a CI response for the test, echoes
// an indication back as its confirm, and for a command either replies at once, replies 0 and
// leaves it pending, or builds the confirm in place.
uint32_t testDisp(ShmMessage m, const ShmClientRef& client, void*) {
  uint8_t* msg = m.bytes.get();
  const uint32_t kind = bytes::Get32(msg);
  if (kind == shm::SHMMSG_CI_RESPONSE) {
    std::lock_guard<std::mutex> l(g.mu);
    g.ciResponse.assign(msg, msg + m.length);
    g.cv.notify_all();
    return 0;
  }
  if (kind == shm::SHMMSG_CI_INDICATE) {
    const uint32_t nameLen = bytes::Get32(msg + shm::kHdrOff44);
    // The indication block follows the name, and at least 52 of its bytes must be present before
    // its length at +8 is read.
    const size_t off = shm::kIndOffBlockBase + nameLen;
    if (off + 52 > m.length) return shm::kStatusRefused;
    const uint32_t blen = bytes::Get32(msg + off + 8);
    // The confirm is the confirm header followed by a copy of the block; a 64-byte block gives
    // kIndConfirmOffBlock + 64 bytes, with the indication's tag kept so it can be matched.
    std::vector<uint8_t> c(shm::kIndConfirmOffBlock + blen);
    bytes::Put32(c.data(), shm::SHMMSG_INDICATE_CONFIRM);
    bytes::Put32(c.data() + shm::kHdrOffTag, bytes::Get32(msg + shm::kHdrOffTag));
    bytes::Put32(c.data() + shm::kHdrOff40, blen);
    std::memcpy(c.data() + shm::kIndConfirmOffBlock, msg + off, blen);
    (void)ShmSend(client, c.data(), static_cast<uint32_t>(c.size()), nullptr, 0);
    return 0;
  }
  if (kind != shm::SHMMSG_COMMAND) return shm::kStatusRefused;
  size_t off = 0;
  uint32_t blen = 0, nameLen = 0;
  // A command whose block cannot be located in the message is refused.
  if (!ShmCommandBlock(msg, m.length, &off, &blen, &nameLen)) return shm::kStatusRefused;
  uint8_t* blk = msg + off;
  const uint32_t code = bytes::Get32(blk + shm::kBlkOffCode) & shm::kCodeMask;
  // A code that carries a name is refused if the name length is 0 or if the text at offset 52 does
  // not compare equal to client->name.
  if (shm::CodeCarriesName(code) && (nameLen == 0 || client->name != reinterpret_cast<char*>(msg + 52))) {
    return shm::kStatusRefused;
  }
  const uint32_t action = bytes::Get32(blk + kOffAction);
  // The library also writes this direct reply into the block's status field, which
  // BlocksAreCheckedBeforeSending checks.
  if (action == kActionAnswerNow) return bytes::Get32(blk + kOffStatus);
  // A reply of 0 with no confirm leaves the call pending.
  if (action == kActionNoConfirm) return 0;
  const uint32_t conf = bytes::Get32(msg + shm::kHdrOffConfirmLength);
  // The confirm data is written straight after the block, inside this message's own copy, for as
  // many bytes as the header's confirm length gives.
  for (uint32_t i = 0; i < conf; ++i) blk[blen + i] = Pattern(i);
  bytes::Put32(blk + shm::kBlkOffStatus, bytes::Get32(blk + kOffStatus));
  // The tag must be read before the memset below clears the header that holds it.
  const uint32_t tag = bytes::Get32(msg + shm::kHdrOffTag);
  // The bytes in front of the block become the confirm's header, so header, block and confirm data
  // go out as one message without copying.
  uint8_t* h = blk - shm::kMsgOffBlock;
  std::memset(h, 0, shm::kShmHeaderSize);
  bytes::Put32(h, shm::SHMMSG_CONFIRM);
  bytes::Put32(h + shm::kHdrOffTag, tag);
  // Passes the block's requests field, such as the response function token, back in the confirm
  // header.
  bytes::Put32(h + shm::kHdrOff40, bytes::Get32(blk + shm::kBlkOffRequests));
  // As the service layer's outboxes send it: at once (the caller may take
  // it itself) when the client's area is free, else waiting for it.
  const uint32_t length = static_cast<uint32_t>(shm::kMsgOffBlock + blen + conf);
  // A result of 0 from ShmTrySend means the message was not placed at once, so ShmSend waits for
  // the client's area. For example, with a 64-byte block and 100 confirm bytes, length is
  // kMsgOffBlock + 164.
  if (ShmTrySend(client, h, length) == 0) (void)ShmSend(client, h, length, nullptr, 0);
  return 0;
}

// The response function of the non-waiting call: it makes an invoke from inside the callback,
// records the status that invoke gets, counts the call and wakes the test.
uint32_t onResponse(void* block) {
  // A callback may not send.
  std::vector<uint8_t> nested = CommandBlock(0x300);
  const uint32_t rc = g_api->invoke(nested.data());
  std::lock_guard<std::mutex> l(g.mu);
  g.nestedStatus = rc;
  ++g.responses;
  g.cv.notify_all();
  return 0;
}

// Keeps the block and answers nothing, so the access call stays open until the test answers it
// through the block's response function token.
uint32_t onAccess(void* block) {
  std::lock_guard<std::mutex> l(g.mu);
  g.ciBlock = static_cast<uint8_t*>(block);
  return 0;
}

// Counts each completed indication and wakes the test.
uint32_t onCompletion(void* block) {
  std::lock_guard<std::mutex> l(g.mu);
  ++g.completions;
  g.cv.notify_all();
  return 0;
}

// The library is loaded once per suite, while each test gets a fresh server that is stopped after
// it.
class BrevikTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    g_dmiPath = std::string(cwd) + "/dmi";
    ::mkdir(g_dmiPath.c_str(), 0755);
    ::mkdir((g_dmiPath + "/bin").c_str(), 0755);
    ::setenv("WIN32DMIPATH", (g_dmiPath + "//").c_str(), 1);
    // A name taken by an earlier client of this pid in this second: the
    // library must raise its uniquifier past it.
    g_markerSecond = static_cast<uint32_t>(std::time(nullptr));
    // Marker files for uniquifiers S through S+3, where S is this second, so the first free name
    // is S+4 and the test below expects at least that.
    for (uint32_t u = g_markerSecond; u < g_markerSecond + 4; ++u) {
      std::string p = g_dmiPath + "/bin/" + shm::ShmClientName(static_cast<uint32_t>(getpid()), u);
      FILE* f = std::fopen(p.c_str(), "w");
      ASSERT_NE(nullptr, f);
      std::fclose(f);
    }
    // One library instance is shared by every test in the suite, and its attach status must be 0.
    g_api = new BrevikApi;
    ASSERT_TRUE(g_api->Load()) << platform::Module::LastLoadError();
    ASSERT_EQ(0u, g_api->attachStatus());
  }

  void SetUp() override {
    ShmSetTimeoutsForTest({2000, 2000, 100});
    StartServer();
  }
  void TearDown() override { StopServer(); }

  void StartServer() {
    ShmConfig cfg;
    // Each run of the server has its own identity, as each start has.
    static uint32_t run = 0;
    // Two starts within the same second still differ by run: {T,1,pid}, then {T,2,pid}.
    cfg.instance = {static_cast<uint32_t>(std::time(nullptr)), ++run,
                    static_cast<uint32_t>(getpid())};
    cfg.dmiPath = g_dmiPath;
    cfg.hooks.pfnDispMessage = testDisp;
    ASSERT_TRUE(server_.Start(cfg));
  }
  void StopServer() { server_.Stop(); }

  TestServer server_;
};

// Lengths 63 and 0 fail the length check, while 64 passes it and fails only on the level, and each
// failure status also lands in the block.
TEST_F(BrevikTest, BlocksAreCheckedBeforeSending) {
  const struct {
    uint32_t length, level, status;
  } cases[] = {
      {63, shm::kLevelCheck, shm::kStatusBadBlockLength},
      {0, shm::kLevelCheck, shm::kStatusBadBlockLength},
      {64, 0x12345678, shm::kStatusBadLevelCheck},
      {64, shm::kLevelCheckLow - 1, shm::kStatusBadLevelCheck},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = CommandBlock(0x300, 128);
    bytes::Put32(b.data() + shm::kBlkOffLength, c.length);
    bytes::Put32(b.data() + shm::kBlkOffLevel, c.level);
    EXPECT_EQ(c.status, g_api->invoke(b.data()));
    EXPECT_EQ(c.status, bytes::Get32(b.data() + shm::kBlkOffStatus));
  }
  std::vector<uint8_t> b = CommandBlock(0x300);
  bytes::Put32(b.data() + kOffAction, kActionAnswerNow);
  bytes::Put32(b.data() + kOffStatus, 0x105);
  EXPECT_EQ(0x105u, g_api->invoke(b.data()));
  EXPECT_EQ(0x105u, bytes::Get32(b.data() + shm::kBlkOffStatus));
}

TEST_F(BrevikTest, WaitingAndNonWaitingCodes) {
  // A waiting code returns the status of its confirm.
  std::vector<uint8_t> install = CommandBlock(0x402);
  bytes::Put32(install.data() + kOffStatus, 0x42);
  EXPECT_EQ(0x42u, g_api->invoke(install.data()));
  EXPECT_EQ(0x42u, bytes::Get32(install.data() + shm::kBlkOffStatus));

  // Its client name tells the library raised its uniquifier.
  ShmClientRef record = ShmClientFindByPid(static_cast<uint32_t>(getpid()));
  ASSERT_NE(nullptr, record);
  EXPECT_GE(record->uniquifier, g_markerSecond + 4);

  // A non-waiting code returns at once; the confirm data and the response
  // function come later, the function on the dispatcher thread where it may
  // not send.
  std::vector<uint8_t> buffer(256, 0xEE);
  // A 256-byte buffer filled with 0xEE, of which only the 100 confirm bytes may change; byte 100
  // is checked to still be 0xEE.
  std::vector<uint8_t> get = CommandBlock(0x300);
  bytes::Put32(get.data() + shm::kBlkOffConfirmLength, 100);
  bytes::Put32(get.data() + shm::kBlkOffConfirmBuffer,
               g_api->tokenCreate(kDmiTokenConfirmBuffer, buffer.data(), 256));
  bytes::Put32(get.data() + shm::kBlkOffRequests,
               g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onResponse), 0));
  EXPECT_EQ(0u, g_api->invoke(get.data()));
  std::unique_lock<std::mutex> l(g.mu);
  ASSERT_TRUE(g.cv.wait_for(l, kSettle, [] { return g.responses == 1; }));
  // An invoke made from inside the response function is refused with kStatusFromCallback instead
  // of being sent.
  EXPECT_EQ(shm::kStatusFromCallback, g.nestedStatus);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(Pattern(i), buffer[i]) << i;
  EXPECT_EQ(0xEE, buffer[100]);

  // An indication comes back to its completion function.
  std::vector<uint8_t> ind(64, 0);
  bytes::Put32(ind.data(), shm::kLevelCheck);
  bytes::Put32(ind.data() + 4, 1);
  // testDisp reads this length at +8, so its confirm carries all 64 bytes.
  bytes::Put32(ind.data() + 8, 64);
  bytes::Put32(ind.data() + shm::kIndBlkOffCompletion,
               g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onCompletion), 0));
  // Released so that onCompletion, which takes g.mu, can run while indicate is under way.
  l.unlock();
  EXPECT_EQ(0u, g_api->indicate(ind.data()));
  l.lock();
  ASSERT_TRUE(g.cv.wait_for(l, kSettle, [] { return g.completions == 1; }));
}

TEST_F(BrevikTest, InstrumentationCallsGoThroughTheForwarder) {
  // This first waiting call makes sure a client record for this pid exists before it is looked up.
  std::vector<uint8_t> first = CommandBlock(0x402);
  ASSERT_EQ(0u, g_api->invoke(first.data()));
  ShmClientRef record = ShmClientFindByPid(static_cast<uint32_t>(getpid()));
  ASSERT_NE(nullptr, record);
  const uint32_t access =
      g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onAccess), 0);
  constexpr uint32_t kBlockLength = 96, kConfirmLength = 40, kTag = 0x55;
  auto accessMessage = [&] {
    std::vector<uint8_t> m(shm::kMsgOffBlock + kBlockLength + kConfirmLength, 0);
    bytes::Put32(m.data(), shm::SHMMSG_CI_ACCESS);
    bytes::Put32(m.data() + shm::kHdrOffTag, kTag);
    bytes::Put32(m.data() + shm::kHdrOff40, access);
    bytes::Put32(m.data() + shm::kHdrOff44, kBlockLength);
    bytes::Put32(m.data() + shm::kHdrOff48, kConfirmLength);
    uint8_t* blk = m.data() + shm::kMsgOffBlock;
    bytes::Put32(blk, shm::kLevelCheck);
    bytes::Put32(blk + shm::kBlkOffCode, 0x300);
    bytes::Put32(blk + shm::kBlkOffLength, kBlockLength);
    bytes::Put32(blk + shm::kBlkOffConfirmLength, kConfirmLength);
    // Marker values the response must carry back unchanged, although onAccess sees token fields in
    // their place: the confirm buffer token has a size of 40, and the response function is called
    // through its token.
    bytes::Put32(blk + shm::kBlkOffConfirmBuffer, 0x1111);
    bytes::Put32(blk + shm::kBlkOffWritePosition, 8);
    bytes::Put32(blk + shm::kBlkOffResponseFn, 0x2222);
    bytes::Put32(blk + shm::kBlkOffRequests, kComponent);
    return m;
  };
  uint8_t reply[shm::kShmReplySize];
  std::vector<uint8_t> m = accessMessage();
  ASSERT_EQ(1, ShmSend(record, m.data(), static_cast<uint32_t>(m.size()), reply, sizeof(reply)));
  EXPECT_EQ(0u, bytes::Get32(reply + shm::kReplyOffValue));
  // A second call for the same component while the first is open.
  m = accessMessage();
  ASSERT_EQ(1, ShmSend(record, m.data(), static_cast<uint32_t>(m.size()), reply, sizeof(reply)));
  // The first access is still open, so the same component is busy.
  EXPECT_EQ(shm::kStatusCiBusy, bytes::Get32(reply + shm::kReplyOffValue));

  uint8_t* blk;
  {
    std::lock_guard<std::mutex> l(g.mu);
    blk = g.ciBlock;
  }
  ASSERT_NE(nullptr, blk);
  uint32_t size = 0;
  uint8_t* confirm =
      static_cast<uint8_t*>(g_api->tokenBuffer(bytes::Get32(blk + shm::kBlkOffConfirmBuffer), &size));
  ASSERT_NE(nullptr, confirm);
  ASSERT_EQ(kConfirmLength, size);
  for (uint32_t i = 0; i < size; ++i) confirm[i] = Pattern(i);
  bytes::Put32(blk + shm::kBlkOffStatus, 0);
  // The 0x33 comes back at header offset 48 of the CI response.
  DmiCiResponse resp{shm::kLevelCheck, blk, 0x33};
  EXPECT_EQ(0u, g_api->tokenCall(bytes::Get32(blk + shm::kBlkOffResponseFn), &resp));
  std::unique_lock<std::mutex> l(g.mu);
  ASSERT_TRUE(g.cv.wait_for(l, kSettle, [] { return !g.ciResponse.empty(); }));
  const std::vector<uint8_t>& r = g.ciResponse;
  // The response is the header, the 96-byte block and the 40 confirm bytes.
  ASSERT_EQ(shm::kMsgOffBlock + kBlockLength + kConfirmLength, r.size());
  EXPECT_EQ(kTag, bytes::Get32(r.data() + shm::kHdrOffTag));
  EXPECT_EQ(shm::kLevelCheck, bytes::Get32(r.data() + shm::kHdrOff40));
  EXPECT_EQ(0x33u, bytes::Get32(r.data() + shm::kHdrOff48));
  const uint8_t* rb = r.data() + shm::kMsgOffBlock;
  EXPECT_EQ(0x1111u, bytes::Get32(rb + shm::kBlkOffConfirmBuffer));
  EXPECT_EQ(8u, bytes::Get32(rb + shm::kBlkOffWritePosition));
  EXPECT_EQ(0x2222u, bytes::Get32(rb + shm::kBlkOffResponseFn));
  for (uint32_t i = 0; i < kConfirmLength; ++i) ASSERT_EQ(Pattern(i), rb[kBlockLength + i]);
  l.unlock();
  // The call is over: the component takes calls again.
  m = accessMessage();
  ASSERT_EQ(1, ShmSend(record, m.data(), static_cast<uint32_t>(m.size()), reply, sizeof(reply)));
  EXPECT_EQ(0u, bytes::Get32(reply + shm::kReplyOffValue));
}

TEST_F(BrevikTest, NoServiceGives529AndAForeignMappingGives523) {
  StopServer();
  std::vector<uint8_t> b = CommandBlock(0x300);
  // With no server running, invoke returns 529.
  EXPECT_EQ(shm::kStatusServiceGone, g_api->invoke(b.data()));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another account";
  // A service mapping made under another account's ownership is refused with 523 rather than 529;
  // it is removed before the server starts again.
  const std::string path = SquatServiceMapping(54321);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(shm::kStatusAccessDenied, g_api->invoke(b.data()));
  ::unlink(path.c_str());
  StartServer();
  std::vector<uint8_t> again = CommandBlock(0x402);
  EXPECT_EQ(0u, g_api->invoke(again.data()));
}

}  // namespace
