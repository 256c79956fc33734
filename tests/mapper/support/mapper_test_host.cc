// The mapper's core, WMI side, view classes and mapping database over the
// process's WMI repository, with the DMI side faked, for the end-to-end
// tests that change WMI from another process with wmictl.
//
//   mapper_test_host --dump DUMP --log LOG [--level MASK] [--slow PATH=MS]
//
// The fake DMI side: registration succeeds, the own component is 1,
// activation moves every kMapped component to kActivated, hot-wire and
// unregister calls do nothing, each extrinsic event is recorded. Prints
// "ready" once the worker's start-up (discovery, activation, subscriptions)
// is over; then every 100 ms renders the database under the
// instrumentation callback lock and, when the text changed, rewrites DUMP
// (a temporary file, then a rename). DUMP holds DumpDatabase's lines, then
// one "extrinsic CLASS" line per extrinsic event. SIGTERM or SIGINT stops
// the core in order, also during the start-up (then without "ready"):
// exit 0, or 1 when the stop timed out. With --slow, discovery spends MS
// on the instance of relative path PATH without looking at the stop (as a
// WMI call may), after writing "slow PATH" to stderr.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/sarnow_pro.h"
#include "mapper/dmi/brenthal.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/program_usage.h"
#include "platform/os/text.h"
#include "platform/os/thread.h"
#include "platform/service/termination_signal.h"
#include "tests/mapper/support/database_dump.h"
#include "tests/mapper/support/fake_dmi_side.h"

namespace {

constexpr char kUsage[] =
    "usage: mapper_test_host --dump DUMP --log LOG [--level MASK] [--slow PATH=MS]\n"
    "  Runs the mapper's WMI side over the process's WMI repository (DMI_WMI_DIR)\n"
    "  with the DMI side faked; writes the mapping database to DUMP whenever it\n"
    "  changes and the mapper's log lines to LOG under the trace mask MASK.\n"
    "  --slow: discovery takes MS milliseconds over the instance of relative\n"
    "  path PATH, heedless of the stop (it says \"slow PATH\" on stderr then).\n";
constexpr char kProgram[] = "mapper_test_host";
// How often the database is rendered.
constexpr int kDumpPeriodMs = 100;

// The extrinsic events handled, in order.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> classes;
};

class HostExtrinsic final : public CExtrinsic {
 public:
  explicit HostExtrinsic(Recorded* recorded) : recorded_(recorded) {}
  const char* GetTypeName() const override { return "CExtrinsic"; }
  void ProcessEvent(platform::IWbemClassObject* event) override {
    platform::VARIANT v;
    platform::VariantInit(&v);
    std::string cls = "?";
    if (event != nullptr && platform::SUCCEEDED(event->Get(u"__CLASS", 0, &v, nullptr, nullptr)) &&
        v.vt == platform::VT_BSTR) {
      cls = platform::Utf8FromU16(v.bstrVal);
    }
    (void)platform::VariantClear(&v);
    std::lock_guard<std::mutex> lock(recorded_->mu);
    recorded_->classes.push_back(cls);
  }

 private:
  Recorded* recorded_;
};

