// Round trips between two processes through the DMI 1.x shared-memory
// transport: a command of a waiting code (64 bytes, 8 KB, 64 KB, 1 MB) with
// 64 bytes of confirm data, sent through Brevik's DmiInvoke to the service
// layer's server with a dispatcher that confirms at once (echoing the
// block's start as confirm data), and, in the same run between the same two
// processes, the physical baseline: a memcpy of the command's size and a
// bare futex ping-pong of 64 bytes each way in one shared page.
// Prints µs per round trip and the transport / baseline ratio of each size
// after the runs, and with each run the context switches of both processes
// per round trip ("switches") and the CPU time of both ("cpu_us").
//
// The server is a child process forked before any thread starts (Brevik is
// loaded after the fork, so its threads live in this process only); it
// stops its listener and its ping-pong thread and ends when this process
// closes its end of the control pipe.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench/run_times.h"
#include "dmi/shm_protocol.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/object_directory.h"
#include "platform/ipc/named_object_internal.h"  // the futex calls of the baseline
#include "platform/ipc/process_handle.h"
#include "servicelayer/runtime/server/shm_message.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/clients/dmi1/brevik_client.h"
#include "tests/servicelayer/runtime/server/test_server.h"

namespace {

// The command sizes; the ping-pong's payload is the smallest.
constexpr uint32_t kBlockLengths[] = {64, 8 << 10, 64 << 10, 1 << 20};
constexpr uint32_t kBlockLength = kBlockLengths[0];
constexpr uint32_t kConfirmLength = 64;
// A waiting code with confirm data: DmiInvoke returns once the confirm is in.
constexpr uint32_t kWaitingCode = 0x400;
// Bound of one wait of the ping-pong and of the server's stop.
constexpr uint32_t kPongWaitMs = 5000;
constexpr uint32_t kChildStopMs = 10000;
constexpr char kPingPongName[] = "BenchFutexPingPong";

// The ping-pong page: the parent's serial, the child's echo of it, the stop
// flag, and 64 bytes of payload each way.
constexpr size_t kOffPing = 0;
constexpr size_t kOffPong = 4;
constexpr size_t kOffStop = 8;
constexpr size_t kOffRequest = 64;
constexpr size_t kOffAnswer = 128;
constexpr size_t kPingPongSize = 4096;

std::atomic<uint32_t>* Word(uint8_t* page, size_t off) { return platform::IpcWord(page, off); }

uint8_t* g_page = nullptr;  // the ping-pong page, mapped before the fork
BrevikApi* g_api = nullptr;
pid_t g_child = 0;          // the server

// The context switches (voluntary and not) of every thread of `pid` so
// far, from /proc/<pid>/task/*/status; 0 when none can be read.
uint64_t ContextSwitches(pid_t pid) {
  uint64_t sum = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    FILE* f = std::fopen((t.path() / "status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long long n = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
        sum += n;
      }
    }
    std::fclose(f);
  }
  return sum;
}

