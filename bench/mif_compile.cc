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

#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"

namespace {

constexpr int kGroups = 100;
constexpr int kAttributes = 50;
constexpr int kRatioRuns = 5;

std::string generateMif() {
  std::string s = "Language = \"en|US|iso8859-1\"\nStart Component\n  Name = \"Bench\"\n";
  s += "  Start Enumeration\n    Name = \"State\"\n";
  for (int i = 0; i < 16; ++i) s += "    " + std::to_string(i) + " = \"state " + std::to_string(i) + "\"\n";
  s += "  End Enumeration\n";
  for (int g = 1; g <= kGroups; ++g) {
    bool isTemplate = g > kGroups - 2;  // the last two feed the tables
    s += "  Start Group\n    Name = \"Group " + std::to_string(g) + "\"\n";
    s += g == 1 ? "    Class = \"DMTF|ComponentID|001\"\n"
                : "    Class = \"Bench|Group" + std::to_string(g) + "|001\"\n";
    if (isTemplate) {
      s += "    Key = 1\n";
    } else {
      s += "    Id = " + std::to_string(g) + "\n";
    }
    for (int a = 1; a <= kAttributes; ++a) {
      s += "    Start Attribute\n      Name = \"Attribute " + std::to_string(a) + "\"\n";
      s += "      Id = " + std::to_string(a) + "\n      Description = \"generated\"\n";
      switch (a % 4) {
        case 0: s += "      Type = Integer\n" + std::string(isTemplate ? "" : "      Value = 42\n"); break;
        case 1: s += "      Type = String(32)\n" + std::string(isTemplate ? "" : "      Value = \"text value\"\n"); break;
        case 2: s += "      Type = \"State\"\n" + std::string(isTemplate ? "" : "      Value = \"state 3\"\n"); break;
        default:
          s += "      Type = Start Enumeration\n        0 = \"off\"\n        1 = \"on\"\n      End Enumeration\n";
          if (!isTemplate) s += "      Value = \"on\"\n";
      }
      s += "    End Attribute\n";
    }
    s += "  End Group\n";
  }
  for (int t = 0; t < 2; ++t) {
    int g = kGroups - 1 + t;
    s += "  Start Table\n    Name = \"Table " + std::to_string(t) + "\"\n";
    s += "    Class = \"Bench|Group" + std::to_string(g) + "|001\"\n    Id = " + std::to_string(g) + "\n";
    for (int row = 0; row < 20; ++row) {
      s += "    {\"key " + std::to_string(row) + "\"";
      for (int a = 2; a <= kAttributes; ++a) {
        switch (a % 4) {
          case 0: s += ", 7"; break;
          case 1: s += ", \"cell\""; break;
          case 2: s += ", \"state 1\""; break;
          default: s += ", \"off\"";
        }
      }
      s += "}\n";
    }
    s += "  End Table\n";
  }
  return s + "End Component\n";
}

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
    std::string text = generateMif();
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
