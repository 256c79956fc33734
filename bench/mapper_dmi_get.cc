// DMI 1.x gets through Brevik from this process to a Kestrin child, of a
// mapped attribute (served through Lunmark's instrumentation, a Tessaly
// child and its WMI stand-in) against, in the same run, a get of a static
// attribute of an installed component; and a row walk of a 100-row mapped
// table against a static 100-row table. Both children run on scratch DMI
// settings of this run's own. Ends with
//   mapper_dmi_get: mapped/static X walk mapped/static Y
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench/confirm_wait.h"
#include "bench/run_times.h"
#include "tests/clients/dmi1/brevik_client.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

namespace fs = std::filesystem;

// Both data sets hold rows 1 to kRows; walk() gives up once it counts more than this, and the walk
// benchmarks require exactly this count.
constexpr uint32_t kRows = 100;
// Row i carries the value 1000 + i in both the static MIF and the MOF instances, so a correct get
// of this row answers 1050.
constexpr uint32_t kKey = 50;  // the row the gets read
// The ids the children give out, in start order: the service layer's own
// component, the static one (from "mifs" at Kestrin's start), the mapper's
// own, then the mapped one; a group view is group 2 of its component.
constexpr uint32_t kStaticComponent = 2;
constexpr uint32_t kStaticGroup = 1;
constexpr uint32_t kMappedComponent = 4;
constexpr uint32_t kMappedGroup = 2;
// Attribute 2 is "Value" in the static group and DmiAid(2) in the mapped view, so the same get
// reads the same column on both sides.
constexpr uint32_t kValueAttribute = 2;
// Used as the size of each confirm buffer, as the reserve passed to Bytes, and as the bound given
// to Dmi1FormatRow.
constexpr uint32_t kConfirmLength = 4096;
// How long send() waits for one answer before it reports ~0.
constexpr auto kConfirmWait = std::chrono::seconds(30);
constexpr auto kKestrinUp = std::chrono::seconds(60);
constexpr auto kMapperUp = std::chrono::seconds(120);
// How long ~Child waits after SIGTERM before it sends SIGKILL.
constexpr auto kChildStop = std::chrono::seconds(20);
// The poll interval of waitFor; ~Child polls at a quarter of it.
constexpr auto kPoll = std::chrono::milliseconds(200);

// Every request carries g_handle, which stays 0 until registerMa gets a non-zero handle back.
BrevikApi g_api;
uint32_t g_handle = 0;

// A child process, stopped (SIGTERM, then SIGKILL after kChildStop) and
// reaped when it goes.
class Child {
 public:
  // The child changes into `cwd` before execv, so relative paths it opens land in the scratch
  // tree. A failed chdir or execv ends it with status 127, which the parent sees only as the child
  // no longer being Alive. `argv[0]` must be a path, since execv does no PATH search.
  Child(const std::vector<std::string>& argv, const std::string& cwd) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      // execv takes `char*` rather than `const char*`; the strings stay valid because the child
      // only reads them before the exec replaces it.
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (::chdir(cwd.c_str()) == 0) ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // Sends SIGTERM, then polls with WNOHANG every kPoll / 4 (50 ms) until the child is reaped. Past
  // kChildStop it sends SIGKILL and waits without a bound. In run(), `tessaly` is declared after
  // `kestrin`, so it is stopped first.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kChildStop;
    // waitpid answers 0 while the child runs; a reap, or -1 for a child already reaped by Alive,
    // ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(kPoll / 4);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // WNOHANG reaps a child that has exited, so once Alive is false, later calls get -1 from waitpid
  // and stay false.
  [[nodiscard]] bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  // Stays -1 when fork fails, so the destructor and Alive treat the child as never started.
  pid_t pid_ = -1;
};

// Sends `b` with a confirm buffer; the block's status, or ~0 when nothing came.
uint32_t send(const Dmi1Block& b, std::vector<uint8_t>* confirm) {
  // Each call zeroes the confirm buffer, wraps it in a fresh confirm-buffer token written at byte
  // 32 of the block, and reads the status from byte 44 of that same block once it is answered. The
  // vector is not resized before the answer, so the pointer in the token stays valid.
  std::vector<uint8_t> block = b.Bytes(kConfirmLength);
  confirm->assign(kConfirmLength, 0);
  const uint32_t token = g_api.tokenCreate(kDmiTokenConfirmBuffer, confirm->data(), kConfirmLength);
  bytes::Put32(block.data() + 32, token);
  const bool answered = benchdmi1::InvokeAndWait(&g_api, block, kConfirmWait);
  // ~0 cannot be confused with the statuses the callers test for (0 and 0x10A).
  return answered ? bytes::Get32(block.data() + 44) : ~0U;
}

