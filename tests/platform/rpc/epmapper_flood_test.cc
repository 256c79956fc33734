// The daemon epmapper, with its own limits, flooded on loopback by hostile
// peers: 1,000 idle connections from one address, 300 that send a byte now
// and then, 100 requests of 16 MiB that never finish. Through it a client
// on another address and a local registration are served within 5 s, and
// the daemon's memory stays bounded and goes back after the flood. Then the
// same daemon run under a process limit and an address space limit: it
// refuses what it cannot serve and stays up.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/epm_interface.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_limits.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/raw_peer.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;
using Clock = std::chrono::steady_clock;

// What the good clients are promised through a flood.
constexpr auto kServedWithin = std::chrono::seconds(5);
constexpr size_t kMaxRssBytes = size_t{256} << 20;
// The flood, and how long any part of it may go on.
constexpr int kIdle = 1000;
constexpr int kSlow = 300;
constexpr int kBig = 100;
constexpr size_t kBigRequest = size_t{16} << 20;
constexpr auto kFloodTimeLimit = std::chrono::seconds(20);
// How far the memory must fall back once the flood is gone, above where it
// stood before it.
constexpr size_t kRssSlackBytes = size_t{24} << 20;
constexpr auto kFallBackWithin = std::chrono::seconds(10);

size_t RssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

size_t VmSizeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// "epmapper: ready, ncacn_ip_tcp port N, ..." -> N ("" when not ready).
std::string ReadyPort(Child& mapper) {
  std::string ready = mapper.ReadLine();
  const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
  if (ready.rfind(head, 0) != 0) return "";
  return ready.substr(head.size(), ready.find(',', head.size()) - head.size());
}

// A good client from 127.0.0.2: binds the management interface and asks
// whether the server listens. True when answered.
::testing::AssertionResult GoodClientServed(const std::string& port) {
  RawPeer p = RawPeer::Tcp(port, "127.0.0.2");
  if (!p.connected()) return ::testing::AssertionFailure() << "no connection";
  uint8_t bound = p.Bind(MgmtInterface().id);
  if (bound != static_cast<uint8_t>(PduType::kBindAck)) return ::testing::AssertionFailure() << "bind: " << int(bound);
  if (!p.Send(RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 2, {}))) return ::testing::AssertionFailure() << "send";
  std::vector<uint8_t> reply = p.Next(5000);
  if (reply.size() > 2 && reply[2] == static_cast<uint8_t>(PduType::kResponse)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "reply of " << reply.size() << " bytes, fault " << std::hex
                                       << FaultStatusOf(reply);
}

// A local server's registration and its removal, over ncalrpc.
RpcStatus RegisterLocally() {
  RpcBindingVector v;
  RpcBinding* b = nullptr;
  if (RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[4000]", &b) != kRpcOk) return kRpcInvalidBinding;
  v.binding.push_back(b);
  RpcStatus rc = RpcEpRegister(TestInterface(), &v, nullptr, "through the flood");
  if (rc == kRpcOk) rc = RpcEpUnregister(TestInterface(), &v, nullptr);
  (void)RpcBindingFree(&v.binding[0]);
  return rc;
}

// Connections that each send a request of kBigRequest bytes, all but its
// last fragment, as fast as the server takes them.
class BigRequests {
 public:
  BigRequests(const std::string& port, const std::string& from, int n) {
    for (int i = 0; i < n; ++i) {
      RawPeer p = RawPeer::Tcp(port, from);
      if (p.connected() && p.Bind(EpmInterface().id) == static_cast<uint8_t>(PduType::kBindAck)) {
        peers_.push_back({std::move(p)});
      }
    }
  }
  // Sends until every request is sent but for its end, or its connection
  // was closed, or the time is up.
  void Run(Clock::time_point deadline) {
    std::vector<uint8_t> chunk(kMaxFragSize - kRequestHeaderSize, 0x5A);
    std::vector<uint8_t> first = RawPeer::Request(9, kPfcFirstFrag, epm::kOpLookup, chunk, kBigRequest);
    std::vector<uint8_t> middle = RawPeer::Request(9, 0, epm::kOpLookup, chunk);
    size_t fragments = kBigRequest / chunk.size();
    bool any = true;
    while (any && Clock::now() < deadline) {
      any = false;
      for (Peer& p : peers_) {
        if (p.closed || p.sent >= fragments) continue;
        any = true;
        const std::vector<uint8_t>& frag = p.sent == 0 ? first : middle;
        size_t put = p.peer.SendSome(frag.data() + p.offset, frag.size() - p.offset);
        if (put == 0) {
          if (p.peer.Closed(0)) p.closed = true;
          continue;
        }
        p.offset += put;
        if (p.offset == frag.size()) {
          p.offset = 0;
          ++p.sent;
        }
      }
    }
  }
  [[nodiscard]] size_t open() {
    size_t n = 0;
    for (Peer& p : peers_) n += !p.closed && !p.peer.Closed(0);
    return n;
  }
  void Drop() { peers_.clear(); }

 private:
  struct Peer {
    RawPeer peer;
    size_t sent = 0;    // whole fragments
    size_t offset = 0;  // into the fragment being sent
    bool closed = false;
  };
  std::vector<Peer> peers_;
};

class EpmapperFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The flood needs more descriptors than a shell's default.
    rlimit r{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &r));
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &r));
    ASSERT_GE(r.rlim_cur, rlim_t{kIdle + kSlow + kBig + 64});
  }
};

