// The server and client runtime over ncacn_ip_tcp and ncalrpc: an
// independent client (impacket), caller identity over ncalrpc, the call
// limit, disconnects, time-outs and hostile input on the wire.
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;

// The name of the ncalrpc endpoint; the server creates its socket under this name in the local RPC
// folder.
constexpr char kLocalEndpoint[] = "rpctest";
// Bounded waits of the tests for a condition the server reaches by itself.
constexpr auto kConditionTimeout = std::chrono::seconds(30);

// Shared with the test interface's handlers through RegisterIf. Under mu the tests read held
// (calls now waiting in Hold), mostHeld and finished, and set release, which frees held calls once
// it is true.
TestState gState;
// The server's TCP endpoint, taken from its bindings once per suite.
std::string gPort;

class RpcServerTest : public ::testing::Test {
 protected:
  // The server starts once and serves every test. DMI_RPC_DIR is set before the local protocol
  // sequence is registered. The TCP port is the endpoint of the binding with the TCP protseq.
  static void SetUpTestSuite() {
    char* cwd = ::getcwd(nullptr, 0);
    std::string dir = std::string(cwd) + "/rpc";
    std::free(cwd);
    ::setenv("DMI_RPC_DIR", dir.c_str(), 1);
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 10, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqEpA(kProtseqLocal, 10, kLocalEndpoint, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&TestInterface(), &gState));
    ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
    RpcBindingVector* v = nullptr;
    ASSERT_EQ(kRpcOk, RpcServerInqBindings(&v));
    for (RpcBinding* b : v->binding) {
      if (b->protseq == kProtseqTcp) gPort = b->endpoint;
    }
    (void)RpcBindingVectorFree(&v);
    ASSERT_FALSE(gPort.empty());
  }

  // Each test starts with release false, so Hold calls block. TearDown releases them, so a failed
  // assertion cannot leave handlers blocked for the next test.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(gState.mu);
    gState.release = false;
  }
  void TearDown() override { Release(); }

  static void Release() {
    std::lock_guard<std::mutex> lock(gState.mu);
    gState.release = true;
    gState.cv.notify_all();
  }

  // Waits up to 30 s for exactly n held calls; false on time-out.
  static bool WaitHeld(int n) {
    std::unique_lock<std::mutex> lock(gState.mu);
    return gState.cv.wait_for(lock, kConditionTimeout, [&] { return gState.held == n; });
  }

  // EXPECT rather than ASSERT, so a bad string binding gives null and the test goes on to fail
  // where the null is used.
  static RpcBinding* Bind(const std::string& text) {
    RpcBinding* b = nullptr;
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &b));
    return b;
  }
  static RpcBinding* Tcp() { return Bind("ncacn_ip_tcp:127.0.0.1[" + gPort + "]"); }
  static RpcBinding* Local() { return Bind(std::string("ncalrpc:[") + kLocalEndpoint + "]"); }

  // The tests compare Echo's result with the text length, so "abc" gives 3.
  static uint64_t Echo(RpcBinding* b, std::string_view text) { return CallEcho(b, text); }
  static uint64_t Hold(RpcBinding* b, uint32_t v) { return CallHold(b, v); }
};

// Runs the independent client against the TCP port. 2>&1 puts its errors into the failure message.
// It must exit 0, print no FAIL, and print both PASS lines checked below.
TEST_F(RpcServerTest, ImpacketClientOverTcp) {
  std::string cmd = "/usr/bin/python3 " DMI_SOURCE_DIR "/tests/platform/rpc/impacket_client.py " + gPort + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
  EXPECT_NE(std::string::npos, out.find("PASS mgmt stop_server_listening refused")) << out;
  EXPECT_NE(std::string::npos, out.find("PASS a second bind gets bind_nak")) << out;
}

TEST_F(RpcServerTest, OwnClientOverBothTransportsAndManagement) {
  for (RpcBinding* b : {Tcp(), Local()}) {
    SCOPED_TRACE(b->protseq);
    // 9000 bytes is more than one fragment holds, so the call is split into several request
    // fragments.
    std::string big(9000, 'q');  // several request fragments
    EXPECT_EQ(big.size(), Echo(b, big));
    EXPECT_EQ(kRpcOk, RpcMgmtIsServerListening(b));
    // A remote stop request is refused over both transports. The null binding at the end asks the
    // server in this process directly.
    EXPECT_EQ(kRpcAccessDenied, RpcMgmtStopServerListening(b));
    std::vector<SyntaxId> ids;
    ASSERT_EQ(kRpcOk, RpcMgmtInqIfIds(b, &ids));
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ(TestInterface().id, ids[0]);
    (void)RpcBindingFree(&b);
  }
  EXPECT_EQ(kRpcOk, RpcMgmtIsServerListening(nullptr));
}

