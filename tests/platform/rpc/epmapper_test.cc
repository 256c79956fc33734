// The daemon epmapper on a port the kernel picks, with impacket's epm
// module as the independent client: a server process's registered bindings
// are listed, filtered, mapped, and gone after it unregisters or is
// killed; remote inserts and deletes are refused; a delete by another uid
// is refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using rpctest::BinPath;
using rpctest::Child;
using rpctest::kLineTimeoutMs;

// How long the entries of a killed server may still be listed: the
// mapper's liveness sweep interval, and the impacket runs themselves.
constexpr auto kGoneTimeout = kLivenessSweepInterval + std::chrono::seconds(20);
// The account a delete by another uid runs under.
constexpr uid_t kOtherUid = 65534;

std::unique_ptr<Child> gMapper;
std::string gMapperPort;

// "registered PORT ENDPOINT" of a test server.
struct Served {
  std::string port;
  std::string endpoint;
};

class EpmapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = rpctest::UseScratchRpcFolder();
    gMapper = std::make_unique<Child>(
        std::vector<std::string>{BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", dir});
    std::string ready = gMapper->ReadLine();
    const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
    const std::string tail = ", ncalrpc endpoint epmapper";
    ASSERT_EQ(0u, ready.rfind(head, 0)) << ready;
    ASSERT_GT(ready.size(), head.size() + tail.size());
    gMapperPort = ready.substr(head.size(), ready.size() - head.size() - tail.size());
    ASSERT_EQ(head + gMapperPort + tail, ready);
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kRpcSettingsKey, kEpmapperPortValue,
                                        static_cast<uint32_t>(std::stoul(gMapperPort))));
  }
  static void TearDownTestSuite() { gMapper.reset(); }

  static Served Serve(Child& server) {
    std::string line = server.ReadLine();
    char port[16] = {}, endpoint[80] = {};
    EXPECT_EQ(2, std::sscanf(line.c_str(), "registered %15s %79s", port, endpoint)) << line;
    return {port, endpoint};
  }

  // The impacket client's verdict (its output on failure).
  static ::testing::AssertionResult Impacket(const std::string& args) {
    std::string cmd = "/usr/bin/python3 " DMI_SOURCE_DIR "/tests/platform/rpc/epm_impacket.py " + gMapperPort +
                      " " + rpctest::kTestIfUuid + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return ::testing::AssertionFailure() << "cannot run " << cmd;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = ::pclose(p);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << cmd << "\n" << out;
  }

  // "gone" within kGoneTimeout.
  static ::testing::AssertionResult GoneInTime() {
    auto deadline = std::chrono::steady_clock::now() + kGoneTimeout;
    for (;;) {
      ::testing::AssertionResult r = Impacket("gone");
      if (r || std::chrono::steady_clock::now() > deadline) return r;
    }
  }
};

TEST_F(EpmapperTest, BindingsAreListedMappedAndGoWithUnregisterOrTheProcess) {
  EXPECT_TRUE(Impacket("gone"));
  {
    Child server({BinPath("epm_test_server"), "serve"});
    Served s = Serve(server);
    ASSERT_FALSE(s.port.empty());
    EXPECT_TRUE(Impacket("present " + s.port + " " + s.endpoint));
    server.WriteLine("unregister");
    EXPECT_EQ("unregistered 0", server.ReadLine());
    EXPECT_TRUE(Impacket("gone"));
  }
  Child server({BinPath("epm_test_server"), "serve"});
  Served s = Serve(server);
  ASSERT_FALSE(s.port.empty());
  EXPECT_TRUE(Impacket("present " + s.port + " " + s.endpoint));
  server.Kill();
  // Map never hands out the tower of an ended server; a lookup stops
  // listing it by the next liveness sweep.
  EXPECT_TRUE(Impacket("unmapped"));
  EXPECT_TRUE(GoneInTime());
}

TEST_F(EpmapperTest, ADeleteByAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  Child server({BinPath("epm_test_server"), "serve"});
  Served s = Serve(server);
  ASSERT_FALSE(s.port.empty());
  {
    Child other({BinPath("epm_test_server"), "unregister", s.port, s.endpoint}, static_cast<int>(kOtherUid));
    EXPECT_EQ("status " + std::to_string(kRpcAccessDenied), other.ReadLine());
  }
  EXPECT_TRUE(Impacket("present " + s.port + " " + s.endpoint));
  // The owner itself may.
  Child same({BinPath("epm_test_server"), "unregister", s.port, s.endpoint});
  EXPECT_EQ("status 0", same.ReadLine());
  EXPECT_TRUE(Impacket("gone"));
}

