// epmapper: the machine's endpoint mapper. Serves the endpoint mapper
// interface (platform/rpc/epm_interface.h) over ncacn_ip_tcp and ncalrpc,
// with its entries in memory.
//
//   epmapper [--port N] [--ncalrpc-dir DIR] [--trusted-uid UID]...
//
// --port: the TCP port (0: one the kernel picks); without it the REG_DWORD
// "EndpointMapperPort" of the runtime's settings key, else 135.
// --ncalrpc-dir: the local RPC folder (else DMI_RPC_DIR, else the
// runtime's); the endpoint is "epmapper" in it.
// --trusted-uid: an account (the service's, when it is not the mapper's
// own) whose registrations ept_map gives before those of other accounts,
// as it does for root's and the mapper's own (platform/rpc/epm_table.h).
// Under svcctl it runs as a service (the start parameters take the same
// options); otherwise as a plain process until SIGTERM or SIGINT. When it
// serves it prints one line on stdout:
//   epmapper: ready, ncacn_ip_tcp port N, ncalrpc endpoint epmapper
// It holds to the runtime's budgets and time-outs (platform/rpc/
// server_limits.h), every TCP peer counting as one not authenticated: 8
// connections of one address, 64 in all, the oldest closed for a newer one.
// It serves on every address or not at all: when another program holds the
// port on one of them it says "epmapper: port N in use" on stderr. SIGHUP is
// ignored. Exit status 0 after a stop, 1 when it cannot serve, 2 for a usage
// error.
#include <cerrno>
#include <poll.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/program_usage.h"
#include "platform/os/sync.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/epm_interface.h"
#include "platform/rpc/rpc.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/termination_signal.h"

namespace {

using namespace platform::rpc;

// Calls served at once.
constexpr uint32_t kMaxCalls = 32;

struct Options {
  bool hasPort = false;
  uint16_t port = 0;
  std::string localDir;
  std::vector<uint32_t> trustedUids = DefaultTrustedUids();
};

template <class T>
bool ParseNumber(std::string_view v, T max, T* out) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n > max) return false;
  *out = static_cast<T>(n);
  return true;
}

// False for a usage error, with what was wrong in *why.
bool ParseOptions(int argc, char** argv, int first, Options* out, std::string* why) {
  for (int i = first; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a != "--port" && a != "--trusted-uid" && a != "--ncalrpc-dir") {
      *why = platform::UnknownOption(argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      *why = platform::MissingValue(argv[i]);
      return false;
    }
    std::string_view v = argv[++i];
    bool good = true;
    if (a == "--port") {
      good = ParseNumber<uint16_t>(v, 0xFFFF, &out->port);
      out->hasPort = good;
    } else if (a == "--trusted-uid") {
      uint32_t uid = 0;
      // (uid_t)-1 is no account.
      good = ParseNumber<uint32_t>(v, 0xFFFFFFFE, &uid);
      if (good) out->trustedUids.push_back(uid);
    } else {
      good = !v.empty();
      out->localDir = std::string(v);
    }
    if (!good) {
      *why = "bad value after " + std::string(a) + ": \"" + std::string(v) + "\"";
      return false;
    }
  }
  return true;
}

Options gOptions;
// Made by Serve from the options; they live until the process ends.
std::unique_ptr<EpmTable> gTable;
std::unique_ptr<EpmServer> gServer;