TEST_F(RpcServerTest, ProtocolSequencesAndBindings) {
  EXPECT_EQ(kRpcProtseqNotSupported, RpcServerUseProtseqA("ncacn_np", 10, nullptr));
  // Registering the same protocol sequence again adds no endpoint, so exactly one TCP port shows
  // up below.
  EXPECT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 10, nullptr));  // again: nothing new
  RpcBindingVector* v = nullptr;
  ASSERT_EQ(kRpcOk, RpcServerInqBindings(&v));
  std::set<std::string> ports;
  bool local = false;
  for (RpcBinding* b : v->binding) {
    if (b->protseq == kProtseqTcp) ports.insert(b->endpoint);
    local |= b->protseq == kProtseqLocal && b->endpoint == kLocalEndpoint;
  }
  EXPECT_EQ(1u, ports.size());
  EXPECT_TRUE(local);
  (void)RpcBindingFree(&v->binding[0]);  // a null slot is fine to free with the vector
  EXPECT_EQ(kRpcOk, RpcBindingVectorFree(&v));
  RpcBinding* b = nullptr;
  EXPECT_EQ(kRpcProtseqNotSupported, RpcBindingFromStringBindingA("ncadg_ip_udp:host[1]", &b));
  // An endpoint containing "../" is refused and b stays null.
  EXPECT_EQ(kRpcInvalidEndpointFormat, RpcBindingFromStringBindingA("ncalrpc:[../x]", &b));
  EXPECT_EQ(nullptr, b);
}