// svcctl's output and exit status.
int Svcctl(const std::string& args, std::string* out) {
  FILE* p = ::popen((BinPath("svcctl") + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  out->clear();
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EpmapperTest, RunsAsAServiceUnderSvcctl) {
  std::string run = std::filesystem::current_path().string() + "/run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  ::setenv("DMI_RUNTIME_DIR", run.c_str(), 1);
  std::string local = std::filesystem::current_path().string() + "/rpc-service";
  std::string out;
  (void)Svcctl("delete EpmSvc", &out);
  ASSERT_EQ(0, Svcctl("create EpmSvc " + BinPath("epmapper") + " --port 0 --ncalrpc-dir " + local, &out)) << out;
  ASSERT_EQ(0, Svcctl("start EpmSvc", &out)) << out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineTimeoutMs);
  while (out.find("STATE: 4 RUNNING") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (Svcctl("query EpmSvc", &out) != 0) break;
  }
  EXPECT_NE(std::string::npos, out.find("STATE: 4 RUNNING")) << out;

  // Its local endpoint takes registrations.
  ::setenv("DMI_RPC_DIR", local.c_str(), 1);
  RpcBindingVector v;
  RpcBinding* b = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[4000]", &b));
  v.binding.push_back(b);
  EXPECT_EQ(kRpcOk, RpcEpRegister(rpctest::TestInterface(), &v, nullptr, "under svcctl"));
  (void)RpcBindingFree(&v.binding[0]);
  RpcEpInquiry* q = nullptr;
  ASSERT_EQ(kRpcOk, RpcMgmtEpEltInqBegin(nullptr, kEpAllElements, nullptr, kVersAll, nullptr, &q));
  std::string note;
  EXPECT_EQ(kRpcOk, RpcMgmtEpEltInqNextA(q, nullptr, nullptr, nullptr, &note));
  EXPECT_EQ("under svcctl", note);
  EXPECT_EQ(kRpcNoMoreEntries, RpcMgmtEpEltInqNextA(q, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(kRpcOk, RpcMgmtEpEltInqDone(&q));
  ::setenv("DMI_RPC_DIR", (std::filesystem::current_path().string() + "/rpc").c_str(), 1);

  EXPECT_EQ(0, Svcctl("stop EpmSvc", &out)) << out;
  EXPECT_EQ(0, Svcctl("query EpmSvc", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("STATE: 1 STOPPED")) << out;
  (void)Svcctl("delete EpmSvc", &out);
}

// A port another program holds on one of the addresses is no port to serve
// on: the mapper says so and ends, rather than serving the other addresses
// while clients of that one reach the other program. It never ends by
// itself otherwise: `timeout` ends the run that would serve.
TEST_F(EpmapperTest, APortHeldOnOneAddressEndsItWithStatusOne) {
  struct Case {
    int family;
    const char* address;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  const std::string local = std::filesystem::current_path().string() + "/rpc-held";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Socket held(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(held.valid());
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(1, ::inet_pton(AF_INET, c.address, &a->sin_addr));
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(1, ::inet_pton(AF_INET6, c.address, &a->sin6_addr));
      len = sizeof(sockaddr_in6);
    }
    if (::bind(held.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ASSERT_EQ(AF_INET6, c.family) << "cannot bind " << c.address;
      continue;  // no IPv6 loopback here
    }
    ASSERT_EQ(0, ::listen(held.fd(), 1));
    ASSERT_EQ(0, ::getsockname(held.fd(), reinterpret_cast<sockaddr*>(&ss), &len));
    const unsigned port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    const std::string out = rpctest::CommandOutput("timeout -s KILL 30 " + BinPath("epmapper") + " --port " +
                                                   std::to_string(port) + " --ncalrpc-dir " + local +
                                                   " 2>&1; echo exit $?");
    EXPECT_EQ("epmapper: port " + std::to_string(port) + " in use\nexit 1\n", out);
  }
}

}  // namespace
