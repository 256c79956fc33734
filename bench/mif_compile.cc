// Compile throughput of the MIF compiler on a generated component of 100
// groups x 50 attributes with enumerations and two tables, against a
// baseline that only reads the same file and counts its lines. Both report
// MB/s; the compile also reports attributes/s, and the end of the run
// prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/generated_mif.h"
#include "bench/mif_bench_files.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"

namespace {

using benchmif::kAttributes;
using benchmif::kGroups;
constexpr int kRatioRuns = 5;

using benchmif::Files;

void compileOnce() {
  benchmif::CompileGenerated();
  MifCompilerReset();
}

uint64_t readOnce() {
  std::string text;
  if (!platform::ReadWholeFile(Files().source, &text)) benchmif::Die("cannot read the MIF");
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

void BM_MifCompile(benchmark::State& state) {
  for (auto _ : state) compileOnce();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().size));
  state.counters["attributes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kGroups * kAttributes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MifCompile)->Unit(benchmark::kMillisecond);

void BM_ReadAndCountLines(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readOnce());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().size));
}
BENCHMARK(BM_ReadAndCountLines)->Unit(benchmark::kMillisecond);

template <typename F>
double secondsFor(F f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRatioRuns; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on this thread, which holds the global lock as the
  // service holds it around every database call.
  OsGlobalLockGuard lock;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double compile = secondsFor(compileOnce);
  double read = secondsFor([] { benchmark::DoNotOptimize(readOnce()); });
  double mb = static_cast<double>(Files().size) * kRatioRuns / 1e6;
  std::printf("mif_compile: %.1f MB/s, %.0f attributes/s; read and count lines: %.1f MB/s; ratio %.1f\n",
              mb / compile, kRatioRuns * kGroups * kAttributes / compile, mb / read, compile / read);
  benchmark::Shutdown();
  return 0;
}
