// The server's limits under hostile peers, with short time-outs and small
// budgets put in place through the test hook: connection budgets per
// transport, per address and per uid; the bind, idle, PDU and PDU-rate
// time-outs; the budget of requests being reassembled; a second bind; a
// remote insert refused before its stub is kept; the client connecting
// anew after the server closed an idle connection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/rpc/epm_interface.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/raw_peer.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;
using Clock = std::chrono::steady_clock;

constexpr char kLocalEndpoint[] = "limits";
// A refused connection is closed at once: well within this.
constexpr uint32_t kRefusedWithinMs = 2000;
// Time-outs long enough that no test meets them by chance.
constexpr uint32_t kLongMs = 20000;

TestState gState;
EpmTable gTable;
EpmServer gEpm(&gTable);
std::string gPort;
std::string gLocalPath;

// Small budgets, long time-outs; each test shortens what it looks at.
ServerLimits TestLimits() {
  ServerLimits l;
  l.maxTcpConnections = 12;
  l.maxLocalConnections = 12;
  l.maxPerAddress = 4;
  l.maxPerUid = 4;
  l.bindTimeoutMs = kLongMs;
  l.idleTimeoutMs = kLongMs;
  l.pduTimeoutMs = kLongMs;
  l.pduRateGraceMs = kLongMs;
  l.writeStallTimeoutMs = kLongMs;
  l.maxBufferedRequestBytes = size_t{1} << 20;
  return l;
}

uint32_t MsSince(Clock::time_point t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class RpcLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = UseScratchRpcFolder();
    gLocalPath = dir + "/" + kLocalEndpoint;
    platform::rpc::testing::SetServerLimits(TestLimits());
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 10, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqEpA(kProtseqLocal, 10, kLocalEndpoint, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&TestInterface(), &gState));
    ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&EpmInterface(), &gEpm));
    ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
    RpcBindingVector* v = nullptr;
    ASSERT_EQ(kRpcOk, RpcServerInqBindings(&v));
    for (RpcBinding* b : v->binding) {
      if (b->protseq == kProtseqTcp) gPort = b->endpoint;
    }
    (void)RpcBindingVectorFree(&v);
    ASSERT_FALSE(gPort.empty());
  }

  void SetUp() override { platform::rpc::testing::SetServerLimits(TestLimits()); }
  void TearDown() override { platform::rpc::testing::SetServerLimits(TestLimits()); }

  // Waits until the server holds no connection (those of the last test
  // are closed on its side a little after the test closed them).
  static void WaitAllClosed() {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      ServerStats s = platform::rpc::testing::GetServerStats();
      if ((s.openTcp == 0 && s.openLocal == 0) || Clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static RpcBinding* Local() {
    RpcBinding* b = nullptr;
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA(std::string("ncalrpc:[") + kLocalEndpoint + "]", &b));
    return b;
  }
  static RpcBinding* Tcp() {
    RpcBinding* b = nullptr;
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[" + gPort + "]", &b));
    return b;
  }
  static RawPeer BoundTcp(const std::string& from = "127.0.0.1") {
    RawPeer p = RawPeer::Tcp(gPort, from);
    EXPECT_EQ(static_cast<uint8_t>(PduType::kBindAck), p.Bind(TestInterface().id)) << from;
    return p;
  }
};

size_t RefusalEvents() {
  size_t n = 0;
  for (const platform::EventRecord& r : platform::EventLogRead(platform::kDefaultEventLog)) {
    n += r.source == platform::kPlatformEventSource && r.eventId == platform::kEventRpcConnectionsRefused;
  }
  return n;
}