// Indications are answered with 0 and otherwise dropped.
uint32_t onIndication(void*) { return 0; }

// The function-local statics create the two function tokens once, so each retry from waitFor
// reuses them. A handle of 0 counts as a failure, so waitFor keeps trying until a real handle
// comes back.
bool registerMa() {
  static const uint32_t response =
      g_api.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&benchdmi1::OnConfirm), 0);
  static const uint32_t indication =
      g_api.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onIndication), 0);
  std::vector<uint8_t> confirm;
  if (send(Dmi1Block(0x100, 0).Put(64, response).Put(68, indication), &confirm) != 0) return false;
  g_handle = bytes::Get32(confirm.data() + 8);
  return g_handle != 0;
}

// Attribute 1 is the key on both sides ("Key = 1" in the MIF, `key` on Id in the view), so one key
// list serves both gets.
std::vector<Dmi1Key> rowKey(uint32_t id) {
  Dmi1Key k;
  std::string error;
  (void)Dmi1ParseKey("1=integer:" + std::to_string(id), &k, &error);
  return {k};
}

// The integer a get answers, or -1.
int64_t getValue(uint32_t component, uint32_t group) {
  // On status 0, the word at byte 12 of the confirm is an offset into it, and the value is the
  // 32-bit word found there.
  std::vector<uint8_t> confirm;
  if (send(Dmi1Get(g_handle, component, group, kValueAttribute, rowKey(kKey)), &confirm) != 0)
    return -1;
  const uint32_t at = bytes::Get32(confirm.data() + 12);
  // An offset whose word would run past the buffer gives -1; with 4096 bytes the last offset
  // accepted is 4092.
  return at + 4 <= confirm.size() ? bytes::Get32(confirm.data() + at) : -1;
}

// The rows a walk of the table finds, or -1 when a read fails.
int64_t walk(uint32_t component, uint32_t group) {
  // The first request goes out with code 0x305 and no keys, every later one with 0x306.
  // Dmi1FormatRow fills `keys` from each answer, so each step names the row before it. Status
  // 0x10A ends the walk only after a 0x306, so an empty table gives -1, and counting past kRows
  // gives -1 rather than looping on.
  std::vector<Dmi1Key> keys;
  std::vector<uint8_t> confirm;
  int64_t rows = 0;
  for (uint32_t code = 0x305;; code = 0x306) {
    const uint32_t st = send(Dmi1Row(g_handle, code, component, group, keys), &confirm);
    if (st == 0x10A && code == 0x306) return rows;
    if (st != 0) return -1;
    std::string text;
    if (!Dmi1FormatRow(confirm.data(), kConfirmLength, &text, &keys) || keys.empty()) return -1;
    if (++rows > kRows) return -1;
  }
}

// Each answer is checked inside the loop, so a path that fails stops with an error instead of
// being timed.
void BM_MappedGet(benchmark::State& st) {
  for (auto _ : st) {
    if (getValue(kMappedComponent, kMappedGroup) != 1000 + kKey) {
      st.SkipWithError("the mapped get failed");
      break;
    }
  }
}
void BM_StaticGet(benchmark::State& st) {
  for (auto _ : st) {
    if (getValue(kStaticComponent, kStaticGroup) != 1000 + kKey) {
      st.SkipWithError("the static get failed");
      break;
    }
  }
}
void BM_MappedWalk(benchmark::State& st) {
  for (auto _ : st) {
    if (walk(kMappedComponent, kMappedGroup) != kRows) {
      st.SkipWithError("the mapped walk failed");
      break;
    }
  }
}
void BM_StaticWalk(benchmark::State& st) {
  for (auto _ : st) {
    if (walk(kStaticComponent, kStaticGroup) != kRows) {
      st.SkipWithError("the static walk failed");
      break;
    }
  }
}
BENCHMARK(BM_MappedGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StaticGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MappedWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticWalk)->Unit(benchmark::kMillisecond);