// The folder is 0755 and the socket 0666, with no special bits, so any local user can reach the
// endpoint.
TEST_F(RpcServerTest, LocalFolderAndSocketModes) {
  struct stat st;
  std::string dir = LocalRpcFolder();
  ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  ASSERT_EQ(0, ::lstat((dir + "/" + kLocalEndpoint).c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 07777);
}

// The decoded results of operation 3 of the test interface.
struct WhoAmI {
  uint32_t status = 0, uid = 0, gid = 0, level = 0;
  std::string principal;
  std::vector<uint32_t> groups;
};

// Out slots: 0 status, 1 uid, 2 gid, 3 authentication level. Slot 4 points to a structure whose
// second member holds the principal's bytes. Slot 5 points to a structure whose second member is
// the group array. A null pointer leaves the principal empty or the groups empty.
WhoAmI CallWhoAmI(RpcBinding* b) {
  NdrArena arena;
  NdrValue args[6];
  ClientCall(b, TestInterface(), 3, args, nullptr, &arena);
  WhoAmI w;
  w.status = static_cast<uint32_t>(args[0].u);
  w.uid = static_cast<uint32_t>(args[1].u);
  w.gid = static_cast<uint32_t>(args[2].u);
  w.level = static_cast<uint32_t>(args[3].u);
  const NdrValue* s = args[4].items;
  if (s != nullptr && s->items[1].items != nullptr) {
    w.principal.assign(reinterpret_cast<const char*>(s->items[1].items->bytes), s->items[1].items->count);
  }
  if (args[5].items != nullptr) {
    const NdrValue& arr = args[5].items->items[1];
    for (uint32_t i = 0; i < arr.count; ++i) w.groups.push_back(static_cast<uint32_t>(arr.items[i].u));
  }
  return w;
}

TEST_F(RpcServerTest, LocalCallerIdentityFromTheKernel) {
  RpcBinding* b = Local();
  WhoAmI me = CallWhoAmI(b);
  (void)RpcBindingFree(&b);
  EXPECT_EQ(kRpcOk, me.status);
  EXPECT_EQ(::geteuid(), me.uid);
  EXPECT_EQ(kAuthnLevelPktPrivacy, me.level);
  std::string user;
  ASSERT_TRUE(platform::AccountNameOfUid(::geteuid(), &user));
  EXPECT_EQ(platform::DomainName() + "\\" + user, me.principal);

  // Over TCP there is no authentication.
  RpcBinding* t = Tcp();
  EXPECT_EQ(kRpcBindingHasNoAuth, CallWhoAmI(t).status);
  (void)RpcBindingFree(&t);

  // Switching uid and groups needs root, so without it only the calls above are checked.
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch uid without root: the other-uid call is not run";
  constexpr uid_t kOtherUid = 65534;
  constexpr gid_t kOtherGid = 65534;
  constexpr gid_t kOtherExtraGroup = 4242;
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // The child sets groups, then gid, then uid; after setuid it could no longer change the other
  // two. Exit codes 2, 3 and 4 tell apart a failed switch, a failed binding and a call that threw.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    gid_t extra[] = {kOtherExtraGroup};
    if (::setgroups(1, extra) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
    WhoAmI w;
    try {
      RpcBinding* c = nullptr;
      if (RpcBindingFromStringBindingA(std::string("ncalrpc:[") + kLocalEndpoint + "]", &c) != kRpcOk) ::_exit(3);
      w = CallWhoAmI(c);
    } catch (const RpcException& e) {
      ::_exit(4);
    }
    // Five fixed words then the groups, written as raw uint32_t. The parent reads at most six
    // words, enough for the one expected group.
    std::vector<uint32_t> out = {w.status, w.uid, w.gid, w.level, static_cast<uint32_t>(w.groups.size())};
    out.insert(out.end(), w.groups.begin(), w.groups.end());
    (void)!::write(fds[1], out.data(), out.size() * 4);
    ::_exit(0);
  }
  ::close(fds[1]);
  uint32_t got[6] = {};
  ssize_t n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // 20 bytes means that all five fixed words arrived; got[5] is read only after got[4] is
  // confirmed as 1.
  ASSERT_GE(n, 20);
  EXPECT_EQ(kRpcOk, got[0]);
  EXPECT_EQ(kOtherUid, got[1]);
  EXPECT_EQ(kOtherGid, got[2]);
  EXPECT_EQ(kAuthnLevelPktPrivacy, got[3]);
  ASSERT_EQ(1u, got[4]);
  EXPECT_EQ(kOtherExtraGroup, got[5]);
}

// Calls past the ten running wait for a thread in a bounded queue, each for
// a bounded time, and are refused as too busy only past either; at most ten
// ever run at once.
TEST_F(RpcServerTest, CallsPastTheRunningOnesWaitInABoundedQueue) {
  // Only the queue bound changes here; the other limits keep their defaults.
  ServerLimits limits;
  limits.maxQueuedCalls = 2;
  platform::rpc::testing::SetServerLimits(limits);
  {
    std::lock_guard<std::mutex> lock(gState.mu);
    gState.mostHeld = 0;
  }
  // The counter grows over the whole suite, so the test measures from this value.
  const uint64_t queuedBefore = platform::rpc::testing::GetServerStats().queuedCalls;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Even calls go over TCP and odd ones over ncalrpc. Hold returns its argument, so ok counts the
  // calls that ran. Only the test thread appends to callers.
  const auto call = [&](int i) {
    callers.emplace_back([&, i] {
      RpcBinding* b = i % 2 == 0 ? Tcp() : Local();
      try {
        if (Hold(b, i) == static_cast<uint64_t>(i)) ++ok;
      } catch (const RpcException&) {
      }
      (void)RpcBindingFree(&b);
    });
  };
  for (int i = 0; i < 10; ++i) call(i);
  // Ten held calls fill every running slot, so calls 10 and 11 can only queue.
  ASSERT_TRUE(WaitHeld(10));
  call(10);
  call(11);
  // Polls every 5 ms for up to 30 s until both extra calls are counted as queued.
  const auto deadline = std::chrono::steady_clock::now() + kConditionTimeout;
  while (platform::rpc::testing::GetServerStats().queuedCalls < queuedBefore + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(queuedBefore + 2, platform::rpc::testing::GetServerStats().queuedCalls);
  RpcBinding* b = Tcp();
  try {
    // With ten running and two queued, the thirteenth call finds the queue full.
    Hold(b, 12);  // the queue is full
    ADD_FAILURE() << "the thirteenth call ran";
  } catch (const RpcException& e) {
    EXPECT_EQ(kRpcServerTooBusy, e.status());
  }
  Release();
  for (std::thread& t : callers) t.join();
  callers.clear();
  // All twelve ran, including the two that waited in the queue.
  EXPECT_EQ(12, ok.load());  // the two that waited ran too
  {
    std::lock_guard<std::mutex> lock(gState.mu);
    // A peak of exactly ten held shows the queued calls never ran beside the ten. Setting release
    // back to false makes the next round's Hold calls block again.
    EXPECT_EQ(10, gState.mostHeld);
    gState.release = false;
  }
  EXPECT_EQ(3u, Echo(b, "abc"));  // served again once the others are done

  // A call that waits longer than its time is refused, not run.
  limits.queuedCallWaitMs = 50;
  platform::rpc::testing::SetServerLimits(limits);
  ok = 0;
  for (int i = 0; i < 10; ++i) call(i);
  ASSERT_TRUE(WaitHeld(10));
  try {
    Hold(b, 13);
    ADD_FAILURE() << "the call past its wait ran";
  } catch (const RpcException& e) {
    EXPECT_EQ(kRpcServerTooBusy, e.status());
  }
  Release();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(10, ok.load());
  (void)RpcBindingFree(&b);
  // Restores the default limits for the tests that follow.
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

// Raw connections for what a well-behaved client never sends.
class Raw {
 public:
  // A bare TCP connection to the server, without the client runtime; the tests build each PDU
  // themselves.
  Raw() { EXPECT_EQ(kRpcOk, ConnectTcp("127.0.0.1", gPort, 5000, &s_)); }
  void Send(const std::vector<uint8_t>& b) { EXPECT_EQ(kRpcOk, s_.WriteAll(b.data(), b.size())); }
  // The next PDU, or an empty vector when the server closed.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> pdu(kPduHeaderSize);
    if (s_.ReadExact(pdu.data(), pdu.size(), 30000) != kRpcOk) return {};
    PduHeader h;
    if (!ParsePduHeader(pdu, &h)) return {};
    pdu.resize(h.fragLength);
    if (s_.ReadExact(pdu.data() + kPduHeaderSize, pdu.size() - kPduHeaderSize, 30000) != kRpcOk) return {};
    return pdu;
  }
  // Also true when nothing arrives within 30 s, so a silent server counts as closed.
  bool Closed() { return Next().empty(); }
  // Binds the test interface as presentation context 0, with call id 1, and requires a bind_ack.
  void BindTest() {
    BindBody body;
    ContextElem e;
    e.abstractSyntax = TestInterface().id;
    e.transferSyntaxes.push_back(NdrTransferSyntax());
    body.contexts.push_back(e);
    Send(BuildBind(PduType::kBind, 1, body));
    auto ack = Next();
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(static_cast<uint8_t>(PduType::kBindAck), ack[2]);
  }
  Socket& socket() { return s_; }

 private:
  Socket s_;
};

// 0 for anything that is not a parsable fault PDU.
uint32_t FaultStatus(const std::vector<uint8_t>& pdu) {
  PduHeader h;
  FaultBody f;
  if (!ParsePduHeader(pdu, &h) || h.type != PduType::kFault || !ParseFault(pdu, h, &f)) return 0;
  return f.status;
}

TEST_F(RpcServerTest, HostileInputOnTheWire) {
  {
    // No answer is awaited here; the final Echo shows the server survived the client leaving in
    // the middle of a header.
    Raw r;  // truncated header, then the client goes
    std::vector<uint8_t> half = {5, 0, 11, 3, 0x10, 0, 0};
    r.Send(half);
  }
  {
    Raw r;  // frag_length below the header
    auto pdu = BuildHeaderOnly(PduType::kBind, 1, 3);
    // Offset 8 is frag_length; 10 is less than the header itself.
    bytes::Put16(pdu.data() + 8, 10);
    r.Send(pdu);
    EXPECT_TRUE(r.Closed());
  }
  {
    Raw r;  // big-endian data representation
    auto pdu = BuildHeaderOnly(PduType::kBind, 1, 3);
    pdu[4] = 0x00;
    r.Send(pdu);
    EXPECT_TRUE(r.Closed());
  }
  {
    Raw r;  // alter_context before any bind
    BindBody body;
    ContextElem e;
    e.abstractSyntax = TestInterface().id;
    e.transferSyntaxes.push_back(NdrTransferSyntax());
    body.contexts.push_back(e);
    r.Send(BuildBind(PduType::kAlterContext, 1, body));
    EXPECT_TRUE(r.Closed());
  }
  {
    Raw r;  // a request before any bind
    RequestBody q;
    r.Send(BuildRequest(1, kPfcFirstFrag | kPfcLastFrag, q));
    // A request before a bind gets a protocol-error fault, and then the connection is closed.
    EXPECT_EQ(kNcaProtocolError, FaultStatus(r.Next()));
    EXPECT_TRUE(r.Closed());
  }
  {
    Raw r;  // bind whose context count runs past the PDU
    BindBody body;
    auto pdu = BuildBind(PduType::kBind, 1, body);
    // Byte 24 is the context count in the bind body; 200 contexts cannot fit, and the server
    // answers bind_nak instead of closing.
    pdu[24] = 200;
    r.Send(pdu);
    auto nak = r.Next();
    ASSERT_FALSE(nak.empty());
    EXPECT_EQ(static_cast<uint8_t>(PduType::kBindNak), nak[2]);
  }
  {
    Raw r;  // unknown context, unknown opnum, a conformance beyond the stub
    r.BindTest();
    RequestBody q;
    // Context 9 was never bound; the failures at 925 and 929 are faults that keep the connection
    // open.
    q.contextId = 9;
    r.Send(BuildRequest(2, kPfcFirstFrag | kPfcLastFrag, q));
    EXPECT_EQ(kNcaUnknownIf, FaultStatus(r.Next()));
    q.contextId = 0;
    q.opnum = 77;
    r.Send(BuildRequest(3, kPfcFirstFrag | kPfcLastFrag, q));
    EXPECT_EQ(kNcaOpRangeError, FaultStatus(r.Next()));
    // Three 32-bit words whose 0x7FFFFFFF counts claim far more data than the 12-byte stub holds,
    // so unmarshalling must fail with an NDR fault.
    uint8_t stub[12];
    bytes::Put32(stub, 0x7FFFFFFF);
    bytes::Put32(stub + 4, 0x20000);
    bytes::Put32(stub + 8, 0x7FFFFFFF);
    q.opnum = 0;
    q.stub = stub;
    r.Send(BuildRequest(4, kPfcFirstFrag | kPfcLastFrag, q));
    EXPECT_EQ(kNcaFaultNdr, FaultStatus(r.Next()));
    // A later fragment of a call never begun.
    r.Send(BuildRequest(5, kPfcLastFrag, q));
    EXPECT_EQ(kNcaProtocolError, FaultStatus(r.Next()));
    EXPECT_TRUE(r.Closed());
  }
  {
    Raw r;  // fragments past the reassembly cap
    r.BindTest();
    // Each chunk fills one maximum-size fragment. Only the first carries the first flag and none
    // the last, and the loop sends until the total passes the reassembly limit.
    std::vector<uint8_t> chunk(kMaxFragSize - kRequestHeaderSize, 0x41);
    RequestBody q;
    q.stub = chunk;
    size_t sent = 0;
    uint8_t flags = kPfcFirstFrag;
    while (sent <= kMaxReassembledSize) {
      r.Send(BuildRequest(6, flags, q));
      flags = 0;
      sent += chunk.size();
    }
    EXPECT_EQ(FaultFromStatus(kRpcOutOfResources), FaultStatus(r.Next()));
    EXPECT_TRUE(r.Closed());
  }
  // The server serves on.
  RpcBinding* b = Tcp();
  EXPECT_EQ(2u, Echo(b, "ok"));
  (void)RpcBindingFree(&b);
}

// Measures finished from its value at the start, since handlers increment it across the suite.
TEST_F(RpcServerTest, ClientGoneMidCallLeavesTheServerServing) {
  int before = gState.finished.load();
  {
    Raw r;
    r.BindTest();
    uint8_t stub[4] = {1, 0, 0, 0};
    RequestBody q;
    q.opnum = 2;  // Hold
    q.stub = stub;
    r.Send(BuildRequest(2, kPfcFirstFrag | kPfcLastFrag, q));
    // The raw client's Hold is now blocked in the server, and the block's end closes that
    // connection.
    ASSERT_TRUE(WaitHeld(1));
  }  // the client disconnects while its call is held
  RpcBinding* b = Local();
  // Another client is served while the orphaned call is still held.
  EXPECT_EQ(5u, Echo(b, "other"));
  Release();
  {
    std::unique_lock<std::mutex> lock(gState.mu);
    ASSERT_TRUE(gState.cv.wait_for(lock, kConditionTimeout, [&] { return gState.held == 0; }));
  }
  EXPECT_EQ(5u, Echo(b, "again"));
  // The orphaned call ran to its end once released, and only it was counted.
  EXPECT_EQ(before + 1, gState.finished.load());
  (void)RpcBindingFree(&b);
}

// A request sent while the connection's call still runs is read once that
// call is done and answered after it, in order; the server serves others
// meanwhile.
TEST_F(RpcServerTest, ARequestSentDuringACallIsAnsweredAfterIt) {
  Raw r;
  r.BindTest();
  // Sends a Hold (opnum 2) with `v` as its argument on the raw connection.
  auto hold = [&](uint32_t callId, uint8_t v) {
    uint8_t stub[4] = {v, 0, 0, 0};
    RequestBody q;
    q.opnum = 2;  // Hold
    q.stub = stub;
    r.Send(BuildRequest(callId, kPfcFirstFrag | kPfcLastFrag, q));
  };
  hold(2, 1);
  ASSERT_TRUE(WaitHeld(1));
  // Sent while call 2 is held; the server reads it only after call 2 finishes. Since release then
  // stays true, it does not block.
  hold(3, 7);
  RpcBinding* b = Local();
  EXPECT_EQ(5u, Echo(b, "other"));
  EXPECT_EQ(5u, Echo(b, "again"));
  Release();
  // Both responses arrive on the one connection in the order the calls were sent.
  for (uint32_t callId : {2u, 3u}) {
    std::vector<uint8_t> pdu = r.Next();
    PduHeader h;
    ASSERT_TRUE(ParsePduHeader(pdu, &h)) << callId;
    EXPECT_EQ(h.type, PduType::kResponse) << callId;
    EXPECT_EQ(h.callId, callId);
  }
  EXPECT_EQ(5u, Echo(b, "after"));
  (void)RpcBindingFree(&b);
}

// A listener that accepts connections but never answers makes every call time out.
TEST_F(RpcServerTest, ClientTimeOutsFollowTheLevel) {
  // A server that takes connections and never answers.
  std::vector<Listener> mute;
  ASSERT_EQ(kRpcOk, ListenTcp("", &mute));
  RpcBinding* b = Bind("ncacn_ip_tcp:127.0.0.1[" + mute[0].endpoint + "]");
  uint32_t level = 0;
  EXPECT_EQ(kRpcOk, RpcMgmtInqComTimeout(b, &level));
  EXPECT_EQ(kComTimeoutDefault, level);
  // 11 is refused as a time-out level.
  EXPECT_EQ(kRpcInvalidTimeout, RpcMgmtSetComTimeout(b, 11));
  // A 5 ms unit makes levels 0, 1 and 3 each time out quickly, each with kRpcCallFailed; setting 0
  // afterwards changes it back for later tests.
  platform::rpc::testing::SetComTimeoutUnitMs(5);
  for (uint32_t l : {0u, 1u, 3u}) {
    SCOPED_TRACE(l);
    ASSERT_EQ(kRpcOk, RpcMgmtSetComTimeout(b, l));
    try {
      Echo(b, "x");
      ADD_FAILURE() << "a mute server answered";
    } catch (const RpcException& e) {
      EXPECT_EQ(kRpcCallFailed, e.status());
    }
  }
  platform::rpc::testing::SetComTimeoutUnitMs(0);
  (void)RpcBindingFree(&b);
  // Nobody listening at all.
  uint16_t port = static_cast<uint16_t>(std::stoi(mute[0].endpoint));
  // Clearing the listeners stops listening on that port, so a call to it finds no server and fails
  // as unavailable rather than timing out.
  mute.clear();
  RpcBinding* gone = Bind("ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]");
  try {
    Echo(gone, "x");
    ADD_FAILURE() << "a closed port answered";
  } catch (const RpcException& e) {
    EXPECT_EQ(kRpcServerUnavailable, e.status());
  }
  (void)RpcBindingFree(&gone);
}

}  // namespace