TEST_F(RpcLimitsTest, BudgetsPerAddressAndPerTransport) {
  WaitAllClosed();
  uint64_t refusedBefore = platform::rpc::testing::GetServerStats().refusedConnections;
  size_t eventsBefore = RefusalEvents();  // the log outlives a run
  // One address gets four; the fifth is closed at once, unanswered.
  std::vector<RawPeer> held;
  for (int i = 0; i < 4; ++i) held.push_back(BoundTcp("127.0.0.1"));
  RawPeer fifth = RawPeer::Tcp(gPort, "127.0.0.1");
  ASSERT_TRUE(fifth.connected());
  EXPECT_TRUE(fifth.Closed(kRefusedWithinMs));
  // Another address is served.
  held.push_back(BoundTcp("127.0.0.2"));
  // Up to the TCP total of 12 (4 + 1 + 4 + 3), then every address is refused.
  for (int i = 0; i < 4; ++i) held.push_back(BoundTcp("127.0.0.3"));
  for (int i = 0; i < 3; ++i) held.push_back(BoundTcp("127.0.0.5"));
  RawPeer over = RawPeer::Tcp(gPort, "127.0.0.6");
  ASSERT_TRUE(over.connected());
  EXPECT_TRUE(over.Closed(kRefusedWithinMs));
  // ncalrpc has a budget of its own: a full TCP budget leaves it alone.
  RpcBinding* b = Local();
  EXPECT_EQ(5u, CallEcho(b, "local"));
  (void)RpcBindingFree(&b);
  // The connections held are still served.
  for (RawPeer& p : held) {
    uint8_t stub[4] = {3, 0, 0, 0};
    ASSERT_TRUE(p.Send(RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 1, stub)));
    std::vector<uint8_t> reply = p.Next();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(static_cast<uint8_t>(PduType::kResponse), reply[2]);
  }
  EXPECT_EQ(refusedBefore + 2, platform::rpc::testing::GetServerStats().refusedConnections);
  // Refusals are told to the event log at most once in the interval.
  RawPeer more = RawPeer::Tcp(gPort, "127.0.0.1");
  EXPECT_TRUE(more.Closed(kRefusedWithinMs));
  EXPECT_EQ(eventsBefore + 1, RefusalEvents());
}

TEST_F(RpcLimitsTest, OneUidCannotTakeTheLocalBudget) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  WaitAllClosed();
  constexpr uid_t kOtherUid = 65534;
  constexpr int kTries = 7;  // 4 held, 3 refused
  int toParent[2], toChild[2];
  ASSERT_EQ(0, ::pipe(toParent));
  ASSERT_EQ(0, ::pipe(toChild));
  std::string path = gLocalPath;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
    std::vector<RawPeer> peers;
    for (int i = 0; i < kTries; ++i) peers.push_back(RawPeer::Local(path));
    // The refused ones are closed at once; wait for them, not for the rest.
    auto countClosed = [&] {
      uint8_t n = 0;
      for (RawPeer& p : peers) n += !p.connected() || p.Closed(0);
      return n;
    };
    uint8_t closed = 0;
    auto start = Clock::now();
    while ((closed = countClosed()) < kTries - 4 && MsSince(start) < kRefusedWithinMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)!::write(toParent[1], &closed, 1);
    char c;
    (void)!::read(toChild[0], &c, 1);  // holds its connections until told
    ::_exit(0);
  }
  uint8_t closed = 0xFF;
  ASSERT_EQ(1, ::read(toParent[0], &closed, 1));
  EXPECT_EQ(kTries - 4, closed);
  // The other account holds its four: this one is served all the same.
  RpcBinding* b = Local();
  EXPECT_EQ(2u, CallEcho(b, "me"));
  (void)RpcBindingFree(&b);
  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// Each case: what the peer does, then how long the server lets it live.