// --- the scratch settings ------------------------------------------------------

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// One group keyed by attribute 1, and a table whose row i is {i, 1000 + i, "item i"}; it matches
// itemsMof row for row, so the static and mapped gets have the same expected answer.
std::string staticMif() {
  std::string t =
      "Start Component\n  Name = \"Bench static\"\n  Start Group\n    Name = \"Items\"\n"
      "    Class = \"Bench|Item|001\"\n    Key = 1\n";
  const char* attrs[] = {"Id", "Value"};
  for (int i = 0; i < 2; ++i) {
    t += "    Start Attribute\n      Name = \"" + std::string(attrs[i]) + "\"\n      Id = " +
         std::to_string(i + 1) + "\n      Type = Int\n      Value = 0\n    End Attribute\n";
  }
  t += "    Start Attribute\n      Name = \"Name\"\n      Id = 3\n      Type = String(16)\n"
       "      Value = \"\"\n    End Attribute\n  End Group\n  Start Table\n    Name = \"Items\"\n"
       "    Class = \"Bench|Item|001\"\n    Id = 1\n";
  for (uint32_t i = 1; i <= kRows; ++i) {
    t += "    {" + std::to_string(i) + ", " + std::to_string(1000 + i) + ", \"item " +
         std::to_string(i) + "\"}\n";
  }
  return t + "  End Table\nEnd Component\n";
}

// The same 100 rows as Bench_Item instances in root\cimv2; these are what the mapped view reads.
std::string itemsMof() {
  std::string t =
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\cimv2\")\n"
      "class Bench_Item { [key] uint32 Id; uint32 Value; string Name; };\n";
  for (uint32_t i = 1; i <= kRows; ++i) {
    t += "instance of Bench_Item { Id = " + std::to_string(i) + "; Value = " +
         std::to_string(1000 + i) + "; Name = \"item " + std::to_string(i) + "\"; };\n";
  }
  return t;
}

// Maps Bench_Item's Id, Value and Name to attributes 1 to 3, with Id as the key. The
// DmiComponentView instance lists the view in MappedGroups, and that component is the one expected
// as kMappedComponent.
constexpr char kMappingMof[] =
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n"
    "class DmiComponentView { [key] string DmiComponentIdentifier; string DmiLanguage;\n"
    "  string MappedGroups[]; string Name; string ComponentIDclassString;\n"
    "  string ManufacturerName; string ProductName; string Version; string SerialNumber; };\n"
    "[PrimarySourceClass(\"Bench_Item\"), MappingString(\"MappedToDmi.Bench|Item|001\")]\n"
    "class Bench_ItemView {\n"
    "  [ViewSource(\"Bench_Item.Id\"), DmiAid(1), DmiDataType(5), DmiAccess(1), key] uint32 Id;\n"
    "  [ViewSource(\"Bench_Item.Value\"), DmiAid(2), DmiDataType(5), DmiAccess(1)] uint32 Value;\n"
    "  [ViewSource(\"Bench_Item.Name\"), DmiAid(3), DmiDataType(8), DmiAccess(1)] string Name;\n"
    "};\n"
    "instance of DmiComponentView { DmiComponentIdentifier = \"BENCH-1\";\n"
    "  DmiLanguage = \"en|US|iso8859-1\"; MappedGroups = {\"Bench_ItemView\"};\n"
    "  Name = \"Bench mapped\"; ComponentIDclassString = \"DMTF|ComponentID|001\";\n"
    "  ManufacturerName = \"Bench\"; ProductName = \"Bench\"; Version = \"1\";\n"
    "  SerialNumber = \"1\"; };\n";

