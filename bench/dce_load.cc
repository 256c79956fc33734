// A load run of the "dce" road: 20 clients, each a thread with a handle of
// its own over "dce" and ncacn_ip_tcp to 127.0.0.1, call DmiGetAttribute of
// component 1, group 1, attribute 3 back to back for 60 s (--seconds N)
// against one Kestrin -c -i this program starts beside an endpoint mapper
// of its own ("RemoteSecurity" 0: bench/dce_road.h). The remote server runs
// 10 calls at once; the others wait for it. At the end, one line:
//   dce_load: 20 clients, 60 s: C calls, R refused as too busy (P %),
//   F failed otherwise; latency p50 A ms, p99 B ms, max M ms
// Exit status 0 when fewer than 1% of the calls were refused and none
// failed otherwise; 1 otherwise or when the run could not be set up; 2 for
// a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/dce_road.h"
#include "clients/dmirpc/status_map.h"
#include "platform/os/program_usage.h"

namespace {

constexpr uint32_t kComponent = 1;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kAttribute = 3;
constexpr int kClients = 20;
constexpr int kDefaultSeconds = 60;
constexpr int kMaxSeconds = 3600;
// At most this share of the calls may be refused as too busy.
constexpr double kMostRefused = 0.01;
constexpr dce_road::Road kTcp = {"dce_tcp", "dce", "ncacn_ip_tcp", "127.0.0.1"};

using Clock = std::chrono::steady_clock;

// What one client saw.
struct Tally {
  uint64_t calls = 0;
  uint64_t refused = 0;
  uint64_t failed = 0;
  uint32_t firstFailure = 0;
  std::vector<uint32_t> latencyUs;  // of the calls that worked
};

void runClient(const dce_road::Front& front, DmiHandle handle, Clock::time_point end, Tally* t) {
  while (Clock::now() < end) {
    DmiDataUnion* value = nullptr;
    const auto began = Clock::now();
    const uint32_t status = front.get(handle, kComponent, kGroup, kAttribute, nullptr, &value);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
    ++t->calls;
    if (status == 0 && value != nullptr) {
      t->latencyUs.push_back(static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX)));
    } else if (status == dmirpc::RPCERR_SERVER_TOO_BUSY) {
      ++t->refused;
    } else {
      if (t->failed++ == 0) t->firstFailure = status;
    }
    if (value != nullptr) (void)DmiFreeDataUnion(value, nullptr);
  }
}

double percentileMs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i] / 1000.0;
}

int fail(const char* what) {
  std::fprintf(stderr, "dce_load: %s failed\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr char kUsage[] =
      "usage: dce_load [--seconds N]\n"
      "  20 clients over dce and ncacn_ip_tcp against a Kestrin of its own for N\n"
      "  seconds (default 60); fails when 1% or more of the calls are refused.\n";
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  int seconds = kDefaultSeconds;
  if (argc == 3 && std::string_view(argv[1]) == "--seconds") {
    char* endp = nullptr;
    const long n = std::strtol(argv[2], &endp, 10);
    if (endp == argv[2] || *endp != '\0' || n < 1 || n > kMaxSeconds) {
      return platform::UsageError("dce_load", kUsage, "--seconds wants 1 to 3600");
    }
    seconds = static_cast<int>(n);
  } else if (argc != 1) {
    return platform::UsageError("dce_load", kUsage, "only --seconds N is known");
  }

  dce_road::Scratch scratch("dce-load");
  if (!scratch.ready()) return fail("making the scratch folders");
  ChildProcess mapper;
  if (!dce_road::StartMapper(scratch, &mapper)) return fail("starting the endpoint mapper");
  BenchKestrin kestrin;
  if (!kestrin.Start()) return fail("starting Kestrin");
  dce_road::Front front;
  if (!front.Bind()) return fail("loading Coldra.dll");
  std::vector<DmiHandle> handles(kClients, 0);
  for (DmiHandle& h : handles) {
    const uint32_t status = front.RegisterWhenReady(kTcp, &h);
    if (status != 0) {
      std::fprintf(stderr, "dce_load: registering failed (status 0x%x)\n", static_cast<unsigned>(status));
      return 1;
    }
  }

  std::vector<Tally> tallies(kClients);
  {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(runClient, std::cref(front), handles[i], end, &tallies[i]);
    }
    for (std::thread& c : clients) c.join();
  }
  for (DmiHandle h : handles) (void)front.unregisterFn(h);
  kestrin.Stop();

  Tally all;
  for (Tally& t : tallies) {
    all.calls += t.calls;
    all.refused += t.refused;
    if (all.failed == 0 && t.failed != 0) all.firstFailure = t.firstFailure;
    all.failed += t.failed;
    all.latencyUs.insert(all.latencyUs.end(), t.latencyUs.begin(), t.latencyUs.end());
  }
  std::sort(all.latencyUs.begin(), all.latencyUs.end());
  const double refusedShare = all.calls == 0 ? 1.0 : static_cast<double>(all.refused) / static_cast<double>(all.calls);
  std::printf("dce_load: %d clients, %d s: %" PRIu64 " calls, %" PRIu64 " refused as too busy (%.2f %%), %" PRIu64
              " failed otherwise; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              kClients, seconds, all.calls, all.refused, refusedShare * 100.0, all.failed,
              percentileMs(all.latencyUs, 0.50), percentileMs(all.latencyUs, 0.99),
              all.latencyUs.empty() ? 0.0 : all.latencyUs.back() / 1000.0);
  if (all.failed != 0) {
    std::fprintf(stderr, "dce_load: the first other failure had status 0x%x\n",
                 static_cast<unsigned>(all.firstFailure));
  }
  std::fflush(stdout);
  return all.calls != 0 && refusedShare < kMostRefused && all.failed == 0 ? 0 : 1;
}
