// Round trips between two processes: a 64-byte call of the test
// interface's Echo over ncalrpc and over ncacn_ip_tcp on loopback, and a
// bare socket ping-pong of 64 bytes each way over the same two transports,
// in the same run, and the same call over ncacn_ip_tcp with Windows NT
// authentication at level 6 (signed and sealed). Prints µs per call, the
// RPC / bare ratio of each transport and the level-6 / unauthenticated
// ratio after the runs.
//
// The server is a child process forked before any thread starts; it ends
// when the parent closes its end of the control pipe.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_times.h"
#include "platform/os/account.h"
#include "platform/os/registry.h"
#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;

// The bare ping-pong sends this many bytes each way, and the RPC payload is sized so that its stub
// has the same length.
constexpr size_t kPayload = 64;
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr char kBareEndpoint[] = "bare";

// Fixed-size arrays let the child send the struct through the pipe as raw bytes. snprintf cuts
// longer endpoints to 15 or 79 characters.
struct Endpoints {
  char rpcTcp[16];
  char rpcLocal[80];
  char bareTcp[16];
};

// Filled by the parent's read from the report pipe before any benchmark is registered.
Endpoints gEndpoints;

// Echoes each 64-byte block until a read or write fails, as when the client closes the socket.
void PingPong(Socket s) {
  uint8_t buf[kPayload];
  while (s.ReadExact(buf, sizeof buf, platform::kInfinite) == kRpcOk && s.WriteAll(buf, sizeof buf) == kRpcOk) {
  }
}

// Runs in the forked child. Any failed step calls _exit(1), so the parent's read sees end of file
// and reports that the server did not start.
[[noreturn]] void ServeChild(int controlFd, int reportFd) {
  Endpoints e{};
  rpctest::TestState state;
  if (RpcServerUseProtseqA(kProtseqTcp, 10, nullptr) != kRpcOk ||
      RpcServerUseProtseqA(kProtseqLocal, 10, nullptr) != kRpcOk ||
      RpcServerRegisterIf(&rpctest::TestInterface(), &state) != kRpcOk ||
      RpcServerRegisterAuthInfoA("DMI ZELL", kAuthnWinNt) != kRpcOk || RpcServerListen(1, 10, true) != kRpcOk) {
    ::_exit(1);
  }
  // The endpoints the server was actually given are copied per protocol sequence; when two
  // bindings share one, the later one wins.
  RpcBindingVector* v = nullptr;
  if (RpcServerInqBindings(&v) != kRpcOk) ::_exit(1);
  for (RpcBinding* b : v->binding) {
    if (b->protseq == kProtseqTcp) std::snprintf(e.rpcTcp, sizeof e.rpcTcp, "%s", b->endpoint.c_str());
    if (b->protseq == kProtseqLocal) std::snprintf(e.rpcLocal, sizeof e.rpcLocal, "%s", b->endpoint.c_str());
  }
  (void)RpcBindingVectorFree(&v);
  // The TCP listener is added first, so bare[0] holds its endpoint.
  std::vector<Listener> bare;
  if (ListenTcp("", &bare) != kRpcOk || ListenLocal(kBareEndpoint, &bare) != kRpcOk) ::_exit(1);
  std::snprintf(e.bareTcp, sizeof e.bareTcp, "%s", bare[0].endpoint.c_str());
  // bare and stop stay alive until _exit, since the function never returns, so the references held
  // by the detached accept threads stay valid.
  StopSignal stop;
  for (Listener& l : bare) {
    std::thread([&l, &stop] {
      for (;;) {
        std::string peer;
        Socket s = Accept(l, stop, &peer);
        if (!s.valid()) return;
        std::thread(PingPong, std::move(s)).detach();
      }
    }).detach();
  }
  (void)!::write(reportFd, &e, sizeof e);
  char c;
  // The read returns 0 once the parent closes its end of the control pipe.
  while (::read(controlFd, &c, 1) > 0) {
  }
  ::_exit(0);
}

// The account the level-6 calls log in with: the running one, in a store
// of the bench's own folder.
std::string gAccount;
// Its NT hash goes into the account store, and level-6 bindings log in with it.
constexpr char kBenchPassword[] = "bench password";

// A level of 0 binds without authentication. Any other level sets the Windows NT authentication
// info for gAccount first.
void BM_RpcCall(benchmark::State& st, const std::string& text, uint32_t level) {
  RpcBinding* b = nullptr;
  if (RpcBindingFromStringBindingA(text, &b) != kRpcOk) {
    st.SkipWithError("binding");
    return;
  }
  if (level != 0) {
    RpcAuthIdentity id = RpcAuthIdentityFromPassword(gAccount, kBenchPassword);
    if (RpcBindingSetAuthInfoA(b, "DMI ZELL", level, kAuthnWinNt, &id) != kRpcOk) {
      st.SkipWithError("auth info");
      return;
    }
  }
  // 56 'p' characters.
  std::string payload(kPayload - 8, 'p');  // with its size and referent: 64 bytes of stub
  for (auto _ : st) {
    // A fresh arena in each iteration holds that call's marshalled data.
    NdrArena arena;
    rpctest::Build build(arena);
    NdrValue args[2] = {build.Str(payload), NdrValue()};
    NdrValue result;
    ClientCall(b, rpctest::TestInterface(), 0, args, &result, &arena);
    benchmark::DoNotOptimize(result.u);
  }
  (void)RpcBindingFree(&b);
}