TEST_F(EpmapperFloodTest, GoodClientsAreServedThroughAFloodAndTheMemoryGoesBack) {
  std::string dir = UseScratchRpcFolder();
  Child mapper({BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", dir});
  std::string port = ReadyPort(mapper);
  ASSERT_FALSE(port.empty());
  ASSERT_TRUE(GoodClientServed(port));
  ASSERT_EQ(kRpcOk, RegisterLocally());
  size_t before = RssOf(mapper.pid());

  auto floodEnd = Clock::now() + kFloodTimeLimit;
  std::vector<RawPeer> idle;
  for (int i = 0; i < kIdle && Clock::now() < floodEnd; ++i) idle.push_back(RawPeer::Tcp(port, "127.0.0.1"));
  std::vector<RawPeer> slow;
  for (int i = 0; i < kSlow && Clock::now() < floodEnd; ++i) {
    slow.push_back(RawPeer::Tcp(port, "127.0.0.3"));
    uint8_t one = 5;
    (void)slow.back().SendSome(&one, 1);  // a PDU begun, the rest a byte at a time
  }
  BigRequests big(port, "127.0.0.4", kBig);
  big.Run(floodEnd);
  uint8_t next = 0;
  for (RawPeer& p : slow) (void)p.SendSome(&next, 1);

  // The flood holds what it could get; the others are served.
  auto start = Clock::now();
  EXPECT_TRUE(GoodClientServed(port));
  EXPECT_LE(Clock::now() - start, kServedWithin);
  start = Clock::now();
  EXPECT_EQ(kRpcOk, RegisterLocally());
  EXPECT_LE(Clock::now() - start, kServedWithin);
  size_t during = RssOf(mapper.pid());
  EXPECT_LT(during, kMaxRssBytes);
  EXPECT_TRUE(mapper.Running());

  idle.clear();
  slow.clear();
  big.Drop();
  auto deadline = Clock::now() + kFallBackWithin;
  size_t after = RssOf(mapper.pid());
  while (after > before + kRssSlackBytes && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = RssOf(mapper.pid());
  }
  EXPECT_LE(after, before + kRssSlackBytes) << "before " << before << ", during " << during;
  EXPECT_TRUE(GoodClientServed(port));
  std::printf("rss before %zu KiB, during the flood %zu KiB, after %zu KiB\n", before >> 10, during >> 10,
              after >> 10);
}

// Four addresses holding 64 bound connections each, sending nothing: the
// daemon keeps each address's newest (its budget of peers that do not
// authenticate) and lookups from those addresses are answered, by our
// client and by impacket's.
TEST_F(EpmapperFloodTest, HeldConnectionsFromFourAddressesLeaveLookupsAnswered) {
  std::string dir = UseScratchRpcFolder();
  Child mapper({BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", dir});
  const std::string port = ReadyPort(mapper);
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kRpcSettingsKey, kEpmapperPortValue,
                                      static_cast<uint32_t>(std::stoul(port))));
  Child server({BinPath("epm_test_server"), "serve"});
  char serverPort[16] = {}, endpoint[80] = {};
  const std::string line = server.ReadLine();
  ASSERT_EQ(2, std::sscanf(line.c_str(), "registered %15s %79s", serverPort, endpoint)) << line;

  constexpr int kAddresses = 4;
  constexpr int kEach = 64;
  std::vector<RawPeer> held;
  for (int a = 1; a <= kAddresses; ++a) {
    for (int i = 0; i < kEach; ++i) {
      RawPeer p = RawPeer::Tcp(port, "127.0.0." + std::to_string(a));
      (void)p.Bind(EpmInterface().id);
      held.push_back(std::move(p));
    }
  }
  size_t open = 0;
  for (RawPeer& p : held) open += !p.Closed(0);
  EXPECT_LE(open, size_t{kAddresses} * kMaxUnauthenticatedPerAddress);

  for (int i = 0; i < 3; ++i) {
    RpcBinding* b = nullptr;
    ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1", &b));
    std::string found;
    EXPECT_EQ(kRpcOk, EpmResolveEndpoint(*b, TestInterface().id, &found)) << i;
    EXPECT_EQ(serverPort, found);
    (void)RpcBindingFree(&b);
  }
  for (RawPeer& p : held) (void)p.Closed(0);  // still held
  const std::string cmd = "/usr/bin/python3 " DMI_SOURCE_DIR "/tests/platform/rpc/epm_impacket.py " + port + " " +
                          kTestIfUuid + " present " + serverPort + " " + endpoint + " 2>&1";
  EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
  EXPECT_TRUE(mapper.Running());
}

// The process limit of the daemon's account, set in the child before the
// exec: its threads at start and a few more, so that none can be made for a
// connection.
constexpr rlim_t kThreadLimit = 48;
void LimitProcesses() {
  rlimit r{kThreadLimit, kThreadLimit};
  if (::setrlimit(RLIMIT_NPROC, &r) != 0) ::_exit(125);
}
// Above the address space the daemon has once it serves: less than one
// request being reassembled may take.
constexpr size_t kAddressSpaceHeadroom = size_t{12} << 20;
// The flood under the limits.
constexpr int kLimitedConnections = 200;
constexpr int kLimitedBig = 8;

TEST_F(EpmapperFloodTest, UnderProcessAndAddressSpaceLimitsItRefusesAndStaysUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process limit binds only an account other than root: needs root";
  // An account of its own, so that no other process counts in its limit.
  const uid_t uid = 2100000000u + static_cast<uid_t>(::getpid() % 1000000);
  std::string base = std::filesystem::current_path().string() + "/limited";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/rpc");
  std::filesystem::create_directories(base + "/eventlog");
  for (const std::string& d : {base, base + "/rpc", base + "/eventlog"}) {
    ASSERT_EQ(0, ::chown(d.c_str(), uid, uid));
    ASSERT_EQ(0, ::chmod(d.c_str(), 0755));
  }
  ::setenv("DMI_EVENTLOG_DIR", (base + "/eventlog").c_str(), 1);
  Child mapper({BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", base + "/rpc"}, static_cast<int>(uid),
               LimitProcesses);
  std::string port = ReadyPort(mapper);
  ASSERT_FALSE(port.empty()) << "epmapper did not start under a limit of " << kThreadLimit << " threads";
  // Set from its own account: root here may lack the capability to set
  // another account's limits.
  rlimit as{};
  as.rlim_cur = as.rlim_max = VmSizeOf(mapper.pid()) + kAddressSpaceHeadroom;
  pid_t setter = ::fork();
  if (setter == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::prlimit(mapper.pid(), RLIMIT_AS, &as, nullptr) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(setter, ::waitpid(setter, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "prlimit: status " << status;
  ASSERT_TRUE(GoodClientServed(port)) << (mapper.Running() ? "running" : "ended") << " " << mapper.status();

  // Each bound connection would have needed a thread of its own.
  std::vector<RawPeer> held;
  for (int i = 0; i < kLimitedConnections; ++i) {
    RawPeer p = RawPeer::Tcp(port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.3");
    (void)p.Bind(MgmtInterface().id);
    held.push_back(std::move(p));
  }
  EXPECT_TRUE(mapper.Running());
  // Requests that need more memory than the address space leaves.
  BigRequests big(port, "127.0.0.4", kLimitedBig);
  big.Run(Clock::now() + kFloodTimeLimit);
  // What the sockets still held reaches the daemon a little later.
  auto deadline = Clock::now() + kFallBackWithin;
  while (big.open() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0u, big.open()) << "a request passed the address space limit";
  ASSERT_TRUE(mapper.Running()) << "wait status " << mapper.status();
  held.clear();
  big.Drop();
  auto start = Clock::now();
  EXPECT_TRUE(GoodClientServed(port));
  EXPECT_LE(Clock::now() - start, kServedWithin);
  EXPECT_TRUE(mapper.Running()) << "wait status " << mapper.status();
}

}  // namespace