// The CPU time of process `pid` so far in nanoseconds (all its threads);
// 0 when it cannot be read.
uint64_t CpuNs(pid_t pid) {
  clockid_t clock;
  timespec ts;
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Reports, per round trip, the context switches of both processes and
// their CPU time in µs (of every thread, where the runner's CPU column
// has the calling thread's only). The count of a thread that ended
// meanwhile is lost; the loops start none.
class SwitchCounter {
 public:
  SwitchCounter()
      : switches_(ContextSwitches(::getpid()) + ContextSwitches(g_child)),
        cpu_(CpuNs(::getpid()) + CpuNs(g_child)) {}
  void Report(benchmark::State& st) const {
    if (st.iterations() == 0) return;
    const double n = static_cast<double>(st.iterations());
    st.counters["switches"] =
        static_cast<double>(ContextSwitches(::getpid()) + ContextSwitches(g_child) - switches_) / n;
    st.counters["cpu_us"] =
        static_cast<double>(CpuNs(::getpid()) + CpuNs(g_child) - cpu_) / n / 1000.0;
  }

 private:
  uint64_t switches_;
  uint64_t cpu_;
};

// The dispatcher: every command is confirmed at once, in the bytes in front
// of the block in its copy, with the block echoed as its confirm data.
uint32_t echoConfirm(ShmMessage m, const ShmClientRef& client, void*) {
  uint8_t* msg = m.bytes.get();
  if (bytes::Get32(msg) != shm::SHMMSG_COMMAND) return shm::kStatusRefused;
  size_t off = 0;
  uint32_t blen = 0, nameLen = 0;
  if (!ShmCommandBlock(msg, m.length, &off, &blen, &nameLen)) return shm::kStatusRefused;
  uint8_t* blk = msg + off;
  const uint32_t conf = bytes::Get32(msg + shm::kHdrOffConfirmLength);
  if (static_cast<size_t>(blen) + conf > m.size - off) return shm::kStatusRefused;
  for (uint32_t i = 0; i < conf; ++i) blk[blen + i] = blk[i % blen];
  bytes::Put32(blk + shm::kBlkOffStatus, 0);
  const uint32_t tag = bytes::Get32(msg + shm::kHdrOffTag);
  uint8_t* h = blk - shm::kMsgOffBlock;
  std::memset(h, 0, shm::kShmHeaderSize);
  bytes::Put32(h, shm::SHMMSG_CONFIRM);
  bytes::Put32(h + shm::kHdrOffTag, tag);
  // As the service layer's outboxes send it: at once when the client's
  // area is free, else waiting for it.
  const uint32_t length = static_cast<uint32_t>(shm::kMsgOffBlock + blen + conf);
  if (ShmTrySend(client, h, length) == 0) (void)ShmSend(client, h, length, nullptr, 0);
  return 0;
}

// The child's half of the ping-pong: echoes each serial and its payload
// until the stop flag is set.
void Ponger() {
  uint32_t seen = 0;
  for (;;) {
    const uint32_t v = Word(g_page, kOffPing)->load(std::memory_order_acquire);
    if (Word(g_page, kOffStop)->load(std::memory_order_acquire) != 0) return;
    if (v == seen) {
      platform::IpcFutexWait(Word(g_page, kOffPing), seen, platform::kInfinite);
      continue;
    }
    seen = v;
    std::memcpy(g_page + kOffAnswer, g_page + kOffRequest, kBlockLength);
    Word(g_page, kOffPong)->store(v, std::memory_order_release);
    platform::IpcFutexWake(Word(g_page, kOffPong), 1);
  }
}

[[noreturn]] void ServeChild(const std::string& dmiPath, int controlFd, int reportFd) {
  ShmConfig cfg;
  cfg.instance = {static_cast<uint32_t>(std::time(nullptr)), 0, static_cast<uint32_t>(::getpid())};
  cfg.dmiPath = dmiPath;
  cfg.hooks.pfnDispMessage = echoConfirm;
  TestServer server;
  if (!server.Start(cfg)) ::_exit(1);
  std::thread ponger(Ponger);
  const char ready = 1;
  (void)!::write(reportFd, &ready, 1);
  char c;
  while (::read(controlFd, &c, 1) > 0) {
  }
  Word(g_page, kOffStop)->store(1, std::memory_order_release);
  Word(g_page, kOffPing)->fetch_add(1, std::memory_order_acq_rel);
  platform::IpcFutexWake(Word(g_page, kOffPing), 1);
  ponger.join();
  server.Stop();
  ::_exit(0);
}

void BM_Brevik(benchmark::State& st) {
  std::vector<uint8_t> confirm(kConfirmLength, 0);
  const uint32_t token = g_api->tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirmLength);
  std::vector<uint8_t> block = CommandBlock(kWaitingCode, static_cast<uint32_t>(st.range(0)));
  const SwitchCounter switches;
  for (auto _ : st) {
    bytes::Put32(block.data() + shm::kBlkOffConfirmLength, kConfirmLength);
    bytes::Put32(block.data() + shm::kBlkOffConfirmBuffer, token);
    const uint32_t rc = g_api->invoke(block.data());
    if (rc != 0) {
      st.SkipWithError(("DmiInvoke: " + std::to_string(rc)).c_str());
      break;
    }
  }
  switches.Report(st);
  if (!st.error_occurred() && std::memcmp(confirm.data(), block.data(), kConfirmLength) != 0) {
    st.SkipWithError("the confirm data is not the echoed block");
  }
}

// The baseline of a command of st.range(0) bytes: a memcpy of that size
// within this process, then the 64-byte ping-pong.
void BM_BareFutex(benchmark::State& st) {
  uint8_t payload[kBlockLength];
  std::memset(payload, 0x5A, sizeof payload);
  const size_t size = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> from(size, 0x5A), to(size, 0);
  uint32_t serial = Word(g_page, kOffPing)->load(std::memory_order_acquire);
  const SwitchCounter switches;
  for (auto _ : st) {
    ++serial;
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    std::memcpy(g_page + kOffRequest, payload, sizeof payload);
    Word(g_page, kOffPing)->store(serial, std::memory_order_release);
    platform::IpcFutexWake(Word(g_page, kOffPing), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPongWaitMs);
    uint32_t p;
    while ((p = Word(g_page, kOffPong)->load(std::memory_order_acquire)) != serial) {
      if (std::chrono::steady_clock::now() > deadline) break;
      platform::IpcFutexWait(Word(g_page, kOffPong), p, kPongWaitMs);
    }
    if (p != serial) {
      st.SkipWithError("no pong");
      break;
    }
    std::memcpy(payload, g_page + kOffAnswer, sizeof payload);
  }
  switches.Report(st);
}