// Sends zeros and reads the echo back into the same buffer. The socket is closed when the function
// returns, which ends the child's PingPong thread.
void BM_Bare(benchmark::State& st, bool tcp) {
  Socket s;
  RpcStatus rc = tcp ? ConnectTcp("127.0.0.1", gEndpoints.bareTcp, kConnectTimeoutMs, &s)
                     : ConnectLocal(kBareEndpoint, kConnectTimeoutMs, &s);
  if (rc != kRpcOk) {
    st.SkipWithError("connect");
    return;
  }
  uint8_t buf[kPayload] = {};
  for (auto _ : st) {
    if (s.WriteAll(buf, sizeof buf) != kRpcOk || s.ReadExact(buf, sizeof buf, platform::kInfinite) != kRpcOk) {
      st.SkipWithError("ping-pong");
      return;
    }
  }
}

class RatioReporter : public RunTimesReporter {
 public:
  // Times are in nanoseconds. For example, rpc 30000 and bare 10000 print 30.00, 10.00 and 3.00. A
  // transport missing either time is skipped.
  void PrintRatios() const {
    std::printf("\n%-14s %12s %12s %8s\n", "transport", "rpc us/call", "bare us", "ratio");
    for (const char* t : {"ncalrpc", "ncacn_ip_tcp"}) {
      double rpcNs = 0, bareNs = 0;
      if (!Time(std::string("BM_Rpc/") + t, &rpcNs) || !Time(std::string("BM_Bare/") + t, &bareNs)) continue;
      std::printf("%-14s %12.2f %12.2f %8.2f\n", t, rpcNs / 1000.0, bareNs / 1000.0, rpcNs / bareNs);
    }
    double plainNs = 0, sealedNs = 0;
    if (Time("BM_Rpc/ncacn_ip_tcp", &plainNs) && Time("BM_Rpc/ncacn_ip_tcp/level6", &sealedNs)) {
      std::printf("ncacn_ip_tcp level 6: %.2f us/call, %.2f x the unauthenticated call\n", sealedNs / 1000.0,
                  sealedNs / plainNs);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The folder is named after the process ID so parallel runs do not collide.
  auto dir = std::filesystem::temp_directory_path() / ("rpc_roundtrip." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("DMI_RPC_DIR", (dir / "rpc").c_str(), 1);
  ::setenv("DMI_REGISTRY", (dir / "registry.reg").c_str(), 1);
  // Only the owner may enter the folder that holds the password store.
  std::filesystem::create_directories(dir / "store");
  std::filesystem::permissions(dir / "store", std::filesystem::perms::owner_all);
  std::string store = (dir / "store" / "ntlm.passwd").string();
  std::string why;
  // The registry points the RPC settings at the store file before the child is forked, so both
  // processes read the same account.
  if (!platform::AccountNameOfUid(platform::CurrentUid(), &gAccount) ||
      platform::RegSetString(platform::kRegLocalMachine, kRpcSettingsKey, kCredentialsFileValue, store) != 0 ||
      AccountStoreSet(store, gAccount, ntlm::NtHashOfPassword(kBenchPassword), &why) != 0) {
    std::fprintf(stderr, "rpc_roundtrip: the account store could not be made: %s\n", why.c_str());
    return 1;
  }
  // The pipes are made before the fork so both processes hold both ends.
  int control[2], report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) return 1;
  pid_t child = ::fork();
  // The child closes the ends it does not use. ServeChild never returns.
  if (child == 0) {
    ::close(control[1]);
    ::close(report[0]);
    ServeChild(control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  // Blocks until the child writes the whole struct, or ends and leaves a short read.
  if (::read(report[0], &gEndpoints, sizeof gEndpoints) != static_cast<ssize_t>(sizeof gEndpoints)) {
    std::fprintf(stderr, "rpc_roundtrip: the server did not start\n");
    return 1;
  }
  std::string tcp = std::string("ncacn_ip_tcp:127.0.0.1[") + gEndpoints.rpcTcp + "]";
  std::string local = std::string("ncalrpc:[") + gEndpoints.rpcLocal + "]";
  // Benchmarks run in registration order.
  benchmark::RegisterBenchmark("BM_Rpc/ncalrpc", BM_RpcCall, local, 0);
  benchmark::RegisterBenchmark("BM_Bare/ncalrpc", BM_Bare, false);
  benchmark::RegisterBenchmark("BM_Rpc/ncacn_ip_tcp", BM_RpcCall, tcp, 0);
  benchmark::RegisterBenchmark("BM_Rpc/ncacn_ip_tcp/level6", BM_RpcCall, tcp, kAuthnLevelPktPrivacy);
  benchmark::RegisterBenchmark("BM_Bare/ncacn_ip_tcp", BM_Bare, true);
  RatioReporter reporter;
  // Initialize already ran at the top, so the benchmarks are run here directly.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  ::close(control[1]);  // the child ends
  // Reaps the child once it sees the control pipe close.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Passing an error code keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  benchmark::Shutdown();
  return 0;
}
