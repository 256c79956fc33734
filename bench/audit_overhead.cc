// What the audit costs a command that nothing logs: DmiGetAttributeCmd
// round trips (get 1 1 3) from a client process through Brevik to a
// running Kestrin with the monitor loaded and its shipped logging rows
// (every command is audited and decided; only refusals would be written),
// against the same round trips to a Kestrin started with "RemoteSecurity"
// 0 (no monitor), in the same run. Each Kestrin runs on a scratch DMI path
// and object namespace of its own; both run throughout, and the sides'
// clients, child processes that report their time per call, take turns.
// Prints the median µs per call of each side and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench/confirm_wait.h"
#include "bench/run_times.h"
#include "dmi/shm_protocol.h"
#include "platform/os/ipc_name.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "tests/clients/dmi1/brevik_client.h"

extern char** environ;

namespace {

constexpr uint32_t kBlockLength = 96;
constexpr uint32_t kConfirmLength = 512;
constexpr uint32_t kGetCode = 0x300;
constexpr uint32_t kRegisterCode = 0x100;
// Bounds of one confirm wait, of Kestrin's start and of its stop.
constexpr auto kConfirmWait = std::chrono::seconds(10);
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kStartPoll = std::chrono::milliseconds(50);
constexpr auto kStopWait = std::chrono::seconds(20);
// Runs of each side, taken in turn.
constexpr int kRounds = 5;
constexpr const char kSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";

BrevikApi* g_api = nullptr;
uint32_t g_handle = 0;

uint32_t onIndication(void*) { return 0; }

bool invokeAndWait(std::vector<uint8_t>& block) {
  return benchdmi1::InvokeAndWait(g_api, block, kConfirmWait);
}

// Registers a management application; retried while Kestrin comes up.
bool registerMa() {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  const uint32_t response =
      g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&benchdmi1::OnConfirm), 0);
  const uint32_t indication =
      g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onIndication), 0);
  std::vector<uint8_t> confirm(kConfirmLength, 0);
  const uint32_t token = g_api->tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirmLength);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> b = CommandBlock(kRegisterCode, kBlockLength);
    bytes::Put32(b.data() + shm::kBlkOffConfirmLength, kConfirmLength);
    bytes::Put32(b.data() + shm::kBlkOffConfirmBuffer, token);
    bytes::Put32(b.data() + 64, response);
    bytes::Put32(b.data() + 68, indication);
    if (invokeAndWait(b) && bytes::Get32(b.data() + 44) == 0) {
      g_handle = bytes::Get32(confirm.data() + 8);
      return g_handle != 0;
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  return false;
}

void BM_Get(benchmark::State& st) {
  std::vector<uint8_t> confirm(kConfirmLength, 0);
  const uint32_t token = g_api->tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirmLength);
  std::vector<uint8_t> block = CommandBlock(kGetCode, kBlockLength);
  bytes::Put32(block.data() + 12, g_handle);
  bytes::Put32(block.data() + 36, 1);
  bytes::Put32(block.data() + 64, 1);
  bytes::Put32(block.data() + 68, 1);
  bytes::Put32(block.data() + 80, 3);
  for (auto _ : st) {
    bytes::Put32(block.data() + shm::kBlkOffConfirmLength, kConfirmLength);
    bytes::Put32(block.data() + shm::kBlkOffConfirmBuffer, token);
    if (!invokeAndWait(block)) {
      st.SkipWithError("no confirm");
      break;
    }
  }
  if (!st.error_occurred() && bytes::Get32(block.data() + 44) != 0) {
    st.SkipWithError("the get failed");
  }
}

struct Side {
  const char* name;
  bool monitor;
  std::filesystem::path dir;
  pid_t kestrin = -1;
};

