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
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"

namespace {

using benchmif::kAttributes;
using benchmif::kGroups;
constexpr int kRatioRuns = 5;

struct Files {
  std::string source, tokens, errors;
  uint64_t size = 0;
  Files() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
    for (std::string* path : {&source, &tokens, &errors}) {
      platform::FileHandle h = platform::CreateTempFile(dir, "mif-bench-", path);
      if (h == platform::kInvalidFile) std::abort();
      platform::FileClose(h);
    }
    std::string text = benchmif::GenerateMif();
    size = text.size();
    if (!platform::WriteWholeFile(source, text.data(), text.size())) std::abort();
  }
  ~Files() {
    for (const std::string* path : {&source, &tokens, &errors}) platform::DeleteFile(*path);
  }
};

Files& files() {
  static Files f;
  return f;
}

void compileOnce() {
  Files& f = files();
  if (MifErrFileOpen(f.errors.c_str()) != 0) std::abort();
  MifCompileIo io;
  int16_t severity = MifCompile(f.source.c_str(), f.tokens.c_str(), &io);
  MifErrFileClose();
  MifCompilerReset();
  if (io != MifCompileIo::kOk || severity > kMifCompileFailed) {
    std::fprintf(stderr, "bench MIF does not compile (%d)\n", severity);
    std::abort();
  }
}

uint64_t readOnce() {
  std::string text;
  if (!platform::ReadWholeFile(files().source, &text)) std::abort();
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

void BM_MifCompile(benchmark::State& state) {
  for (auto _ : state) compileOnce();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().size));
  state.counters["attributes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kGroups * kAttributes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MifCompile)->Unit(benchmark::kMillisecond);

void BM_ReadAndCountLines(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readOnce());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().size));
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double compile = secondsFor(compileOnce);
  double read = secondsFor([] { benchmark::DoNotOptimize(readOnce()); });
  double mb = static_cast<double>(files().size) * kRatioRuns / 1e6;
  std::printf("mif_compile: %.1f MB/s, %.0f attributes/s; read and count lines: %.1f MB/s; ratio %.1f\n",
              mb / compile, kRatioRuns * kGroups * kAttributes / compile, mb / read, compile / read);
  benchmark::Shutdown();
  return 0;
}