// Starts serving; prints the ready line. Returns an RPC status.
RpcStatus Serve(const Options& o) {
  if (!o.localDir.empty()) ::setenv("DMI_RPC_DIR", o.localDir.c_str(), 1);
  uint16_t port = o.hasPort ? o.port : ConfiguredEpmapperPort();
  RpcStatus rc = RpcServerUseProtseqEpA(kProtseqTcp, kMaxCalls, std::to_string(port), nullptr);
  if (rc == kRpcOk) rc = RpcServerUseProtseqEpA(kProtseqLocal, kMaxCalls, kEpmapperLocalEndpoint, nullptr);
  EpmTableOptions tableOptions;
  tableOptions.trustedUids = o.trustedUids;
  gTable = std::make_unique<EpmTable>(ProcessAlive, tableOptions);
  gServer = std::make_unique<EpmServer>(gTable.get());
  if (rc == kRpcOk) rc = RpcServerRegisterIf(&EpmInterface(), gServer.get());
  // Nobody authenticates here: connections held from a few addresses close
  // oldest first rather than keep lookups out.
  RpcServerBudgetUnauthenticated(true);
  if (rc == kRpcOk) rc = RpcServerListen(1, kMaxCalls, true);
  if (rc == kRpcDuplicateEndpoint) {
    std::fprintf(stderr, "epmapper: port %u in use\n", static_cast<unsigned>(port));
    return rc;
  }
  if (rc != kRpcOk) {
    std::fprintf(stderr, "epmapper: cannot serve (status %" PRIu32 ")\n", rc);
    return rc;
  }
  RpcBindingVector* v = nullptr;
  std::string actual = std::to_string(port);
  if (RpcServerInqBindings(&v) == kRpcOk) {
    for (const RpcBinding* b : v->binding) {
      if (b != nullptr && b->protseq == kProtseqTcp) actual = b->endpoint;
    }
    (void)RpcBindingVectorFree(&v);
  }
  std::printf("epmapper: ready, ncacn_ip_tcp port %s, ncalrpc endpoint %s\n", actual.c_str(),
              kEpmapperLocalEndpoint);
  std::fflush(stdout);
  return kRpcOk;
}

void StopServing() {
  (void)RpcMgmtStopServerListening(nullptr);
  (void)RpcMgmtWaitServerListen();
}

platform::ServiceStatusHandle gHandle = 0;
platform::Event gStop(true, false);

void Report(uint32_t state, uint32_t win32 = 0) {
  platform::ServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = state == platform::kServiceRunning
                           ? platform::kServiceAcceptStop | platform::kServiceAcceptShutdown
                           : 0;
  s.win32ExitCode = win32;
  (void)platform::SetServiceStatus(gHandle, s);
}

uint32_t Handler(uint32_t control, void*) {
  if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
    Report(platform::kServiceStopPending);
    gStop.Set();
    return 0;
  }
  return platform::kErrorCallNotImplemented;
}

void ServiceMain(uint32_t argc, char** argv) {
  gHandle = platform::RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (gHandle == 0) return;
  Options o = gOptions;
  if (std::string why; !ParseOptions(static_cast<int>(argc), argv, 1, &o, &why)) {
    Report(platform::kServiceStopped, platform::kErrorInvalidParameter);
    return;
  }
  Report(platform::kServiceStartPending);
  if (Serve(o) != kRpcOk) {
    Report(platform::kServiceStopped, platform::kErrorServiceSpecificError);
    return;
  }
  Report(platform::kServiceRunning);
  (void)gStop.Wait(platform::kInfinite);
  StopServing();
  Report(platform::kServiceStopped);
}

int RunAsProcess() {
  platform::TerminationSignals signals;
  if (platform::TerminationSignals::Open(&signals) != 0) {
    std::fprintf(stderr, "epmapper: cannot take the termination signals\n");
    return 1;
  }
  if (Serve(gOptions) != kRpcOk) return 1;
  pollfd p{signals.fd(), POLLIN, 0};
  // Any event on the signal descriptor ends the wait (an error or hang-up
  // as well as a signal): only an interrupted poll waits again.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  StopServing();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr char kUsage[] =
      "usage: epmapper [--port N] [--ncalrpc-dir DIR] [--trusted-uid UID]...\n";
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("epmapper");
  if (std::string why; !ParseOptions(argc, argv, 1, &gOptions, &why)) {
    return platform::UsageError("epmapper", kUsage, why.c_str());
  }
  (void)platform::IgnoreHangupSignal();
  const platform::ServiceTableEntry table[] = {{"epmapper", ServiceMain}};
  if (platform::StartServiceCtrlDispatcher(table)) return 0;
  return RunAsProcess();
}