void setEnvironment(const Side& s, const std::string& tag) {
  ::setenv("WIN32DMIPATH", (s.dir / "dmi").c_str(), 1);
  ::setenv("DMI_REGISTRY", (s.dir / "registry.reg").c_str(), 1);
  ::setenv("DMI_EVENTLOG_DIR", (s.dir / "eventlog").c_str(), 1);
  ::setenv("DMI_RUNTIME_DIR", (s.dir / "run").c_str(), 1);
  ::setenv(platform::kIpcNamespaceVariable, tag.c_str(), 1);
}

// Starts the side's Kestrin; false when it cannot be spawned.
bool startKestrin(Side* s, const std::string& tag) {
  namespace fs = std::filesystem;
  fs::create_directories(s->dir / "dmi" / "mifs" / "backup");
  fs::create_directories(s->dir / "dmi" / "mifdb");
  fs::create_directories(s->dir / "run");
  fs::permissions(s->dir / "run", fs::perms::owner_all);
  std::error_code ec;
  fs::copy_file(std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif",
                s->dir / "dmi" / "mifs" / "backup" / "Kestrin.mif", ec);
  if (ec) return false;
  setEnvironment(*s, tag);
  if (!s->monitor &&
      platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0) != 0) {
    return false;
  }
  const std::string path = platform::ProgramDirectory() + "/../bin/Kestrin";
  char c[] = "-c", i[] = "-i";
  char* argv[] = {const_cast<char*>(path.c_str()), c, i, nullptr};
  return ::posix_spawn(&s->kestrin, path.c_str(), nullptr, nullptr, argv, environ) == 0;
}

void stopKestrin(Side* s) {
  if (s->kestrin <= 0) return;
  ::kill(s->kestrin, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  int status = 0;
  while (::waitpid(s->kestrin, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(s->kestrin, SIGKILL);  // our own child, stuck
      ::waitpid(s->kestrin, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  s->kestrin = -1;
}

// Runs the side's benchmark in a client child; its time per call in ns,
// or a negative value when it failed.
double runClient(const Side& s) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    double ns = -1;
    BrevikApi api;
    g_api = &api;
    if (api.Load() && api.attachStatus() == 0 && registerMa()) {
      benchmark::RegisterBenchmark(s.name, BM_Get)->UseRealTime();
      RunTimesReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      if (!reporter.Time(std::string(s.name) + "/real_time", &ns)) ns = -1;
    } else {
      std::fprintf(stderr, "audit_overhead: %s: no registration with Kestrin\n", s.name);
    }
    (void)!::write(fds[1], &ns, sizeof ns);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  double ns = -1;
  if (::read(fds[0], &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) ns = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ns;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string pid = std::to_string(::getpid());
  const auto root = std::filesystem::temp_directory_path() / ("audit_overhead." + pid);
  Side sides[] = {{"BM_GetWithMonitor", true, root / "monitor"},
                  {"BM_GetWithoutMonitor", false, root / "plain"}};
  std::string tags[2];
  bool up = true;
  for (int k = 0; k < 2; ++k) {
    tags[k] = "aob" + pid + "_" + std::to_string(k) + "_";
    up = startKestrin(&sides[k], tags[k]) && up;
  }
  // Both services run throughout and the sides take turns, so a change of
  // the machine's load falls on both.
  std::vector<double> ns[2];
  for (int round = 0; up && round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      setEnvironment(sides[k], tags[k]);
      const double t = runClient(sides[k]);
      if (t > 0) ns[k].push_back(t);
    }
  }
  for (Side& s : sides) stopKestrin(&s);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchmark::Shutdown();
  if (ns[0].size() != kRounds || ns[1].size() != kRounds) {
    std::fprintf(stderr, "audit_overhead: a side did not run\n");
    return 1;
  }
  const double with = median(ns[0]), without = median(ns[1]);
  std::printf("\n%-28s %12s (median of %d alternating runs)\n", "us per get round trip", "",
              kRounds);
  std::printf("%-28s %12.3f\n", "monitor and shipped rows", with / 1000.0);
  std::printf("%-28s %12.3f\n", "monitor off", without / 1000.0);
  std::printf("ratio with/without monitor %.3f (goal <= 1.05)\n", with / without);
  return 0;
}
