// Discovery of a group view over a cyclic association path as the number
// of its primary instances grows. The machine is the cyclic test fixture
// (ten Cy_Node instances all linked to each other, the root R linked to
// the first, the view Cy_NodeView walking five Cy_Node steps from each
// root) with N extra roots, each linked to the first node as R is:
//   BM_CyclicDiscovery/N  CSarnowMA::AddClassToDatabase of Cy_NodeView into
//                         an empty mapping database: for every root the
//                         walk over the cycle, one row per node reached
//                         (the nine beyond the first incomplete, so
//                         re-keyed provisional), then the key values.
// Every root's walk reaches the same ten nodes, so the cost per root
// should not grow with the roots. The closing line gives the time per
// root (the N extra ones and R) at each size and the ratio of that time at
// the largest size to that at the smallest (near 1: flat per root). Times
// are the CPU time of the discovering thread, which a machine shared with
// other work disturbs less than the wall clock (the discovery waits for
// nothing).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/mapper_bench_machine.h"
#include "bench/one_at_a_time.h"
#include "bench/scale_line.h"

namespace {

#ifdef NDEBUG
constexpr int kExtraRoots[] = {200, 1000, 3000};
#else
// The sanitizer build runs each benchmark once as a smoke test: the
// smallest size is enough to prove it works.
constexpr int kExtraRoots[] = {200};
#endif

constexpr char kProgram[] = "mapper_cyclic_discovery";
constexpr uint32_t kRootAid = 3;  // Cy_Root.Name: one cell per root

// The cyclic fixture with `extra` further roots on its first node.
std::string CyclicMof(int extra) {
  const std::string path = std::string(DMI_SOURCE_DIR) + "/tests/mapper/fixtures/cyclic/30_cyclic.mof";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) mapperbench::Die(kProgram, "cannot read " + path);
  std::string mof = text.str() + "\n#pragma namespace(\"\\\\\\\\.\\\\root\\\\cimv2\")\n";
  for (int i = 0; i < extra; ++i) {
    const std::string name = "X" + std::to_string(i);
    mof += "instance of Cy_Root { Name = \"" + name + "\"; };\n"
           "instance of Cy_RootNode { Antecedent = \"Cy_Root.Name=\\\"" + name +
           "\\\"\"; Dependent = \"Cy_Node.Name=\\\"N0\\\"\"; };\n";
  }
  return mof;
}

struct Machine : mapperbench::Machine {
  explicit Machine(int extra)
      : mapperbench::Machine(kProgram, CyclicMof(extra), u"Cy_NodeView"), roots(extra + 1) {}
  int roots;
};

Machine& MachineOf(int extra) {
  (void)mapperbench::ToolsOnce(kProgram);  // made first, so it outlives the machines
  return OneAtATime<Machine>(extra);
}

void BM_CyclicDiscovery(benchmark::State& state) {
  Machine& m = MachineOf(static_cast<int>(state.range(0)));
  m.TimeDiscovery(state, kRootAid, static_cast<uint32_t>(m.roots), "discovery did not give a row per root",
                  "per_root");
}

void Register() {
  auto* b = benchmark::RegisterBenchmark("BM_CyclicDiscovery", BM_CyclicDiscovery);
  for (const int n : kExtraRoots) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

// Keeps the CPU time per iteration (milliseconds) of every run, by size.
class CpuTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      ms_[std::stoi(name.substr(name.rfind('/') + 1))] = r.GetAdjustedCPUTime();
    }
  }
  [[nodiscard]] const std::map<int, double>& Ms() const { return ms_; }

 private:
  std::map<int, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  CpuTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::pair<int, double>> perRoot;
  for (const auto& [n, ms] : reporter.Ms()) perRoot.emplace_back(n, ms * 1e-3 / (n + 1));
  PrintScaleLine("discovery over a cyclic path, CPU per root, by extra roots", perRoot);
  benchmark::Shutdown();
  return 0;
}