TEST_F(RpcLimitsTest, TimeOutsCloseStalledConnections) {
  ServerLimits l = TestLimits();
  l.bindTimeoutMs = 300;
  l.idleTimeoutMs = 1000;
  l.pduTimeoutMs = 1500;
  l.pduRateGraceMs = 300;
  l.minPduBytesPerSecond = 1024;
  platform::rpc::testing::SetServerLimits(l);
  uint8_t stub[64] = {};
  struct Case {
    const char* what;
    uint32_t atLeastMs, atMostMs;  // when the server closes it
    void (*act)(RawPeer& p, std::span<const uint8_t> stub);
  };
  const Case cases[] = {
      {"never binds", 250, 1400, [](RawPeer&, std::span<const uint8_t>) {}},
      {"bound, then idle", 950, 2000, [](RawPeer& p, std::span<const uint8_t>) { p.Bind(TestInterface().id); }},
      {"half a header", 250, 1400,
       [](RawPeer& p, std::span<const uint8_t>) {
         p.Bind(TestInterface().id);
         std::vector<uint8_t> half = {5, 0, 0, 3, 0x10, 0, 0, 0};
         p.Send(half);
       }},
      {"a fragmented request that stops", 1400, 3000,
       [](RawPeer& p, std::span<const uint8_t> s) {
         p.Bind(TestInterface().id);
         p.Send(RawPeer::Request(2, kPfcFirstFrag, 0, s));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer p = RawPeer::Tcp(gPort);
    ASSERT_TRUE(p.connected());
    auto start = Clock::now();
    c.act(p, std::span<const uint8_t>(stub, sizeof stub));
    EXPECT_TRUE(p.Closed(c.atMostMs + 1000));
    EXPECT_GE(MsSince(start), c.atLeastMs);
    EXPECT_LE(MsSince(start), c.atMostMs);
  }

  {
    SCOPED_TRACE("a byte every 50 ms: below the rate, closed before the PDU time-out");
    RawPeer p = RawPeer::Tcp(gPort);
    p.Bind(TestInterface().id);
    std::vector<uint8_t> pdu = RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 0, std::vector<uint8_t>(900));
    auto start = Clock::now();
    bool closed = false;
    for (size_t i = 0; i < pdu.size() && !closed && MsSince(start) < 3000; ++i) {
      p.SendSome(&pdu[i], 1);
      closed = p.Closed(50);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(MsSince(start), l.pduTimeoutMs);
  }
  {
    SCOPED_TRACE("calls more often than the idle time-out keep a connection");
    RawPeer p = RawPeer::Tcp(gPort);
    ASSERT_EQ(static_cast<uint8_t>(PduType::kBindAck), p.Bind(TestInterface().id));
    for (uint32_t i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(l.idleTimeoutMs / 4));
      uint8_t n[4] = {1, 0, 0, 0};
      ASSERT_TRUE(p.Send(RawPeer::Request(10 + i, kPfcFirstFrag | kPfcLastFrag, 1, n)));
      std::vector<uint8_t> reply = p.Next(5000);
      ASSERT_FALSE(reply.empty()) << "closed after " << i << " calls";
    }
  }
}

TEST_F(RpcLimitsTest, BufferedRequestsShareOneBudget) {
  WaitAllClosed();
  ASSERT_EQ(0u, platform::rpc::testing::GetServerStats().bufferedRequestBytes);
  constexpr size_t kPerRequest = 700 << 10;  // two do not fit in 1 MiB
  std::vector<uint8_t> chunk(kMaxFragSize - kRequestHeaderSize, 0x41);
  auto sendUnfinished = [&](RawPeer& p) {
    uint8_t flags = kPfcFirstFrag;
    for (size_t sent = 0; sent < kPerRequest; sent += chunk.size()) {
      if (!p.Send(RawPeer::Request(7, flags, 0, chunk))) return false;
      flags = 0;
    }
    return true;
  };
  RawPeer first = BoundTcp();
  ASSERT_TRUE(sendUnfinished(first));
  // The server holds all of the first before the second begins (the
  // sockets may hold some of it yet).
  auto held = Clock::now() + std::chrono::seconds(10);
  while (platform::rpc::testing::GetServerStats().bufferedRequestBytes < kPerRequest && Clock::now() < held) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RawPeer second = BoundTcp();
  (void)sendUnfinished(second);  // the server may close it before the end
  EXPECT_EQ(FaultFromStatus(kRpcOutOfResources), FaultStatusOf(second.Next()));
  EXPECT_TRUE(second.Closed());
  EXPECT_GE(platform::rpc::testing::GetServerStats().bufferedRequestBytes, kPerRequest);
  // A request of one fragment is not reassembled: served with the budget full.
  RpcBinding* b = Local();
  EXPECT_EQ(4u, CallEcho(b, "full"));
  (void)RpcBindingFree(&b);
  // The first connection goes: so does what it held.
  first = RawPeer();
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (platform::rpc::testing::GetServerStats().bufferedRequestBytes != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0u, platform::rpc::testing::GetServerStats().bufferedRequestBytes);
}

TEST_F(RpcLimitsTest, ASecondBindIsRefusedAndTheFirstStays) {
  RawPeer p = RawPeer::Tcp(gPort);
  ASSERT_EQ(static_cast<uint8_t>(PduType::kBindAck), p.Bind(TestInterface().id, 1));
  ASSERT_EQ(static_cast<uint8_t>(PduType::kBindNak), p.Bind(MgmtInterface().id, 2));
  PduHeader h;
  uint16_t reason = 0xFFFF;
  ASSERT_TRUE(ParsePduHeader(p.last(), &h));
  ASSERT_TRUE(ParseBindNak(p.last(), h, &reason));
  EXPECT_EQ(kNakReasonNotSpecified, reason);
  EXPECT_EQ(2u, h.callId);
  uint8_t n[4] = {5, 0, 0, 0};
  ASSERT_TRUE(p.Send(RawPeer::Request(3, kPfcFirstFrag | kPfcLastFrag, 1, n)));  // Blob on context 0
  std::vector<uint8_t> reply = p.Next();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(static_cast<uint8_t>(PduType::kResponse), reply[2]);
}

TEST_F(RpcLimitsTest, ARemoteInsertIsRefusedBeforeItsStubIsKept) {
  ServerLimits l = TestLimits();
  l.maxBufferedRequestBytes = 64 << 10;  // far below the insert below
  platform::rpc::testing::SetServerLimits(l);
  uint64_t refusedBefore = platform::rpc::testing::GetServerStats().refusedRequests;
  RawPeer p = RawPeer::Tcp(gPort);
  ASSERT_EQ(static_cast<uint8_t>(PduType::kBindAck), p.Bind(EpmInterface().id));
  std::vector<uint8_t> chunk(kMaxFragSize - kRequestHeaderSize, 0xEE);  // not even NDR
  constexpr int kFragments = 200;                                      // over 1 MiB
  for (int i = 0; i < kFragments; ++i) {
    uint8_t flags = (i == 0 ? kPfcFirstFrag : 0) | (i == kFragments - 1 ? kPfcLastFrag : 0);
    ASSERT_TRUE(p.Send(RawPeer::Request(4, flags, epm::kOpInsert, chunk))) << i;
  }
  std::vector<uint8_t> reply = p.Next();
  ASSERT_FALSE(reply.empty());
  PduHeader h;
  ResponseBody r;
  ASSERT_TRUE(ParsePduHeader(reply, &h));
  ASSERT_EQ(PduType::kResponse, h.type) << "fault " << std::hex << FaultStatusOf(reply);
  ASSERT_TRUE(ParseResponse(reply, h, &r));
  ASSERT_EQ(4u, r.stub.size());
  EXPECT_EQ(kRpcAccessDenied, bytes::Get32(r.stub.data()));
  EXPECT_EQ(refusedBefore, platform::rpc::testing::GetServerStats().refusedRequests);
}

TEST_F(RpcLimitsTest, AClientConnectsAnewAfterTheServerClosedItsIdleConnection) {
  RpcBinding* b = Tcp();
  EXPECT_EQ(5u, CallEcho(b, "first"));
  ServerLimits l = TestLimits();
  l.idleTimeoutMs = 200;
  platform::rpc::testing::SetServerLimits(l);
  uint64_t before = platform::rpc::testing::GetServerStats().timedOutConnections;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (platform::rpc::testing::GetServerStats().timedOutConnections == before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(platform::rpc::testing::GetServerStats().timedOutConnections, before);
  EXPECT_EQ(6u, CallEcho(b, "second"));
  (void)RpcBindingFree(&b);
}

}  // namespace