// Writes `text` to `path` through a temporary file and a rename.
bool WriteDump(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The database whose discovery of one instance is slow.
class SlowBrenthal final : public CBrenthal {
 public:
  SlowBrenthal(BrenthalLinks links, std::u16string path, uint32_t ms)
      : CBrenthal(std::move(links)), path_(std::move(path)), ms_(ms) {}
  void AddInstanceCells(uint32_t component, uint32_t group, platform::IWbemClassObject* instance,
                        const CDmiStringValue& sourceClass) override {
    if (instance != nullptr && !slowed_) {
      platform::VARIANT v;
      platform::VariantInit(&v);
      if (platform::SUCCEEDED(instance->Get(u"__RELPATH", 0, &v, nullptr, nullptr)) &&
          v.vt == platform::VT_BSTR && std::u16string_view(v.bstrVal) == path_) {
        slowed_ = true;
        std::fprintf(stderr, "slow %s\n", platform::Utf8FromU16(path_).c_str());
        std::fflush(stderr);
        platform::SleepMs(ms_);
      }
      (void)platform::VariantClear(&v);
    }
    CBrenthal::AddInstanceCells(component, group, instance, sourceClass);
  }

 private:
  std::u16string path_;
  uint32_t ms_;
  bool slowed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  std::string dump;
  std::string log;
  uint32_t level = 0;
  std::u16string slowPath;
  uint32_t slowMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return platform::UsageError(kProgram, kUsage, ("missing value of " + arg).c_str());
    if (arg == "--dump") {
      dump = argv[++i];
    } else if (arg == "--log") {
      log = argv[++i];
    } else if (arg == "--level") {
      char* end = nullptr;
      level = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 0));
      if (end == nullptr || *end != '\0') return platform::UsageError(kProgram, kUsage, "bad MASK");
    } else if (arg == "--slow") {
      const std::string value = argv[++i];
      const size_t eq = value.rfind('=');
      char* end = nullptr;
      slowMs = eq == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(value.c_str() + eq + 1, &end, 10));
      if (eq == std::string::npos || eq == 0 || end == nullptr || *end != '\0' || slowMs == 0) {
        return platform::UsageError(kProgram, kUsage, "bad PATH=MS");
      }
      slowPath = platform::U16FromUtf8(value.substr(0, eq));
    } else {
      return platform::UsageError(kProgram, kUsage, ("unknown option " + arg).c_str());
    }
  }
  if (dump.empty() || log.empty()) return platform::UsageError(kProgram, kUsage, "--dump and --log are needed");

  // The signals are blocked before the core starts its threads.
  platform::TerminationSignals signals;
  if (platform::TerminationSignals::Open(&signals) != 0) {
    std::fprintf(stderr, "%s: cannot take the termination signals\n", kProgram);
    return 1;
  }
  MapperTimings timings;
  timings.registerRetryMs = 1;
  timings.discoveryStepMs = 1;
  timings.startPollMs = 1;
  timings.eventThreadStartMs = 1;
  timings.threadSettleMs = 1;
  timings.shutdownDelayMs = 1;
  timings.connectRetryMs = 1;
  SetMapperTimingsForTest(timings);
  CEventLogger::Init(u"Tessaly", log.c_str(), 1);

  Recorded recorded;
  Brenthal* database = nullptr;
  mappertest::ActivatingDmiMA* dmi = nullptr;
  mappertest::LockingDmiCI* dmiCI = nullptr;
  CoreSetup setup = ProcessCoreSetup();
  auto makeDatabase = setup.factories.brenthal;
  setup.factories.brenthal = [&](const CoreObjects& objects) {
    std::unique_ptr<Brenthal> db = slowMs == 0 ? makeDatabase(objects)
                                               : std::make_unique<SlowBrenthal>(ProcessBrenthalLinks(objects),
                                                                                slowPath, slowMs);
    database = db.get();
    if (dmi != nullptr) dmi->database = database;
    return db;
  };
  setup.factories.dmiMA = [&](const CoreObjects&) {
    auto m = std::make_unique<mappertest::ActivatingDmiMA>();
    dmi = m.get();
    return m;
  };
  setup.factories.dmiCI = [&](const CoreObjects&) {
    auto c = std::make_unique<mappertest::LockingDmiCI>();
    dmiCI = c.get();
    return c;
  };
  setup.factories.extrinsic = [&](const CoreObjects&) { return std::make_unique<HostExtrinsic>(&recorded); };

  auto core = std::make_unique<CSarnowPro>(std::move(setup));
  HostConfig config;
  config.loggingLevel = level;
  config.discoveryPauseSeconds = 0;
  config.workingDirectory = platform::U16FromUtf8(platform::ProgramDirectory());
  config.logger = CEventLogger::GetInstance();
  if (core->Init(&config) != platform::S_OK || dmi == nullptr || dmiCI == nullptr || database == nullptr) {
    std::fprintf(stderr, "%s: the mapper's core did not start (see %s)\n", kProgram, log.c_str());
    return 1;
  }
  // True when a termination signal came within `ms`.
  const auto signalled = [&signals](int ms) {
    pollfd pfd{signals.fd(), POLLIN, 0};
    return ::poll(&pfd, 1, ms) > 0 && signals.Consume();
  };
  // Discovery, activation and the subscriptions: the worker's first
  // command chain; a request queued behind it returns when it is over. A
  // signal meanwhile stops the core as one after "ready" does.
  bool stop = false;
  while (!stop && !dmi->WaitFirstActivationFor(0)) stop = signalled(kDumpPeriodMs);
  WorkerRequest noop;
  noop.command = kCmdNoop;
  while (!stop && core->SendWorkerRequest(&noop, IdleRule::kGoOn, kDumpPeriodMs) == RequestResult::kTimedOut) {
    stop = signalled(0);
  }
  if (!stop) {
    std::printf("ready\n");
    std::fflush(stdout);
  }

  std::string last;
  bool first = true;
  while (!stop) {
    if (signalled(kDumpPeriodMs)) break;
    if (!dmiCI->TakeCallbackLock(GetMapperTimings().callbackLockWaitMs)) continue;
    std::string text = DumpDatabase(*static_cast<CBrenthal*>(database));
    {
      std::lock_guard<std::mutex> lock(recorded.mu);
      for (const std::string& cls : recorded.classes) text += "extrinsic " + cls + "\n";
    }
    dmiCI->ReleaseCallbackLock();
    if (first || text != last) {
      if (!WriteDump(dump, text)) {
        std::fprintf(stderr, "%s: cannot write %s\n", kProgram, dump.c_str());
        return 1;
      }
      last = std::move(text);
      first = false;
    }
  }
  if (core->Term() != platform::S_OK) {
    std::fprintf(stderr, "%s: the mapper's core did not stop in time\n", kProgram);
    (void)core.release();
    std::_Exit(1);
  }
  core.reset();
  CEventLogger::DestroyInstance();
  return 0;
}