// Lays out the scratch tree under `root` and points this process (and so
// its children) at it.
bool layOut(const fs::path& root) {
  // Any directory or copy that fails makes layOut return false, and run() stops before starting a
  // child.
  std::error_code ec;
  const fs::path dmi = root / "dmi", app = root / "app" / "bin", lib = root / "app" / "lib";
  const fs::path wmi = root / "wmi", run = root / "run";
  for (const fs::path& p : {dmi / "mifs" / "backup", app / "Mif", lib, wmi, run}) {
    fs::create_directories(p, ec);
    if (ec) return false;
  }
  ::chmod(wmi.c_str(), 0700);
  ::chmod(run.c_str(), 0700);
  // Shares `ec` with the loop above, and overwrites files that are already there.
  const auto copy = [&](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return !ec;
  };
  const fs::path bin = TESSALY_BIN_DIR, libs = CLIENT_LIB_DIR;
  if (!copy(fs::path(DMI_SOURCE_DIR) / "servicelayer/runtime/startup/Kestrin.mif",
            dmi / "mifs" / "backup" / "Kestrin.mif") ||
      !copy(bin / "Tessaly", app / "Tessaly") ||
      !copy(bin / "libWendle.mapping.so", app / "libWendle.mapping.so") ||
      !copy(bin / "Mif" / "Tessaly.Mif", app / "Mif" / "Tessaly.Mif")) {
    return false;
  }
  for (const char* l : {"libColdra.so", "libTamsel.so", "libLunmark.so"}) {
    if (!copy(libs / l, lib / l)) return false;
  }
  // The copy of Tessaly reads this file from its working directory, app/bin.
  write(app / "Tessaly.cfg", "DiscoveryPause = 1\n");
  write(dmi / "mifs" / "static.mif", staticMif());
  write(wmi / "10_items.mof", itemsMof());
  write(wmi / "20_mapping.mof", kMappingMof);
  // The process id makes the IPC namespace differ between runs that happen at the same time. The
  // variables are set here, before any fork, so both children inherit them.
  const std::string ns = "benchmapper" + std::to_string(::getpid()) + "_";
  ::setenv("WIN32DMIPATH", dmi.c_str(), 1);
  ::setenv("DMI_REGISTRY", (root / "registry.reg").c_str(), 1);
  ::setenv("DMI_EVENTLOG_DIR", (root / "eventlog").c_str(), 1);
  ::setenv("DMI_RPC_DIR", (root / "rpc").c_str(), 1);
  ::setenv("DMI_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("DMI_IPC_NAMESPACE", ns.c_str(), 1);
  ::setenv("DMI_WMI_DIR", wmi.c_str(), 1);
  return true;
}

// Tests `pred` before anything else, so a condition that already holds returns at once. Each test
// of a predicate that sends may itself wait up to kConfirmWait, so the total can overrun `bound`
// by one send.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds bound, const Child& child) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (!child.Alive() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// Order matters: the environment is set before Brevik is loaded and the children are forked.
// Kestrin must serve the static component before Tessaly starts, because the component ids follow
// start order. Setup failures return 1 and benchmark failures 2; both children are stopped when
// run() returns.
int run(int argc, char** argv, const fs::path& root) {
  if (!layOut(root)) {
    std::fprintf(stderr, "mapper_dmi_get: cannot lay out %s\n", root.c_str());
    return 1;
  }
  if (!g_api.Load()) {
    std::fprintf(stderr, "mapper_dmi_get: cannot load Brevik\n");
    return 1;
  }
  Child kestrin({KESTRIN_PROGRAM, "-c", "-i"}, root.string());
  if (!waitFor(registerMa, kKestrinUp, kestrin) ||
      !waitFor([] { return getValue(kStaticComponent, kStaticGroup) == 1000 + kKey; }, kKestrinUp,
               kestrin)) {
    std::fprintf(stderr, "mapper_dmi_get: Kestrin did not serve the static component %u\n",
                 kStaticComponent);
    return 1;
  }
  const std::string app = (root / "app" / "bin").string();
  // Started in app/bin, beside its copied plugin, Mif and cfg.
  Child tessaly({app + "/Tessaly", "-App"}, app);
  if (!waitFor([] { return getValue(kMappedComponent, kMappedGroup) == 1000 + kKey; }, kMapperUp,
               tessaly)) {
    std::fprintf(stderr, "mapper_dmi_get: Tessaly did not serve component %u group %u\n",
                 kMappedComponent, kMappedGroup);
    return 1;
  }
  RunTimesReporter reporter;
  if (!RunBenchmarksWithTimes(&argc, argv, &reporter)) return 2;
  double mg = 0, sg = 0, mw = 0, sw = 0;
  // The line is printed only when all four benchmarks ran and both divisors are positive.
  if (reporter.Time("BM_MappedGet", &mg) && reporter.Time("BM_StaticGet", &sg) &&
      reporter.Time("BM_MappedWalk", &mw) && reporter.Time("BM_StaticWalk", &sw) && sg > 0 &&
      sw > 0) {
    std::printf("mapper_dmi_get: mapped/static %.2f walk mapped/static %.2f\n", mg / sg, mw / sw);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700; the chmod below
  // widens it to 0755.
  char pattern[] = "/tmp/mapper-dmi-get-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mapper_dmi_get: mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  ::chmod(root.c_str(), 0755);
  const int rc = run(argc, argv, root);
  std::error_code ec;
  // Removal errors go into `ec`, so a failed cleanup does not change the exit code.
  fs::remove_all(root, ec);
  return rc;
}