class RatioReporter : public RunTimesReporter {
 public:
  void PrintRatio() const {
    std::printf("\n%-8s %16s %16s %8s\n", "bytes", "shm us/roundtrip", "baseline us", "ratio");
    for (uint32_t size : kBlockLengths) {
      const std::string arg = "/" + std::to_string(size);
      double shmNs = 0, baseNs = 0;
      if (!Time("BM_Brevik" + arg, &shmNs) || !Time("BM_BareFutex" + arg, &baseNs)) continue;
      std::printf("%-8u %16.2f %16.2f %8.2f\n", size, shmNs / 1000.0, baseNs / 1000.0,
                  shmNs / baseNs);
    }
  }
};

// Environment the two processes share, where the caller gave none: a
// namespace of their own for the named objects, and scratch places.
void SetDefault(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 0); }

// Removes the object folder of a namespace this program chose.
void RemoveNamespace() {
  std::error_code ec;
  std::filesystem::remove_all(platform::IpcObjectDirectory(), ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string pid = std::to_string(::getpid());
  const auto dir = std::filesystem::temp_directory_path() / ("shm_roundtrip." + pid);
  std::filesystem::create_directories(dir / "dmi" / "bin");
  const std::string ownNamespace = "bench" + pid + "_";
  const bool chosen = ::getenv(platform::kIpcNamespaceVariable) == nullptr;
  SetDefault(platform::kIpcNamespaceVariable, ownNamespace);
  SetDefault("DMI_REGISTRY", (dir / "registry.reg").string());
  SetDefault("DMI_EVENTLOG_DIR", (dir / "eventlog").string());
  const std::string dmiPath = (dir / "dmi").string();
  ::setenv("WIN32DMIPATH", dmiPath.c_str(), 1);
  int rc = 1;
  {
    // The folder the service layer's start makes (the page is made first).
    if (!platform::IpcCreateObjectDirectory(platform::kIpcNoGroup)) {
      std::fprintf(stderr, "shm_roundtrip: no object folder\n");
      return 1;
    }
    platform::NamedMapping page;
    int control[2], report[2];
    if (!platform::NamedMapping::Open(kPingPongName, kPingPongSize, platform::IpcDisposition::kCreateNew,
                                      {}, &page) ||
        ::pipe(control) != 0 || ::pipe(report) != 0) {
      std::fprintf(stderr, "shm_roundtrip: no ping-pong page or pipes\n");
      return 1;
    }
    g_page = page.data();
    const pid_t child = ::fork();
    g_child = child;
    if (child == 0) {
      ::close(control[1]);
      ::close(report[0]);
      ServeChild(dmiPath, control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    platform::ProcessHandle server;
    char ready = 0;
    const bool started = child > 0 && platform::ProcessHandle::Open(static_cast<uint32_t>(child), &server) &&
                         ::read(report[0], &ready, 1) == 1;
    ::close(report[0]);
    if (!started) {
      std::fprintf(stderr, "shm_roundtrip: the server did not start\n");
    } else {
      BrevikApi api;
      g_api = &api;
      if (!api.Load() || api.attachStatus() != 0) {
        std::fprintf(stderr, "shm_roundtrip: Brevik did not attach: %s\n",
                     platform::Module::LastLoadError().c_str());
      } else {
        for (uint32_t size : kBlockLengths) {
          benchmark::RegisterBenchmark("BM_Brevik", BM_Brevik)->Arg(size);
          benchmark::RegisterBenchmark("BM_BareFutex", BM_BareFutex)->Arg(size);
        }
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintRatio();
        rc = 0;
      }
      g_api = nullptr;
    }
    ::close(control[1]);  // the server stops and ends
    if (child > 0) {
      const bool ended = server.valid() && server.Wait(kChildStopMs) == platform::kWaitObject0;
      if (!ended) {
        std::fprintf(stderr, "shm_roundtrip: the server did not stop\n");
        ::kill(child, SIGKILL);  // our own child, so nothing is left running
      }
      int status = 0;
      if (::waitpid(child, &status, 0) != child || !ended || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        rc = 1;
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (chosen) RemoveNamespace();
  benchmark::Shutdown();
  return rc;
}
